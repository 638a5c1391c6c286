// Delivery to the scripted receiver: retries and their waits, what is dropped and counted,
// splitting, take-down, caps and consent. Time is the test's clock.
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>

#include "peers/forwarder/process.h"
#include "peers/forwarder/status.h"
#include "tests/forwarder/fixture.h"

#ifdef __linux__
#  include <cerrno>
#  include <cstring>
#  include <sys/mount.h>
#endif

using ZEM::Forwarder::Consent;
using namespace forwardertest;

namespace {

// One scripted receiver step in the form receiver.script() takes. The retryAfter key is left out
// when the pointer is null, so a plain answer(503) carries no wait of its own and the engine's own
// retry schedule applies.
QJsonObject answer(int status, const char* retryAfter = nullptr)
{
    QJsonObject made{{QStringLiteral("status"), status}};
    if (retryAfter)
        made.insert(QStringLiteral("retryAfter"), QString::fromLatin1(retryAfter));
    return made;
}

// A request without a "records" key gives an empty array, so a size check on it fails with 0
// instead of stopping the run.
QJsonArray records(const QJsonObject& request)
{
    return request.value(QStringLiteral("records")).toArray();
}

} // namespace

// Adds nothing to EngineTest beyond the suite name that TEST_F needs. GoogleTest builds a new
// fixture object for each test, so what a test changes in the fixture's non-static members does
// not reach the next one.
class Delivery : public EngineTest {};

TEST_F(Delivery, ClosedPortThenReceiverUpEverythingArrivesWithTheSameIds)
{
    receiver.close();
    start();
    log(20);
    commitAndLook();
    const QStringList ids = storedIds();
    ASSERT_EQ(ids.size(), 20);
    // "retried" counts records, not attempts: one failed attempt with a batch of 20 adds 20.
    EXPECT_EQ(counter("retried"), 20);
    // The first letter is left off so that both "Connect" and "connect" match.
    EXPECT_TRUE(store().meta(ZEM::Forwarder::MetaKey::LastError).contains(QStringLiteral("onnect")));
    receiver.open();
    // The first retry is due 5000 ms after the failure. Stopping at 4999 shows that it does not go
    // early, and the last millisecond sets it off.
    clock.advance(4999);
    EXPECT_TRUE(nothingMoreThan(0));
    clock.advance(1);
    ASSERT_TRUE(receiver.waitRequests(1));
    EXPECT_TRUE(receiver.requests()[0].value(QStringLiteral("valid")).toBool())
        << receiver.requests()[0].value(QStringLiteral("error")).toString().toStdString();
    // The comparison covers order as well as content, so the retry must carry the ids that were
    // stored before the first attempt, in the same sequence.
    EXPECT_EQ(receiver.ids(), ids);
    // No time passes here. A request seen by the receiver does not yet mean that the engine has
    // dealt with the answer, so this step comes before the counters and the store are read. The
    // tests below use it in the same way.
    clock.advance(0);
    EXPECT_EQ(counter("uploaded"), 20);
    EXPECT_TRUE(storedIds().isEmpty());
}

TEST_F(Delivery, ABatchGoesAtStartWhen500WaitAndWhenTheOldestIs30SecondsOld)
{
    // At start: what an earlier run left (it had nowhere to send).
    config.logsUrl.clear();
    start();
    log(10);
    engine->sync();
    stop();
    config.logsUrl = receiver.url();
    // The second engine finds ten records in the folder that the first one left. The clock is not
    // moved before the wait, so the batch must go because of the start, not because of its age.
    start();
    ASSERT_TRUE(receiver.waitRequests(1));
    EXPECT_EQ(records(receiver.requests()[0]).size(), 10);
    clock.advance(0);

    // 499 waiting are not yet a batch; the 500th makes one.
    log(499);
    engine->sync();
    clock.advance(0);
    // One request has been made so far, the one at start. The 499 new records must not add a
    // second one before the count or the age limit is reached.
    EXPECT_TRUE(nothingMoreThan(1));
    log(1);
    engine->sync();
    ASSERT_TRUE(receiver.waitRequests(2));
    EXPECT_EQ(records(receiver.requests()[1]).size(), 500);
    clock.advance(0);

    // Fewer go when the oldest of them is 30 s old.
    log(3);
    engine->sync();
    // One millisecond short of the 30 s age limit; the next advance reaches it exactly.
    clock.advance(29999);
    EXPECT_TRUE(nothingMoreThan(2));
    clock.advance(1);
    ASSERT_TRUE(receiver.waitRequests(3));
    EXPECT_EQ(records(receiver.requests()[2]).size(), 3);
    clock.advance(0);
    // The three batches together: 10 at start, 500 by count and 3 by age.
    EXPECT_EQ(counter("uploaded"), 513);
}

