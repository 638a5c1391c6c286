// NUL-terminated UTF-16 strings as the emulation receives them.
#pragma once

#include <QtCore/QString>

#include <cstddef>
#include <string>

#include "emulation/winapi.h"

namespace ZEM::Emulation {

// The code units before the terminating NUL.
inline std::size_t oleLength(const OLECHAR* text)
{
    return std::char_traits<OLECHAR>::length(text);
}

// Every code unit as it stands, as Windows takes it: a byte-order mark is a character like
// any other, neither dropped nor read as an order. Null gives a null string.
inline QString oleText(const OLECHAR* text)
{
    return text ? QString(reinterpret_cast<const QChar*>(text), int(oleLength(text))) : QString();
}

} // namespace ZEM::Emulation
