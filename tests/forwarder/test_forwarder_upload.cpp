// The upload step over a scripted transport: each kind of answer and what it does to the store,
// the counters, the wait before the next try and status. Time is the test's clock; no socket.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <deque>
#include <memory>
#include <mutex>

#include "peers/forwarder/engine.h"
#include "peers/forwarder/status.h"
#include "tests/forwarder/inspector.h"
#include "tests/forwarder/manualclock.h"
#include "tests/forwarder/records.h"

using namespace ZEM::Forwarder;
using forwardertest::ManualClock;

namespace {

// What the transport answers, in order (200 after the script), and what it was asked.
struct Script {
    // Taken by post() on the engine's side and by requests() and sentBatches() on the test's side.
    // The fixture's batches list is written and copied under this same mutex, so requests and
    // batch sizes need no second lock.
    std::mutex lock;
    std::deque<HttpResponse> answers;
    std::function<void()> during; // runs inside each post, before it answers
    QList<HttpRequest> requests;
};

// Holds the script by shared pointer because an engine makes a transport of its own at each
// start() while the test goes on reading the same script. Requests therefore add up across
// engines: in the pause test the third request comes from the second engine.
class ScriptedTransport final : public Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<Script> script) : script(std::move(script)) {}
    HttpResponse post(const HttpRequest& request) override
    {
        std::function<void()> during;
        // Preset to 200, so a test scripts only the answers that matter. After a single scripted
        // 503 the queue is empty, and the retry is accepted.
        HttpResponse answer;
        answer.status = 200;
        {
            const std::lock_guard<std::mutex> guard(script->lock);
            script->requests << request;
            if (!script->answers.empty()) {
                answer = script->answers.front();
                script->answers.pop_front();
            }
            // The hook is copied under the lock but called after its release. The mutex is not
            // recursive, so a hook that called requests() or sentBatches() would otherwise block
            // on itself.
            during = script->during;
        }
        if (during)
            during();
        return answer;
    }
    void abort() override {}

private:
    std::shared_ptr<Script> script;
};

HttpResponse answer(int status, QByteArray body = QByteArray(), QByteArray retryAfter = QByteArray())
{
    HttpResponse made;
    made.status = status;
    if (!body.isEmpty())
        made.contentType = "application/json"; // the answers here are written in JSON
    made.body = std::move(body);
    made.retryAfter = std::move(retryAfter);
    return made;
}

HttpResponse redirect(int status, QByteArray location)
{
    HttpResponse made = answer(status);
    made.location = std::move(location);
    return made;
}

// The shape of a post that got no answer: the status keeps its default and only the error text is
// filled.
HttpResponse networkError(const char* error)
{
    HttpResponse made;
    made.error = QString::fromLatin1(error);
    return made;
}

// Runs `sql` on the store's file through a connection of the test's own.
void onStoreFile(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    // A fatal assertion returns from this helper alone; the calling test runs on, already marked
    // as failed.
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // sqlite3_exec allocates the message, so it goes back through SQLite's own free, which takes
    // null without harm when there was no error.
    sqlite3_free(message);
    sqlite3_close(db);
}

class UploadStep : public ::testing::Test {
protected:
    UploadStep()
    {
        config.logsUrl = QStringLiteral("http://127.0.0.1:9/v1/logs"); // never reached
        config.initialConsent = Consent::Granted;
    }
    // The engine's callbacks hold `this`, so the engine is ended here, while the clock, the script
    // and the batch list still exist.
    ~UploadStep() override { stop(); }

    void start(bool settle = true)
    {
        Options options;
        options.clock = &clock;
        options.folder = folder();
        options.configure = [this] { return config; };
        options.jitter = [this] { return jitter; };
        options.freeBytes = [](const QString&) { return 1ll << 40; };
        options.transport = [this] { return std::make_unique<ScriptedTransport>(script); };
        options.answered = [this](const Batch& batch, const HttpResponse&) {
            const std::lock_guard<std::mutex> guard(script->lock);
            batches << batch.records;
        };
        engine = std::make_unique<Engine>(std::move(options));
        // Its first looks at the store done, so that a flush is not taken for a second one.
        if (settle)
            clock.settle();
    }
    void stop()
    {
        engine.reset();
        inspector.reset();
    }

