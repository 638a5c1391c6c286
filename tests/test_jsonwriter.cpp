// The record writer against Qt's own indented writing, which it must match byte for byte:
// every catalogue record in both modes, host records completed in place, and a table of
// records that exercise escaping and number formatting.
#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <climits>
#include <cmath>
#include <limits>

#include "records/catalogue.h"
#include "records/enrichment.h"
#include "records/jsonwriter.h"

namespace {

// What the library's payload must equal: Qt's indented text of the same object, decoded.
void expectQtText(const QJsonObject& record, const QString& written)
{
    // The text is compared twice: encoded to UTF-8 against Qt's bytes, then as UTF-16 against
    // those bytes decoded. Encoding a lone surrogate loses its value, so the second comparison
    // pins the units of the string itself.
    const QByteArray qt = QJsonDocument(record).toJson(QJsonDocument::Indented);
    EXPECT_EQ(written.toUtf8(), qt);
    EXPECT_EQ(written, QString::fromUtf8(qt));
}

// Answers with texts that need escaping, different for each key.
class AwkwardProvider : public IZEMValueProvider {
public:
    // The key opens the answer, so a value written under the wrong member shows up as a mismatch.
    QString value(const QString& key) override
    {
        QString answer = key + QStringLiteral(" \"q\" \\ \t\n 值 ");
        answer += QChar(0xd800); // a lone surrogate
        // An embedded NUL, which would cut the text short in code that takes it for a C string.
        answer += QChar(0);
        return answer;
    }
};

// Built on the first call and then shared by reference, so the loops over the catalogue do not
// index it again for each record.
const ZEM::CodeIndex& codeIndex()
{
    static const ZEM::CodeIndex index = ZEM::indexCodes(ZEM::ActionCatalogue, ZEM::ActionCatalogueSize);
    return index;
}

// The expected function name: mode 4 puts "SH_" in front of the row's name, so a row named "Open"
// gives "SH_Open", and any other mode leaves the name as it is.
QString nameIn(const ZEM::ActionEntry& row, int mode)
{
    return (mode == 4 ? QStringLiteral("SH_") : QString()) + row.name.toString();
}

// Builds a string from raw UTF-16 units, which allows lone surrogates that a valid literal cannot
// hold. The length is passed along, so a zero unit does not end the text: text({'a', 0, 'b'}) has
// three units.
QString text(std::initializer_list<char16_t> units)
{
    return QString(reinterpret_cast<const QChar*>(units.begin()), int(units.size()));
}

} // namespace

// Two routes to the same record must agree: one fills a QJsonObject and lets Qt write it, the
// other asks catalogueRecordPayload for the finished text of the row. A member added, renamed or
// reordered in one route alone fails here for the rows it touches.
TEST(JsonWriter, CatalogueRecordsMatchQtInBothModes)
{
    AwkwardProvider awkward;
    // The casts give both list elements one type; a bare nullptr beside an AwkwardProvider pointer
    // would not deduce. The null entry covers records completed without a provider.
    for (IZEMValueProvider* provider :
         {static_cast<IZEMValueProvider*>(nullptr), static_cast<IZEMValueProvider*>(&awkward)}) {
        // One mode without the name prefix and the one that has it.
        for (int mode : {-1, 4}) {
            for (const ZEM::ActionEntry& row : ZEM::ActionCatalogue) {
                SCOPED_TRACE(testing::Message()
                             << "code " << row.code << " mode " << mode << " provider " << !!provider);
                // The three catalogue members are set by hand, with the code as a number, so that
                // the expected side does not depend on the catalogue look-up.
                QJsonObject record{{QStringLiteral("fnname"), nameIn(row, mode)},
                                   {QStringLiteral("fncode"), row.code},
                                   {QStringLiteral("fngroup"), row.group().toString()}};
                // Code -1 and an empty index keep the catalogue out of this call: its members are
                // in the record already, and the call adds just the remaining ones.
                ZEM::completeRecord(record, -1, ZEM::RecordContext{mode, provider, {}});
                expectQtText(record, ZEM::catalogueRecordPayload(row, mode, provider));
            }
        }
    }
}

