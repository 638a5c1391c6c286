/*
 * Keeps records in an SQLite database until they are sent, dropped or purged, along with running
 * totals, counters, consent, the upload lease and the hosts' queue depths. A writer opens it with
 * repair, which makes, checks and upgrades it; others get only a store that is ready. Records
 * change in one write transaction together with totals and counters, so the three agree after a
 * crash. Connections of one process share a Gate, where the end of a write wakes those waiting. A
 * connection is opened without SQLite's mutex, so two threads must not use one Store at once.
 */
#include "peers/forwarder/store.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <limits>

#include <sqlite3.h>
#include <zlib.h>

#include "formats/sqlite.h"
#include "formats/utf8.h"
#include "peers/forwarder/privacy.h"
#include "peers/forwarder/sentlog.h"
#include "platform/file.h"

namespace ZEM::Forwarder {

QString methodName(Method method)
{
    switch (method) {
    case Method::Register:
        return QStringLiteral("Register");
    case Method::RelayA:
        return QStringLiteral("RelayA");
    case Method::RelayB:
        return QStringLiteral("RelayB");
    case Method::Log:
        break;
    }
    // Log leaves the switch to end up here, and so does a number outside the enum.
    return QStringLiteral("Log");
}

namespace {

using Formats::Statement;

// A record's text fields as they are stored (UTF-8), which its checksum covers.
struct Encoded {
    QByteArray id, topic, body, serviceName, serviceVersion;
};

Encoded encoded(const Record& record)
{
    return {record.id.toUtf8(), record.topic.toUtf8(), record.body.toUtf8(), record.serviceName.toUtf8(),
            record.serviceVersion.toUtf8()};
}

// Each text goes in after its length, so the borders between fields count: "ab" with "c" is other
// input than "a" with "bc". Numbers go in as eight bytes, lowest first, whatever the machine's
// byte order. The order of the fields is part of the stored format; with another order, read would
// set stored records aside as damaged.
quint32 checksumOf(const Encoded& text, qint64 timeNs, qint64 seq, qint64 method)
{
    uLong crc = crc32(0, nullptr, 0);
    const auto number = [&](qint64 value) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(quint64(value) >> (8 * i));
        crc = crc32(crc, bytes, 8);
    };
    const auto field = [&](const QByteArray& value) {
        number(value.size());
        crc = crc32(crc, reinterpret_cast<const Bytef*>(value.constData()), uInt(value.size()));
    };
    field(text.id);
    number(timeNs);
    number(seq);
    number(method);
    field(text.topic);
    field(text.body);
    field(text.serviceName);
    field(text.serviceVersion);
    return quint32(crc);
}

// Runs at each writer's open, so each statement must leave a store that has its table alone. These
// are the tables from before version 3, and a new store gets the later columns through toVersion3
// too, so a new column belongs in a migration. AUTOINCREMENT keeps row numbers from being used
// again, which matters because a batch is deleted by its range of rows.
const char* const schema = R"sql(
CREATE TABLE IF NOT EXISTS records (
  row INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL,
  time_ns INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  method INTEGER NOT NULL,
  topic TEXT NOT NULL,
  body TEXT NOT NULL,
  service_name TEXT NOT NULL,
  service_version TEXT NOT NULL,
  bytes INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS records_time ON records(time_ns);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS lease (id INTEGER PRIMARY KEY CHECK (id = 1), owner TEXT NOT NULL, until_ms INTEGER NOT NULL);
INSERT OR IGNORE INTO lease (id, owner, until_ms) VALUES (1, '', 0);
CREATE TABLE IF NOT EXISTS queues (owner TEXT PRIMARY KEY, pid INTEGER NOT NULL, queued INTEGER NOT NULL, seen_ms INTEGER NOT NULL);
)sql";

// From 2 (or 1, the queues table made above) to 3.
const char* const toVersion3 = R"sql(
ALTER TABLE records ADD COLUMN checksum INTEGER NOT NULL DEFAULT 0;
CREATE TABLE totals (id INTEGER PRIMARY KEY CHECK (id = 1), waiting INTEGER NOT NULL, bytes INTEGER NOT NULL, oldest_ns INTEGER NOT NULL);
INSERT INTO totals VALUES (1, 0, 0, 0);
CREATE TABLE set_aside (row INTEGER PRIMARY KEY, id TEXT NOT NULL, time_ns INTEGER NOT NULL, seq INTEGER NOT NULL, method INTEGER NOT NULL, topic TEXT NOT NULL, body TEXT NOT NULL, service_name TEXT NOT NULL, service_version TEXT NOT NULL, bytes INTEGER NOT NULL, checksum INTEGER NOT NULL);
ALTER TABLE lease ADD COLUMN machine TEXT NOT NULL DEFAULT '';
ALTER TABLE lease ADD COLUMN pid INTEGER NOT NULL DEFAULT 0;
ALTER TABLE lease ADD COLUMN started TEXT NOT NULL DEFAULT '';
ALTER TABLE queues ADD COLUMN note TEXT NOT NULL DEFAULT '';
)sql";

// Only these two codes may lead to a store being moved aside. A lock, a full disk or a missing
// permission says nothing about the contents.
bool isDamage(int code)
{
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Beside the store while it waits to be moved aside.
QString asideMarker(const QString& path)
{
    return path + QStringLiteral(".set-aside");
}

} // namespace

