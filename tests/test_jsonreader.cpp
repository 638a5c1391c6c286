// The record reader against the plain Qt code it stands in for, which it must match byte for
// byte: QJsonDocument::fromJson, each missing context key inserted, toJson. A table of the
// texts where Qt's reader has rules of its own, every short number-like run, and nesting at
// Qt's limit.
#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "records/jsonreader.h"
#include "tests/support/qtrecord.h"

namespace {

using zemtest::qtRecordPayload;

QString readerPayload(const QString& text, IZEMValueProvider* provider = nullptr)
{
    return ZEM::jsonRecordPayload(text, ZEM::RecordContext{-1, provider, {}});
}

void expectQt(const QString& text, IZEMValueProvider* provider = nullptr)
{
    const QString ours = readerPayload(text, provider);
    EXPECT_EQ(ours.toUtf8(), qtRecordPayload(text, provider));
    EXPECT_EQ(ours, QString::fromUtf8(qtRecordPayload(text, provider)));
}

QString units(std::initializer_list<char16_t> list)
{
    return QString(reinterpret_cast<const QChar*>(list.begin()), int(list.size()));
}

// The member "a" of the payload, as its line stands.
QString memberA(const QString& payload)
{
    for (const QStringRef& line : payload.splitRef(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("    \"a\": ")))
            return line.mid(9).toString();
    }
    return QString();
}

// Records how it was asked; answers with text that needs escaping.
class AskedProvider : public IZEMValueProvider {
public:
    QString value(const QString& key) override
    {
        asked += key;
        return key + QStringLiteral(" \"\\\t值") + QChar(0xdc00);
    }
    QStringList asked;
};

} // namespace