TEST_F(Delivery, RequestsCarryTheConfiguredHeadersAndAreGzippedAbove1KiB)
{
    config.headers = {{"Authorization", "Bearer t0ken"}, {"x-tenant", "t-42"}};
    struct Case {
        int records;
        int bodySize;
        const char* encoding;
    };
    // One record with a body of 10 stays under the threshold, while 20 with bodies of 100 make at
    // least 2000 bytes and pass it. An empty encoding stands for a request sent uncompressed.
    const Case cases[] = {{1, 10, ""}, {20, 100, "gzip"}};
    start();
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        log(c.records, c.bodySize);
        commitAndLook();
        ASSERT_TRUE(receiver.waitRequests(++sent));
        const QJsonObject request = receiver.requests().last();
        EXPECT_TRUE(request.value(QStringLiteral("valid")).toBool())
            << request.value(QStringLiteral("error")).toString().toStdString();
        // A missing key also reads as an empty string, so the uncompressed case passes whether the
        // receiver reports no encoding or an empty one.
        EXPECT_EQ(request.value(QStringLiteral("encoding")).toString(), QString::fromLatin1(c.encoding));
        // Checks that the case really lies on its intended side of the threshold. The right-hand
        // side looks at the first character of the expected encoding: true for "gzip", false for
        // "". Without this, a change in record size could leave both cases on the same side.
        EXPECT_EQ(request.value(QStringLiteral("rawBytes")).toInt() > ZEM::Forwarder::gzipAbove,
                  *c.encoding != 0);
        EXPECT_EQ(request.value(QStringLiteral("contentType")).toString(),
                  QStringLiteral("application/x-protobuf"));
        EXPECT_EQ(request.value(QStringLiteral("authorization")).toString(), QStringLiteral("Bearer t0ken"));
        EXPECT_TRUE(request.value(QStringLiteral("headers")).toArray().contains(QStringLiteral("x-tenant")));
        EXPECT_EQ(records(request).size(), c.records);
        clock.advance(0);
    }
}

TEST_F(Delivery, AnHttpsReceiverWhoseCertificateIsNotTrustedGetsNothing)
{
    config.logsUrl = receiver.untrustedTlsUrl();
    start();
    log(3);
    commitAndLook();
    // A failed certificate check is handled like a lost connection: the three records count as
    // retried and stay in the store, and the receiver sees no request at all.
    EXPECT_EQ(counter("retried"), 3);
    const QString error = store().meta(ZEM::Forwarder::MetaKey::LastError);
    EXPECT_TRUE(error.contains(QStringLiteral("certificate"), Qt::CaseInsensitive)) << error.toStdString();
    EXPECT_EQ(storedIds().size(), 3);
    EXPECT_TRUE(receiver.requests().isEmpty());
}

TEST_F(Delivery, RetryableAnswersWaitTheirTurnThenDeliver)
{
    struct Step {
        QJsonObject answer;
        qint64 waitAfterMs; // before the next request may go
    };
    // Without a Retry-After the waits double with each failure: 5, 10, 20, 40, 80 s. The second
    // answer names 7 s, which replaces the 10 s of that turn, yet the turn still counts, so the
    // third wait is 20 s. A reset connection takes its place in the same row as a 502 or 504.
    const Step steps[] = {{answer(503), 5000},  {answer(429, "7"), 7000},
                          {answer(502), 20000}, {QJsonObject{{QStringLiteral("reset"), true}}, 40000},
                          {answer(504), 80000}, {answer(200), 0}};
    QJsonArray script;
    for (const Step& step : steps)
        script.append(step.answer);
    receiver.script(script);
    start();
    log(3);
    commitAndLook();
    // The ids can be read from the store at this point because the first answer is a 503, which
    // leaves the records there.
    const QStringList ids = storedIds();
    int arrived = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(QJsonDocument(step.answer).toJson(QJsonDocument::Compact).toStdString());
        ASSERT_TRUE(receiver.waitRequests(arrived));
        // receiver.ids() runs on over all requests, three ids to a request. For the third request
        // mid(6) skips the first two and leaves that request's ids alone.
        EXPECT_EQ(receiver.ids().mid(3 * (arrived - 1)), ids);
        // The last step is the 200, after which there is no next request to wait for.
        if (step.waitAfterMs == 0)
            break;
        clock.advance(step.waitAfterMs - 1);
        EXPECT_TRUE(nothingMoreThan(arrived));
        clock.advance(1);
        ++arrived;
    }
    clock.advance(0);
    // Five failed attempts with three records in each make 15. The three records count as uploaded
    // once, however often they were sent.
    EXPECT_EQ(counter("retried"), 15);
    EXPECT_EQ(counter("uploaded"), 3);
    EXPECT_TRUE(storedIds().isEmpty());
}

TEST_F(Delivery, AnAnswerSlowerThanTheRequestsTimeoutIsRetriedAndNothingIsLost)
{
    config.timeoutMs = 2000; // OTEL_EXPORTER_OTLP_TIMEOUT, against an answer after 20 s
    // The script holds a single slow answer. The second request comes after the script has run out
    // and relies on the receiver accepting it by default.
    receiver.script(QJsonArray{QJsonObject{{QStringLiteral("slowMs"), 20000}}});
    start();
    log(4);
    commitAndLook();
    ASSERT_TRUE(receiver.waitRequests(1));
    const QStringList sent = receiver.ids();
    clock.advance(0);
    EXPECT_EQ(counter("retried"), 4);
    // A timeout leaves it unknown whether the receiver took the batch, so the records must stay in
    // the store under the same ids and go again after the usual first wait of 5 s.
    EXPECT_EQ(storedIds(), sent);
    clock.advance(5000);
    ASSERT_TRUE(receiver.waitRequests(2));
    EXPECT_EQ(receiver.ids().mid(4), sent);
    clock.advance(0);
    EXPECT_TRUE(storedIds().isEmpty());
}

