// The tree of a JSON text: a repeated key is the last one, compact text is what Qt writes of
// each value (of a repeated key only the last member, the others in the text's order), and a
// text that is not one JSON value is refused at the offset where it stops being one.
#include <gtest/gtest.h>

#include "formats/jsontree.h"

namespace {

using ZEM::Formats::JsonTree;

TEST(JsonTree, CompactTextKeepsTheTextsOrderAndTheLastOfARepeatedKey)
{
    const struct {
        const char* text;
        const char* compact;
    } cases[] = {
        {R"( {"b": 1, "a": [true, null, 2.50, -0.0, 1E2], "c": {}} )",
         R"({"b":1,"a":[true,null,2.5,0,100],"c":{}})"},
        {R"({"k": 1, "x": 2, "k": 3})", R"({"x":2,"k":3})"},
        {R"({"k\u0041": 1, "kA": 2})", R"({"kA":2})"},
        {R"({"s": "tab\t \"q\" \/ \u00e9 \ud83d\ude00"})", "{\"s\":\"tab\\t \\\"q\\\" / é 😀\"}"},
        {R"(["\ud800"])", R"(["\ud800"])"},
        {R"(12345678901234567890)", "12345678901234567000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        JsonTree tree;
        QString error;
        ASSERT_TRUE(tree.read(text, &error)) << error.toStdString();
        QString compact;
        tree.writeCompact(JsonTree::root, compact);
        EXPECT_EQ(compact.toStdString(), c.compact);
    }
}

TEST(JsonTree, AMemberIsTheLastOfItsKeyAndNoneOutsideAnObject)
{
    const QString text = QStringLiteral(R"({"a": "first", "b": [1, {"a": 0}], "a": "la\u0073t"})");
    JsonTree tree;
    QString error;
    ASSERT_TRUE(tree.read(text, &error));
    EXPECT_EQ(tree.string(tree.member(JsonTree::root, u"a")), QStringLiteral("last"));
    const int list = tree.member(JsonTree::root, u"b");
    EXPECT_TRUE(tree.isArray(list));
    EXPECT_EQ(tree.member(list, u"a"), -1);
    EXPECT_EQ(tree.member(JsonTree::root, u"none"), -1);
    EXPECT_EQ(tree.member(-1, u"a"), -1);
    qint64 one = 0;
    EXPECT_TRUE(tree.toInteger(tree.first(list), one));
    EXPECT_EQ(one, 1);
}

// A string appended to text already there, as a buffer kept from one record to the next
// is filled; a value that is not a string adds nothing.
TEST(JsonTree, AStringIsAppendedAfterTheTextBeforeIt)
{
    const QString text = QStringLiteral(R"(["plain", "es\u0063aped \"q\"", 12, null])");
    JsonTree tree;
    QString error;
    ASSERT_TRUE(tree.read(text, &error)) << error.toStdString();
    QString out = QStringLiteral("kept:");
    for (int item = tree.first(JsonTree::root); item >= 0; item = tree.after(JsonTree::root, item)) {
        tree.appendString(item, out);
        out += QLatin1Char('|');
    }
    EXPECT_EQ(out, QStringLiteral(R"(kept:plain|escaped "q"|||)"));
    tree.appendString(-1, out);
    EXPECT_EQ(out, QStringLiteral(R"(kept:plain|escaped "q"|||)"));
}

TEST(JsonTree, TextThatIsNotOneValueIsRefusedWhereItStops)
{
    const struct {
        QString text;
        const char* error;
    } cases[] = {
        {QString(), "at offset 0: no value"},
        {QStringLiteral("  "), "at offset 0: no value"},
        {QStringLiteral("this is not JSON"), "at offset 0: unexpected text"},
        {QStringLiteral(R"({"a": [1, 2)"), "at offset 11: the text ends early"},
        {QStringLiteral(R"({"a" 1})"), "at offset 5: unexpected text"},
        {QStringLiteral(R"({"a": 1} {})"), "at offset 9: unexpected text"},
        {QStringLiteral(R"({"a": 01})"), "at offset 7: unexpected text"},
        {QStringLiteral("[").repeated(JsonTree::maxDepth + 1), "at offset 512: nested too deeply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.left(40).toStdString());
        JsonTree tree;
        QString error;
        EXPECT_FALSE(tree.read(c.text, &error));
        EXPECT_EQ(error.toStdString(), c.error);
    }
}

} // namespace