// These texts are the row names in the counters table, so after a change of name the old total
// stays behind under the old one. progress knows losses by the start of the name, so a new kind of
// loss needs "dropped." in front.
QString counterName(Counter counter)
{
    switch (counter) {
    case Counter::Accepted:
        return QStringLiteral("accepted");
    case Counter::Committed:
        return QStringLiteral("committed");
    case Counter::Uploaded:
        return QStringLiteral("uploaded");
    case Counter::Retried:
        return QStringLiteral("retried");
    case Counter::Paused:
        return QStringLiteral("paused");
    case Counter::Purged:
        return QStringLiteral("purged");
    case Counter::DroppedQueueFull:
        return QStringLiteral("dropped.queue_full");
    case Counter::DroppedRevoked:
        return QStringLiteral("dropped.revoked");
    case Counter::DroppedPending:
        return QStringLiteral("dropped.pending");
    case Counter::DroppedUnstored:
        return QStringLiteral("dropped.unstored");
    case Counter::DroppedSizeCap:
        return QStringLiteral("dropped.size_cap");
    case Counter::DroppedAgeCap:
        return QStringLiteral("dropped.age_cap");
    case Counter::DroppedCorrupt:
        return QStringLiteral("dropped.corrupt");
    case Counter::DroppedRejected:
        return QStringLiteral("dropped.rejected");
    case Counter::DroppedTooLarge:
        return QStringLiteral("dropped.too_large");
    case Counter::DroppedRefused:
        return QStringLiteral("dropped.refused");
    }
    return QString();
}

// These are the keys of the meta table and of some entries in the status report. setConsent spells
// out 'consent' in its own SQL, so that name stands in two places.
QString metaKeyName(MetaKey key)
{
    switch (key) {
    case MetaKey::Consent:
        return QStringLiteral("consent");
    case MetaKey::InstallId:
        return QStringLiteral("install_id");
    case MetaKey::MovedAside:
        return QStringLiteral("moved_aside");
    case MetaKey::FlushRequest:
        return QStringLiteral("flush_request");
    case MetaKey::LastError:
        return QStringLiteral("last_error");
    case MetaKey::StoreProblem:
        return QStringLiteral("store_problem");
    case MetaKey::UploadPaused:
        return QStringLiteral("upload_paused");
    case MetaKey::NextTryMs:
        return QStringLiteral("next_try_ms");
    case MetaKey::HashSalt:
        return QStringLiteral("hash_salt");
    case MetaKey::LastAttempt:
        return QStringLiteral("last_attempt_ms");
    case MetaKey::LastSuccess:
        return QStringLiteral("last_success_ms");
    case MetaKey::FailingSince:
        return QStringLiteral("failing_since_ms");
    case MetaKey::PurgeMarkMachinePolicy:
        return QStringLiteral("purge_mark.machine_policy");
    case MetaKey::PurgeMarkUserPolicy:
        return QStringLiteral("purge_mark.user_policy");
    case MetaKey::PurgeMarkMachine:
        return QStringLiteral("purge_mark.machine");
    }
    return QString();
}

// Gives the same sum that commit stores for this record, taken over its UTF-8 form.
quint32 recordChecksum(const Record& record)
{
    return checksumOf(encoded(record), record.timeNs, record.seq, qint64(record.method));
}

// What the connections of this process to one store share: the end of a write transaction
// wakes whichever waits for the write lock, in place of SQLite's busy sleeps, and the size of
// the write-ahead log as the last commit left it.
struct Store::Gate {
    std::mutex lock;
    std::condition_variable ended;
    // Counts ended transactions, so a waiter can tell a real end from a chance wake-up by
    // comparing with the number it saw before.
    quint64 ends = 0;
    // Atomic because committed and checkpoint use it without taking the lock.
    std::atomic<int> logPages{0};

    // The count changes under the lock, so a waiter cannot miss it between reading the number and
    // falling asleep. The lock is released before the wake-up, so woken threads need not wait for
    // this one.
    void end()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            ++ends;
        }
        ended.notify_all();
    }
};

namespace {

constexpr int usualLogPages = 1000; // SQLite's own automatic checkpoint size
// The gate does not reach other processes, so a waiter looks again after this time in case one of
// them held the lock.
constexpr int otherProcessLookMs = 5;

// Gives each path one gate for the whole process. The map holds weak pointers only, so a gate
// lives as long as something outside the map holds it, and an expired entry is replaced by a new
// gate.
std::shared_ptr<Store::Gate> gateFor(const QString& path)
{
    // Never destroyed: the engine's threads may still open a store while the exit handlers
    // run.
    static std::mutex& lock = *new std::mutex;
    static auto& gates = *new std::map<QString, std::weak_ptr<Store::Gate>>;
    const std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<Store::Gate> gate = gates[path].lock();
    if (!gate) {
        // Those of stores no longer open go with the next one made.
        for (auto it = gates.begin(); it != gates.end();)
            it = it->second.expired() ? gates.erase(it) : std::next(it);
        gate = std::make_shared<Store::Gate>();
        gates[path] = gate;
    }
    return gate;
}

// A steady clock does not jump when the system time is set, so a wait keeps its length.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

Store::~Store()
{
    // Accepts a null handle, and with statements still open it puts off the real close until the
    // last one is finalized. A handle from a failed open has to be closed as well, and this covers
    // it.
    sqlite3_close_v2(db);
}

// SQLite calls this when a lock is taken; count is 0 at the first call for that lock. Returning 1
// means try again, and 0 gives up with SQLITE_BUSY. The start is noted once, at the first call, so
// with busyMs at 400 all the waits together last about 400 ms, however many there are.
int Store::waitForWriter(void* self, int count)
{
    Store& store = *static_cast<Store*>(self);
    const qint64 now = steadyMs();
    if (count == 0)
        store.busySinceMs = now;
    const qint64 left = store.busySinceMs + store.busyMs - now;
    if (left <= 0)
        return 0;
    Gate& gate = *store.gate;
    std::unique_lock<std::mutex> lock(gate.lock);
    // An end that came between SQLite's failed try and this line goes unnoticed, which costs one
    // wait of at most 5 ms.
    const quint64 seen = gate.ends;
    gate.ended.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(left, otherProcessLookMs)),
                        [&] { return gate.ends != seen; });
    return 1;
}

// SQLite calls this after a commit, with the write lock already released, so a checkpoint may run
// from here and a woken waiter finds the lock free.
int Store::committed(void* self, sqlite3* db, const char* name, int pages)
{
    Store& store = *static_cast<Store*>(self);
    store.gate->logPages = pages;
    store.gate->end();
    if (store.checkpointPages > 0 && pages >= store.checkpointPages)
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // An error code returned here would make the committing statement report a failure although
    // its data is in, so the result of the checkpoint is not passed on.
    return SQLITE_OK;
}