TEST_F(Delivery, RefusedOrPartlyRejectedBatchesAreNotSentAgain)
{
    struct Case {
        QJsonObject answer;
        const char* counter;
        qint64 dropped;
        qint64 uploaded;
        const char* message;
    };
    // Final answers: 400 and 500 drop the whole batch as refused, unlike 429, 502, 503 and 504,
    // which are retried. A partial answer drops just the number it names, so 2 of 5 leaves 3
    // uploaded. A claim of 9 is cut to the batch size of 5, which keeps the uploaded count at 0
    // instead of -4.
    const Case cases[] = {
        {QJsonObject{{QStringLiteral("status"), 400},
                     {QStringLiteral("message"), QStringLiteral("bad body")}},
         "dropped.refused", 5, 0, "HTTP 400: bad body"},
        {QJsonObject{{QStringLiteral("status"), 500}}, "dropped.refused", 5, 0, "HTTP 500"},
        {QJsonObject{{QStringLiteral("partial"), 2},
                     {QStringLiteral("message"), QStringLiteral("two too old")}},
         "dropped.rejected", 2, 3, "2 of 5 records rejected: two too old"},
        // A count beyond the batch is held to it.
        {QJsonObject{{QStringLiteral("partial"), 9}}, "dropped.rejected", 5, 0, "5 of 5 records rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        // Each case needs an empty folder, since the counters live in the store: the second
        // "dropped.refused" case would otherwise read 10 instead of 5. The inspector is let go
        // first, before the folder it looks into is removed.
        inspector.reset();
        dir.remove();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        // The receiver keeps its requests across the cases, so the expected numbers are counted
        // from here.
        const int before = receiver.requests().size();
        receiver.script(QJsonArray{c.answer});
        start();
        log(5);
        commitAndLook();
        ASSERT_TRUE(receiver.waitRequests(before + 1));
        clock.advance(0);
        // Fifteen minutes is far beyond the first retry wait of 5 s and the 30 s batch age, so a
        // batch wrongly kept for another attempt would show up as an extra request.
        clock.advance(15 * 60 * 1000);
        EXPECT_TRUE(nothingMoreThan(before + 1));
        EXPECT_EQ(counter(c.counter), c.dropped);
        EXPECT_EQ(counter("uploaded"), c.uploaded);
        EXPECT_TRUE(
            store().meta(ZEM::Forwarder::MetaKey::LastError).startsWith(QString::fromLatin1(c.message)))
            << store().meta(ZEM::Forwarder::MetaKey::LastError).toStdString();
        EXPECT_TRUE(storedIds().isEmpty());
        stop();
    }
}

TEST_F(Delivery, TooLargeSplitsTheBatchAndDropsASingleRecordItCannotSplit)
{
    receiver.script(QJsonArray{answer(413), answer(200), answer(413), answer(413), answer(413)});
    start();
    log(10);
    commitAndLook();
    const QStringList ids = storedIds();
    // The clock is not moved before this wait, so the six requests must follow one another without
    // a retry delay.
    ASSERT_TRUE(receiver.waitRequests(6));
    QList<int> sizes;
    for (const QJsonObject& request : receiver.requests())
        sizes << records(request).size();
    // 10 refused; 5 taken; 5 refused; 2 refused; 1 refused and dropped; then the rest.
    const QList<int> expected{10, 5, 5, 2, 1, 4};
    // Halving rounds down, so 5 becomes 2 and 2 becomes 1. After the single record is dropped the
    // reduced size is given up: the remaining 4 go in one request.
    EXPECT_EQ(sizes.mid(0, 6), expected);
    clock.advance(0);
    EXPECT_TRUE(nothingMoreThan(6));
    EXPECT_EQ(counter("dropped.too_large"), 1);
    // The 5 of the second request and the 4 of the last. The dropped record is counted under
    // "dropped.too_large" and not here.
    EXPECT_EQ(counter("uploaded"), 9);
    EXPECT_TRUE(storedIds().isEmpty());
}

TEST_F(Delivery, TakeDownDoesNotWaitOnTheNetworkAndTheBatchGoesAgainAtStart)
{
    const QJsonObject slowAnswers[] = {QJsonObject{{QStringLiteral("slowMs"), 20000}},
                                       QJsonObject{{QStringLiteral("hang"), true}}};
    for (const QJsonObject& slow : slowAnswers) {
        SCOPED_TRACE(QJsonDocument(slow).toJson(QJsonDocument::Compact).toStdString());
        const int before = receiver.requests().size();
        receiver.script(QJsonArray{slow});
        start();
        log(4);
        engine->sync();
        // The records must be in the store before the flush, because the restart below sends again
        // what it finds there.
        engine->flush();
        ASSERT_TRUE(receiver.waitRequests(before + 1));
        // Each round adds two requests of four ids. In the second round "before" is 2, so mid(8)
        // starts at this round's first request, and mid(12) further down at its second.
        const QStringList sent = receiver.ids().mid(before * 4);
        // Take-down returns although no answer ever comes (or comes long after), and the
        // batch is still in the store: it was not waited for. The bound itself is measured
        // in bench_forwarder.
        stop();
        EXPECT_EQ(storedIds(), sent);
        // The new engine sends the stored batch at start, again without a move of the clock, and
        // under the ids of the first attempt so that a receiver can recognise the repeat.
        start();
        ASSERT_TRUE(receiver.waitRequests(before + 2));
        EXPECT_EQ(receiver.ids().mid(before * 4 + 4), sent);
        clock.advance(0);
        EXPECT_TRUE(storedIds().isEmpty());
        stop();
    }
}

TEST_F(Delivery, ARefusedEndpointHeadersOrProtocolKeepTheRecordsInTheStore)
{
    const ZEM::Forwarder::Config good = config;
    std::vector<ZEM::Forwarder::Config> refused(3, good);
    // readConfig gets its values through two lookups, the first for environment variables and the
    // second for named settings. The lambdas answer for one variable and return empty for all
    // others, so the test does not depend on the real environment.
    refused[0] = ZEM::Forwarder::readConfig({[](const char* name) {
                                                 return QByteArray(name) == "OTEL_EXPORTER_OTLP_ENDPOINT"
                                                            ? QByteArray("ftp://collector")
                                                            : QByteArray();
                                             },
                                             [](const QString&) { return QString(); }});
    ASSERT_FALSE(refused[0].endpointError.isEmpty());
    // This configuration was read from scratch, not copied from the good one. Consent is granted
    // by hand so that the bad endpoint, and not a missing consent, is what holds the records back.
    refused[0].initialConsent = Consent::Granted;
    refused[1].headersError = QStringLiteral("headers refused");
    // Just the error text is taken over. The rest stays the good configuration, which leaves the
    // protocol as the one thing wrong.
    refused[2].protocolError =
        ZEM::Forwarder::readConfig({[](const char* name) {
                                        return QByteArray(name) == "OTEL_EXPORTER_OTLP_PROTOCOL"
                                                   ? QByteArray("grpc")
                                                   : QByteArray();
                                    },
                                    [](const QString&) { return QString(); }})
            .protocolError;
    ASSERT_FALSE(refused[2].protocolError.isEmpty());
    int round = 0;
    for (const ZEM::Forwarder::Config& bad : refused) {
        SCOPED_TRACE(round);
        config = bad;
        start();
        log(5);
        commitAndLook();
        // A minute is twice the batch age of 30 s, so with a usable configuration the batch would
        // have gone by now.
        clock.advance(60000);
        EXPECT_TRUE(nothingMoreThan(0));
        // The rounds share one store, so it grows to 5, 10 and then 15 records. The macro
        // evaluates its argument once, which makes the increment inside it count one round.
        EXPECT_EQ(storedIds().size(), 5 * ++round);
        stop();
    }
    config = good;
    start();
    // With the good configuration back, the records of all three rounds arrive: none was dropped
    // because of a configuration error.
    ASSERT_TRUE(receiver.waitRecords(15));
}

TEST_F(Delivery, FloodWhileOfflineStaysWithinTheCaps)
{
    receiver.close();
    config.maxStoreBytes = 256 * 1024;
    start();
    // 8 rounds of 250 records with bodies of 500 are about 1 MB, roughly four times the cap of 256
    // KiB, so the cap must be reached well before the end.
    for (int round = 0; round < 8; ++round) {
        log(250, 500);
        engine->sync();
    }
    const ZEM::Forwarder::StoreStats stats = store().stats();
    EXPECT_LE(stats.bytes, config.maxStoreBytes);
    // The store must also come close to its cap. Stopping more than 2000 bytes short, a few
    // records of this size, would mean that records were dropped while there was still room.
    EXPECT_GT(stats.bytes, config.maxStoreBytes - 2000);
    EXPECT_EQ(counter("committed"), stats.waiting);
    EXPECT_EQ(counter("dropped.size_cap") + stats.waiting, 2000);
    // What was stored stays; the newest gave way.
    const auto rows = store().read(100000);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().record.seq, 1);
    // The first seq is 1 and the last equals the number waiting, so the stored run has no gaps:
    // once the cap was reached, later records were turned away and no earlier one was removed.
    EXPECT_EQ(rows.back().record.seq, stats.waiting);

    // One millisecond past the age limit, with the clock still since the flood, makes every stored
    // record too old at once. They must all be counted under "dropped.age_cap".
    clock.advance(config.maxAgeMs + 1);
    engine->sync();
    EXPECT_EQ(store().stats().waiting, 0);
    EXPECT_EQ(counter("dropped.age_cap"), stats.waiting);
}