// The payload returned by completeRecord must be the Qt text of the very record that the same call
// changed. This catches added members that are put in the wrong place among the host's own, or a
// replaced member that is written twice or with its old value.
TEST(JsonWriter, HostRecordsCompletedInPlaceMatchQt)
{
    // Members that sort before, between and after the added ones, one the catalogue
    // replaces, and one of each JSON type.
    const QJsonObject host{{QStringLiteral("BQItemCount"), 12},
                           {QStringLiteral("fnname"), QStringLiteral("caller's name")},
                           {QStringLiteral("fn"), QJsonArray{1, QStringLiteral("x"), QJsonObject{}}},
                           {QStringLiteral("gid"), QJsonValue::Null},
                           {QStringLiteral("pcode0"), 2.5},
                           {QStringLiteral("ver3"), true},
                           {QStringLiteral("工程所在地"), QStringLiteral("上海")},
                           {QStringLiteral("zz"), QJsonObject{{QStringLiteral("k"), -0.0}}}};
    // This record brings its own code member, as text instead of a number, while the row's code
    // goes in as an argument.
    const QJsonObject withCode{{QStringLiteral("fncode"), QStringLiteral("not a number")}};
    AwkwardProvider awkward;
    for (IZEMValueProvider* provider :
         {static_cast<IZEMValueProvider*>(nullptr), static_cast<IZEMValueProvider*>(&awkward)}) {
        for (int mode : {-1, 4}) {
            for (const QJsonObject& start : {QJsonObject(), host, withCode}) {
                for (const ZEM::ActionEntry& row : ZEM::ActionCatalogue) {
                    SCOPED_TRACE(testing::Message() << "code " << row.code << " mode " << mode);
                    // A fresh copy for each row, since completeRecord changes the record it is
                    // given and the next row needs the untouched start.
                    QJsonObject record = start;
                    // Unlike the test above, this passes a real code and the full index, so the
                    // catalogue members come from the look-up.
                    const QString payload = ZEM::completeRecord(
                        record, row.code, ZEM::RecordContext{mode, provider, codeIndex()});
                    expectQtText(record, payload);
                }
            }
        }
    }
}