TEST(JsonReader, TextsWithQtsOwnRulesMatchQt)
{
    const QString cases[] = {
        // plain records, and what completion finds already there
        QStringLiteral(
            R"({"fnname": "粘贴", "fncode": 1010, "extra": [1, {"b": null}], "t": true, "f": false})"),
        QStringLiteral(R"({"pcode": null, "ver": {}, "ver2": [], "gid": 0, "dognum": ""})"),
        QStringLiteral(" \t\r\n{ \"a\" : [ ] , \"b\" :{ } } \n"),
        // repeated keys: the last wins, also across nesting and types
        QStringLiteral(R"({"b":1,"a":2,"b":3,"a":4})"),
        QStringLiteral(R"({"a": [1], "a": 3, "c": {"x": 1, "x": [2]}})"),
        // more than sixteen members: Qt's sort is not stable, and which repeat stays follows it
        QStringLiteral(
            R"({"a": .10, "b": 1e3, "c": -102543, "b": 1e3, "c":0.0,"c": -10, "b": 1e3, "c":0.010, "b": 1e3,
            "c": -10,"kc": -10, "b": 1e3, "c":0.0, "b": 1e3, "c":0.0, "":0.0, "#": 91071992543, "b": 1e3, "c":0.0,
            "":0.0, "#": 90071992543})"),
        QStringLiteral(R"({"k":1,"k":2,"k":3,"k":4,"k":5,"k":6,"k":7,"k":8,"k":9,"k":10,"k":11,"k":12,"k":13,
            "k":14,"k":15,"k":16,"k":17,"k":18,"k":19,"k":20,"j":0,"l":0,"k":21,"a":1,"z":2,"a":3,"z":4})"),
        // key order: UTF-8 keys by code point, escaped (UTF-16) keys by code unit, mixed by code point
        QString::fromUtf8("{\"\xee\x80\x80\":1, \"😀\":2, \"b\":3, \"é\":4, \"\\u00e9x\":5}"),
        QStringLiteral(R"({"\ue000":1,"\ud83d\ude00":2,"😀":3,"":4})"),
        QStringLiteral(R"({"\u00e9":1,"é":2,"\u0061":3,"a":4})"),
        // keys that differ only after a NUL both hold: Qt's UTF-8 comparison stops there
        units({'{', '"', 'a', 0, 'b', '"', ':', '1', ',', '"', 'a', 0, 'c', '"', ':', '2', '}'}),
        units({'{', '"', 'a', 0,   'c', '"', ':', '1', ',', '"', 'a', 0,   'b',
               '"', ':', '2', ',', '"', 'a', '"', ':', '3', ',', '"', 'a', 0,
               '"', ':', '4', ',', '"', 'a', 0,   'b', 'b', '"', ':', '5', '}'}),
        units({'{', '"', 'a', 0, 0xe9, '"', ':', '1', ',', '"', 'a', 0, 'x', 'y', '"', ':', '2', '}'}),
        QStringLiteral("{\"a\\u0000b\":1,\"a\\u0000c\":2}"),
        // escapes: unknown ones stand for their character; a short \u is refused
        QStringLiteral(R"({"a": "\x\q\/\"\\\b\f\n\r\t\u00e9\u4E2D"})"),
        QStringLiteral(R"({"a": "\u12"})"),
        QStringLiteral(R"({"a": "\u12g4"})"),
        QStringLiteral(R"({"a": "\é"})"),
        QStringLiteral(R"({"a": "\😀"})"),
        // surrogates: escaped lone ones are kept, raw lone ones reach Qt as '?'
        QStringLiteral(R"({"a": "\ud800", "b": "\udc00\ud800", "c": "\ud83d\ude00"})"),
        units({'{', '"', 'a', '"', ':', '"', 0xd800, 'x', 0xdc00, '"', ',', '"', 0xdbff, '"', ':', '1', '}'}),
        units({'{', '"', 'a', '"', ':', '"', '\\', 0xd800, '"', '}'}),
        units({'{', '"', 'a', '"', ':', '"', '\\', 0xd83d, 0xde00, '"', '}'}),
        units({'{', '"', 0xd800, '"', ':', '1', ',',    '"',  '\\', 'u', 'f', 'f',
               'f', 'd', '"',    ':', '2', ',', '"',    '\\', 'u',  'd', '8', '0',
               '0', '"', ':',    '3', ',', '"', 0xfffd, '"',  ':',  '4', '}'}),
        units({'{', 0xd800, '"', 'a', '"', ':', '1', '}'}),
        // a byte-order mark that starts a string without escapes is dropped as Qt hands the
        // string out, yet orders the key as it stands
        QString::fromUtf8("{\"\xef\xbb\xbf"
                          "a\":1, \"a\":3, \"b\":\"\xef\xbb\xbfx\", \"c\":\"\xef\xbb\xbf\xef\xbb\xbfy\", "
                          "\"d\":[\"\xef\xbb\xbfz\"], \"\xef\xbb\xbf\":2, \"e\":\"\\u0041\xef\xbb\xbf\", "
                          "\"f\":\"\xef\xbb\xbf\\u0041\", \"\xef\xbb\xbfpcode\": 4}"),
        // raw control characters and noncharacters in strings
        units({'{', '"', 'a', '"', ':', '"', 0, 9, 0x1f, 0x7f, 0xffff, 0xfffe, '"', '}'}),
        // numbers Qt reads lossily or refuses
        QStringLiteral(R"({"a": 12345678901234567890, "b": -0, "c": 1.0, "d": 9007199254740993, "e": -0.0})"),
        QStringLiteral(R"({"a": -9223372036854775808, "b": 9223372036854775807, "c": 9223372036854775808})"),
        QStringLiteral(R"({"a": 1e400})"),
        QStringLiteral(R"({"a": -1e400})"),
        QStringLiteral(R"({"a": 1e-400})"),
        QStringLiteral(R"({"a": 2e-324, "b": 1})"),
        QStringLiteral(
            R"({"a": 3e-324, "b": 1.7976931348623158e308, "c": 0.1e309, "d": 0e999, "e": 0.0e-999})"),
        QStringLiteral(R"({"a": 1.7976931348623159e308})"),
        QStringLiteral(R"({"a": .5, "b": 1., "c": -.5e-3, "d": 1.e5, "e": 1E+2, "f": 1e-0})"),
        QStringLiteral(R"({"a": +1})"),
        QStringLiteral(R"({"a": 01})"),
        QStringLiteral(R"({"a": 1e})"),
        QStringLiteral(R"({"a": -})"),
        QStringLiteral(R"({"a": x})"),
        QStringLiteral("{\"a\": 1") + QString(400, QLatin1Char('0')) + QStringLiteral("}"),
        QStringLiteral("{\"a\": 0.") + QString(400, QLatin1Char('0')) + QStringLiteral("1}"),
        QStringLiteral("{\"a\": 0.") + QString(300, QLatin1Char('0')) + QStringLiteral("1}"),
        QStringLiteral("{\"a\": ") + QString(800, QLatin1Char('7')) + QStringLiteral("e-700}"),
        // literals and separators
        QStringLiteral(R"({"a": tru})"),
        QStringLiteral(R"({"a": nulls})"),
        QStringLiteral(R"({"a": null)"),
        QStringLiteral(R"({"a":1,})"),
        QStringLiteral(R"({,})"),
        QStringLiteral(R"({"a":[1,]})"),
        QStringLiteral(R"({"a" 1})"),
        QStringLiteral(R"({"a": "x)"),
        QStringLiteral("{\f\"a\":1}"),
        // the top level: only an object is a record; anything else, or nothing, is the empty record
        QStringLiteral("[1]"),
        QStringLiteral("\"x\""),
        QStringLiteral("1"),
        QStringLiteral("null"),
        QString(),
        QStringLiteral("   "),
        QStringLiteral(R"({"a":1} x)"),
        QStringLiteral(R"({"a":1}  )"),
        QStringLiteral(R"({"a":1}{})"),
        // a byte-order mark is skipped only in front
        units({0xfeff, '{', '"', 'a', '"', ':', '1', '}'}),
        units({' ', 0xfeff, '{', '"', 'a', '"', ':', '1', '}'}),
        units({0xfeff, 0xfeff, '{', '"', 'a', '"', ':', '1', '}'}),
        QString(QChar(0xfeff)),
    };
    AskedProvider provider;
    for (const QString& text : cases) {
        SCOPED_TRACE(text.toStdString());
        expectQt(text);
        expectQt(text, &provider);
    }
}

