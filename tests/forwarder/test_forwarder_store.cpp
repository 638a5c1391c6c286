// The store's own rules: schema version, repair of a damaged file, the uploader's lease,
// running totals, checksums, the files' modes.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

#ifndef _WIN32
#  include <sys/stat.h>
#endif

#include "peers/forwarder/process.h"
#include "peers/forwarder/store.h"
#include "tests/forwarder/records.h"

using namespace ZEM::Forwarder;

namespace {

// Reads the version through a connection of its own, so it reports what is committed in the file,
// not what an open Store believes. Gives -1 when no row comes back, which stays distinct from the
// 0 that SQLite reports for a database whose version was never set.
int userVersion(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(file).constData(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    const int version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return version;
}

// Runs SQL on the store's file from a connection of its own, as damage or an older version
// would leave it.
void runSql(const QString& file, const char* sql)
{
    sqlite3* db = nullptr;
    // Creates the file when there is none, which the upgrade case relies on to build its old store
    // from nothing.
    sqlite3_open(QFile::encodeName(file).constData(), &db);
    char* message = nullptr;
    // Runs every statement of the string in turn and stops at the first error. An UPDATE whose
    // WHERE matches no row still returns SQLITE_OK, so a wrong row number or name in the damage
    // SQL is not caught here.
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << (message ? message : "");
    // SQLite allocated the message, so SQLite must free it; on success it is null and this does
    // nothing.
    sqlite3_free(message);
    sqlite3_close(db);
}

// What a full scan would say, for comparison with the running totals.
StoreStats scanned(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(file).constData(), &db);
    sqlite3_stmt* statement = nullptr;
    // total() gives 0 over an empty table where sum() would give NULL, and coalesce does the same
    // for min(). An emptied store therefore scans as 0, 0, 0, which the comparison after a revoke
    // needs.
    sqlite3_prepare_v2(db, "SELECT count(*), total(bytes), coalesce(min(time_ns), 0) FROM records", -1,
                       &statement, nullptr);
    StoreStats stats;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        stats.waiting = sqlite3_column_int64(statement, 0);
        stats.bytes = sqlite3_column_int64(statement, 1);
        stats.oldestNs = sqlite3_column_int64(statement, 2);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return stats;
}

// The cases count on ids and times that follow firstNs: records(5, 100, 50) in a new store makes
// rows 1 to 5 with the ids id-100 to id-104.
std::vector<Record> records(int count, qint64 firstNs, int bodySize = 500)
{
    return forwardertest::logRecords(count, firstNs, bodySize);
}

} // namespace

// Opens a store two folders below an existing one, neither made yet, then opens it again with
// another consent. The configured consent seeds only a new store; after that the stored one holds.
TEST(ForwarderStore, ANewStoreHasTheSchemaVersionAnInstallIdAndTheConfiguredConsent)
{
    QTemporaryDir dir;
    QString error;
    auto store = Store::open(dir.path() + QStringLiteral("/a/b"), Consent::Granted, true, &error);
    ASSERT_TRUE(store) << error.toStdString();
    EXPECT_EQ(userVersion(store->path()), Store::schemaVersion);
    const QString id = store->meta(MetaKey::InstallId);
    // The length of a UUID as text: 32 hex digits and 4 hyphens, without braces.
    EXPECT_EQ(id.size(), 36);
    // Starts at a value other than the expected one, so a consent() that returned true without
    // filling it in would fail the comparison.
    Consent consent = Consent::Pending;
    ASSERT_TRUE(store->consent(&consent));
    EXPECT_EQ(consent, Consent::Granted);
    // Closes the first store before the next open. The assignment below would otherwise open the
    // second while the first was still alive.
    store.reset();
    // Reopened: the same id, and the configuration no longer decides consent.
    store = Store::open(dir.path() + QStringLiteral("/a/b"), Consent::Revoked, true, &error);
    EXPECT_EQ(store->meta(MetaKey::InstallId), id);
    ASSERT_TRUE(store->consent(&consent));
    EXPECT_EQ(consent, Consent::Granted);
}

