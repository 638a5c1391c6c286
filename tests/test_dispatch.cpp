// Dispatch: one trace line per record, then the collector's Log while one is held.
#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>

#include <thread>

#include "tests/support/harness.h"

using zemtest::HostTest;

// Drives the client through `sendRaw` and `logAction` and checks what reaches the trace and the
// collector's Log. A test opts in to a collector through `initializeWithCollector`, so others can
// send records before any initialize. `TearDown` repeats the shutdown even where a test has
// already done it or never initialized, so `shutdown` must tolerate both.
class DispatchTest : public HostTest {
protected:
    void initializeWithCollector()
    {
        // Registration has to come first: the client takes its collector during initialize, and
        // one registered without an initialize gets no Log.
        sandbox.registerCollector();
        client()->initialize(QString(), QString());
    }
    void TearDown() override
    {
        client()->shutdown();
        HostTest::TearDown();
    }
};

TEST_F(DispatchTest, TraceLineStandsExactlyAsTheFormatSays)
{
    const QString nul(QChar(0));
    // `line` holds the exact bytes expected. The NUL row ends at "ab", so the rest of the payload
    // and the closing " ###\r\n" are lost from the trace. The marker rows catch a line built by
    // chained `QString::arg`: with the topic "%2 and %1" filled in first, the payload "P" would
    // replace the topic's own %1 and leave "(%2 and P) %2".
    struct Case {
        const char* what;
        QString topic, payload;
        QByteArray line;
    } cases[] = {
        {"plain", QStringLiteral("topic"), QStringLiteral("payload"), "### [ZEM] (topic) payload ###\r\n"},
        {"empty", QString(), QString(), "### [ZEM] ()  ###\r\n"},
        {"multi-line", QStringLiteral("t"), QStringLiteral("{\n    \"a\": 1\n}\n"),
         "### [ZEM] (t) {\n    \"a\": 1\n}\n ###\r\n"},
        {"Chinese", QStringLiteral("主题"), QStringLiteral("粘贴"), "### [ZEM] (主题) 粘贴 ###\r\n"},
        {"NUL in payload", QStringLiteral("t"), QStringLiteral("ab") + nul + QStringLiteral("cd"),
         "### [ZEM] (t) ab"},
        {"markers in topic", QStringLiteral("%2 and %1"), QStringLiteral("P"),
         "### [ZEM] (%2 and %1) P ###\r\n"},
        {"markers in payload", QStringLiteral("T"), QStringLiteral("%1%2"), "### [ZEM] (T) %1%2 ###\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps earlier lines out of the comparison.
        zemtest::TraceCapture capture;
        client()->sendRaw(c.topic, c.payload);
        EXPECT_EQ(capture.text(), c.line);
    }
}

TEST_F(DispatchTest, LogReceivesTopicThenPayloadWholeOnTheCallersThread)
{
    initializeWithCollector();
    // Neither JSON nor free of NULs: Log must get all of it, where the trace line would stop at
    // the NUL.
    const QString payload = QStringLiteral("not json ") + QChar(0) + QStringLiteral(" tail");
    client()->sendRaw(QStringLiteral("topic"), payload);
    client()->sendRaw(QString(), QString());
    const auto calls = sandbox.collectorCalls("Log");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (QStringList{QStringLiteral("topic"), payload}));
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[1].args, (QStringList{QString(), QString()}));
    // A null QString equals an empty one, so the comparison above can't tell them apart. This
    // check shows that null strings arrive as empty, non-null arguments.
    EXPECT_EQ(calls[1].nulls, (std::vector<bool>{false, false}));
}

TEST_F(DispatchTest, TraceLineIsWrittenWithoutACollector)
{
    sandbox.registerCollector();
    zemtest::TraceCapture capture;
    client()->sendRaw(QStringLiteral("before"), QStringLiteral("x"));
    client()->initialize(QString(), QString());
    client()->shutdown();
    client()->sendRaw(QStringLiteral("after"), QStringLiteral("y"));
    EXPECT_EQ(capture.text(), QByteArray("### [ZEM] (before) x ###\r\n### [ZEM] (after) y ###\r\n"));
    EXPECT_TRUE(sandbox.collectorCalls("Log").empty());
}