// From here on this connection checkpoints after a commit only when the log has reached 4 * 1000 =
// 4000 pages, and leaves smaller logs to calls of checkpoint.
void Store::leaveCheckpoints()
{
    checkpointPages = 4 * usualLogPages;
}

// Does nothing until a commit through this gate has left 1000 pages or more. The count returns to
// zero only when every page was copied; if a reader held some back it stays, and the next call
// tries again.
void Store::checkpoint()
{
    if (gate->logPages >= usualLogPages) {
        int logged = 0, copied = 0;
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) ==
                SQLITE_OK &&
            logged == copied)
            gate->logPages = 0;
    }
}

bool Store::exec(const char* sql)
{
    char* message = nullptr;
    // SQLite is out of autocommit while a transaction is open, so a change from open to closed
    // shows that this call ended one. A commit may then wake the waiters twice, once through its
    // hook and once here, which only makes them look again.
    const bool wasWriting = !sqlite3_get_autocommit(db);
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    // A rollback ends a write transaction without a commit's hook.
    if (wasWriting && sqlite3_get_autocommit(db))
        gate->end();
    if (result == SQLITE_OK)
        return true;
    error = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
    // SQLite allocated the message, so it goes back through sqlite3_free, which accepts null.
    sqlite3_free(message);
    return false;
}

// Returns false in each case, so callers can write "run() || fail(...)". It reads the connection's
// latest message and must therefore come before the next statement, a ROLLBACK above all.
bool Store::fail(const char* what)
{
    error = QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromUtf8(sqlite3_errmsg(db)));
    return false;
}

// waitForWriter reads this number. sqlite3_busy_timeout is no substitute, since it would replace
// that handler with SQLite's own sleeps.
void Store::setBusyTimeout(int ms)
{
    busyMs = ms;
}

bool Store::migrate(int from)
{
    // Runs inside open's transaction, and the version number is raised last, so a failure on the
    // way leaves the store as it was. A new store, at version 0, comes through here too and simply
    // has no rows to checksum.
    if (from >= 3)
        return true;
    if (!exec(toVersion3))
        return false;
    // The records a version before this one stored get their checksums now.
    Statement rows(db, "SELECT row, id, time_ns, seq, method, topic, body, service_name, service_version "
                       "FROM records");
    Statement set(db, "UPDATE records SET checksum = ? WHERE row = ?");
    int result;
    while ((result = rows.step()) == SQLITE_ROW) {
        const Encoded text{rows.utf8(1), rows.utf8(5), rows.utf8(6), rows.utf8(7), rows.utf8(8)};
        const quint32 sum = checksumOf(text, rows.integer(2), rows.integer(3), rows.integer(4));
        if (!set.bind(1, qint64(sum)).bind(2, rows.integer(0)).run())
            return fail("checksumming the stored records");
    }
    // The loop ends on an error as well as after the last row. Going on then would leave records
    // with checksum 0, which read would later take for damage.
    if (result != SQLITE_DONE)
        return fail("checksumming the stored records");
    return exec("PRAGMA user_version = 3");
}

// total() gives 0 for an empty table where sum() would give NULL, which the column refuses. min()
// has no such twin and needs the coalesce.
bool Store::reconcile()
{
    // Once at each writer's open: the totals from the table itself.
    Statement set(db, "UPDATE totals SET waiting = (SELECT count(*) FROM records), "
                      "bytes = (SELECT total(bytes) FROM records), "
                      "oldest_ns = coalesce((SELECT min(time_ns) FROM records), 0) WHERE id = 1");
    // No changed row means the single row of totals is missing, and that fails the open as well.
    return (set.run() && sqlite3_changes(db) == 1) || fail("counting the stored records");
}