TEST_F(Delivery, AFullQueueDropsTheNewestAndCountsThem)
{
    receiver.close();
    ZEM::Forwarder::Options small = options();
    small.maxQueueRecords = 100;
    freeBytes = 50ll << 20; // below the floor: records stay in memory
    start(small);
    log(150);
    engine->sync();
    EXPECT_EQ(engine->status().value(QStringLiteral("queued")).toInt(), 100);
    // The disk has room again, but the engine notices that at its next look at the free space,
    // hence the 5 s that follow. The ll suffix matters, as a shift by 40 does not fit in an int.
    freeBytes = 1ll << 40;
    clock.advance(5000);
    engine->sync();
    // Every call is accepted, and the 50 the full queue refused are counted so.
    EXPECT_EQ(counter("accepted"), 150);
    EXPECT_EQ(counter("dropped.queue_full"), 50);
    EXPECT_EQ(counter("committed"), 100);
    const auto rows = store().read(1000);
    ASSERT_EQ(rows.size(), 100u);
    // The last stored seq is 100, so the queue kept the first 100 records taken and refused the
    // later ones.
    EXPECT_EQ(rows.back().record.seq, 100);
}

TEST_F(Delivery, StatusShowsWhatTheHostHoldsInMemory)
{
    receiver.close();
    freeBytes = 50ll << 20; // below the floor: records stay in memory
    start();
    log(30);
    engine->sync();
    // The report is built from the folder and not from the engine object, so the 30 records show
    // up here only if the host has written its own figure there.
    QJsonObject report = ZEM::Forwarder::statusReport(folder(), config, clock.nowNs());
    EXPECT_EQ(report.value(QStringLiteral("queued")).toInt(), 30);
    EXPECT_EQ(report.value(QStringLiteral("hosts")).toInt(), 1);
    EXPECT_EQ(report.value(QStringLiteral("waiting")).toInt(), 0);
    EXPECT_TRUE(ZEM::Forwarder::statusLines(report).contains(
        QStringLiteral("queued:          30 records in memory (1 host processes)")));
    // Taken down, the host holds nothing; what it could not store is counted.
    stop();
    report = ZEM::Forwarder::statusReport(folder(), config, clock.nowNs());
    EXPECT_EQ(report.value(QStringLiteral("queued")).toInt(), 0);
    EXPECT_EQ(report.value(QStringLiteral("hosts")).toInt(), 0);
    // Stopping cannot store the 30 records, as the free space is still below the floor. They move
    // from "queued" to a drop counter instead of vanishing from the sums.
    EXPECT_EQ(counter("dropped.unstored"), 30);
}

