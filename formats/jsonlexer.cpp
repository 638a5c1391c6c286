#include "formats/jsonlexer.h"

#include <QtCore/QVarLengthArray>

#include <charconv>
#include <cmath>
#include <cstring>

namespace ZEM::Formats {
namespace {

bool isDigit(char16_t unit)
{
    return unit >= u'0' && unit <= u'9';
}

// Four hex digits from `at` as one unit; false where one is not a hex digit.
bool hexUnit(const char16_t* at, char16_t& unit)
{
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        const char16_t digit = at[i];
        unit <<= 4;
        if (isDigit(digit))
            unit |= digit - u'0';
        else if (digit >= u'a' && digit <= u'f')
            unit |= digit - u'a' + 10;
        else if (digit >= u'A' && digit <= u'F')
            unit |= digit - u'A' + 10;
        else
            return false;
    }
    return true;
}

// A number's text in ASCII, as from_chars reads it.
using Ascii = QVarLengthArray<char, 64>;
Ascii ascii(QStringView text)
{
    Ascii out(int(text.size()));
    for (int i = 0; i < out.size(); ++i)
        out[i] = char(text[i].unicode());
    return out;
}

} // namespace

void JsonLexer::number(JsonToken& token)
{
    const char16_t* const first = at;
    token.offset = at - start;
    token.nonzero = false;
    const auto digits = [&] {
        const char16_t* const from = at;
        while (at != end && isDigit(*at))
            token.nonzero |= *at++ != u'0';
        return at != from;
    };
    bool whole = true;
    bool ok = true;
    if (at != end && *at == u'-')
        ++at;
    if (at != end && *at == u'0')
        ++at;
    else
        ok = digits();
    if (at != end && *at == u'.') {
        ++at;
        whole = false;
        ok &= digits();
    }
    if (at != end && (*at == u'e' || *at == u'E')) {
        ++at;
        whole = false;
        if (at != end && (*at == u'-' || *at == u'+'))
            ++at;
        const bool mantissa = token.nonzero;
        ok &= digits();
        token.nonzero = mantissa;
    }
    token.size = at - first;
    token.integral = whole;
    // Qt 5's reader takes any part's digits as optional, and refuses a number at the text's
    // very end.
    const bool lenient = grammar == JsonGrammar::Qt5;
    if (token.size == 0 || (lenient ? at == end : !ok)) {
        token.kind = JsonToken::Invalid;
        at = end;
        return;
    }
    token.kind = JsonToken::Number;
}

bool JsonLexer::toDouble(const JsonToken& token, double& value) const
{
    const Ascii text = ascii(view(token));
    const char* const last = text.constData() + text.size();
    const auto result = std::from_chars(text.constData(), last, value);
    return result.ec == std::errc() && result.ptr == last && std::isfinite(value) &&
           (value != 0 || !token.nonzero);
}

bool JsonLexer::toInteger(const JsonToken& token, qint64& value) const
{
    if (!token.integral)
        return false;
    const Ascii text = ascii(view(token));
    const char* const last = text.constData() + text.size();
    const auto result = std::from_chars(text.constData(), last, value);
    return result.ec == std::errc() && result.ptr == last;
}

bool JsonLexer::decode(const JsonToken& token, QString& out) const
{
    const char16_t* at = start + token.offset;
    const char16_t* const last = at + token.size;
    const bool lenient = grammar == JsonGrammar::Qt5;
    // Written in place: the text never grows in decoding.
    const int kept = out.size();
    out.resize(kept + int(token.size));
    QChar* to = out.data() + kept;
    while (at != last) {
        // A run with nothing to read is copied whole.
        const qsizetype run = plainUnitRun(at, last);
        std::memcpy(static_cast<void*>(to), at, size_t(run) * sizeof(QChar));
        to += run;
        at += run;
        if (at == last)
            break;
        char16_t unit = *at++;
        if (unit == u'\\') {
            // The lexer took the unit after each backslash into the string.
            unit = *at++;
            switch (unit) {
            case u'b':
                unit = 0x08;
                break;
            case u'f':
                unit = 0x0c;
                break;
            case u'n':
                unit = 0x0a;
                break;
            case u'r':
                unit = 0x0d;
                break;
            case u't':
                unit = 0x09;
                break;
            case u'u':
                // Past the string's end is its closing quote and what follows: never hex.
                if (end - at < 4 || !hexUnit(at, unit) || at + 4 > last) {
                    out.resize(kept);
                    return false;
                }
                at += 4;
                break;
            case u'"':
            case u'\\':
            case u'/':
                break;
            default:
                // Any other ASCII character stands for itself in Qt 5's grammar; it reads a
                // non-ASCII one as a lone UTF-8 byte and refuses the text. A lone surrogate
                // is '?'.
                if (!lenient || (unit >= 0x80 && (unit < 0xd800 || unit >= 0xe000 ||
                                                  (QChar::isHighSurrogate(unit) && at != end &&
                                                   QChar::isLowSurrogate(*at))))) {
                    out.resize(kept);
                    return false;
                }
                if (unit >= 0x80)
                    unit = u'?';
            }
            *to++ = QChar(unit);
            continue;
        }
        if (QChar::isHighSurrogate(unit) && at != last && QChar::isLowSurrogate(*at)) {
            *to++ = QChar(unit);
            unit = *at++;
        } else if (lenient && unit >= 0xd800 && unit < 0xe000) {
            unit = u'?';
        }
        *to++ = QChar(unit);
    }
    out.resize(int(to - out.constData()));
    return true;
}

} // namespace ZEM::Formats
