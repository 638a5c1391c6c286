// Record enrichment through the host header: what is added, when, and in which order.
#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <climits>
#include <set>

#include "ZEMRecordKeys.h"
#include "records/catalogue.h"
#include "tests/support/harness.h"

using zemtest::HostTest;

namespace {

// The keys a provider is asked for when a record holds none of them, in asking order. The answer
// for "ModuleID" is stored under "pcode"; the other eight keep their names. The order can't be
// read off the finished record, because QJsonObject sorts its keys.
const QStringList providerOrder = {
    QStringLiteral("ModuleID"),   QStringLiteral("dognum"),    QStringLiteral("projectid"),
    QStringLiteral("prjname"),    QStringLiteral("sessionid"), QStringLiteral("gid"),
    QStringLiteral("trigertime"), QStringLiteral("ver"),       QStringLiteral("ver2")};

} // namespace

// Each test starts with a registered collector and an initialized client, sends records through
// `logAction` or `logActionByCode`, and reads back what Log received. Reading drains the
// collector's calls, so a test that sends several records can check them one at a time or collect
// them in one go.
class EnrichmentTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        sandbox.registerCollector();
        client()->initialize(QString(), QString());
    }
    void TearDown() override
    {
        client()->shutdown();
        HostTest::TearDown();
    }
    // The payloads that reached the collector since the last call.
    QStringList payloads()
    {
        QStringList texts;
        // `takeCalls` hands over the calls of other methods too, and those are dropped here.
        // Argument 0 of Log is the topic and argument 1 the payload.
        for (const CollectorCall& call : sandbox.collector().takeCalls()) {
            if (call.method == "Log")
                texts << call.args.value(1);
        }
        return texts;
    }
    // Expects exactly one record since the last read. With none, `value(0)` gives an empty text
    // and the result is an empty object, so the caller's checks fail instead of indexing out of
    // range.
    QJsonObject onlyRecord()
    {
        const QStringList texts = payloads();
        EXPECT_EQ(texts.size(), 1);
        return QJsonDocument::fromJson(texts.value(0).toUtf8()).object();
    }
};

TEST_F(EnrichmentTest, CodeWithoutProviderGivesTheExactPayloadOnTraceAndCollector)
{
    // Twelve keys in sorted order: three from the catalogue and nine context keys, which are empty
    // strings because no provider is set. The text ends with a newline, so on the trace the
    // closing " ###" stands on a line of its own.
    const QString expected = QStringLiteral("{\n"
                                            "    \"dognum\": \"\",\n"
                                            "    \"fncode\": 1010,\n"
                                            "    \"fngroup\": \"剪切板\",\n"
                                            "    \"fnname\": \"粘贴\",\n"
                                            "    \"gid\": \"\",\n"
                                            "    \"pcode\": \"\",\n"
                                            "    \"prjname\": \"\",\n"
                                            "    \"projectid\": \"\",\n"
                                            "    \"sessionid\": \"\",\n"
                                            "    \"trigertime\": \"\",\n"
                                            "    \"ver\": \"\",\n"
                                            "    \"ver2\": \"\"\n"
                                            "}\n");
    zemtest::TraceCapture capture;
    client()->logActionByCode(1010, QStringLiteral("topic"));
    EXPECT_EQ(payloads(), QStringList{expected});
    EXPECT_EQ(QString::fromUtf8(capture.text()),
              QStringLiteral("### [ZEM] (topic) ") + expected + QStringLiteral(" ###\r\n"));
}

TEST_F(EnrichmentTest, ModeFourAloneGivesTheShPrefix)
{
    // The code alone and a caller's record with the code take separate paths.
    for (const bool byCode : {true, false}) {
        // Mode 4 comes last, so the second round's -1 also shows that the prefix goes away once
        // the mode changes.
        for (int mode : {-1, 0, 3, 5, 4}) {
            SCOPED_TRACE(testing::Message()
                         << (byCode ? "logActionByCode" : "logAction") << " mode " << mode);
            client()->setMode(mode);
            // A new object each time: one filled by an earlier pass would hold `fncode`, and the
            // catalogue step would be skipped.
            QJsonObject given;
            if (byCode)
                client()->logActionByCode(1010, QString());
            else
                client()->logAction(QString(), given, 1010);
            const QJsonObject record = onlyRecord();
            EXPECT_EQ(record.value(QStringLiteral("fnname")).toString(),
                      mode == 4 ? QStringLiteral("SH_粘贴") : QStringLiteral("粘贴"));
            EXPECT_EQ(record.value(QStringLiteral("fngroup")).toString(), QStringLiteral("剪切板"));
        }
    }
}