    void log(int count, int bodySize = 100) { forwardertest::logTo(*engine, count, bodySize); }
    // Commits what was logged and has the uploader look at the store now.
    void commitAndLook()
    {
        engine->sync();
        engine->flush();
        clock.advance(0);
    }
    int requests()
    {
        const std::lock_guard<std::mutex> guard(script->lock);
        return script->requests.size();
    }
    QList<int> sentBatches()
    {
        const std::lock_guard<std::mutex> guard(script->lock);
        return batches;
    }

    QString folder() const { return dir.path() + QStringLiteral("/store"); }
    Store& store() { return inspector.store(); }
    qint64 counter(const QString& name) { return inspector.counter(name); }
    QString statusText()
    {
        return statusLines(statusReport(folder(), config, clock.nowNs())).join(QLatin1Char('\n'));
    }

    QTemporaryDir dir;
    ManualClock clock{2};
    double jitter = 0.0;
    Config config;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    QList<int> batches;
    std::unique_ptr<Engine> engine;
    forwardertest::StoreInspector inspector{folder()};
};

// Each row of the table checks all of these names, and a name the row leaves out is expected to be
// 0. A row that lists only "retried" thus also shows that nothing was dropped or counted as
// uploaded.
const QStringList countersShown{QStringLiteral("uploaded"),        QStringLiteral("retried"),
                                QStringLiteral("paused"),          QStringLiteral("dropped.rejected"),
                                QStringLiteral("dropped.refused"), QStringLiteral("dropped.too_large")};

} // namespace