TEST_F(DispatchTest, TraceLineComesBeforeTheCollectorsLog)
{
    initializeWithCollector();
    sandbox.collector().traceLog = true; // Log writes "[Log]\n" to the debugger output
    zemtest::TraceCapture capture;
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("p"));
    // The record already holds `fncode` and all nine context keys, so `logAction` with -1 adds
    // nothing and the expected payload can be made from the record itself.
    QJsonObject record{{QStringLiteral("fncode"), 1}, {QStringLiteral("pcode"), 2}};
    for (QStringView key :
         {u"dognum", u"projectid", u"prjname", u"sessionid", u"gid", u"trigertime", u"ver", u"ver2"})
        record.insert(key, 3);
    client()->logAction(QStringLiteral("u"), record, -1);
    const QByteArray payload = QJsonDocument(record).toJson(QJsonDocument::Indented);
    EXPECT_EQ(capture.text(), "### [ZEM] (t) p ###\r\n[Log]\n### [ZEM] (u) " + payload + " ###\r\n[Log]\n");
}

// A record in progress on another thread keeps the collector it took: shutdown releases the
// client's hold, and the collector goes only once that record's Log has returned.
TEST_F(DispatchTest, ShutdownNeverReleasesTheCollectorUnderARecordInProgress)
{
    initializeWithCollector();
    TestCollectorState& collector = sandbox.collector();
    collector.holdLog = true;
    std::thread record([this] { client()->sendRaw(QStringLiteral("t"), QStringLiteral("p")); });
    // Waits until the other thread is inside Log. Without this, shutdown could run first and the
    // record would find no collector.
    while (sandbox.collectorCalls("Log").empty())
        std::this_thread::yield();
    client()->shutdown();
    EXPECT_EQ(collector.live, 1);
    // Must precede the join, since the record's thread can't finish while Log is held.
    collector.holdLog = false;
    record.join();
    EXPECT_EQ(collector.live, 0);
    const auto calls = sandbox.collectorCalls("");
    // Release comes last and on the record's thread; had shutdown let the collector go, Release
    // would carry this thread's id.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].method, "Log");
    EXPECT_EQ(calls[2].method, "Release");
    EXPECT_EQ(calls[2].thread, calls[1].thread); // the last one out lets it go
}

TEST_F(DispatchTest, ThrowingOrFailingLogDoesNoHarm)
{
    initializeWithCollector();
    sandbox.collector().throwFrom = {"Log"};
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("one"));
    QJsonObject record;
    client()->logAction(QStringLiteral("t"), record, -1);
    sandbox.collector().throwFrom.clear();
    sandbox.collector().results["Log"] = E_FAIL;
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("two"));
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("three"));
    // Two calls that threw plus two that returned E_FAIL; a client that dropped its collector at
    // the first failure would stop at one.
    EXPECT_EQ(sandbox.collectorCalls("Log").size(), 4u); // the collector is kept and called again
}

// Read when the library loads: a host that silences the trace before loading it hears
// nothing, before any initialize too.
TEST_F(DispatchTest, ZemTraceOffBeforeTheLibraryLoadsSilencesItFromTheStart)
{
#ifdef _WIN32
    GTEST_SKIP() << "ZEM_TRACE belongs to the debugger-output stand-in";
#endif
    qputenv("ZEM_TRACE", "off");
    loadZem();
    // Unset before the first record, so the silence can come only from the value read during the
    // load.
    qunsetenv("ZEM_TRACE");
    zemtest::TraceCapture capture;
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("p"));
    EXPECT_TRUE(capture.text().isEmpty());
}

// The switch is read at initialize: a change of the environment after it takes effect at
// the next initialize, not at the next record.
TEST_F(DispatchTest, ZemTraceOffSilencesTheTraceButNotTheCollectorFromTheNextInitialize)
{
#ifdef _WIN32
    GTEST_SKIP() << "ZEM_TRACE belongs to the debugger-output stand-in";
#endif
    qputenv("ZEM_TRACE", "off");
    initializeWithCollector();
    zemtest::TraceCapture capture;
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("quiet"));
    qunsetenv("ZEM_TRACE");
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("still quiet"));
    // Initializing again without a shutdown rereads the switch, now unset, and turns the trace on.
    client()->initialize(QString(), QString());
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("loud"));
    qputenv("ZEM_TRACE", "off");
    client()->sendRaw(QStringLiteral("t"), QStringLiteral("still loud"));
    EXPECT_EQ(capture.text(), QByteArray("### [ZEM] (t) loud ###\r\n### [ZEM] (t) still loud ###\r\n"));
    // All four records reach the collector, including the two that the trace left out.
    EXPECT_EQ(sandbox.collectorCalls("Log").size(), 4u);
}