TEST_F(EnrichmentTest, EveryListedCodeGivesItsRowsNameAndGroup)
{
    qputenv("ZEM_TRACE", "off");
    // `SetUp` has already initialized the client with the earlier value, so the variable needs a
    // second initialize to count.
    client()->initialize(QString(), QString()); // reads the switch
    for (const ZEM::ActionEntry& row : ZEM::ActionCatalogue) {
        client()->logActionByCode(row.code, QString());
        const QJsonObject record = onlyRecord();
        // Stops at the first wrong code, since comparing the name and group of another row's
        // record would tell nothing.
        ASSERT_EQ(record.value(QStringLiteral("fncode")), QJsonValue(row.code));
        EXPECT_EQ(record.value(QStringLiteral("fnname")).toString(), row.name) << row.code;
        EXPECT_EQ(record.value(QStringLiteral("fngroup")).toString(), row.group()) << row.code;
    }
}

TEST_F(EnrichmentTest, CodesWithoutARowDoNothingAtAll)
{
    std::set<int> listed;
    for (const ZEM::ActionEntry& row : ZEM::ActionCatalogue)
        listed.insert(row.code);
    zemtest::RecordingProvider provider;
    client()->setValueProvider(&provider);
    zemtest::TraceCapture capture;
    // Extremes of int and values around zero, joined below by every unlisted code from 900 to
    // 20000.
    std::vector<int> codes = {INT_MIN, -1, 0, 65535, INT_MAX};
    for (int code = 900; code <= 20000; ++code) {
        if (!listed.count(code))
            codes.push_back(code);
    }
    for (int code : codes)
        client()->logActionByCode(code, QStringLiteral("t"));
    EXPECT_TRUE(capture.text().isEmpty());
    // The provider was never asked, so an unlisted code is dropped before any context is gathered,
    // not just before dispatch.
    EXPECT_TRUE(provider.asked.isEmpty());
    EXPECT_TRUE(payloads().isEmpty());
    // The provider is local to the test, while `TearDown` still uses the client, so the pointer is
    // withdrawn before the object goes.
    client()->setValueProvider(nullptr);
}

TEST_F(EnrichmentTest, EmptyRowsGiveEmptyNameAndGroup)
{
    // These codes have rows whose name and group are empty. They are still logged, unlike codes
    // without a row.
    for (int code : {1131, 1135, 1147, 1148}) {
        SCOPED_TRACE(code);
        client()->setMode(-1);
        client()->logActionByCode(code, QString());
        client()->setMode(4);
        client()->logActionByCode(code, QString());
        // Both records are read at once, in the order sent: first the one with mode -1, then the
        // one with mode 4.
        const QStringList texts = payloads();
        ASSERT_EQ(texts.size(), 2);
        const QJsonObject plain = QJsonDocument::fromJson(texts[0].toUtf8()).object();
        const QJsonObject prefixed = QJsonDocument::fromJson(texts[1].toUtf8()).object();
        // Compared as a QJsonValue so that a missing key, which reads as undefined, fails;
        // `toString()` would give an empty string for both.
        EXPECT_EQ(plain.value(QStringLiteral("fnname")), QJsonValue(QString()));
        EXPECT_EQ(plain.value(QStringLiteral("fngroup")), QJsonValue(QString()));
        // The prefix is added without looking at the name, so an empty name becomes "SH_" alone.
        EXPECT_EQ(prefixed.value(QStringLiteral("fnname")), QJsonValue(QStringLiteral("SH_")));
        EXPECT_EQ(prefixed.value(QStringLiteral("fngroup")), QJsonValue(QString()));
    }
}