TEST_F(Delivery, ConsentPendingKeepsGrantedUploadsRevokedPurges)
{
    config.initialConsent = Consent::Pending;
    start();
    log(5);
    commitAndLook();
    clock.advance(60000);
    // A pending consent stores records but sends none, even after the batch age has passed.
    EXPECT_TRUE(nothingMoreThan(0));
    EXPECT_EQ(storedIds().size(), 5);

    engine->changeConsent(Consent::Granted);
    engine->sync();
    engine->flush();
    clock.advance(0);
    ASSERT_TRUE(receiver.waitRequests(1));
    EXPECT_EQ(records(receiver.requests()[0]).size(), 5);

    // With the port closed the next seven records stay in the store, which gives the revoke
    // something to purge.
    receiver.close();
    log(7);
    engine->sync();
    EXPECT_EQ(storedIds().size(), 7);
    engine->changeConsent(Consent::Revoked);
    log(3);
    engine->sync();
    EXPECT_TRUE(storedIds().isEmpty());
    // A revoke is counted in two places: the 7 already stored are purged, and the 3 logged
    // afterwards are dropped as they come in and never stored.
    EXPECT_EQ(counter("purged"), 7);
    EXPECT_EQ(counter("dropped.revoked"), 3);
    // Starts with a value other than the expected one, so a call that reports success without
    // filling it in would be caught.
    Consent stored = Consent::Pending;
    ASSERT_TRUE(store().consent(&stored));
    EXPECT_EQ(stored, Consent::Revoked);
}