// Every row is checked against Qt and against a literal, so the table also documents what Qt's
// text looks like. The integer rows show that whole numbers are written as doubles: 2^53+1 goes in
// as 9007199254740993 and reads 9007199254740992.
TEST(JsonWriter, TrickyRecordsMatchQtAndReadAsExpected)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        QJsonObject record;
        const char* member; // the one member line, without indentation
    } cases[] = {
        {"control characters",
         {{QStringLiteral("s"), text({1, 8, 9, 10, 12, 13, 0x1f, 0x7f})}},
         "\"s\": \"\\u0001\\b\\t\\n\\f\\r\\u001f\x7f\""},
        {"quotes and backslashes",
         {{QStringLiteral("q\"k"), QStringLiteral("a\"b\\c/")}},
         "\"q\\\"k\": \"a\\\"b\\\\c/\""},
        {"NUL", {{QStringLiteral("n"), text({'a', 0, 'b'})}}, "\"n\": \"a\\u0000b\""},
        {"surrogate pair", {{QStringLiteral("p"), text({0xd83d, 0xde00})}}, "\"p\": \"\xf0\x9f\x98\x80\""},
        {"lone surrogates",
         {{QStringLiteral("l"), text({0xd800, 'x', 0xdc00, 0xdbff})}},
         "\"l\": \"\\ud800x\\udc00\\udbff\""},
        {"lone surrogate key", {{text({0xdfff}), 1}}, "\"\\udfff\": 1"},
        {"line separator and non-characters",
         {{QStringLiteral("u"), text({0x2028, 0xfffe, 0xffff})}},
         "\"u\": \"\xe2\x80\xa8\xef\xbf\xbe\xef\xbf\xbf\""},
        {"negative zero", {{QStringLiteral("z"), -0.0}}, "\"z\": 0"},
        {"1e300", {{QStringLiteral("e"), 1e300}}, "\"e\": 1e+300"},
        {"2^53+1", {{QStringLiteral("i"), qint64(9007199254740993)}}, "\"i\": 9007199254740992"},
        {"2^60", {{QStringLiteral("i"), qint64(1) << 60}}, "\"i\": 1152921504606847000"},
        {"INT64_MIN",
         {{QStringLiteral("i"), std::numeric_limits<qint64>::min()}},
         "\"i\": -9223372036854776000"},
        {"INT_MIN", {{QStringLiteral("i"), INT_MIN}}, "\"i\": -2147483648"},
        // Whole numbers from 2^53 up to 2^64 in digits, though the exponent form is shorter.
        {"1e17", {{QStringLiteral("d"), 1e17}}, "\"d\": 100000000000000000"},
        {"1e19", {{QStringLiteral("d"), -1e19}}, "\"d\": -10000000000000000000"},
        {"2^64", {{QStringLiteral("d"), 18446744073709551616.0}}, "\"d\": 18446744073709552000"},
        {"1e21", {{QStringLiteral("d"), 1e21}}, "\"d\": 1e+21"},
        {"shortest round trip", {{QStringLiteral("d"), 0.1 + 0.2}}, "\"d\": 0.30000000000000004"},
        {"small decimal", {{QStringLiteral("d"), 0.0001}}, "\"d\": 0.0001"},
        {"few decimals", {{QStringLiteral("d"), -1234.5678}}, "\"d\": -1234.5678"},
        {"few decimals below one", {{QStringLiteral("d"), 0.00125}}, "\"d\": 0.00125"},
        {"many decimals", {{QStringLiteral("d"), 0.1234567}}, "\"d\": 0.1234567"},
        {"fifteen digits", {{QStringLiteral("d"), 99999999999999.9}}, "\"d\": 99999999999999.9"},
        {"small exponent", {{QStringLiteral("d"), 1.5e-5}}, "\"d\": 1.5e-05"},
        {"smallest subnormal", {{QStringLiteral("d"), 5e-324}}, "\"d\": 5e-324"},
        {"NaN", {{QStringLiteral("d"), nan}}, "\"d\": null"},
        {"infinity", {{QStringLiteral("d"), -infinity}}, "\"d\": null"},
        {"null, true, false",
         {{QStringLiteral("v"), QJsonArray{QJsonValue::Null, true, false}}},
         "\"v\": [\n        null,\n        true,\n        false\n    ]"},
        {"nested empties",
         {{QStringLiteral("x"),
           QJsonArray{QJsonArray{}, QJsonObject{}, QJsonObject{{QStringLiteral("k"), QJsonArray{}}}}}},
         "\"x\": [\n        [\n        ],\n        {\n        },\n        {\n            \"k\": [\n            ]\n        }\n    ]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString written = ZEM::indentedJson(c.record);
        expectQtText(c.record, written);
        // The member line is wrapped in the object's braces and the four spaces of the first
        // level, so the NaN row expects "{\n    \"d\": null\n}\n". Further lines of a nested value
        // carry their own indentation in the table.
        EXPECT_EQ(written.toUtf8(), QByteArray("{\n    ") + c.member + "\n}\n");
    }
}