// Returns a store ready for use, or null with *error set; error must not be null, while movedAside
// may be. With repair the caller is the writer: the store is made, checked and upgraded, and a
// damaged one is moved aside and replaced. Without repair only a store already at the current
// version is accepted.
std::unique_ptr<Store> Store::open(const QString& folder, Consent initialConsent, bool repair, QString* error,
                                   QString* movedAside)
{
    // Tested before mkpath, so a caller that only wants to look does not leave an empty folder
    // behind.
    if (!repair && !QFileInfo::exists(folder + QLatin1Char('/') + fileName())) {
        *error = QStringLiteral("no store yet at %1")
                     .arg(QDir::toNativeSeparators(folder + QLatin1Char('/') + fileName()));
        return nullptr;
    }
    if (repair ? !makePrivateFolder(folder) : !QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot make the store folder %1").arg(QDir::toNativeSeparators(folder));
        return nullptr;
    }
    const QString path = folder + QLatin1Char('/') + fileName();
    QString movedTo;
    // Two rounds at most: the first may find damage and move the file away, and the second works
    // on the new file and gives up on any error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (repair)
            makePrivateFile(path);
        std::unique_ptr<Store> store(new Store);
        store->file = path;
        const int opened = sqlite3_open_v2(
            QFile::encodeName(path).constData(), &store->db,
            SQLITE_OPEN_READWRITE | (repair ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
        int code = opened;
        if (opened == SQLITE_OK) {
            // Plain result codes only, because isDamage compares with SQLITE_CORRUPT itself and
            // would miss its extended forms.
            sqlite3_extended_result_codes(store->db, 0);
            // Set before the busy handler and the commit hook are installed, since both use it.
            // The absolute path lets a relative and a full spelling of one file share a gate.
            store->gate = gateFor(QFileInfo(path).absoluteFilePath());
            sqlite3_busy_handler(store->db, &Store::waitForWriter, store.get());
            // Replaces SQLite's automatic checkpoints, which are a hook of their own.
            sqlite3_wal_hook(store->db, &Store::committed, store.get());
            // Deleted records are overwritten, whatever the build's default.
            bool sound = store->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                     "PRAGMA secure_delete=ON;");
            // Only the writer pays for the check. The marker left by setAside counts as damage
            // even if the file passes, and the code is set by hand because a check that reports a
            // problem is no SQLite error in itself.
            if (sound && repair) {
                Statement check(store->db, "PRAGMA quick_check");
                sound = check && check.step() == SQLITE_ROW && check.text(0) == QLatin1String("ok") &&
                        !QFileInfo::exists(asideMarker(path));
                if (!sound)
                    code = SQLITE_CORRUPT;
            }
            if (sound) {
                Statement version(store->db, "PRAGMA user_version");
                const int current = version && version.step() == SQLITE_ROW ? int(version.integer(0)) : -1;
                // Ends the read, so the transaction below starts from the newest state of the
                // store and not from this read's snapshot.
                version.reset();
                // Refused with repair as well as without, before the schema is touched, so a newer
                // store is not altered by older code.
                if (current > schemaVersion) {
                    *error = QStringLiteral("the store %1 was made by a newer forwarder (schema %2)")
                                 .arg(QDir::toNativeSeparators(path))
                                 .arg(current);
                    return nullptr;
                }
                if (!repair) {
                    // Only the writer makes, seeds and upgrades the store: another open in
                    // between its making the file and committing the schema would seed it with
                    // its own idea of consent.
                    if (current >= schemaVersion)
                        return store;
                    *error = current >= 1 ? QStringLiteral("the store %1 is not upgraded yet")
                                                .arg(QDir::toNativeSeparators(path))
                                          : QStringLiteral("the store %1 is not made yet")
                                                .arg(QDir::toNativeSeparators(path));
                    return nullptr;
                }
                // The version again under the write lock: another writer may have made or
                // upgraded the store since it was read.
                int locked = -1;
                // Takes the write lock at once and not at the first change. All up to COMMIT is
                // one transaction, so other connections see the store either as it was or
                // finished.
                if (current >= 0 && store->exec("BEGIN IMMEDIATE")) {
                    Statement again(store->db, "PRAGMA user_version");
                    locked = again && again.step() == SQLITE_ROW ? int(again.integer(0)) : -1;
                }
                if (locked >= 0 && store->exec(schema) && makeSentLog(store->db)) {
                    // OR IGNORE keeps what the store already has, so the install id and the salt
                    // are made once, and initialConsent counts only where no consent is stored
                    // yet.
                    Statement seed(store->db, "INSERT OR IGNORE INTO meta VALUES (?, ?)");
                    bool seeded = seed.bind(1, metaKeyName(MetaKey::InstallId))
                                      .bind(2, QUuid::createUuid().toString(QUuid::WithoutBraces))
                                      .run() &&
                                  seed.bind(1, metaKeyName(MetaKey::HashSalt)).bind(2, newHashSalt()).run() &&
                                  seed.bind(1, metaKeyName(MetaKey::Consent))
                                      .bind(2, consentText(initialConsent))
                                      .run();
                    if (seeded && !movedTo.isEmpty())
                        seeded = store->setMeta(MetaKey::MovedAside, movedTo);
                    if (seeded && store->migrate(locked) && store->reconcile() && store->exec("COMMIT")) {
                        makePrivateFile(path);
                        return store;
                    }
                }
                // The open transaction needs no ROLLBACK of its own, since closing the connection
                // below undoes it.
                code = sqlite3_errcode(store->db);
            } else if (code == SQLITE_OK) {
                code = sqlite3_errcode(store->db);
            }
        }
        // The message belongs to the connection, so it is copied before the reset closes it. The
        // close in turn must come before the rename, which Windows refuses for a database that
        // SQLite has open.
        const QString reason =
            store->db ? QString::fromUtf8(sqlite3_errmsg(store->db)) : QStringLiteral("out of memory");
        store.reset();
        // Moving aside is for a writer, for damage and for the first round only. Done over a lock
        // or a full disk, it would put good records out of reach.
        if (!repair || !isDamage(code) || attempt > 0) {
            *error =
                QStringLiteral("cannot open the store %1: %2").arg(QDir::toNativeSeparators(path), reason);
            return nullptr;
        }
        // dropPurgedFiles finds these copies by ".corrupt-" in the name, so the two must change
        // together.
        const QString aside = path + QStringLiteral(".corrupt-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
        if (!QFile::rename(path, aside)) {
            *error = QStringLiteral("the store %1 is damaged and cannot be moved aside")
                         .arg(QDir::toNativeSeparators(path));
            return nullptr;
        }
        // These belong to the file just moved. If the old log stayed, SQLite could play it into
        // the new store.
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        // A marker still there in the second round would condemn the new store as well. It goes
        // only after the rename worked, so a failed move is tried again at the next open.
        QFile::remove(asideMarker(path));
        movedTo = aside;
        if (movedAside)
            *movedAside = aside;
    }
    return nullptr;
}

// Starts no transaction of its own. Callers run it inside theirs, so that the counts and the
// records they speak of change together or not at all.
bool Store::addCounts(const QMap<QString, qint64>& counts)
{
    Statement add(db,
                  "INSERT INTO counters VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET value = value + ?2",
                  &scans);
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        // Zero counts are skipped, so a counter has no row until something was counted.
        if (it.value() != 0 && !add.bind(1, it.key()).bind(2, it.value()).run())
            return fail("counting");
    }
    return true;
}

// Costs the same at any size of the store, because it reads one row in place of the table. The
// price is that each change to records must adjust that row. The file size is left for stats to
// fill in.
StoreStats Store::totals()
{
    StoreStats stats;
    Statement query(db, "SELECT waiting, bytes, oldest_ns FROM totals WHERE id = 1", &scans);
    if (query.step() == SQLITE_ROW) {
        stats.waiting = query.integer(0);
        stats.bytes = query.integer(1);
        stats.oldestNs = stats.waiting > 0 ? query.integer(2) : 0;
    }
    return stats;
}