TEST_F(Delivery, AnUnwritableStoreKeepsRecordsInMemoryWithinTheQueueBounds)
{
    // An ordinary file is put where a folder is needed. No folder can be made below it, and unlike
    // a permission bit this also holds when the tests run as root.
    QFile blocker(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The this-> is needed: the new local variable already hides the fixture's options() within
    // its own initialiser.
    ZEM::Forwarder::Options options = this->options();
    options.folder = blocker.fileName() + QStringLiteral("/store");
    options.maxQueueRecords = 50;
    start(options);
    log(80);
    engine->sync();
    const QJsonObject status = engine->status();
    // Of 80 accepted records the queue keeps 50 and refuses 30. The figures come from the engine
    // itself, because there is no store that could hold the counters.
    EXPECT_EQ(status.value(QStringLiteral("queued")).toInt(), 50);
    EXPECT_EQ(status.value(QStringLiteral("memory_only")).toInt(), 50);
    EXPECT_EQ(status.value(QStringLiteral("accepted")).toInt(), 80);
    EXPECT_EQ(status.value(QStringLiteral("dropped_queue_full")).toInt(), 30);
    EXPECT_TRUE(status.value(QStringLiteral("store_error"))
                    .toString()
                    .startsWith(QStringLiteral("cannot make the store folder")));
}

TEST_F(Delivery, ARevokeLeavesNoPayloadByteInAnyStoreFileWhileTheHostRuns)
{
    receiver.close();
    start();
    const QString marker = QStringLiteral("private-activity-");
    for (int i = 0; i < 700; ++i)
        engine->take(ZEM::Forwarder::Method::Log, QStringLiteral("ui"), marker + QString::number(i),
                     QStringLiteral("host"), QStringLiteral("1.0"));
    commitAndLook();
    // Searches the raw bytes of the files in the folder, not the rows of the database, so text
    // left behind in freed pages or in a journal file is found too.
    const auto found = [&] {
        QStringList where;
        for (const QFileInfo& file : QDir(folder()).entryInfoList(QDir::Files)) {
            QFile content(file.filePath());
            if (content.open(QIODevice::ReadOnly) && content.readAll().contains(marker.toUtf8()))
                where << file.fileName();
        }
        return where;
    };
    // The marker must be visible before the revoke. Otherwise the empty result below would prove
    // nothing, for instance if the payload were stored in another form.
    ASSERT_FALSE(found().isEmpty());
    // Revoked from another process's connection, as an administrator's zemctl does, while
    // the host's writer and uploader keep theirs open.
    QString error;
    auto administrator = ZEM::Forwarder::Store::open(folder(), Consent::Pending, true, &error);
    ASSERT_TRUE(administrator) << error.toStdString();
    ASSERT_TRUE(administrator->setConsent(Consent::Revoked)) << administrator->lastError().toStdString();
    // There is no sync or move of the clock after setConsent, so the bytes must be gone by the
    // time that call returns, with the host's connections still open.
    EXPECT_EQ(found(), QStringList());
    EXPECT_EQ(counter("purged"), 700);
}

#ifdef __linux__
// A small tmpfs of its own, mounted for the test; unmounted (lazily) when it goes.
class SmallDisk {
public:
    explicit SmallDisk(const QString& at, const char* size) : path(at)
    {
        QDir().mkpath(at);
        // With "2m" the mount options read "size=2m,mode=0700".
        const QByteArray options = QByteArray("size=") + size + ",mode=0700";
        mounted = ::mount("tmpfs", QFile::encodeName(at).constData(), "tmpfs", 0, options.constData()) == 0;
        // Of use only when the mount failed, for instance for lack of privilege; the test reads it
        // in that case alone, for its skip message.
        error = errno;
    }
    ~SmallDisk()
    {
        // The check keeps a failed mount from unmounting something else at this path. MNT_DETACH
        // lets the unmount go through even while files on the disk are still open, where a plain
        // one would fail as busy.
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
    QString path;
    bool mounted = false;
    int error = 0;
};

// accepted = delivered + waiting + each counter, over a whole run, as status shows them.
void expectEveryRecordAccountedFor(const QJsonObject& report, qint64 calls, const char* what)
{
    const QJsonObject counters = report.value(QStringLiteral("counters")).toObject();
    // A counter that is missing from the report converts to 0, so a run that never purged or
    // uploaded anything needs no special case.
    qint64 settled = counters.value(QStringLiteral("uploaded")).toVariant().toLongLong() +
                     report.value(QStringLiteral("waiting")).toVariant().toLongLong() +
                     report.value(QStringLiteral("queued")).toVariant().toLongLong() +
                     counters.value(QStringLiteral("purged")).toVariant().toLongLong();
    const QJsonObject dropped = counters.value(QStringLiteral("dropped")).toObject();
    // Sums whatever reasons the report lists instead of naming them, so a drop reason added later
    // is included without a change here.
    for (auto it = dropped.begin(); it != dropped.end(); ++it)
        settled += it.value().toVariant().toLongLong();
    // Checked apart from the sum, so that a record missing from both "accepted" and the settled
    // figures is noticed too.
    EXPECT_EQ(counters.value(QStringLiteral("accepted")).toVariant().toLongLong(), calls) << what;
    EXPECT_EQ(settled, calls) << what << ": "
                              << QJsonDocument(report).toJson(QJsonDocument::Compact).toStdString();
}

TEST_F(Delivery, OnADiskThatFillsEveryAcceptedRecordIsDeliveredWaitingOrCounted)
{
    struct Case {
        const char* what;
        qint64 floor; // what the forwarder keeps free
        const char* reason;
    } const cases[] = {
        {"held under the floor", 1ll << 20, "low disk"},
        {"the disk full", 0, "the store cannot be written"},
    };
    for (const Case& test : cases) {
        SmallDisk disk(dir.path() + QStringLiteral("/disk-%1").arg(test.floor), "2m");
        if (!disk.mounted)
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(disk.error)
                         << "): run as root to test a disk that fills";
        // The run moves the clock by 12 times 5 s, well past the batch age, so a granted consent
        // would send records and make room again.
        config.initialConsent = Consent::Pending; // nothing goes out: the disk fills
        ZEM::Forwarder::Options options = this->options();
        options.folder = disk.path + QStringLiteral("/store");
        options.freeBytes = nullptr; // the disk's own figure
        options.minFreeBytes = test.floor;
        options.maxQueueRecords = 1000;
        start(options);
        const int calls = 6000;
        bool sawReason = false, sawHeld = false;
        // 12 rounds of 500 records with bodies of 1000 make about 6 MB for a disk of 2 MiB. What
        // does not fit waits in a queue of at most 1000, so some records must be refused.
        for (int logged = 0; logged < calls; logged += 500) {
            log(500, 1000);
            engine->sync();
            clock.advance(5000); // the next look at the free space
            engine->sync();
            const QJsonObject report = ZEM::Forwarder::statusReport(options.folder, config, clock.nowNs());
            const QString because = report.value(QStringLiteral("held_because"))
                                        .toVariant()
                                        .toStringList()
                                        .join(QLatin1Char(' '));
            // Both flags stay set once seen, because a reason or a held record need not show in
            // every round.
            sawReason = sawReason || because.contains(QLatin1String(test.reason));
            sawHeld = sawHeld || report.value(QStringLiteral("queued")).toInt() > 0;
        }
        EXPECT_TRUE(sawReason) << test.what;
        EXPECT_TRUE(sawHeld) << test.what;
        // The sums are taken after the host has stopped, when records still held in memory have
        // become drop counts.
        stop();
        inspector.reset();
        const QJsonObject report = ZEM::Forwarder::statusReport(options.folder, config, clock.nowNs());
        expectEveryRecordAccountedFor(report, calls, test.what);
        const QJsonObject dropped =
            report.value(QStringLiteral("counters")).toObject().value(QStringLiteral("dropped")).toObject();
        EXPECT_GT(dropped.value(QStringLiteral("queue_full")).toInt(), 0) << test.what;
    }
}
#endif

TEST_F(Delivery, PendingRecordsKeepOrDropWhatIsTakenBeforeAGrant)
{
    struct Case {
        const char* setting;
        qint64 committed, droppedPending;
    } const cases[] = {{"keep", 8, 0}, {"drop", 3, 5}, {"", 8, 0}};
    for (const Case& test : cases) {
        const ZEM::Forwarder::Config read =
            ZEM::Forwarder::readConfig({[](const char*) { return QByteArray(); },
                                        [&](const QString& name) {
                                            return name == QLatin1String("PendingRecords")
                                                       ? QString::fromLatin1(test.setting)
                                                       : QString();
                                        }});
        // Takes just the parsed flag, so the rest of the fixture's configuration stays as it is.
        config.dropPending = read.dropPending;
        config.initialConsent = Consent::Pending;
        receiver.close();
        start();
        log(5);
        // The five must be handled while consent is still pending. Without this sync they could
        // reach the writer after the grant and no longer count as taken before it.
        engine->sync();
        engine->changeConsent(Consent::Granted);
        log(3);
        engine->sync();
        stop();
        EXPECT_EQ(counter("committed"), test.committed) << test.setting;
        EXPECT_EQ(counter("dropped.pending"), test.droppedPending) << test.setting;
        // Accepted is 8 in all cases, since a record dropped while consent is pending was still
        // accepted first.
        EXPECT_EQ(counter("accepted"), 8) << test.setting;
        inspector.reset();
        QDir(folder()).removeRecursively();
    }
}

namespace {
QStringList forwarderMessages;
// Qt takes a plain function pointer as its message handler, which cannot capture anything, so the
// messages go to a list at namespace level. While it is installed, messages of other categories
// are swallowed.
void keepForwarderMessage(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (QLatin1String(context.category) == QLatin1String("zem.forwarder"))
        forwarderMessages << message;
}
} // namespace

TEST_F(Delivery, AHostWithNoWritableDataFolderSaysSoInItsCategoryAndStatusSaysSoToo)
{
    QFile blocker(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString unmakeable = blocker.fileName() + QStringLiteral("/store");
    for (const bool enabled : {false, true}) {
        forwarderMessages.clear();
        QLoggingCategory::setFilterRules(enabled ? QStringLiteral("zem.forwarder.info=true") : QString());
        const QtMessageHandler previous = qInstallMessageHandler(&keepForwarderMessage);
        ZEM::Forwarder::Options options = this->options();
        options.folder = unmakeable;
        start(options);
        log(4);
        engine->sync();
        // The loss at exit is reported during take-down, so the handler has to stay installed
        // until stop() has returned. It is put back before the checks, because a failing ASSERT
        // leaves the test at once.
        stop();
        qInstallMessageHandler(previous);
        if (!enabled) {
            EXPECT_EQ(forwarderMessages, QStringList()) << "silent by default";
            continue;
        }
        // Exactly two messages for four records: one says that records stay in memory, the other
        // gives the loss at exit. The cause is not repeated for each record.
        ASSERT_EQ(forwarderMessages.size(), 2) << forwarderMessages.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(forwarderMessages[0].contains(QStringLiteral("kept in memory only")))
            << forwarderMessages[0].toStdString();
        EXPECT_TRUE(forwarderMessages[1].startsWith(QStringLiteral("4 records lost at exit")))
            << forwarderMessages[1].toStdString();
    }
    // Filter rules hold for the whole process and would otherwise carry over into later tests.
    QLoggingCategory::setFilterRules(QString());
    const QJsonObject report = ZEM::Forwarder::statusReport(unmakeable, config, clock.nowNs());
    const QStringList lines = ZEM::Forwarder::statusLines(report);
    EXPECT_TRUE(lines.join(QLatin1Char('\n'))
                    .contains(QStringLiteral("held because:    the data folder cannot be made")))
        << lines.join(QLatin1Char('\n')).toStdString();
}

TEST_F(Delivery, AHostThatCannotOpenTheStoreShowsWhatItHoldsAndDropsInStatus)
{
    // The folder is there and writable, the store file cannot be a database.
    ASSERT_TRUE(QDir().mkpath(folder() + QLatin1Char('/') + ZEM::Forwarder::Store::fileName()));
    ZEM::Forwarder::Options options = this->options();
    options.maxQueueRecords = 50;
    start(options);
    log(80);
    engine->sync();
    clock.advance(1000); // a host reports at most once a second
    engine->sync();
    QJsonObject report = ZEM::Forwarder::statusReport(folder(), config, clock.nowNs());
    QString lines = ZEM::Forwarder::statusLines(report).join(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("held:            50 records in the memory of hosts that cannot store them")))
        << lines.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("held because:    the store cannot be opened")))
        << lines.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("not stored:      accepted 80, dropped.queue_full 30")))
        << lines.toStdString();
    // After the host has gone, what it lost is still there to see.
    stop();
    report = ZEM::Forwarder::statusReport(folder(), config, clock.nowNs());
    lines = ZEM::Forwarder::statusLines(report).join(QLatin1Char('\n'));
    EXPECT_FALSE(lines.contains(QStringLiteral("held:"))) << lines.toStdString();
    // The 50 records held in memory have become "dropped.unstored", so 30 and 50 again add up to
    // the 80 accepted.
    EXPECT_TRUE(lines.contains(
        QStringLiteral("not stored:      accepted 80, dropped.queue_full 30, dropped.unstored 50")))
        << lines.toStdString();
    // A later engine that can open the store takes the report's counts into it, once.
    ASSERT_TRUE(QDir(folder() + QLatin1Char('/') + ZEM::Forwarder::Store::fileName()).removeRecursively());
    start(options);
    engine->sync();
    stop();
    EXPECT_EQ(counter("accepted"), 80);
    EXPECT_EQ(counter("dropped.queue_full"), 30);
    EXPECT_EQ(counter("dropped.unstored"), 50);
    lines = ZEM::Forwarder::statusLines(ZEM::Forwarder::statusReport(folder(), config, clock.nowNs()))
                .join(QLatin1Char('\n'));
    // Once the counts are in the store they must leave the "not stored" line, or the same records
    // would show twice.
    EXPECT_FALSE(lines.contains(QStringLiteral("not stored:"))) << lines.toStdString();
}