TEST_F(UploadStep, EachKindOfAnswerHasItsEffectOnTheStoreTheCountersTheWaitAndStatus)
{
    struct Case {
        const char* kind;
        HttpResponse answer;
        int records;        // waiting when the batch goes
        QList<int> batches; // the requests the answer set off at once, by size
        int waiting;        // left in the store
        QMap<QString, qint64> counts;
        qint64 nextTryMs;   // until the batch goes again; -1: it does not
        const char* status; // part of what status shows
    };
    const Case cases[] = {
        {"2xx", answer(200), 5, {5}, 0, {{"uploaded", 5}}, -1, "last error:      none"},
        {"204 with no body", answer(204), 5, {5}, 0, {{"uploaded", 5}}, -1, "uploaded 5"},
        {"partial success",
         answer(200, R"({"partialSuccess":{"rejectedLogRecords":"2","errorMessage":"two too old"}})"),
         5,
         {5},
         0,
         {{"uploaded", 3}, {"dropped.rejected", 2}},
         -1,
         "2 of 5 records rejected: two too old"},
        {"429 with Retry-After",
         answer(429, "", "7"),
         5,
         {5},
         5,
         {{"retried", 5}},
         7000,
         "next try:        in 7 s"},
        {"503 with Retry-After: 0",
         answer(503, "", "0"),
         5,
         {5},
         5,
         {{"retried", 5}},
         shortestBackoffMs,
         "next try:        in 5 s"},
        {"502", answer(502, "bad gateway"), 5, {5}, 5, {{"retried", 5}}, 5000, "HTTP 502: bad gateway"},
        {"503", answer(503, R"({"message":"busy"})"), 5, {5}, 5, {{"retried", 5}}, 5000, "HTTP 503: busy"},
        {"503 asking for years",
         answer(503, "", "99999999999"),
         5,
         {5},
         5,
         {{"retried", 5}},
         maxRetryAfterMs,
         "next try:        in 600 s"},
        {"504", answer(504), 5, {5}, 5, {{"retried", 5}}, 5000, "next try:        in 5 s"},
        {"network error",
         networkError("Could not connect to server"),
         5,
         {5},
         5,
         {{"retried", 5}},
         5000,
         "Could not connect to server"},
        // Refusals of the endpoint keep the records and pause uploads.
        {"401",
         answer(401, "unauthorized"),
         5,
         {5},
         5,
         {{"paused", 5}},
         pauseMs,
         "paused:          HTTP 401: unauthorized; the receiver did not take the credentials: check the token"},
        {"403",
         answer(403),
         5,
         {5},
         5,
         {{"paused", 5}},
         pauseMs,
         "HTTP 403; the credentials may not send here"},
        {"404", answer(404), 5, {5}, 5, {{"paused", 5}}, pauseMs, "check the endpoint's path"},
        {"407", answer(407), 5, {5}, 5, {{"paused", 5}}, pauseMs, "a proxy wants credentials"},
        {"301",
         redirect(301, "https://elsewhere.example/v1/logs"),
         5,
         {5},
         5,
         {{"paused", 5}},
         pauseMs,
         "redirects to https://elsewhere.example/v1/logs (not followed)"},
        {"307", redirect(307, "/v2/logs"), 5, {5}, 5, {{"paused", 5}}, pauseMs, "redirects to /v2/logs"},
        {"400",
         answer(400, R"({"message":"bad body"})"),
         5,
         {5},
         0,
         {{"dropped.refused", 5}},
         -1,
         "HTTP 400: bad body"},
        {"413 split", answer(413), 5, {5, 2, 3}, 0, {{"uploaded", 5}}, -1, "uploaded 5"},
        {"413 on one record", answer(413), 1, {1}, 0, {{"dropped.too_large", 1}}, -1, "too_large 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(dir.remove() && QDir().mkpath(dir.path()));
        script = std::make_shared<Script>();
        script->answers.push_back(c.answer);
        batches.clear();
        start();
        log(c.records);
        commitAndLook();
        EXPECT_EQ(sentBatches(), c.batches);
        EXPECT_EQ(store().stats().waiting, c.waiting);
        for (const QString& name : countersShown)
            EXPECT_EQ(counter(name), c.counts.value(name)) << name.toStdString();
        const QString status = statusText();
        EXPECT_TRUE(status.contains(QString::fromLatin1(c.status))) << status.toStdString();
        const int sent = c.batches.size();
        if (c.nextTryMs < 0) {
            clock.advance(2 * 3600 * 1000);
            EXPECT_EQ(requests(), sent);
        } else {
            clock.advance(c.nextTryMs - 1);
            EXPECT_EQ(requests(), sent);
            clock.advance(1);
            EXPECT_EQ(requests(), sent + 1);
            EXPECT_EQ(store().stats().waiting, 0);
            EXPECT_EQ(counter(QStringLiteral("uploaded")), c.records);
        }
        stop();
    }
}

TEST_F(UploadStep, RetriesWaitWithJitterAndTheBackoffStartsOverAfterADelivery)
{
    // A receiver's "Retry-After: 0" waits the shortest backoff, spread like any other wait;
    // the failure after a delivery is a first failure again.
    jitter = 0.5;
    script->answers = {answer(503, "", "0"), answer(200), answer(503)};
    const qint64 waits[] = {5625, 5625};
    start();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int before = requests();
        log(5);
        commitAndLook();
        ASSERT_EQ(requests(), before + 1);
        clock.advance(waits[round] - 1);
        EXPECT_EQ(requests(), before + 1);
        clock.advance(1);
        EXPECT_EQ(requests(), before + 2);
    }
    EXPECT_EQ(counter(QStringLiteral("uploaded")), 10);
    EXPECT_EQ(counter(QStringLiteral("retried")), 10);
}

TEST_F(UploadStep, APauseAfterARefusalEndsOnAFlushOrANewConfiguration)
{
    // Two refusals are scripted: one for the first look and one for the flush. The third request,
    // from the new engine, gets the default 200.
    script->answers = {answer(401), answer(401)};
    start();
    log(5);
    commitAndLook();
    ASSERT_EQ(requests(), 1);
    clock.advance(10 * 60 * 1000);
    EXPECT_EQ(requests(), 1);
    // The pause lasts 3600 s and 600 s of it have passed, which leaves 3000 s.
    EXPECT_TRUE(statusText().contains(QStringLiteral("next try:        in 3000 s")))
        << statusText().toStdString();

    // A flush tries at once, whatever the pause says; refused again, it pauses again.
    engine->flush();
    clock.advance(0);
    EXPECT_EQ(requests(), 2);
    clock.advance(10 * 60 * 1000);
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(store().stats().waiting, 5);

    // A new configuration (a new token) comes with a new engine, which tries at once.
    stop();
    // Changed between stop() and start(), while no engine is running that could read config.
    config.headers = {{"Authorization", "Bearer new"}};
    start();
    clock.advance(0);
    ASSERT_EQ(requests(), 3);
    EXPECT_EQ(script->requests.last().headers.first().second, QByteArray("Bearer new"));
    EXPECT_EQ(counter(QStringLiteral("uploaded")), 5);
    EXPECT_FALSE(statusText().contains(QStringLiteral("paused:"))) << statusText().toStdString();
    EXPECT_FALSE(statusText().contains(QStringLiteral("next try:"))) << statusText().toStdString();
}