TEST_F(EnrichmentTest, ProviderIsAskedInOrderOnlyForMissingKeysOnTheCallersThread)
{
    zemtest::RecordingProvider provider;
    client()->setValueProvider(&provider);
    // Six of the nine context keys are held with values that are easily taken for absent: null,
    // empty string, 0, false, empty array and empty object. A key's presence decides, not its
    // value.
    QJsonObject record{{QStringLiteral("gid"), QJsonValue::Null},
                       {QStringLiteral("prjname"), QString()},
                       {QStringLiteral("ver"), 0},
                       {QStringLiteral("sessionid"), false},
                       {QStringLiteral("pcode"), QJsonArray()},
                       {QStringLiteral("dognum"), QJsonObject()}};
    client()->logAction(QString(), record, 1010);
    // Nine keys less the six held leaves three. Holding "pcode" is what keeps "ModuleID" from
    // being asked.
    EXPECT_EQ(provider.asked, (QStringList{QStringLiteral("projectid"), QStringLiteral("trigertime"),
                                           QStringLiteral("ver2")}));
    // Held values of any kind are kept; the caller's own object holds what was added.
    EXPECT_EQ(record.value(QStringLiteral("gid")), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(record.value(QStringLiteral("prjname")), QJsonValue(QString()));
    EXPECT_EQ(record.value(QStringLiteral("ver")), QJsonValue(0));
    EXPECT_EQ(record.value(QStringLiteral("sessionid")), QJsonValue(false));
    EXPECT_EQ(record.value(QStringLiteral("projectid")), QJsonValue(QStringLiteral("projectid-value")));
    EXPECT_EQ(record.value(QStringLiteral("fncode")), QJsonValue(1010));
    // The payload sent equals the caller's object after enrichment, so both hold the same
    // additions.
    EXPECT_EQ(onlyRecord(), record);

    provider.asked.clear();
    QJsonObject empty;
    // With -1 no catalogue fields are added, which leaves the nine context keys alone.
    client()->logAction(QString(), empty, -1);
    EXPECT_EQ(provider.asked, providerOrder);
    EXPECT_EQ(
        empty.keys(),
        (QStringList{QStringLiteral("dognum"), QStringLiteral("gid"), QStringLiteral("pcode"),
                     QStringLiteral("prjname"), QStringLiteral("projectid"), QStringLiteral("sessionid"),
                     QStringLiteral("trigertime"), QStringLiteral("ver"), QStringLiteral("ver2")}));
    EXPECT_EQ(empty.value(QStringLiteral("pcode")), QJsonValue(QStringLiteral("ModuleID-value")));
    client()->setValueProvider(nullptr);
}

TEST_F(EnrichmentTest, FncodeOfAnyKindStopsTheCatalogueStep)
{
    // The number and string forms of the code, then null, false and empty containers: whichever is
    // held, 1010 must neither replace it nor bring in a name and group.
    const QJsonValue held[] = {
        QJsonValue(1010),  QJsonValue(QStringLiteral("1010")), QJsonValue(QJsonValue::Null),
        QJsonValue(false), QJsonValue(QJsonArray()),           QJsonValue(QJsonObject())};
    for (const QJsonValue& value : held) {
        QJsonObject record{{QStringLiteral("fncode"), value}};
        client()->logAction(QString(), record, 1010);
        EXPECT_FALSE(record.contains(QStringLiteral("fnname")));
        EXPECT_FALSE(record.contains(QStringLiteral("fngroup")));
        EXPECT_EQ(record.value(QStringLiteral("fncode")), value);
    }
}

TEST_F(EnrichmentTest, CatalogueFieldsReplaceACallersNameAndGroupWithoutFncode)
{
    // The opposite case: without `fncode` the catalogue step runs and overwrites what the caller
    // set, even a group that isn't a string.
    QJsonObject record{{QStringLiteral("fnname"), QStringLiteral("mine")}, {QStringLiteral("fngroup"), 5}};
    client()->logAction(QString(), record, 1010);
    EXPECT_EQ(record.value(QStringLiteral("fnname")), QJsonValue(QStringLiteral("粘贴")));
    EXPECT_EQ(record.value(QStringLiteral("fngroup")), QJsonValue(QStringLiteral("剪切板")));
    EXPECT_EQ(record.value(QStringLiteral("fncode")), QJsonValue(1010));
}

TEST_F(EnrichmentTest, CallersKeysPassThroughAndUpperCaseKeysComeFirst)
{
    QJsonObject record{{QStringLiteral("Zeta"), 1.5},
                       {QStringLiteral("BQItemCount"), 3},
                       {QStringLiteral("工程所在地"), QStringLiteral("武汉")}};
    // The two constants give keys that differ only in case, "jobCount" and "jobcount". Both must
    // survive as separate members, with the capital C sorting first.
    record.insert(ZEMRecordKeys::jobCount, 1);
    record.insert(ZEMRecordKeys::jobcount, 2);
    client()->logAction(QString(), record, -1);
    const QString payload = payloads().value(0);
    // Keys sort by code unit, so capitals precede every context key, and "dognum" is the first of
    // those. The Chinese key sorts behind "ver2" and closes the object.
    EXPECT_TRUE(
        payload.startsWith(QStringLiteral("{\n    \"BQItemCount\": 3,\n    \"Zeta\": 1.5,\n    \"dognum\"")))
        << payload.toStdString();
    EXPECT_TRUE(payload.contains(QStringLiteral("\"jobCount\": 1,\n    \"jobcount\": 2")));
    EXPECT_TRUE(payload.endsWith(QStringLiteral("    \"工程所在地\": \"武汉\"\n}\n")));
}

TEST_F(EnrichmentTest, ProviderExceptionLeavesToTheCallerWithNothingDispatched)
{
    zemtest::RecordingProvider provider;
    // "prjname" is the fourth key asked, so the failure comes halfway through the enrichment.
    provider.throwOn = QStringLiteral("prjname");
    client()->setValueProvider(&provider);
    zemtest::TraceCapture capture;
    QJsonObject record;
    EXPECT_THROW(client()->logAction(QString(), record, 1010), zemtest::ProviderFailure);
    EXPECT_THROW(client()->logActionByCode(1010, QString()), zemtest::ProviderFailure);
    // The caller's object isn't rolled back: it keeps the three catalogue fields and the answers
    // for "ModuleID", "dognum" and "projectid", which came before the exception.
    EXPECT_EQ(record.keys(),
              (QStringList{QStringLiteral("dognum"), QStringLiteral("fncode"), QStringLiteral("fngroup"),
                           QStringLiteral("fnname"), QStringLiteral("pcode"), QStringLiteral("projectid")}));
    // Enrichment finishes before anything is dispatched, so the exception leaves neither a trace
    // line nor a Log call.
    EXPECT_TRUE(capture.text().isEmpty());
    EXPECT_TRUE(payloads().isEmpty());
    client()->setValueProvider(nullptr);
}

using FreshClientTest = HostTest;

// The suite is `HostTest` itself, so no initialize has run. A code alone is then dropped, while a
// caller's record still goes out without catalogue fields.
TEST_F(FreshClientTest, BeforeInitializeNoCodeIsFound)
{
    zemtest::TraceCapture capture;
    client()->logActionByCode(1001, QString());
    EXPECT_TRUE(capture.text().isEmpty());
    QJsonObject record;
    client()->logAction(QString(), record, 1001);
    EXPECT_FALSE(record.contains(QStringLiteral("fncode")));
    // Just the nine context keys.
    EXPECT_EQ(record.size(), 9);
    EXPECT_FALSE(capture.text().isEmpty());
}

TEST_F(FreshClientTest, TwoInitializesLeaveExactlyTheCatalogueCodesAlsoAfterShutdown)
{
    client()->initialize(QString(), QString());
    client()->initialize(QString(), QString());
    // The codes must still be found after shutdown, so everything below runs on a client that has
    // been shut down.
    client()->shutdown();
    {
        zemtest::TraceCapture capture;
        client()->logActionByCode(8014, QString());
        EXPECT_TRUE(capture.text().contains("取消系统连接施工降效增加费的执行次数"));
    }
    qputenv("ZEM_TRACE", "off");
    zemtest::RecordingProvider provider; // asked for "ModuleID" once per record built
    client()->setValueProvider(&provider);
    for (int code = 0; code <= 99999; ++code)
        client()->logActionByCode(code, QString());
    client()->setValueProvider(nullptr);
    // A code that isn't found asks nothing, and a record built from a code asks for "ModuleID"
    // once. The count is therefore the number of codes found from 0 to 99999, and it changes when
    // catalogue rows are added or removed.
    EXPECT_EQ(provider.asked.count(QStringLiteral("ModuleID")), 738);
}