TEST_F(Delivery, TheReportOfAnEndedHostIsAddedToTheStoreOnce)
{
    // What an earlier process under this id left when it could not store its counts.
    ASSERT_TRUE(QDir().mkpath(folder()));
    const ZEM::Forwarder::ProcessId self = ZEM::Forwarder::ProcessId::current();
    // Machine and pid match the running process but the start does not, as when a pid is used
    // again. Comparing the pid alone would take this report for that of a live host and leave its
    // counts out of the store.
    const QJsonObject left{{QStringLiteral("machine"), self.machine},
                           {QStringLiteral("pid"), self.pid},
                           {QStringLiteral("started"), QStringLiteral("an earlier start")},
                           {QStringLiteral("counts"), QJsonObject{{QStringLiteral("accepted"), 7},
                                                                  {QStringLiteral("dropped.unstored"), 7}}}};
    QFile file(folder() + QStringLiteral("/forwarder.host-1-0.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // JSON allows white space after the document, so the reader must accept the 200 trailing
    // blanks.
    file.write(QJsonDocument(left).toJson() + QByteArray(200, ' '));
    file.close();
    const QJsonObject before = ZEM::Forwarder::statusReport(folder(), config, clock.nowNs());
    EXPECT_EQ(
        before.value(QStringLiteral("counted_outside")).toObject().value(QStringLiteral("accepted")).toInt(),
        7);
    start();
    log(3);
    engine->sync();
    // The report file goes once its counts are in the store. If it stayed, the next start would
    // add its 7 again and show 17 instead of 10.
    EXPECT_FALSE(file.exists());
    EXPECT_EQ(counter("accepted"), 10);
    EXPECT_EQ(counter("dropped.unstored"), 7);
    stop();
    start();
    engine->sync();
    EXPECT_EQ(counter("accepted"), 10);
    const QJsonObject after = ZEM::Forwarder::statusReport(folder(), config, clock.nowNs());
    EXPECT_EQ(after.value(QStringLiteral("counters")).toObject().value(QStringLiteral("accepted")).toInt(),
              10);
}

TEST_F(Delivery, AnAnswerWhoseBodyHasNoEndCountsOnceWithinTheTotalTime)
{
    config.timeoutMs = 1500;
    // Two answers that never finish in the ordinary way: a body without end, and one that trickles
    // in every 50 ms, so a limit on idle time alone would not stop it. The total of 1500 ms has
    // to.
    receiver.script(QJsonArray{QJsonObject{{QStringLiteral("endless"), true}},
                               QJsonObject{{QStringLiteral("trickleMs"), 50}}});
    start();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        log(3);
        commitAndLook();
        ASSERT_TRUE(receiver.waitRequests(round));
        clock.advance(0);
        // The records count as uploaded although the body was cut off, so an unfinished body must
        // not lead to a retry that would deliver them twice.
        EXPECT_EQ(counter("uploaded"), 3 * round);
    }
    clock.advance(60000);
    EXPECT_TRUE(nothingMoreThan(2));
    EXPECT_EQ(counter("retried"), 0);
    EXPECT_TRUE(storedIds().isEmpty());
}

// The batch settings decide when a batch goes and how many records it holds.
TEST_F(Delivery, TheBatchSettingsDecideWhenABatchGoesAndHowLargeItIs)
{
    config.maxBatchRecords = 50;
    config.scheduleDelayMs = 1000;
    start();
    log(49);
    engine->sync();
    clock.advance(0);
    EXPECT_TRUE(nothingMoreThan(0));
    log(51);
    engine->sync();
    // 49 and 51 records make 100, which is two full batches of 50. Both must go without a move of
    // the clock.
    ASSERT_TRUE(receiver.waitRequests(2));
    EXPECT_EQ(records(receiver.requests()[0]).size(), 50);
    EXPECT_EQ(records(receiver.requests()[1]).size(), 50);
    clock.advance(0);

    log(3);
    engine->sync();
    // The shorter delay of 1000 ms takes the place of the 30 s age, again tested one millisecond
    // before and exactly on time.
    clock.advance(999);
    EXPECT_TRUE(nothingMoreThan(2));
    clock.advance(1);
    ASSERT_TRUE(receiver.waitRequests(3));
    EXPECT_EQ(records(receiver.requests()[2]).size(), 3);
}

// OTEL_SDK_DISABLED: what the host logs is neither stored nor sent.
TEST_F(Delivery, ADisabledForwarderStoresAndSendsNothing)
{
    config.disabled = true;
    {
        // Built directly and in a scope of its own, so that its take-down is over before the
        // checks and would show if it wrote or sent something.
        ZEM::Forwarder::Engine disabled(options());
        for (int i = 0; i < 10; ++i)
            disabled.take(ZEM::Forwarder::Method::Log, QStringLiteral("ui"), QStringLiteral("{}"),
                          QStringLiteral("host"), QStringLiteral("1.0"));
        disabled.sync();
        disabled.flush();
    }
    EXPECT_FALSE(QFileInfo::exists(folder()));
    EXPECT_TRUE(receiver.requests().isEmpty());
}

TEST_F(Delivery, TheWriterCommitsGroupsOfAtMost256)
{
    receiver.close();
    std::mutex lock;
    QList<int> groups;
    ZEM::Forwarder::Options watched = options();
    // The callback holds references to lock and groups, so the engine has to be stopped before
    // these locals go away. The mutex is there because commits can be reported from a thread other
    // than the test's.
    watched.committed = [&](int size) {
        const std::lock_guard<std::mutex> guard(lock);
        groups << size;
    };
    // Records held in memory while the disk is low, then committed; and a burst from callers
    // faster than the writer.
    freeBytes = 50ll << 20;
    start(watched);
    // These 600 gather in memory and become ready to store together. With a limit of 256 they need
    // at least three groups, for example 256, 256 and 88.
    log(600);
    engine->sync();
    freeBytes = 1ll << 40;
    clock.advance(5000);
    engine->sync();
    log(2000);
    engine->sync();
    stop();
    const std::lock_guard<std::mutex> guard(lock);
    int total = 0;
    for (int size : groups) {
        EXPECT_LE(size, ZEM::Forwarder::groupRecords);
        total += size;
    }
    // 600 held and 2000 from the burst: the group sizes must add up to all records, so no group
    // goes unreported or is reported twice.
    EXPECT_EQ(total, 2600);
    EXPECT_EQ(counter("committed"), 2600);
}