TEST(JsonReader, RepeatedKeysAndLossyNumbersComeOutAsQtLeavesThem)
{
    // The exact outcomes of a few rules, beside the comparison with Qt above.
    EXPECT_EQ(memberA(readerPayload(QStringLiteral(R"({"a":1,"a":2})"))), QStringLiteral("2,"));
    EXPECT_EQ(memberA(readerPayload(QStringLiteral(R"({"a": 12345678901234567890})"))),
              QStringLiteral("12345678901234567000,"));
    EXPECT_EQ(memberA(readerPayload(QStringLiteral(R"({"a": -0})"))), QStringLiteral("0,"));
    EXPECT_EQ(memberA(readerPayload(QStringLiteral(R"({"a": 1.0})"))), QStringLiteral("1,"));
    // Refused as a whole: the empty record, completed.
    EXPECT_EQ(memberA(readerPayload(QStringLiteral(R"({"a": 1e400})"))), QString());
    EXPECT_EQ(readerPayload(QStringLiteral(R"({"a": 1e400})")), readerPayload(QString()));
}

TEST(JsonReader, TheProviderIsAskedForTheMissingKeysInOrder)
{
    AskedProvider provider;
    readerPayload(QStringLiteral(R"({"dognum": 1, "gid": null, "é": 2})"), &provider);
    EXPECT_EQ(provider.asked,
              (QStringList{QStringLiteral("ModuleID"), QStringLiteral("projectid"), QStringLiteral("prjname"),
                           QStringLiteral("sessionid"), QStringLiteral("trigertime"), QStringLiteral("ver"),
                           QStringLiteral("ver2")}));
}

TEST(JsonReader, EveryShortNumberLikeRunMatchesQt)
{
    // Every run of up to four characters that Qt's reader may take for a number, as the
    // value of a member, followed by a closing bracket.
    const char alphabet[] = "-0.1eE+9";
    QString run;
    const auto each = [&](const auto& self, int left) -> void {
        if (!run.isEmpty()) {
            const QString text = QStringLiteral("{\"a\": ") + run + QStringLiteral("}");
            const QString ours = readerPayload(text);
            if (ours.toUtf8() != qtRecordPayload(text, nullptr))
                ADD_FAILURE() << "differs from Qt for " << text.toStdString();
        }
        if (left == 0)
            return;
        for (const char* c = alphabet; *c; ++c) {
            run.append(QLatin1Char(*c));
            self(self, left - 1);
            run.chop(1);
        }
    };
    each(each, 4);
}

TEST(JsonReader, NestingUpToQtsLimitIsReadAndDeeperIsRefused)
{
    for (const int depth : {2, 100, 1023, 1024, 1025, 5000}) {
        SCOPED_TRACE(depth);
        // The top-level object counts as one level.
        const int inner = depth - 1;
        const QString arrays = QStringLiteral("{\"a\": ") + QString(inner, QLatin1Char('[')) +
                               QString(inner, QLatin1Char(']')) + QStringLiteral("}");
        QString objects = QStringLiteral("{");
        for (int i = 1; i < depth; ++i)
            objects += QStringLiteral("\"k\": {");
        objects += QString(depth, QLatin1Char('}'));
        for (const QString& text : {arrays, objects}) {
            expectQt(text);
            EXPECT_EQ(readerPayload(text).contains(QLatin1String("\"k\"")) ||
                          readerPayload(text).contains(QLatin1String("\"a\"")),
                      depth <= 1024);
        }
    }
}
