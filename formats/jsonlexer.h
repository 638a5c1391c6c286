// The tokens of a JSON text in UTF-16, in one of two grammars: Qt 5's reader, whose
// leniencies the record path keeps so that a record reads as Qt would read it, and the strict
// one of RFC 8259 for everything else.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringView>

#include "formats/jsonunits.h"

namespace ZEM::Formats {

enum class JsonGrammar : quint8 {
    // As Qt 5's QJsonDocument::fromJson reads: any ASCII character after a backslash stands
    // for itself, a non-ASCII one is refused; raw control characters in strings; a lone
    // surrogate in a string reads as '?'; a number is the longest run that looks like one
    // (".5", "1.", "-" and "1e" among them), read as a double, neither overflowing nor
    // underflowing to zero, and never last in the text.
    Qt5,
    // RFC 8259: the escapes it names and no other, no raw control characters, a number only
    // in its grammar. A lone surrogate stays as it is.
    Strict,
};

struct JsonToken {
    enum Kind : quint8 {
        End,     // no more text but spaces
        Invalid, // text that no token of the grammar starts or is
        BeginObject,
        EndObject,
        BeginArray,
        EndArray,
        NameSeparator,  // ':'
        ValueSeparator, // ','
        String,
        Number,
        True,
        False,
        Null,
    };
    Kind kind = End;
    // A string's units between its quotes, or a number's text, in the lexer's text.
    qsizetype offset = 0;
    qsizetype size = 0;
    bool escaped = false;  // a string with a backslash in it
    bool control = false;  // a string with a raw control character (Qt 5's grammar only)
    bool lone = false;     // a string with a surrogate that is not half of a pair
    bool integral = false; // a number without fraction or exponent
    bool nonzero = false;  // a number whose digits before any exponent are not all zeros
};

class JsonLexer {
public:
    JsonLexer(QStringView text, JsonGrammar grammar)
        : all(text), start(text.utf16()), at(start), end(start + text.size()), grammar(grammar)
    {
    }

    // The next token: the lexer's own, which the next call overwrites. Nothing is read past
    // an Invalid one: the calls after it give End.
    Q_ALWAYS_INLINE const JsonToken& next()
    {
        // Each kind sets the fields it has; a string's or a number's alone are read.
        JsonToken& token = current;
        while (at != end && (*at == u' ' || *at == u'\t' || *at == u'\n' || *at == u'\r'))
            ++at;
        token.offset = at - start;
        if (at == end) {
            token.kind = JsonToken::End;
            return token;
        }
        switch (*at) {
        case u'"':
            ++at;
            string(token);
            return token;
        case u'{':
            return single(JsonToken::BeginObject);
        case u'}':
            return single(JsonToken::EndObject);
        case u'[':
            return single(JsonToken::BeginArray);
        case u']':
            return single(JsonToken::EndArray);
        case u':':
            return single(JsonToken::NameSeparator);
        case u',':
            return single(JsonToken::ValueSeparator);
        case u'n':
            return literal(token, u"null", JsonToken::Null);
        case u't':
            return literal(token, u"true", JsonToken::True);
        case u'f':
            return literal(token, u"false", JsonToken::False);
        default:
            number(token);
            return token;
        }
    }

    // The last token that next() gave; an End or Invalid one holds the offset where it was
    // found.
    const JsonToken& last() const { return current; }

    // The text the tokens' offsets count in.
    QStringView text() const { return all; }
    QStringView view(const JsonToken& token) const { return all.mid(token.offset, token.size); }

    // A string token's text with its escapes read, appended to `out`; false where the grammar
    // refuses an escape in it.
    bool decode(const JsonToken& token, QString& out) const;
    // A number token's value; false where the grammar refuses it (beyond a double's range,
    // below it for a number that is not zero, a run Qt 5 does not read as a number).
    bool toDouble(const JsonToken& token, double& value) const;
    // An integral number token's value; false beyond 64 bits.
    bool toInteger(const JsonToken& token, qint64& value) const;

private:
    const JsonToken& single(JsonToken::Kind kind)
    {
        ++at;
        current.kind = kind;
        return current;
    }

    const JsonToken& literal(JsonToken& token, QStringView word, JsonToken::Kind kind)
    {
        if (end - at < word.size() || QStringView(at, word.size()) != word) {
            token.kind = JsonToken::Invalid;
            at = end; // what follows is not read
            return token;
        }
        at += word.size();
        token.kind = kind;
        return token;
    }

    // After the opening quote: the string up to its closing quote, the backslash of an escape
    // and the unit after it passed over together.
    Q_ALWAYS_INLINE void string(JsonToken& token)
    {
        token.offset = at - start;
        token.escaped = token.control = token.lone = false;
        for (;;) {
            at += plainUnitRun(at, end);
            if (at == end)
                break;
            const char16_t unit = *at;
            if (unit == u'"') {
                token.kind = JsonToken::String;
                token.size = at - start - token.offset;
                ++at;
                return;
            }
            ++at;
            if (unit == u'\\') {
                token.escaped = true;
                if (at == end)
                    break;
                ++at;
            } else if (unit < 0x20) {
                if (grammar == JsonGrammar::Strict)
                    break;
                token.control = true;
            } else if (unit < 0xdc00 && unit >= 0xd800 && at != end && *at >= 0xdc00 && *at < 0xe000) {
                ++at;
            } else if (unit >= 0xd800 && unit < 0xe000) {
                token.lone = true;
            }
        }
        token.kind = JsonToken::Invalid;
        at = end;
    }

    void number(JsonToken& token);

    QStringView all;
    JsonToken current;
    const char16_t* start;
    const char16_t* at;
    const char16_t* end;
    JsonGrammar grammar;
};

} // namespace ZEM::Formats