// The receiver has accepted the batch but the store cannot delete it, so a plain retry would
// deliver duplicates. Each row damages the database between two engines, lets the second one
// upload, and checks that the five records go out once, also after a further restart.
TEST_F(UploadStep, ADeleteThatFailsAfterA2xxNeverSendsTheBatchAgainAtOnceAndTheStoreIsRepairedOrSetAside)
{
    struct Case {
        const char* damage;
        const char* sql;
        int waiting;  // after the 2xx
        int uploaded; // counted
        const char* status;
    };
    // In the first row rebuilding the indexes lets the delete succeed, so nothing waits and 5 are
    // counted. In the second the trigger outlives the rebuild: the 5 records stay and none is
    // counted as uploaded, although the receiver answered 200.
    const Case cases[] = {
        // The time index no longer matches its table; the quick check at open does not see it.
        {"an index out of step", R"(PRAGMA writable_schema = ON;
            UPDATE sqlite_master SET sql = 'CREATE INDEX records_time ON records(seq)'
            WHERE name = 'records_time';)",
         0, 5,
         "store problem:   deleting an answered batch failed (deleting records: database disk image is "
         "malformed); the store's indexes were rebuilt and it is sound again"},
        // A delete that fails whatever is rebuilt.
        {"a delete that always fails",
         "CREATE TRIGGER keep BEFORE DELETE ON records BEGIN SELECT RAISE(ABORT, 'kept'); END;", 5, 0,
         "store problem:   the store is damaged: deleting an answered batch failed (deleting records: kept); "
         "uploads stop, and the store is moved aside when the forwarder next starts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        ASSERT_TRUE(dir.remove() && QDir().mkpath(dir.path()));
        script = std::make_shared<Script>();
        batches.clear();
        const QString url = config.logsUrl;
        // Without an endpoint the first engine only stores the records. They must still be waiting
        // when the damage is done, so that the failing delete is the one after the 2xx.
        config.logsUrl.clear();
        start();
        log(5);
        engine->sync();
        // The engine is closed before the file is altered, because an open SQLite connection may
        // go on using the schema it has already read.
        stop();
        onStoreFile(folder() + QStringLiteral("/forwarder.db"), c.sql);

        config.logsUrl = url;
        start(); // drains what waits at once
        clock.advance(0);
        EXPECT_EQ(sentBatches(), QList<int>{5});
        EXPECT_EQ(store().stats().waiting, c.waiting);
        EXPECT_EQ(counter(QStringLiteral("uploaded")), c.uploaded);
        const QString status = statusText();
        EXPECT_TRUE(status.contains(QString::fromLatin1(c.status))) << status.toStdString();
        // Not again: nothing waits, or the store is not to be uploaded from.
        clock.advance(2 * 3600 * 1000);
        EXPECT_EQ(sentBatches(), QList<int>{5});

        // At the next start a store set aside is moved aside, and a new one is made.
        stop();
        start();
        log(2);
        commitAndLook();
        EXPECT_EQ(store().stats().waiting, 0);
        // Only the row that left records waiting had its store set aside. The repaired store is
        // used further, so status names no moved file.
        EXPECT_EQ(statusText().contains(QStringLiteral("moved aside:")), c.waiting > 0)
            << statusText().toStdString();
        // The list runs across all engines of the row: 5 from the damaged store, then the 2 new
        // records. The first five do not appear again.
        EXPECT_EQ(sentBatches(), (QList<int>{5, 2}));
        stop();
    }
}

