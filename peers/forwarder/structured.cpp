/*
 * Parses a payload's text by recursive descent into a tree of AnyValue, and hands it over only if
 * the whole text is one JSON object. A single cursor moves forward through the text; the reading
 * methods share it and leave it just past what they accepted. The first false ends the parse,
 * since each caller passes it straight up and nothing backs up to try another reading. By then the
 * tree may be half filled, so it is built in a local value and moved to the caller on success.
 */
#include "peers/forwarder/structured.h"

#include <cmath>

namespace ZEM::Forwarder {
namespace {

// A strict reader of one JSON text, written by hand because Qt's keeps neither the order of
// an object's keys nor an integer beyond 2^53.
class Parser {
public:
    // Only pointers into `text` are kept, so the string must outlive the parser and stay
    // unchanged.
    explicit Parser(const QString& text) : at(text.constData()), end(text.constData() + text.size()) {}

    bool document(AnyValue* value)
    {
        space();
        // Arrays and bare scalars are refused at the top level. The root object counts as depth 1.
        if (at == end || *at != QLatin1Char('{') || !parse(value, 1))
            return false;
        space();
        // Anything but whitespace after the closing brace, such as a second object, fails the
        // text.
        return at == end;
    }

private:
    void space()
    {
        while (at != end && (*at == QLatin1Char(' ') || *at == QLatin1Char('\t') ||
                             *at == QLatin1Char('\n') || *at == QLatin1Char('\r')))
            ++at;
    }
    // Checks no word boundary: for "nullx" it succeeds and leaves the cursor on the x, which the
    // caller then refuses, wanting a comma or a closing bracket.
    bool literal(const char* word)
    {
        for (const char* c = word; *c; ++c, ++at) {
            if (at == end || *at != QLatin1Char(*c))
                return false;
        }
        return true;
    }
    // Reads exactly four hex digits, or returns -1. For "00e9" the value runs 0, 0, 14, 14 * 16 +
    // 9 = 233.
    int hex()
    {
        int value = 0;
        for (int i = 0; i < 4; ++i, ++at) {
            if (at == end)
                return -1;
            const ushort c = at->unicode();
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    }
    // Expects the cursor on the opening quote and appends to `text`. Unescaped stretches are
    // copied whole: `run` marks where the current one began.
    bool string(QString* text)
    {
        ++at; // the opening quote
        const QChar* run = at;
        for (;;) {
            if (at == end)
                return false;
            const ushort c = at->unicode();
            if (c == '"') {
                text->append(run, int(at - run));
                ++at;
                return true;
            }
            // JSON wants control characters escaped, so a raw line break inside a string fails.
            if (c < 0x20)
                return false;
            if (c != '\\') {
                ++at;
                continue;
            }
            text->append(run, int(at - run));
            if (++at == end)
                return false;
            const ushort e = at->unicode();
            ++at;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                text->append(QChar(e));
                break;
            case 'b':
                text->append(QLatin1Char('\b'));
                break;
            case 'f':
                text->append(QLatin1Char('\f'));
                break;
            case 'n':
                text->append(QLatin1Char('\n'));
                break;
            case 'r':
                text->append(QLatin1Char('\r'));
                break;
            case 't':
                text->append(QLatin1Char('\t'));
                break;
            case 'u': {
                const int code = hex();
                if (code < 0)
                    return false;
                // One escape gives one UTF-16 unit, so a character beyond U+FFFF, written as two
                // escapes, comes together from two appends.
                text->append(QChar(ushort(code)));
                break;
            }
            default:
                return false;
            }
            run = at;
        }
    }
    // False when no digit is there, which is what refuses "1." and "1e".
    bool digits()
    {
        const QChar* start = at;
        while (at != end && at->unicode() >= '0' && at->unicode() <= '9')
            ++at;
        return at != start;
    }
    bool number(AnyValue* value)
    {
        const QChar* start = at;
        if (*at == QLatin1Char('-'))
            ++at;
        if (at == end)
            return false;
        // A leading zero stands alone: in "012" the number ends after the 0, and the 1 left over
        // fails in the caller.
        if (*at == QLatin1Char('0'))
            ++at;
        else if (!digits())
            return false;
        bool integral = true;
        if (at != end && *at == QLatin1Char('.')) {
            ++at;
            integral = false;
            if (!digits())
                return false;
        }
        if (at != end && (*at == QLatin1Char('e') || *at == QLatin1Char('E'))) {
            ++at;
            // The spelling decides the kind, not the value: 1e3 and 1.0 become doubles, 1000 an
            // int.
            integral = false;
            if (at != end && (*at == QLatin1Char('+') || *at == QLatin1Char('-')))
                ++at;
            if (!digits())
                return false;
        }
        const QByteArray text = QString(start, int(at - start)).toLatin1();
        bool ok = false;
        if (integral) {
            value->kind = AnyValue::Int;
            // 9223372036854775807 still fits; one more clears `ok` and fails the whole payload
            // rather than rounding it.
            value->integer = text.toLongLong(&ok);
            return ok;
        }
        value->kind = AnyValue::Double;
        value->number = text.toDouble(&ok);
        return ok && std::isfinite(value->number);
    }
    bool parse(AnyValue* value, int depth)
    {
        space();
        if (at == end)
            return false;
        const ushort c = at->unicode();
        if (c == '{' || c == '[') {
            // Only containers are checked: 64 may nest, and the innermost can still hold scalars.
            if (depth > maxStructuredDepth)
                return false;
            const bool object = c == '{';
            const QLatin1Char close(object ? '}' : ']');
            value->kind = object ? AnyValue::KvList : AnyValue::Array;
            ++at;
            space();
            // An empty container is accepted only here, before the loop, so a trailing comma as in
            // [1,] fails.
            if (at != end && *at == close) {
                ++at;
                return true;
            }
            for (;;) {
                if (object) {
                    space();
                    if (at == end || *at != QLatin1Char('"'))
                        return false;
                    // The entry is added before its key is read and never looked up, which keeps
                    // repeated keys apart and in order.
                    value->entries.emplace_back();
                    if (!string(&value->entries.back().key))
                        return false;
                    space();
                    if (at == end || *at != QLatin1Char(':'))
                        return false;
                    ++at;
                    if (!parse(&value->entries.back().value, depth + 1))
                        return false;
                } else {
                    value->values.emplace_back();
                    if (!parse(&value->values.back(), depth + 1))
                        return false;
                }
                space();
                if (at == end)
                    return false;
                if (*at == close) {
                    ++at;
                    return true;
                }
                if (*at != QLatin1Char(','))
                    return false;
                ++at;
            }
        }
        if (c == '"') {
            value->kind = AnyValue::String;
            return string(&value->string);
        }
        if (c == 't' || c == 'f') {
            value->kind = AnyValue::Bool;
            value->boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            value->kind = AnyValue::Empty;
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return number(value);
        return false;
    }

    // The next unread character; it never passes `end`, and is compared with it before being read.
    const QChar* at;
    const QChar* end;
};

} // namespace

bool structuredBody(const QString& payload, AnyValue* body)
{
    AnyValue read;
    if (!Parser(payload).document(&read))
        return false;
    *body = std::move(read);
    return true;
}

} // namespace ZEM::Forwarder