TEST(ForwarderStore, OnlyTheWriterMakesTheStoreAndSeedsItsConsent)
{
    // The file as a writer in another process has just made it, its schema not yet committed.
    QTemporaryDir dir;
    // SQLite takes a file of no bytes as a valid, empty database. A reader must therefore tell
    // "not made yet" from damage, and leave the file for the writer.
    QFile made(dir.path() + QLatin1Char('/') + Store::fileName());
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.close();
    QString error;
    EXPECT_FALSE(Store::open(dir.path(), Consent::Pending, false, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("not made yet"))) << error.toStdString();
    auto writer = Store::open(dir.path(), Consent::Granted, true, &error);
    ASSERT_TRUE(writer) << error.toStdString();
    // Opens as a reader, with a consent that differs from the writer's: the check for Granted
    // shows that a reader's configuration does not overwrite the stored value.
    auto reader = Store::open(dir.path(), Consent::Revoked, false, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    Consent consent = Consent::Pending;
    ASSERT_TRUE(reader->consent(&consent));
    EXPECT_EQ(consent, Consent::Granted);
}

TEST(ForwarderStore, ADamagedFileIsMovedAsideAndNamed)
{
    // Two kinds of damage: the first lacks SQLite's header string, the second has the 16 correct
    // bytes and then nonsense up to 4096. The explicit length 16 keeps the header's closing NUL,
    // at which a plain C string would end.
    const QByteArray damaged[] = {QByteArray("not a database at all, just text").repeated(200),
                                  QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\xff')};
    for (const QByteArray& content : damaged) {
        QTemporaryDir dir;
        QFile file(dir.path() + QLatin1Char('/') + Store::fileName());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QString error, aside;
        // The open succeeds despite the damage: the old file is renamed, a new store takes its
        // place, and the new name comes back through the last argument.
        auto store = Store::open(dir.path(), Consent::Pending, true, &error, &aside);
        ASSERT_TRUE(store) << error.toStdString();
        EXPECT_TRUE(aside.startsWith(file.fileName() + QStringLiteral(".corrupt-"))) << aside.toStdString();
        // The name is also kept in the new store itself, so it can be found after the process that
        // moved the file has gone.
        EXPECT_EQ(store->meta(MetaKey::MovedAside), aside);
        QFile kept(aside);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // The content must survive byte for byte, as the moved file is the only copy of what was
        // there.
        EXPECT_EQ(kept.readAll(), content);
        EXPECT_TRUE(store->commit({Record()}, {}));
    }
}

TEST(ForwarderStore, AStoreOfANewerSchemaIsLeftAlone)
{
    QTemporaryDir dir;
    QString error;
    auto store = Store::open(dir.path(), Consent::Pending, true, &error);
    // Closes the store so that the version is changed with no other connection open.
    store.reset();
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(dir.path() + QLatin1Char('/') + Store::fileName()).constData(), &db);
    // Any number above Store::schemaVersion would do; raise it before the schema reaches 7, or the
    // store is no longer newer.
    sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // Even a writer, which may make, upgrade or replace a store, is refused here.
    EXPECT_FALSE(Store::open(dir.path(), Consent::Pending, true, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("newer forwarder"))) << error.toStdString();
}

// Two Store objects on one file stand for two processes, so the lease can pass between them only
// through the database. The numbers are the time now and the time the lease ends, in milliseconds.
TEST(ForwarderStore, OneUploaderHoldsTheLeaseUntilItLapsesOrIsDropped)
{
    QTemporaryDir dir;
    QString error;
    auto first = Store::open(dir.path(), Consent::Pending, true, &error);
    auto second = Store::open(dir.path(), Consent::Pending, false, &error);
    EXPECT_TRUE(first->takeLease(QStringLiteral("a"), 1000, 61000));
    EXPECT_FALSE(second->takeLease(QStringLiteral("b"), 2000, 62000));
    // The holder may renew before the end: a's lease now runs to 63000 instead of 61000, so b has
    // to wait until 63001.
    EXPECT_TRUE(first->takeLease(QStringLiteral("a"), 3000, 63000));
    EXPECT_TRUE(second->takeLease(QStringLiteral("b"), 63001, 123001));
    second->dropLease(QStringLiteral("b"));
    // b's lease would have run to 123001; only the drop lets a in at 64000.
    EXPECT_TRUE(first->takeLease(QStringLiteral("a"), 64000, 124000));
}

TEST(ForwarderStore, AnUnmakeableFolderIsAClearError)
{
    QTemporaryDir dir;
    // A plain file stands where a parent folder is needed. This fails for every user, whereas a
    // folder without write permission would not stop root.
    QFile blocker(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    EXPECT_FALSE(Store::open(blocker.fileName() + QStringLiteral("/store"), Consent::Pending, true, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot make the store folder"))) << error.toStdString();
}

TEST(ForwarderStore, TheQueueDepthsOfLiveHostsAreSummedAndAStaleOneLeftOut)
{
    QTemporaryDir dir;
    QString error;
    auto store = Store::open(dir.path(), Consent::Pending, true, &error);
    // Milliseconds after which a host that has not reported no longer counts.
    const qint64 stale = 120000;
    ASSERT_TRUE(store->reportQueue(QStringLiteral("killed"), 1, 7, 0, stale));
    ASSERT_TRUE(store->reportQueue(QStringLiteral("a"), 2, 10, 50000, stale));
    ASSERT_TRUE(store->reportQueue(QStringLiteral("b"), 3, 5, 60000, stale));
    // A second report from the same owner replaces its first: a counts 20, not 30.
    ASSERT_TRUE(store->reportQueue(QStringLiteral("a"), 2, 20, 125000, stale));
    // At 130000, "killed" was last seen 130000 ms ago, over the limit of 120000, and is left out.
    // b is 70000 ms old and a 5000, so the sum is 5 + 20 = 25 from two hosts.
    QueueStats queues = store->queues(130000, stale);
    EXPECT_EQ(queues.queued, 25);
    EXPECT_EQ(queues.hosts, 2);
    store->forgetQueue(QStringLiteral("a"));
    queues = store->queues(130000, stale);
    EXPECT_EQ(queues.queued, 5);
    EXPECT_EQ(queues.hosts, 1);
}

TEST(ForwarderStore, TheTotalsFollowEveryChangeAndTheRecordPathScansNoTable)
{
    QTemporaryDir dir;
    QString error;
    auto store = Store::open(dir.path(), Consent::Granted, true, &error);
    ASSERT_TRUE(store) << error.toStdString();
    // Taken after the open, so whatever opening the store scans is not held against the record
    // path.
    const qint64 startScans = store->fullScanSteps();
    // Compares the running totals with a real count made on another connection, after each kind of
    // change; a change that forgets to adjust a total shows up at its own step.
    const auto same = [&](const char* step) {
        const StoreStats kept = store->stats(), counted = scanned(store->path());
        EXPECT_EQ(kept.waiting, counted.waiting) << step;
        EXPECT_EQ(kept.bytes, counted.bytes) << step;
        EXPECT_EQ(kept.oldestNs, counted.oldestNs) << step;
    };
    // Groups out of time order, as several processes commit them.
    for (int group = 0; group < 20; ++group)
        ASSERT_TRUE(store->commit(records(256, qint64(group % 5) * 1000000 + group * 300 + 10), {}));
    same("commit");
    const auto batch = store->read(500);
    ASSERT_EQ(batch.size(), 500u);
    // Removes a range of row numbers, so it is exact only because the batch is a gapless run in
    // row order. The count further down, 20 * 256 - 500 = 4620, shows that no other row went with
    // it.
    ASSERT_TRUE(store->remove(batch.front().row, batch.back().row, {}));
    same("remove");
    // Under the caps: nothing to do; over the size cap: the oldest rows go.
    ASSERT_TRUE(store->applyCaps(10000000, 1000, 1ll << 40));
    same("caps held");
    EXPECT_EQ(store->stats().waiting, 20 * 256 - 500);
    // Half of what is there now, so the size cap is certain to have rows to drop.
    const qint64 cap = store->stats().bytes / 2;
    // The time is 10,000,000 ns and the age limit 1000 ms, which is 1,000,000,000 ns: no record
    // can be too old, and only the size cap acts.
    ASSERT_TRUE(store->applyCaps(10000000, 1000, cap));
    same("size cap");
    EXPECT_LE(store->stats().bytes, cap);
    EXPECT_GT(store->counters().value(QStringLiteral("dropped.size_cap")), 0);
    // At 3,500,000 ns with a limit of 1 ms, records from before 2,500,000 ns go. The groups start
    // near 0, 1, 2, 3 and 4 million ns, so the last two kinds stay, and some of the third must
    // have outlived the size cap for the counter to rise.
    ASSERT_TRUE(store->applyCaps(3500000, 1, 1ll << 40));
    same("age cap");
    EXPECT_GT(store->counters().value(QStringLiteral("dropped.age_cap")), 0);
    // Stands before the revoke on purpose of order: commits, reads, removals and caps must not
    // scan, while clearing the whole store is not held to that.
    EXPECT_EQ(store->fullScanSteps(), startScans);
    ASSERT_TRUE(store->setConsent(Consent::Revoked));
    same("revoke");
    EXPECT_EQ(store->stats().waiting, 0);
}

TEST(ForwarderStore, AVersion2StoreIsUpgradedWithItsRecordsWaiting)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QLatin1Char('/') + Store::fileName();
    // Builds a version 2 store by hand. Its records have no checksum column, its lease no column
    // for the holder's process, and there is no table of totals, so the upgrade has to work all of
    // these out from the rows.
    runSql(file, R"sql(
CREATE TABLE records (row INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, time_ns INTEGER NOT NULL, seq INTEGER NOT NULL, method INTEGER NOT NULL, topic TEXT NOT NULL, body TEXT NOT NULL, service_name TEXT NOT NULL, service_version TEXT NOT NULL, bytes INTEGER NOT NULL);
CREATE INDEX records_time ON records(time_ns);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE lease (id INTEGER PRIMARY KEY CHECK (id = 1), owner TEXT NOT NULL, until_ms INTEGER NOT NULL);
INSERT INTO lease VALUES (1, 'old', 99);
CREATE TABLE queues (owner TEXT PRIMARY KEY, pid INTEGER NOT NULL, queued INTEGER NOT NULL, seen_ms INTEGER NOT NULL);
INSERT INTO meta VALUES ('consent', 'granted'), ('install_id', 'kept');
INSERT INTO records (id, time_ns, seq, method, topic, body, service_name, service_version, bytes) VALUES
  ('a', 300, 1, 0, 'ui', 'one', 'host', '1', 100), ('b', 200, 2, 0, 'ui', 'two', 'host', '1', 110),
  ('c', 400, 3, 2, 'zem.consent', 'granted', 'host', '1', 120);
PRAGMA user_version = 2;
)sql");
    QString error;
    // Only a writer upgrades it; status and the uploader wait for that.
    EXPECT_FALSE(Store::open(dir.path(), Consent::Pending, false, &error));
    auto store = Store::open(dir.path(), Consent::Pending, true, &error);
    ASSERT_TRUE(store) << error.toStdString();
    // A literal, unlike the check on a new store, so it must be changed by hand when the schema
    // version goes up.
    EXPECT_EQ(userVersion(file), 3);
    EXPECT_EQ(store->meta(MetaKey::InstallId), QStringLiteral("kept"));
    const StoreStats stats = store->stats();
    EXPECT_EQ(stats.waiting, 3);
    // 100 + 110 + 120, added up from the old rows.
    EXPECT_EQ(stats.bytes, 330);
    // The earliest time belongs to the second row, so taking the first row's 300 would be wrong.
    EXPECT_EQ(stats.oldestNs, 200);
    const auto rows = store->read(10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].record.body, QStringLiteral("granted"));
    // Reading verifies checksums, so upgraded rows without a valid one would have been dropped and
    // counted here.
    EXPECT_EQ(store->counters().value(QStringLiteral("dropped.corrupt")), 0);
    // The old lease ended at 99, so a new owner can take it at 1000, through the upgraded lease
    // table.
    EXPECT_TRUE(store->takeLease(QStringLiteral("new"), 1000, 2000));
}

TEST(ForwarderStore, ARecordThatFailsItsChecksumIsSetAsideCountedAndNeverRead)
{
    // Each a change no SQLite check sees: one byte of a text, a number, a method out of range.
    const char* const damage[] = {
        "UPDATE records SET body = 'bbbbbbbbbbbbbbbbbbbbXbbbbbbbbbbbbbbbbbbbbbbbbbbbbb' WHERE row = 3",
        "UPDATE records SET id = 'id-103' WHERE row = 3",
        "UPDATE records SET time_ns = time_ns + 1 WHERE row = 3",
        "UPDATE records SET seq = 9 WHERE row = 3",
        "UPDATE records SET method = 7 WHERE row = 3",
        "UPDATE records SET service_name = 'hast' WHERE row = 3",
    };
    // Row 3 is id-102. Each change is made behind the open store's back, with a new store each
    // time so that the counter starts from nothing.
    for (const char* sql : damage) {
        QTemporaryDir dir;
        QString error;
        auto store = Store::open(dir.path(), Consent::Granted, true, &error);
        ASSERT_TRUE(store) << error.toStdString();
        ASSERT_TRUE(store->commit(records(5, 100, 50), {}));
        runSql(store->path(), sql);
        // The read itself finds the bad row, takes it out of the queue and counts it, and still
        // returns the good rows on both sides of it.
        const auto rows = store->read(100);
        QStringList ids;
        for (const auto& row : rows)
            ids << row.record.id;
        // One of the changes gives row 3 the id of row 4; id-103 must then appear once, from the
        // genuine row 4.
        EXPECT_EQ(ids, QStringList({"id-100", "id-101", "id-103", "id-104"})) << sql;
        EXPECT_EQ(store->counters().value(QStringLiteral("dropped.corrupt")), 1) << sql;
        EXPECT_EQ(store->stats().waiting, 4) << sql;
        // A scan of the table shows that the row has really left it, and was not merely skipped by
        // the read.
        EXPECT_EQ(scanned(store->path()).waiting, 4) << sql;
        EXPECT_EQ(store->read(100).size(), 4u) << sql;
    }
}

TEST(ForwarderStore, ALeaseWhoseHolderIsKnownToHaveEndedIsTakenAtOnce)
{
    if (machineId().isEmpty())
        GTEST_SKIP() << "this machine has no id to tell its processes from another's";
    QProcess child;
#ifdef _WIN32
    child.start(QStringLiteral("cmd"), {QStringLiteral("/c"), QStringLiteral("pause")}); // waits on stdin
#else
    child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
#endif
    ASSERT_TRUE(child.waitForStarted());
    const qint64 childPid = child.processId();
    // Must be read while the child still runs, as must its pid: QProcess reports 0 once the
    // process has ended.
    const QString childStart = processStart(childPid);
    ASSERT_FALSE(childStart.isEmpty());
    child.kill();
    // Waits until the child has been reaped. On Unix a killed child otherwise stays in the process
    // table as a zombie and could still look alive.
    child.waitForFinished();
    const ProcessId self = ProcessId::current();
    // A lease is taken early only when its holder is provably gone: same machine, a known start,
    // and no running process with both that pid and that start. A reused pid is told apart by its
    // start. A pid from another machine, or one without a start, proves nothing, so those leases
    // must lapse.
    struct Case {
        const char* what;
        ProcessId holder;
        bool takenAtOnce;
    } const cases[] = {
        {"ended", {machineId(), childPid, childStart}, true},
        {"its id since reused", {machineId(), self.pid, QStringLiteral("an earlier start")}, true},
        {"alive", self, false},
        {"on another machine", {QStringLiteral("elsewhere"), childPid, childStart}, false},
        {"of an unknown start", {machineId(), childPid, QString()}, false},
    };
    for (const Case& test : cases) {
        QTemporaryDir dir;
        QString error;
        auto first = Store::open(dir.path(), Consent::Pending, true, &error);
        auto second = Store::open(dir.path(), Consent::Pending, false, &error);
        ASSERT_TRUE(first->takeLease(QStringLiteral("a"), 1000, 61000, test.holder));
        // At 2000 the lease of a still has 59000 ms to run, so success here can come only from the
        // check on its holder.
        EXPECT_EQ(second->takeLease(QStringLiteral("b"), 2000, 62000), test.takenAtOnce) << test.what;
        // Lapsed, it is free whoever held it.
        EXPECT_TRUE(second->takeLease(QStringLiteral("b"), 61001, 121001)) << test.what;
    }
}

#ifndef _WIN32
TEST(ForwarderStore, TheFolderIs0700AndTheFiles0600WhateverTheUmask)
{
    // If the store relied on the umask, 022 would leave folders at 0755 and files at 0644, and 0
    // would leave them at 0777 and 0666.
    for (const mode_t mask : {mode_t(022), mode_t(0)}) {
        QTemporaryDir dir;
        // The umask belongs to the whole process, so it is put back before the first assertion,
        // which could leave the function early.
        const mode_t previous = ::umask(mask);
        QString error;
        auto store = Store::open(dir.path() + QStringLiteral("/made/store"), Consent::Granted, true, &error);
        // Kept as a bool instead of asserted at once, for the same reason. The commit also makes
        // sure there has been a write, so that the -wal and -shm files exist.
        const bool committed = store && store->commit(records(3, 1), {});
        ::umask(previous);
        ASSERT_TRUE(store) << error.toStdString();
        ASSERT_TRUE(committed);
        // Gives -1 for a path that cannot be read, so a missing file fails the comparison instead
        // of passing unseen.
        const auto mode = [](const QString& path) {
            struct stat info;
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        for (const char* folder : {"/made", "/made/store"})
            EXPECT_EQ(mode(dir.path() + QLatin1String(folder)), 0700) << folder << " umask " << mask;
        // The store must still be open here: SQLite normally deletes the -wal and -shm files when
        // the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(mode(store->path() + QLatin1String(suffix)), 0600) << suffix << " umask " << mask;
    }
}
#endif

TEST(ForwarderStore, ReadingABatchAppliesTheAgeCapFirst)
{
    QTemporaryDir dir;
    QString error;
    auto store = Store::open(dir.path(), Consent::Granted, true, &error);
    ASSERT_TRUE(store->commit(records(3, 1000000), {}));
    ASSERT_TRUE(store->commit(records(2, 9000000), {}));
    qint64 now = 5000000;
    // The clock is a function over the local variable, so the store asks for the time when it
    // reads and the result does not depend on the real clock.
    store->setAgeCap(2, [&] { return now; }); // 2 ms: older than 3,000,000 ns goes
    // No applyCaps call comes first: read() itself drops the three records near 1,000,000 ns. The
    // two near 9,000,000 ns lie ahead of the clock and are kept.
    EXPECT_EQ(store->read(10).size(), 2u);
    EXPECT_EQ(store->counters().value(QStringLiteral("dropped.age_cap")), 3);
    EXPECT_EQ(store->stats().waiting, 2);
}

TEST(ForwarderStore, ARecordsTextComesBackWholeAByteOrderMarkFirstIncluded)
{
    QTemporaryDir dir;
    QString error;
    auto store = Store::open(dir.path(), Consent::Granted, true, &error);
    std::vector<Record> written = records(1, 1);
    // Decoders, Qt's fromUtf8 among them, may take a leading byte order mark as a sign of the
    // encoding and drop it. Each text field gets one, since each is decoded by itself.
    const QString mark(QChar(0xFEFF));
    Record& record = written[0];
    record.id = mark + record.id;
    record.topic = mark + record.topic;
    record.body = mark + QStringLiteral("{\"fncode\": 1010}");
    // Nothing but the mark: if it were dropped, the field would come back empty.
    record.serviceName = mark;
    record.serviceVersion = mark + QStringLiteral("5.1");
    ASSERT_TRUE(store->commit(written, {}));
    const std::vector<StoredRecord> read = store->read(10);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].record.id, record.id);
    EXPECT_EQ(read[0].record.topic, record.topic);
    EXPECT_EQ(read[0].record.body, record.body);
    EXPECT_EQ(read[0].record.serviceName, record.serviceName);
    EXPECT_EQ(read[0].record.serviceVersion, record.serviceVersion);
}

// Three changes that delete rows: a removal after upload, an age cap that makes all five records
// too old, and a size cap of one byte. Each must fail as a whole, with rows, totals and counters
// as before.
TEST(ForwarderStore, EveryChangeOverADamagedIndexFailsAndLeavesTheStoreAsItWas)
{
    // The time index out of step with its table: quick_check passes, a delete fails.
    const std::function<bool(Store&)> changes[] = {
        [](Store& store) {
            // The counter goes up in the same call as the delete, so a failed delete must not
            // leave three records counted as uploaded.
            return store.remove(1, 3, {{QStringLiteral("uploaded"), 3}});
        },
        [](Store& store) { return store.applyCaps(10000000, 1, 1ll << 40); },
        [](Store& store) { return store.applyCaps(0, 0, 1); },
    };
    int index = 0;
    for (const auto& change : changes) {
        QTemporaryDir dir;
        QString error;
        auto store = Store::open(dir.path(), Consent::Granted, true, &error);
        ASSERT_TRUE(store->commit(records(5, 100), {{QStringLiteral("committed"), 5}}));
        // Closed first, so that the next open reads the altered schema from the file.
        store.reset();
        // Only the index's definition changes, from time_ns to seq; its stored entries still hold
        // times. A delete then looks for an entry by seq, does not find it, and SQLite reports the
        // database as malformed.
        runSql(dir.path() + QLatin1Char('/') + Store::fileName(),
               "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX records_time ON "
               "records(seq)' WHERE name = 'records_time'");
        store = Store::open(dir.path(), Consent::Granted, true, &error);
        ASSERT_TRUE(store) << error.toStdString();
        // Taken after the reopening, so it holds the 5 committed and anything that opening itself
        // may have counted.
        const QMap<QString, qint64> counted = store->counters();
        EXPECT_FALSE(change(*store)) << index;
        EXPECT_TRUE(store->lastError().contains(QStringLiteral("malformed")))
            << store->lastError().toStdString();
        // Neither an upload nor a drop may be counted, so the counters have to be rolled back
        // together with the rows.
        EXPECT_EQ(store->counters(), counted) << index;
        EXPECT_EQ(store->stats().waiting, 5) << index;
        EXPECT_EQ(scanned(store->path()).waiting, 5) << index;
        ++index;
    }
}