TEST_F(UploadStep, AReadThatCannotSetADamagedRecordAsideSendsNothingShowsTheProblemAndBacksOff)
{
    // The first record fails its checksum; setting it aside is what fails.
    const char* damage =
        "UPDATE records SET checksum = checksum + 1 WHERE row = (SELECT min(row) FROM records);";
    struct Case {
        const char* fault;
        const char* sql;
        QList<int> atStart; // the batches sent at start
        const char* status;
    };
    const Case cases[] = {
        {"the records set aside refuse it",
         "CREATE TRIGGER full BEFORE INSERT ON set_aside BEGIN SELECT RAISE(ABORT, 'full'); END;",
         {},
         "store problem:   reading a batch failed (setting damaged records aside: full); it is tried again "
         "after a backoff"},
        // The time index no longer matches its table, so the damaged record's delete fails.
        {"an index out of step",
         R"(PRAGMA writable_schema = ON;
            UPDATE sqlite_master SET sql = 'CREATE INDEX records_time ON records(seq)'
            WHERE name = 'records_time';)",
         {4},
         "store problem:   reading a batch failed (setting damaged records aside: database disk image is "
         "malformed); the store's indexes were rebuilt and it is sound again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(dir.remove() && QDir().mkpath(dir.path()));
        script = std::make_shared<Script>();
        batches.clear();
        const QString url = config.logsUrl;
        config.logsUrl.clear();
        start();
        log(5);
        engine->sync();
        stop();
        const QString file = folder() + QStringLiteral("/forwarder.db");
        onStoreFile(file, damage);
        onStoreFile(file, c.sql);

        config.logsUrl = url;
        start();
        clock.advance(0);
        EXPECT_EQ(sentBatches(), c.atStart);
        const QString status = statusText();
        EXPECT_TRUE(status.contains(QString::fromLatin1(c.status))) << status.toStdString();
        if (c.atStart.isEmpty()) {
            EXPECT_TRUE(status.contains(QStringLiteral("next try:        in 5 s"))) << status.toStdString();
            // Mended meanwhile: the read goes again after the backoff, and not before.
            onStoreFile(file, "DROP TRIGGER full;");
            clock.advance(shortestBackoffMs - 1);
            EXPECT_EQ(requests(), 0);
            clock.advance(1);
            EXPECT_EQ(sentBatches(), QList<int>{4});
            EXPECT_FALSE(statusText().contains(QStringLiteral("store problem:")))
                << statusText().toStdString();
        }
        EXPECT_EQ(store().stats().waiting, 0);
        EXPECT_EQ(counter(QStringLiteral("uploaded")), 4);
        EXPECT_EQ(counter(QStringLiteral("dropped.corrupt")), 1);
        stop();
    }
}

TEST_F(UploadStep, ARevokeDuringAnUploadCountsEachRecordOnceAndNothingIsSentAfterIt)
{
    struct Case {
        const char* who;
        bool thisProcess;
        qint64 uploaded, purged;
    };
    const Case cases[] = {
        // The purge waits for the answer, which counts the batch as delivered.
        {"this process", true, 5, 0},
        // zemctl's purge cannot wait; the answer then counts only what is still there.
        {"another process", false, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_TRUE(dir.remove() && QDir().mkpath(dir.path()));
        script = std::make_shared<Script>();
        batches.clear();
        script->during = [&] {
            script->during = nullptr; // the first request only
            if (c.thisProcess) {
                engine->changeConsent(Consent::Revoked);
                return;
            }
            QString error;
            const std::unique_ptr<Store> other = Store::open(folder(), Consent::Pending, false, &error);
            ASSERT_TRUE(other && other->setConsent(Consent::Revoked)) << error.toStdString();
        };
        start();
        log(5);
        commitAndLook();
        engine->sync();
        EXPECT_EQ(counter(QStringLiteral("uploaded")), c.uploaded);
        EXPECT_EQ(counter(QStringLiteral("purged")), c.purged);
        EXPECT_EQ(store().stats().waiting, 0);
        // Nothing more goes: what is logged now is dropped, and a flush finds nothing to send.
        log(3);
        commitAndLook();
        clock.advance(2 * 3600 * 1000);
        EXPECT_EQ(requests(), 1);
        const QMap<QString, qint64> counts = store().counters();
        EXPECT_EQ(counts.value(QStringLiteral("accepted")), 8);
        EXPECT_EQ(counts.value(QStringLiteral("uploaded")) + counts.value(QStringLiteral("purged")) +
                      counts.value(QStringLiteral("dropped.revoked")),
                  8);
        stop();
    }
}

TEST_F(UploadStep, PendingRecordsDropWaitsForTheStoredConsent)
{
    // The store says granted; the setting's pending start and "drop" must not take the
    // calls made before the writer has read it for calls made while consent is pending.
    start();
    stop();
    config.initialConsent = Consent::Pending;
    config.dropPending = true;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(folder() + QStringLiteral("/forwarder.db")).constData(), &db),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    start(false); // its writer waits for the store, held here
    log(5);
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    clock.settle();
    commitAndLook();
    EXPECT_EQ(counter(QStringLiteral("dropped.pending")), 0);
    EXPECT_EQ(counter(QStringLiteral("uploaded")), 5);
}