// Takes differences, negative for records that went: removing 3 records of 600 bytes together is
// changeTotals(-3, -600). It must follow the delete in the same transaction, or min(time_ns) would
// still find a row about to go.
bool Store::changeTotals(qint64 records, qint64 bytes)
{
    // Records went: the oldest from the time index, one look and not a scan.
    Statement change(db,
                     "UPDATE totals SET waiting = waiting + ?1, bytes = bytes + ?2, "
                     "oldest_ns = coalesce((SELECT min(time_ns) FROM records), 0) WHERE id = 1",
                     &scans);
    return (change.bind(1, records).bind(2, bytes).run() && sqlite3_changes(db) == 1) ||
           fail("keeping the store's totals");
}

// Records and counts go in together or not at all. After false none of the given records is
// stored, so offering them again makes no doubles.
bool Store::commit(const std::vector<Record>& records, const QMap<QString, qint64>& counts)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    Statement insert(db,
                     "INSERT INTO records (id, time_ns, seq, method, topic, body, service_name, "
                     "service_version, bytes, checksum) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     &scans);
    bool ok = bool(insert);
    qint64 bytes = 0;
    qint64 oldest = std::numeric_limits<qint64>::max();
    for (const Record& record : records) {
        if (!ok)
            break;
        const Encoded text = encoded(record);
        // The weight is kept with the row, and later removals subtract that stored number, so the
        // totals stay right even if bytes() should come to count differently.
        const qint64 weight = record.bytes();
        // The checksum is taken over the very bytes that are bound here, so read compares it with
        // what was really stored.
        ok = insert.bindUtf8(1, text.id)
                 .bind(2, record.timeNs)
                 .bind(3, record.seq)
                 .bind(4, qint64(record.method))
                 .bindUtf8(5, text.topic)
                 .bindUtf8(6, text.body)
                 .bindUtf8(7, text.serviceName)
                 .bindUtf8(8, text.serviceVersion)
                 .bind(9, weight)
                 .bind(10, qint64(checksumOf(text, record.timeNs, record.seq, qint64(record.method))))
                 .run();
        bytes += weight;
        oldest = std::min(oldest, record.timeNs);
    }
    if (!ok)
        fail("storing records");
    if (ok && !records.empty()) {
        // The right-hand sides see the row as it was before the update, so waiting = 0 asks
        // whether the store was empty and its old time void. With 500 stored, a batch whose oldest
        // is 300 makes it 300, and one whose oldest is 700 leaves 500.
        Statement change(db,
                         "UPDATE totals SET waiting = waiting + ?1, bytes = bytes + ?2, "
                         "oldest_ns = CASE WHEN waiting = 0 OR ?3 < oldest_ns THEN ?3 ELSE oldest_ns END "
                         "WHERE id = 1",
                         &scans);
        ok = (change.bind(1, qint64(records.size())).bind(2, bytes).bind(3, oldest).run() &&
              sqlite3_changes(db) == 1) ||
             fail("keeping the store's totals");
    }
    if (ok && addCounts(counts) && (exec("COMMIT") || fail("committing records")))
        return true;
    // ROLLBACK also runs through exec, which overwrites error if it fails, for instance when
    // SQLite has already ended the transaction. The first reason is therefore put by and restored,
    // here and in the other methods that roll back.
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

bool Store::ageOut(qint64 nowNs, qint64 maxAgeMs, qint64* aged)
{
    // The age is in milliseconds and the times in nanoseconds: a cap of one hour, 3,600,000 ms,
    // becomes 3,600,000,000,000 ns. A record exactly at the cutoff stays. The rows are weighed
    // before the delete, because SQLite tells afterwards how many went but not how many bytes.
    const qint64 cutoff = nowNs - maxAgeMs * 1000000;
    Statement weigh(db, "SELECT count(*), total(bytes) FROM records WHERE time_ns < ?", &scans);
    if (weigh.bind(1, cutoff).step() != SQLITE_ROW)
        return fail("applying the age cap");
    const qint64 records = weigh.integer(0), bytes = weigh.integer(1);
    weigh.reset();
    *aged = records;
    if (records == 0)
        return true;
    Statement old(db, "DELETE FROM records WHERE time_ns < ?", &scans);
    return (old.bind(1, cutoff).run() || fail("applying the age cap")) && changeTotals(-records, -bytes);
}

bool Store::applyCaps(qint64 nowNs, qint64 maxAgeMs, qint64 maxBytes)
{
    // Asked once without a transaction, so the usual case, with nothing over a cap, takes no write
    // lock. An age of zero or less switches the age cap off, while the size cap holds for whatever
    // number is given.
    const auto needed = [&](const StoreStats& now) {
        const bool age = maxAgeMs > 0 && now.waiting > 0 && now.oldestNs < nowNs - maxAgeMs * 1000000;
        return age || now.bytes > maxBytes;
    };
    if (!needed(totals()))
        return true;
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    qint64 aged = 0, oversize = 0;
    bool ok = maxAgeMs <= 0 || ageOut(nowNs, maxAgeMs, &aged);
    // Read again under the write lock and after the age cap, since what went by age may already
    // have brought the store below its size.
    qint64 excess = ok ? totals().bytes - maxBytes : 0;
    if (ok && excess > 0) {
        // The oldest rows first, as many as the excess needs: a walk along the key that stops
        // there, not a scan of the table.
        Statement oldest(db, "SELECT row, bytes FROM records WHERE row > 0 ORDER BY row", &scans);
        // With rows of 40, 30 and 50 bytes and a cap of 100 the excess is 20, which the first row
        // covers alone: last is that row, oversize is 1, bytes is 40, and 80 bytes stay.
        qint64 last = 0, bytes = 0;
        while (excess > 0 && oldest.step() == SQLITE_ROW) {
            last = oldest.integer(0);
            excess -= oldest.integer(1);
            bytes += oldest.integer(1);
            ++oversize;
        }
        oldest.reset();
        Statement cut(db, "DELETE FROM records WHERE row <= ?", &scans);
        // The delete must take exactly the rows that were weighed. With any other number the
        // totals would drift, so the transaction is rolled back.
        ok = (cut.bind(1, last).run() || fail("applying the size cap")) && sqlite3_changes(db) == oversize &&
             changeTotals(-oversize, -bytes);
    }
    if (ok &&
        addCounts({{counterName(Counter::DroppedAgeCap), aged},
                   {counterName(Counter::DroppedSizeCap), oversize}}) &&
        (exec("COMMIT") || fail("applying the caps")))
        return true;
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

// Only notes the cap; read applies it before each look at the records. An age of zero or less, or
// an empty function, switches that off.
void Store::setAgeCap(qint64 maxAgeMs, std::function<qint64()> nowNs)
{
    ageCapMs = maxAgeMs;
    ageNow = std::move(nowNs);
}

bool Store::consent(Consent* state)
{
    return parseConsent(meta(MetaKey::Consent), state);
}

bool Store::truncateLog()
{
    Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (checkpoint.step() != SQLITE_ROW)
        return fail("checkpointing the store");
    if (checkpoint.integer(0) != 0) {
        error = QStringLiteral("the purged records stay in the write-ahead log until another process "
                               "ends its read");
        return false;
    }
    return true;
}

// A revoke stores the new consent and purges in one transaction, so no connection sees consent
// revoked with the records still there.
bool Store::setConsent(Consent state)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    Statement set(
        db, "INSERT INTO meta VALUES ('consent', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    bool ok = set.bind(1, consentText(state)).run();
    if (ok && state == Consent::Revoked)
        ok = purgeRecords();
    // Files cannot be rolled back, so they are dealt with after the commit. After a revoke, false
    // can therefore also mean that consent and records are settled and only the log could not be
    // emptied.
    if (ok && exec("COMMIT"))
        return state != Consent::Revoked || dropPurgedFiles();
    fail("changing consent");
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

// In the caller's transaction: every record and every record set aside, counted as purged,
// and the log of what was sent.
bool Store::purgeRecords()
{
    // sqlite3_changes speaks of the latest delete only, so it is read before the next statement
    // runs. The purged count thus covers the records table; rows set aside were already counted as
    // dropped.corrupt when they were put there.
    return exec("DELETE FROM records") && addCounts({{counterName(Counter::Purged), sqlite3_changes(db)}}) &&
           exec("DELETE FROM set_aside; UPDATE totals SET waiting = 0, bytes = 0, oldest_ns = 0") &&
           purgeSentLog(db);
}

// After a purge: the copies of a damaged store, which hold records too, and the purged pages
// in the write-ahead log.
bool Store::dropPurgedFiles()
{
    const QFileInfo info(file);
    for (const QFileInfo& aside :
         QDir(info.path()).entryInfoList({info.fileName() + QStringLiteral(".corrupt-*")}, QDir::Files))
        QFile::remove(aside.filePath());
    return truncateLog();
}

// Purges once for each new set of marks. If every given mark equals the stored one, nothing
// happens. Otherwise the consent, the purge and all the marks go into one transaction, so a second
// caller with the same marks finds them seen: "a" stored and "b" given purges and stores "b", and
// the next "b" does nothing. An empty map counts as seen, and so does an empty mark that was never
// stored.
bool Store::purgeUnlessSeen(const QMap<MetaKey, QString>& marks, Consent consent, bool* purged)
{
    *purged = false;
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    bool seen = true;
    for (auto it = marks.begin(); it != marks.end() && seen; ++it)
        seen = meta(it.key()) == it.value();
    // Nothing was changed, so the commit only gives the write lock back. *purged stays false.
    if (seen)
        return exec("COMMIT") || fail("reading the store");
    bool ok = setMeta(MetaKey::Consent, consentText(consent)) && purgeRecords();
    for (auto it = marks.begin(); it != marks.end() && ok; ++it)
        ok = setMeta(it.key(), it.value());
    if (ok && exec("COMMIT")) {
        *purged = true;
        return dropPurgedFiles();
    }
    fail("purging the store");
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

// Adds the write-ahead log to the database file, since fresh records may still lie there. A log
// that does not exist counts as 0 bytes.
StoreStats Store::stats()
{
    StoreStats stats = totals();
    stats.fileBytes = QFileInfo(file).size() + QFileInfo(file + QStringLiteral("-wal")).size();
    return stats;
}

// Moves damaged rows out of records, where they would stand in the way of later batches, and keeps
// them in set_aside. The moves, totals and count share one transaction, so a row is not lost
// between the two tables.
bool Store::setRecordsAside(const std::vector<qint64>& rows)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    Statement weigh(db, "SELECT bytes FROM records WHERE row = ?", &scans);
    Statement copy(db,
                   "INSERT OR REPLACE INTO set_aside SELECT row, id, time_ns, seq, method, topic, body, "
                   "service_name, service_version, bytes, checksum FROM records WHERE row = ?",
                   &scans);
    Statement drop(db, "DELETE FROM records WHERE row = ?", &scans);
    qint64 records = 0, bytes = 0;
    bool ok = true;
    for (qint64 row : rows) {
        if (weigh.bind(1, row).step() != SQLITE_ROW) {
            weigh.reset();
            continue; // gone meanwhile
        }
        bytes += weigh.integer(0);
        weigh.reset();
        ++records;
        // The copy reads the row from records, so it has to come before the delete.
        ok = copy.bind(1, row).run() && drop.bind(1, row).run();
        if (!ok)
            break;
    }
    if (ok) {
        // Only the newest are kept to look at.
        Statement trim(db,
                       "DELETE FROM set_aside WHERE row <= (SELECT row FROM set_aside ORDER BY row DESC "
                       "LIMIT 1 OFFSET ?)",
                       &scans);
        // OFFSET skips the newest rows that are to be kept, and the next one and all below it go.
        // If 3 were kept, rows 4, 6, 7 and 9 would lose row 4. With no more rows than allowed the
        // inner query gives NULL, and nothing is deleted.
        ok = trim.bind(1, maxSetAside).run() && changeTotals(-records, -bytes) &&
             addCounts({{counterName(Counter::DroppedCorrupt), records}}) && exec("COMMIT");
    }
    if (ok)
        return true;
    // Read before another statement is prepared, which would clear the connection's message.
    fail("setting damaged records aside");
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

// An error and a store with nothing to read both come back as an empty vector. A caller that must
// tell them apart needs the other form.
std::vector<StoredRecord> Store::read(int limit, qint64 afterRow)
{
    std::vector<StoredRecord> rows;
    read(limit, &rows, afterRow);
    return rows;
}

// Gives up to limit rows after afterRow in row order, and sets those that fail their checksum
// aside before it returns. True with an empty vector can therefore mean that this stretch held
// only damaged rows, not that the store is empty.
bool Store::read(int limit, std::vector<StoredRecord>* found, qint64 afterRow)
{
    // The largest possible size is passed, so only the age cap acts here. Its result is not looked
    // at, and the read goes on if the cap could not be applied.
    if (ageCapMs > 0 && ageNow)
        applyCaps(ageNow(), ageCapMs, std::numeric_limits<qint64>::max());
    std::vector<StoredRecord>& rows = *found;
    rows.clear();
    std::vector<qint64> damaged;
    int result = SQLITE_DONE;
    {
        // In a block of its own, so the read has ended before setRecordsAside starts to write. A
        // write begun on top of an older read snapshot fails with SQLITE_BUSY once another
        // connection has written since.
        Statement query(db,
                        "SELECT row, id, time_ns, seq, method, topic, body, service_name, service_version, "
                        "checksum FROM records WHERE row > ? ORDER BY row LIMIT ?",
                        &scans);
        query.bind(1, afterRow).bind(2, limit);
        while ((result = query.step()) == SQLITE_ROW) {
            const Encoded text{query.utf8(1), query.utf8(5), query.utf8(6), query.utf8(7), query.utf8(8)};
            StoredRecord row;
            row.row = query.integer(0);
            row.record.timeNs = query.integer(2);
            row.record.seq = query.integer(3);
            const qint64 method = query.integer(4);
            // The method is tested as a number before it is cast, and one out of range counts as
            // damage even when the checksum fits. Log and RelayB are the bounds, so a method added
            // beyond them would be set aside until this test is widened.
            if (quint32(query.integer(9)) != checksumOf(text, row.record.timeNs, row.record.seq, method) ||
                method < qint64(Method::Log) || method > qint64(Method::RelayB)) {
                damaged.push_back(row.row);
                continue;
            }
            row.record.method = Method(method);
            row.record.id = Formats::utf8Text(text.id);
            row.record.topic = Formats::utf8Text(text.topic);
            row.record.body = Formats::utf8Text(text.body);
            row.record.serviceName = Formats::utf8Text(text.serviceName);
            row.record.serviceVersion = Formats::utf8Text(text.serviceVersion);
            rows.push_back(std::move(row));
        }
    }
    // An error ends the loop just as the last row does. The rows read so far are thrown away, so a
    // partial batch does not pass for a whole one.
    if (result != SQLITE_DONE) {
        rows.clear();
        return fail("reading records");
    }
    // A batch is sent and deleted as a range of rows, so one with a damaged row inside it goes
    // only once that row is out of the way.
    if (!damaged.empty() && !setRecordsAside(damaged)) {
        rows.clear();
        return false;
    }
    return true;
}

namespace {

// The counts of a batch cut to the rows still there: those a purge or a cap took while the
// batch was out are counted there already.
QMap<QString, qint64> countsForRemoved(QMap<QString, qint64> counts, qint64 removed)
{
    // How many more records the counts claim than were deleted. With 10 uploaded and 7 rows
    // removed it is 3, and the entry is cut to 7. With several entries the cut starts at the first
    // name in the map's order and moves on until it is used up.
    qint64 gone = -removed;
    for (const qint64 value : counts)
        gone += value;
    for (auto it = counts.begin(); it != counts.end() && gone > 0; ++it) {
        const qint64 cut = std::min(gone, it.value());
        it.value() -= cut;
        gone -= cut;
    }
    return counts;
}

} // namespace

// Closes a batch: deletes the rows from firstRow to lastRow, both included, and counts what became
// of them in the same transaction. Going by range works because row numbers are not used again and
// read has already moved damaged rows out of the way.
bool Store::remove(qint64 firstRow, qint64 lastRow, const QMap<QString, qint64>& counts,
                   const std::function<bool(sqlite3*)>& first)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    // Runs inside the transaction while the records are still there. False from it undoes its own
    // changes too, and nothing is deleted.
    if (first && !first(db)) {
        fail("deleting records");
        const QString reason = error;
        exec("ROLLBACK");
        error = reason;
        return false;
    }
    Statement weigh(db, "SELECT count(*), total(bytes) FROM records WHERE row BETWEEN ? AND ?", &scans);
    bool ok = weigh.bind(1, firstRow).bind(2, lastRow).step() == SQLITE_ROW;
    const qint64 records = ok ? weigh.integer(0) : 0, bytes = ok ? weigh.integer(1) : 0;
    weigh.reset();
    Statement drop(db, "DELETE FROM records WHERE row BETWEEN ? AND ?", &scans);
    ok = ok && drop.bind(1, firstRow).bind(2, lastRow).run() && sqlite3_changes(db) == records;
    if (ok && changeTotals(-records, -bytes) && addCounts(countsForRemoved(counts, records)) &&
        exec("COMMIT"))
        return true;
    fail("deleting records");
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

// For counts that come without a change to the records: it supplies the transaction that addCounts
// expects from its caller.
bool Store::count(const QMap<QString, qint64>& counts)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    if (addCounts(counts) && exec("COMMIT"))
        return true;
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

QMap<QString, qint64> Store::counters()
{
    QMap<QString, qint64> values;
    Statement query(db, "SELECT name, value FROM counters");
    while (query.step() == SQLITE_ROW)
        values.insert(query.text(0), query.integer(1));
    return values;
}

// A key that is not there and a failed read both give a null string.
QString Store::meta(MetaKey key)
{
    Statement query(db, "SELECT value FROM meta WHERE key = ?");
    query.bind(1, metaKeyName(key));
    return query.step() == SQLITE_ROW ? query.text(0) : QString();
}

// One statement, so it is a transaction of its own when called alone and joins the one already
// open in open and purgeUnlessSeen.
bool Store::setMeta(MetaKey key, const QString& value)
{
    Statement set(db, "INSERT INTO meta VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    return set.bind(1, metaKeyName(key)).bind(2, value).run() || fail("writing the store");
}

// Stores all the values or none, so no reader sees some of them new and the rest old.
bool Store::setMeta(const QMap<MetaKey, QString>& values)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    bool ok = true;
    for (auto it = values.begin(); it != values.end() && ok; ++it)
        ok = setMeta(it.key(), it.value());
    if (ok && exec("COMMIT"))
        return true;
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

// Each report also clears rows not renewed within staleMs, so a host that ended without
// forgetQueue fades out: with 120,000 ms, a row seen at 1,000,000 goes once nowMs is past
// 1,120,000. The pid stays as first stored, so an owner's name must belong to one process.
bool Store::reportQueue(const QString& owner, qint64 pid, qint64 queued, qint64 nowMs, qint64 staleMs,
                        const QString& note)
{
    Statement stale(db, "DELETE FROM queues WHERE seen_ms < ?");
    Statement report(db, "INSERT INTO queues VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(owner) DO UPDATE SET "
                         "queued = excluded.queued, seen_ms = excluded.seen_ms, note = excluded.note");
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    if (stale.bind(1, nowMs - staleMs).run() &&
        report.bind(1, owner).bind(2, pid).bind(3, queued).bind(4, nowMs).bind(5, note).run() &&
        exec("COMMIT"))
        return true;
    fail("reporting the queue");
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

bool Store::forgetQueue(const QString& owner)
{
    Statement forget(db, "DELETE FROM queues WHERE owner = ?");
    return forget.bind(1, owner).run() || fail("reporting the queue");
}

// Stale rows are passed over in the query and not deleted, so a caller that only looks writes
// nothing. Queues of one process are summed under its pid, while hosts counts rows, and a note
// that several rows share is kept once.
QueueStats Store::queues(qint64 nowMs, qint64 staleMs)
{
    QueueStats stats;
    Statement query(db, "SELECT queued, note, pid FROM queues WHERE seen_ms >= ? ORDER BY owner");
    query.bind(1, nowMs - staleMs);
    while (query.step() == SQLITE_ROW) {
        stats.queued += query.integer(0);
        stats.queuedByPid[query.integer(2)] += query.integer(0);
        ++stats.hosts;
        const QString note = query.text(1);
        if (!note.isEmpty() && !stats.notes.contains(note))
            stats.notes << note;
    }
    return stats;
}

// Rebuilds the indexes and the totals from the tables first, then checks, so faults that a rebuild
// cures do not condemn the store. Failed means the rebuild or the recount gave an error and the
// check was not reached. The check stops at its first finding, which is enough for the verdict.
Store::Repair Store::repair()
{
    if (!exec("REINDEX") || !reconcile())
        return Repair::Failed;
    Statement check(db, "PRAGMA integrity_check(1)");
    if (check && check.step() == SQLITE_ROW && check.text(0) == QLatin1String("ok"))
        return Repair::Sound;
    error = QStringLiteral("integrity check: %1")
                .arg(check ? check.text(0) : QString::fromUtf8(sqlite3_errmsg(db)));
    return Repair::Damaged;
}

// Only leaves a marker; the next open with repair makes the move. That open asks whether the
// marker exists and does not read the text in it. The flush is part of the test because a buffered
// write can fail as late as that.
bool Store::setAside(const QString& why)
{
    QFile marker(asideMarker(file));
    if (marker.open(QIODevice::WriteOnly) && marker.write(why.toUtf8()) >= 0 && marker.flush())
        return true;
    error = QStringLiteral("cannot mark the store to be moved aside: %1").arg(marker.errorString());
    return false;
}

// A fresh id each time, so a second request changes the stored value even while the first is still
// there.
bool Store::requestFlush()
{
    return setMeta(MetaKey::FlushRequest, QUuid::createUuid().toString(QUuid::WithoutBraces));
}

bool Store::takeLease(const QString& owner, qint64 nowMs, qint64 untilMs)
{
    return takeLease(owner, nowMs, untilMs, ProcessId::current());
}

// The lease is free when no one has it, when the caller has it already and is renewing, when its
// time is over, or when its process is gone. A lease until 5000 still holds at 5000 and is free at
// 5001.
bool Store::takeLease(const QString& owner, qint64 nowMs, qint64 untilMs, const ProcessId& holder)
{
    // A holder known to have ended leaves its lease free at once.
    Statement current(db, "SELECT owner, until_ms, machine, pid, started FROM lease WHERE id = 1");
    if (current.step() != SQLITE_ROW)
        return fail("reading the upload lease");
    const QString held = current.text(0);
    const ProcessId holding{current.text(2), current.integer(3), current.text(4)};
    const bool free = held.isEmpty() || held == owner || current.integer(1) < nowMs || holding.knownGone();
    // Ends the read before the update, which could otherwise fail on an outdated snapshot.
    current.reset();
    // No error is set here: false in this case only says that the lease belongs to someone else.
    if (!free)
        return false;
    // The read and this update are not one transaction, so the update repeats the owner it saw. Of
    // two newcomers that both found the lease free, the first changes the row; the second no
    // longer matches it, changes nothing and gets false.
    Statement take(db, "UPDATE lease SET owner = ?1, until_ms = ?2, machine = ?3, pid = ?4, started = ?5 "
                       "WHERE id = 1 AND owner = ?6");
    return take.bind(1, owner)
               .bind(2, untilMs)
               .bind(3, holder.machine)
               .bind(4, holder.pid)
               .bind(5, holder.started)
               .bind(6, held)
               .run() &&
           sqlite3_changes(db) == 1;
}

// Naming the owner keeps a late caller from clearing a lease that another has taken since. No row
// changes then, and the result is still true.
bool Store::dropLease(const QString& owner)
{
    Statement drop(db, "UPDATE lease SET owner = '', until_ms = 0 WHERE id = 1 AND owner = ?");
    return drop.bind(1, owner).run() || fail("handing back the upload lease");
}

} // namespace ZEM::Forwarder
