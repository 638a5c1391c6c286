// JSON text as Qt 5 writes it: a string quoted and escaped, a number in its shortest
// round-trip digits. The payload writer and the action-log service's compact writer both
// write through these, so a record reads the same whichever of them wrote it.
#pragma once

#include <QtCore/QChar>
#include <QtCore/QString>
#include <QtCore/QStringView>

#include <cstring>

#include "formats/jsonunits.h"

namespace ZEM::Formats {

// What Qt escapes: the C0 controls, '"' and '\', and a surrogate that is not half of a pair.
// Everything else, DEL and U+2028 included, stands as itself.
inline bool isPlainJsonUnit(char16_t unit)
{
    return unit >= 0x20 && unit != u'"' && unit != u'\\' && (unit < 0xd800 || unit >= 0xe000);
}

// The escape of one unit that is not plain, at `out` (two units, or six for "\uXXXX");
// returns the place after it.
inline QChar* writeJsonEscape(char16_t unit, QChar* out)
{
    *out++ = QLatin1Char('\\');
    switch (unit) {
    case u'"':
        *out++ = QLatin1Char('"');
        break;
    case u'\\':
        *out++ = QLatin1Char('\\');
        break;
    case u'\b':
        *out++ = QLatin1Char('b');
        break;
    case u'\f':
        *out++ = QLatin1Char('f');
        break;
    case u'\n':
        *out++ = QLatin1Char('n');
        break;
    case u'\r':
        *out++ = QLatin1Char('r');
        break;
    case u'\t':
        *out++ = QLatin1Char('t');
        break;
    default: {
        static const char hex[] = "0123456789abcdef";
        *out++ = QLatin1Char('u');
        *out++ = QLatin1Char(hex[unit >> 12]);
        *out++ = QLatin1Char(hex[(unit >> 8) & 0xf]);
        *out++ = QLatin1Char(hex[(unit >> 4) & 0xf]);
        *out++ = QLatin1Char(hex[unit & 0xf]);
    }
    }
    return out;
}

// The longest escape of one unit.
constexpr qsizetype maxJsonEscape = 6;

// `text` escaped, without the quotes, at `out`, which has room for text.size() units. Before
// each escape `room(at, more)` is called with the place reached and the units still needed
// from there on (the escape, and one a unit for the rest), and gives back where to go on
// writing: the same place, in a buffer that may have moved. Returns the place after the text.
template <class Room>
inline QChar* writeJsonEscaped(QStringView text, QChar* out, Room&& room)
{
    const char16_t* unit = text.utf16();
    const char16_t* const last = unit + text.size();
    while (unit != last) {
        // Runs that need no escape are copied whole.
        const qsizetype run = plainUnitRun(unit, last);
        if (run) {
            std::memcpy(static_cast<void*>(out), unit, size_t(run) * sizeof(QChar));
            out += run;
            unit += run;
            if (unit == last)
                break;
        }
        const char16_t u = *unit++;
        if (Q_LIKELY(isPlainJsonUnit(u))) {
            *out++ = QChar(u);
            continue;
        }
        if (QChar::isHighSurrogate(u) && unit != last && QChar::isLowSurrogate(*unit)) {
            *out++ = QChar(u);
            *out++ = QChar(*unit++);
            continue;
        }
        out = room(out, maxJsonEscape + (last - unit));
        out = writeJsonEscape(u, out);
    }
    return out;
}

// `text` as a quoted JSON string, appended to `out`.
void appendJsonString(QString& out, QStringView text);

// The longest number text jsonNumberText writes.
constexpr int maxJsonNumberText = 32;

// `value` as Qt writes a JSON number, in ASCII at `out` (room for maxJsonNumberText); returns
// its length. A non-finite value is "null".
int jsonNumberText(double value, char* out);

// The same, appended to `out`.
void appendJsonNumber(QString& out, double value);

} // namespace ZEM::Formats
