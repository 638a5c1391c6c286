// UTF-8 bytes as the text they hold, each character kept: QString::fromUtf8 drops a
// byte-order mark that starts its input, which in stored or received text is a character
// of the text like any other.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace ZEM::Formats {

inline QString utf8Text(const char* data, int size)
{
    QString text = QString::fromUtf8(data, size);
    if (size >= 3 && data[0] == '\xEF' && data[1] == '\xBB' && data[2] == '\xBF')
        text.prepend(QChar(0xFEFF));
    return text;
}

inline QString utf8Text(const QByteArray& bytes)
{
    return utf8Text(bytes.constData(), int(bytes.size()));
}

} // namespace ZEM::Formats