// Covers 504 values: 14 numerators, 9 scales and 4 variants of each quotient. A short cut for
// numbers with few decimals must recognise the fractions themselves and must not round a
// neighbouring double to the same text.
TEST(JsonWriter, DecimalsAndTheirNeighboursMatchQt)
{
    // Decimal fractions of every length up to and past the short ones, with the doubles on
    // either side of each, which need far more digits.
    const qint64 numerators[] = {1,
                                 5,
                                 9,
                                 10,
                                 11,
                                 99,
                                 101,
                                 12345,
                                 999999,
                                 1234567,
                                 314159265,
                                 9999999999,
                                 99999999999999,
                                 123456789012345};
    for (qint64 numerator : numerators) {
        double scale = 1;
        for (int decimals = 1; decimals <= 9; ++decimals) {
            // Powers of ten up to 10^9 are exact in a double, so the quotient below is rounded
            // once and is the double nearest to the decimal fraction: 12345 with three decimals
            // gives 12.345.
            scale *= 10;
            const double exact = double(numerator) / scale;
            // The neighbours are one step towards zero and one step up; the negated value checks
            // the sign with the same digits.
            for (double value : {exact, std::nextafter(exact, 0.0), std::nextafter(exact, 1e300), -exact}) {
                // Seventeen significant digits tell any two doubles apart, so the trace shows
                // which neighbour failed.
                SCOPED_TRACE(testing::Message() << numerator << " / 10^" << decimals << " near "
                                                << QByteArray::number(value, 'g', 17).constData());
                const QJsonObject record{{QStringLiteral("d"), value}};
                expectQtText(record, ZEM::indentedJson(record));
            }
        }
    }
}

// All 252 combinations, 18 run lengths by 14 enders, go into one record, which is written once.
// The run lengths matter because a writer that takes units in blocks can miss one at a block's
// edge or in the remainder.
TEST(JsonWriter, UnitsNeedingALookAfterPlainRunsOfEveryLengthMatchQt)
{
    // Plain runs shorter and longer than a block of eight, each ended by a unit that is
    // escaped, paired or plain at the edges of the escaped ranges, in keys and values.
    const std::vector<QString> enders = {
        QStringLiteral("\""), QStringLiteral("\\"), text({0}),      text({0x1f}),   text({0x20}),
        text({0x7f}),         text({0x8bd5}),       text({0xd7ff}), text({0xd800}), text({0xdbff, 0xdfff}),
        text({0xdc00}),       text({0xe000}),       text({0xffff}), text({0x0a})};
    QJsonObject record;
    // Zero puts the ender first, and 17 goes one past two full blocks of eight.
    for (int run = 0; run <= 17; ++run) {
        for (size_t e = 0; e < enders.size(); ++e) {
            // Odd runs repeat a unit beyond Latin-1, even runs a letter that depends on the ender,
            // 'a' for the first and 'n' for the last.
            const QString plain = QString(run, QChar(run % 2 ? 0x503c : 'a' + int(e)));
            // Plain text follows the ender again, so the writer has to resume correctly after it.
            // It also keeps a lone surrogate from meeting a partner.
            const QString piece = plain + enders[e] + plain;
            // The prefix keeps the keys distinct, as inserting an equal key would replace the
            // earlier member. It also lengthens the key's leading run by three to five units, so
            // the ender falls at another offset in the key than in the value.
            record.insert(QString::number(run) + QLatin1Char('/') + QString::number(e) + piece, piece);
        }
    }
    expectQtText(record, ZEM::indentedJson(record));
}

// An object without members still takes two lines, and members come out in the order in which
// QJsonObject keeps its keys, not the order of insertion.
TEST(JsonWriter, EmptyObjectAndKeyOrder)
{
    expectQtText(QJsonObject(), ZEM::indentedJson(QJsonObject()));
    EXPECT_EQ(ZEM::indentedJson(QJsonObject()), QStringLiteral("{\n}\n"));
    // Ascending by UTF-16 code unit: upper case before lower case, a surrogate pair before U+E000.
    const QJsonObject record{
        {QStringLiteral("b"), 1},    {QStringLiteral("B"), 2},          {text({0xe000}), 3},
        {text({0xd83d, 0xde00}), 4}, {QStringLiteral("工程所在地"), 5}, {QStringLiteral("a"), 6}};
    // By first unit the order is B (0x42), a (0x61), b (0x62), 工 (0x5de5), the pair (0xd83d), then
    // 0xe000. Sorting by code point would move the pair, U+1F600, behind U+E000.
    expectQtText(record, ZEM::indentedJson(record));
}
