// The JSON lexer's two grammars side by side: what Qt 5's reader takes and the strict one
// refuses, and what both read alike. Each text is one value followed by a comma, since Qt 5's
// grammar never ends a text on a number.
#include <gtest/gtest.h>

#include "formats/jsonlexer.h"

namespace {

using ZEM::Formats::JsonGrammar;
using ZEM::Formats::JsonLexer;
using ZEM::Formats::JsonToken;

// What the first token of `text` reads as: "string:TEXT" (a lone surrogate in it as
// "<d800>"), "number:VALUE" (with ":int" for
// one read as a 64-bit integer), a literal's name, or "refused".
std::string firstValue(const QString& text, JsonGrammar grammar)
{
    JsonLexer lexer(text, grammar);
    const JsonToken& token = lexer.next();
    switch (token.kind) {
    case JsonToken::String: {
        QString decoded;
        if (!lexer.decode(token, decoded))
            return "refused";
        std::string shown = "string:";
        for (const QChar unit : decoded) // a lone surrogate as <d800>
            shown += unit.isSurrogate() ? "<" + QString::number(unit.unicode(), 16).toStdString() + ">"
                                        : QString(unit).toStdString();
        return shown;
    }
    case JsonToken::Number: {
        qint64 integer = 0;
        if (lexer.toInteger(token, integer))
            return "number:" + std::to_string(integer) + ":int";
        double value = 0;
        return lexer.toDouble(token, value) ? "number:" + QString::number(value).toStdString() : "refused";
    }
    case JsonToken::True:
        return "true";
    case JsonToken::Null:
        return "null";
    default:
        return "refused";
    }
}

TEST(JsonLexer, EachGrammarReadsAValueAsItsReaderDoes)
{
    const struct {
        QString text;
        const char* qt5;
        const char* strict;
    } cases[] = {
        {QStringLiteral(R"("a\/b\"\\",)"), "string:a/b\"\\", "string:a/b\"\\"},
        {QStringLiteral(R"("\u00e9\n",)"), "string:é\n", "string:é\n"},
        {QStringLiteral(R"("\u00g9",)"), "refused", "refused"},
        {QStringLiteral(R"("\u00",)"), "refused", "refused"},
        {QStringLiteral(R"("a\qb",)"), "string:aqb", "refused"},
        {QStringLiteral("\"\\é\","), "refused", "refused"},
        {QStringLiteral("\"tab\there\","), "string:tab\there", "refused"},
        {QStringLiteral("\"lone ") + QChar(0xd800) + QStringLiteral("\","), "string:lone ?",
         "string:lone <d800>"},
        {QStringLiteral("\"open"), "refused", "refused"},
        {QStringLiteral("-12,"), "number:-12:int", "number:-12:int"},
        {QStringLiteral("2.5e3,"), "number:2500", "number:2500"},
        {QStringLiteral(".5,"), "number:0.5", "refused"},
        {QStringLiteral("1.,"), "number:1", "refused"},
        {QStringLiteral("1e,"), "refused", "refused"},
        {QStringLiteral("-,"), "refused", "refused"},
        {QStringLiteral("1e400,"), "refused", "refused"},
        {QStringLiteral("1e-400,"), "refused", "refused"},
        {QStringLiteral("0e-400,"), "number:0", "number:0"},
        {QStringLiteral("12345678901234567890,"), "number:1.23457e+19", "number:1.23457e+19"},
        {QStringLiteral("7"), "refused", "number:7:int"}, // Qt 5 never ends a text on a number
        {QStringLiteral("true,"), "true", "true"},
        {QStringLiteral("nul,"), "refused", "refused"},
        {QStringLiteral("  null ,"), "null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(firstValue(c.text, JsonGrammar::Qt5), c.qt5);
        EXPECT_EQ(firstValue(c.text, JsonGrammar::Strict), c.strict);
    }
}

// The tokens between values, and a refusal that stays: nothing after it is read.
TEST(JsonLexer, TokensEndAtTheTextsEndAndStopAtTheFirstRefusal)
{
    const auto kinds = [](const QString& text) {
        JsonLexer lexer(text, JsonGrammar::Strict);
        std::vector<int> seen;
        for (;;) {
            const JsonToken::Kind kind = lexer.next().kind;
            seen.push_back(kind);
            if (kind == JsonToken::End || kind == JsonToken::Invalid)
                return seen;
        }
    };
    EXPECT_EQ(
        kinds(QStringLiteral(" { \"k\" : [ 1 , false ] } ")),
        (std::vector<int>{JsonToken::BeginObject, JsonToken::String, JsonToken::NameSeparator,
                          JsonToken::BeginArray, JsonToken::Number, JsonToken::ValueSeparator,
                          JsonToken::False, JsonToken::EndArray, JsonToken::EndObject, JsonToken::End}));
    EXPECT_EQ(kinds(QStringLiteral("[x, 1]")), (std::vector<int>{JsonToken::BeginArray, JsonToken::Invalid}));
}

} // namespace
