/*
 * Turns a payload string into a tree of OTLP values by recursive descent over a pull lexer. The
 * entry function runs a parser on a local value; scalars are stored directly, while brackets
 * recurse one level deeper and fill the child in place. All steps share the one lexer, so tokens
 * must be taken strictly in text order. Any failure returns false up through every level and ends
 * the read.
 */
#include "peers/forwarder/structured.h"

#include "formats/jsonlexer.h"

namespace ZEM::Forwarder {
namespace {

using Formats::JsonToken;
using Formats::KeyValue;

// One JSON text read in the strict grammar into an OTLP value. Qt's own reader would keep
// neither the order of an object's keys nor an integer beyond 2^53.
class Parser {
public:
    explicit Parser(const QString& text) : lexer(text, Formats::JsonGrammar::Strict) {}

    bool document(AnyValue* value)
    {
        // The `&&` order drives the lexer: opening brace, contents, then End, so `[1]` and `{} x`
        // both fail.
        return lexer.next().kind == JsonToken::BeginObject && container(value, true, 1) &&
               lexer.next().kind == JsonToken::End;
    }

private:
    bool parse(const JsonToken& token, AnyValue* value, int depth)
    {
        switch (token.kind) {
        case JsonToken::BeginObject:
        case JsonToken::BeginArray:
            return container(value, token.kind == JsonToken::BeginObject, depth);
        case JsonToken::String:
            value->kind = AnyValue::String;
            return lexer.decode(token, value->string);
        case JsonToken::True:
        case JsonToken::False:
            value->kind = AnyValue::Bool;
            value->boolean = token.kind == JsonToken::True;
            return true;
        case JsonToken::Null:
            value->kind = AnyValue::Empty;
            return true;
        case JsonToken::Number:
            if (token.integral) {
                value->kind = AnyValue::Int;
                // An integer that does not convert fails the whole document; it is not retried as
                // a double.
                return lexer.toInteger(token, value->integer);
            }
            value->kind = AnyValue::Double;
            return lexer.toDouble(token, value->number);
        default:
            return false;
        }
    }

    // After the opening bracket.
    bool container(AnyValue* value, bool object, int depth)
    {
        // The outermost object is depth 1, so 64 nested levels pass and the 65th fails, which also
        // bounds the recursion.
        if (depth > maxStructuredDepth)
            return false;
        const JsonToken::Kind close = object ? JsonToken::EndObject : JsonToken::EndArray;
        value->kind = object ? AnyValue::KvList : AnyValue::Array;
        const JsonToken& token = lexer.next(); // the lexer's own, each next() the next one
        if (token.kind == close)
            return true;
        for (;;) {
            if (object) {
                if (token.kind != JsonToken::String)
                    return false;
                value->entries.emplace_back();
                KeyValue& entry = value->entries.back();
                // The key must be decoded before next() replaces the token it is read from.
                if (!lexer.decode(token, entry.key) || lexer.next().kind != JsonToken::NameSeparator ||
                    !parse(lexer.next(), &entry.value, depth + 1))
                    return false;
            } else {
                value->values.emplace_back();
                if (!parse(token, &value->values.back(), depth + 1))
                    return false;
            }
            const JsonToken::Kind after = lexer.next().kind;
            if (after == close)
                return true;
            if (after != JsonToken::ValueSeparator)
                return false;
            // Moves `token` on through its reference. After a trailing comma, as in `[1,]`, it is
            // the closing bracket, which parse() refuses.
            lexer.next();
        }
    }

    Formats::JsonLexer lexer;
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