TEST_F(UploadStep, TheSizeCapReachedWhileBatchesAreOutCountsEachRecordOnce)
{
    // Each accepted record is delivered, waiting, or lost under one reason, also when the cap
    // is reached while a batch is out and the receiver takes every batch.
    config.maxStoreBytes = 128 * 1024; // some 380 records of 100 characters
    int busy = 3;                      // the first requests find more logged while they are out
    script->during = [&] {
        if (busy-- > 0) {
            log(300);
            engine->sync();
        }
    };
    start();
    log(200);
    commitAndLook();
    const QMap<QString, qint64> counts = store().counters();
    const Progress made = progress({}, counts);
    EXPECT_GT(made.lostBy.value(QStringLiteral("size_cap")), 0);
    EXPECT_GT(made.delivered, 0);
    EXPECT_EQ(counts.value(QStringLiteral("accepted")), 1100);
    EXPECT_EQ(made.delivered + made.lost + store().stats().waiting, counts.value(QStringLiteral("accepted")));
}

TEST_F(UploadStep, AFlushFromAnyProcessTriesAtOnceWhateverTheBackoffSays)
{
    // 600 s equals the cap on Retry-After, so the wait is as long as it can get and none of the
    // early requests can be a retry that came due.
    script->answers = {answer(503, "", "600"), answer(503, "", "600"), answer(503, "", "600")};
    start();
    log(5);
    commitAndLook();
    ASSERT_EQ(requests(), 1);
    // This process's flush, and one asked for through the store (as zemctl does).
    engine->flush();
    clock.advance(0);
    EXPECT_EQ(requests(), 2);
    // Asks through the inspecting store, a connection apart from the engine's, so the request
    // reaches the uploader by way of the database.
    ASSERT_TRUE(store().requestFlush());
    clock.advance(0);
    EXPECT_EQ(requests(), 3);
    // Without one, the wait holds.
    clock.advance(maxRetryAfterMs - 1);
    EXPECT_EQ(requests(), 3);
    // This millisecond completes the wait counted from the third answer. The fourth request finds
    // the script empty and succeeds.
    clock.advance(1);
    EXPECT_EQ(requests(), 4);
    EXPECT_EQ(counter(QStringLiteral("uploaded")), 5);
}

// Two bodies of half the limit plus 1000 bytes come to 2000 over it, so no two records fit
// together. The limit works on sizes before compression, since a run of one letter shrinks to very
// little.
TEST_F(UploadStep, RecordsThatTogetherPassTheByteLimitGoInBatchesOfOne)
{
    start();
    log(3, maxBatchBytes / 2 + 1000);
    commitAndLook();
    EXPECT_EQ(sentBatches(), (QList<int>{1, 1, 1}));
    for (const HttpRequest& request : script->requests)
        EXPECT_LE(request.body.size(), maxBatchBytes); // gzipped, well below
    EXPECT_EQ(counter(QStringLiteral("uploaded")), 3);
}
