// The durable store: one SQLite database (WAL) per user, shared by every process of that
// user. Each thread that uses it opens its own Store.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <vector>

#include "peers/forwarder/config.h"
#include "peers/forwarder/process.h"
#include "peers/forwarder/record.h"

struct sqlite3;

namespace ZEM::Forwarder {

struct StoredRecord {
    qint64 row = 0;
    Record record;
};

// What the host processes that use the store hold in memory, not yet committed.
struct QueueStats {
    qint64 queued = 0;
    int hosts = 0;
    QStringList notes; // why a host holds its records in memory (the disk, the store)
    QMap<qint64, qint64> queuedByPid;
};

// Read from running totals that each insert and delete keeps in its own transaction: no
// statement on the records' path scans the table.
struct StoreStats {
    qint64 waiting = 0;
    qint64 bytes = 0;     // what the waiting records weigh
    qint64 fileBytes = 0; // the database with its write-ahead log
    qint64 oldestNs = 0;  // 0 when nothing waits
};

// The store's counters. Every call a host takes counts as Accepted, and each record ends up
// delivered (Uploaded), waiting, in a host's memory, or under one reason that loses it: a
// Dropped... counter or Purged. Committed, Retried and Paused count steps, not records' ends.
enum class Counter {
    Accepted,
    Committed,
    Uploaded,
    Retried,
    Paused,
    Purged,
    DroppedQueueFull,
    DroppedRevoked,
    DroppedPending,
    DroppedUnstored,
    DroppedSizeCap,
    DroppedAgeCap,
    DroppedCorrupt,
    DroppedRejected,
    DroppedTooLarge,
    DroppedRefused,
};
// Its name in the store and in the hosts' reports: "accepted", "dropped.queue_full".
QString counterName(Counter counter);
// What the names of the counters that lose a record begin with.
constexpr char droppedPrefix[] = "dropped.";

// What the store keeps under a name, beside the records.
enum class MetaKey {
    Consent,      // "granted", "revoked" or "pending"
    InstallId,    // service.instance.id
    MovedAside,   // where the writer moved a damaged store
    FlushRequest, // renewed by each flush request
    LastError,    // the last failure of an upload, or of the store under it
    StoreProblem, // what went wrong with the store, and what was done about it
    UploadPaused, // why uploads pause, and the likely fix; empty when they do not
    NextTryMs,    // when the uploader tries again after a failure; empty when it does not wait
    HashSalt,     // the salt of the hashed keys' values; never sent
    LastAttempt,  // when the uploader last had an answer, or a failure, in ms since the epoch
    LastSuccess,  // when a receiver last took a batch (a 2xx)
    FailingSince, // the first failure since the last success; empty while uploads succeed
    // The purge mark last seen from each place that sets one.
    PurgeMarkMachinePolicy,
    PurgeMarkUserPolicy,
    PurgeMarkMachine,
};
// Its name in the store's meta table, which status uses for its field too: "last_error".
QString metaKeyName(MetaKey key);

// A CRC-32 over every field a record is sent with, kept beside it in the store.
quint32 recordChecksum(const Record& record);

class Store {
public:
    // 2: the queues table; 3: running totals, a checksum per record, the records set aside,
    // the lease holder's process, a note per host queue.
    static constexpr int schemaVersion = 3;
    static constexpr int maxSetAside = 1000; // the newest records that failed their checksum
    static QString fileName() { return QStringLiteral("forwarder.db"); }

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens the store in `folder`. With `repair` (the writer's own open), the folder and the
    // file are made when missing, and a file that is not a sound database is moved aside and a
    // new one made; its new name is then kept in the store and given in `movedAside`. On POSIX
    // the folder is made 0700 and the files 0600, whatever the umask. Without,
    // only a store that a writer has made opens, as it stands. Null on failure, with the
    // reason in `error`.
    static std::unique_ptr<Store> open(const QString& folder, Consent initialConsent, bool repair,
                                       QString* error, QString* movedAside = nullptr);

    QString path() const { return file; }
    // For the readers of tables kept beside the records (the sent log).
    sqlite3* connection() const { return db; }
    QString lastError() const { return error; }
    // How long a statement waits for another connection's write transaction to end. Within
    // this process the wait ends when that transaction does (every connection of the process
    // to the store wakes the others as it ends one); for another process's, it looks again
    // every few milliseconds.
    void setBusyTimeout(int ms);
    // Leaves the write-ahead log's checkpoints to another connection of this process (the
    // uploader's, through checkpoint()) unless the log grows past four times its usual size:
    // the writer's commits then never wait on a checkpoint's sync.
    void leaveCheckpoints();
    // Copies what the write-ahead log holds into the database when it has grown past its usual
    // size (1,000 pages), without waiting for any other connection (a passive checkpoint).
    void checkpoint();

    // One group: the records and the counter deltas, in one transaction.
    bool commit(const std::vector<Record>& records, const QMap<QString, qint64>& counts);
    // Deletes what is past the age cap, then the oldest until the size cap holds; counted.
    // Each cap costs a look at the totals unless it is passed.
    bool applyCaps(qint64 nowNs, qint64 maxAgeMs, qint64 maxBytes);
    // Has read() apply the age cap first, at the time `nowNs` gives.
    void setAgeCap(qint64 maxAgeMs, std::function<qint64()> nowNs);

    bool consent(Consent* state);
    // Revoking purges every record, counted as purged, and with it the records set aside; the
    // purged bytes are overwritten and the write-ahead log checkpointed and truncated before
    // it returns.
    bool setConsent(Consent state);
    // Unless every one of the meta values `marks` is already there: purges the store as a
    // revoke does, sets its consent to `consent` and keeps `marks`, in one transaction; `purged`
    // says whether it did.
    bool purgeUnlessSeen(const QMap<MetaKey, QString>& marks, Consent consent, bool* purged);

    StoreStats stats();
    // The oldest waiting records after `afterRow`, into `rows`. One that fails its checksum is
    // moved to the records set aside and counted (dropped.corrupt), never returned. False, with
    // nothing in `rows` and the reason in lastError(), when the query fails or a damaged record
    // cannot be set aside: the rows after it could not go as one range.
    bool read(int limit, std::vector<StoredRecord>* rows, qint64 afterRow = 0);
    // The same, empty also when the read fails.
    std::vector<StoredRecord> read(int limit, qint64 afterRow = 0);
    // Deletes the rows first..last and adds `counts` in one transaction, after `first` (given
    // the connection) has done its part in it (the sent log). The counts are for the rows as
    // they were read: those no longer there (purged or capped meanwhile, and counted so) are
    // taken off them, so that no record is counted twice.
    bool remove(qint64 firstRow, qint64 lastRow, const QMap<QString, qint64>& counts,
                const std::function<bool(sqlite3*)>& first = {});
    bool count(const QMap<QString, qint64>& counts);
    QMap<QString, qint64> counters();

    QString meta(MetaKey key);
    bool setMeta(MetaKey key, const QString& value);
    // Several values in one transaction.
    bool setMeta(const QMap<MetaKey, QString>& values);

    // Each host process's queue depth under its own id, kept fresh by its writer; a row not
    // renewed for `staleMs` is taken for a process that has died, and left out.
    // `note` says why the records are held in memory, when they are kept from the store.
    bool reportQueue(const QString& owner, qint64 pid, qint64 queued, qint64 nowMs, qint64 staleMs,
                     const QString& note = QString());
    bool forgetQueue(const QString& owner);
    QueueStats queues(qint64 nowMs, qint64 staleMs);

    // After a statement that changes the store has failed: rebuilds its indexes (REINDEX),
    // counts the running totals again from the table and checks the whole file. Sound when the check passes;
    // Damaged when it does not; Failed when the store could not be had for it (busy), with the reason in
    // lastError().
    enum class Repair { Sound, Damaged, Failed };
    Repair repair();
    // Marks the store to be moved aside, as a damaged file is, by the writer's next open.
    bool setAside(const QString& why);

    // Asks whichever process uploads to drain the store now.
    bool requestFlush();

    // One uploader for all processes: a lease held until `untilMs`, renewed by its holder. A
    // lease whose holder is known to have ended (on this machine) is taken at once.
    bool takeLease(const QString& owner, qint64 nowMs, qint64 untilMs);
    bool takeLease(const QString& owner, qint64 nowMs, qint64 untilMs, const ProcessId& holder);
    bool dropLease(const QString& owner);

    // Steps taken in full scans of a table by this connection's statements, for the tests.
    qint64 fullScanSteps() const { return scans; }

    struct Gate;

private:
    Store() = default;
    static int waitForWriter(void* self, int count);
    static int committed(void* self, sqlite3* db, const char* name, int pages);
    bool exec(const char* sql);
    bool fail(const char* what);
    bool addCounts(const QMap<QString, qint64>& counts);
    bool migrate(int from);
    bool reconcile();
    bool changeTotals(qint64 records, qint64 bytes); // after a delete: negative deltas
    bool ageOut(qint64 nowNs, qint64 maxAgeMs, qint64* aged);
    bool setRecordsAside(const std::vector<qint64>& rows);
    bool truncateLog();
    bool purgeRecords();
    bool dropPurgedFiles();
    StoreStats totals();

    sqlite3* db = nullptr;
    QString file;
    QString error;
    qint64 scans = 0;
    qint64 ageCapMs = 0;
    std::function<qint64()> ageNow;
    std::shared_ptr<Gate> gate;
    int busyMs = 2000;
    qint64 busySinceMs = 0;
    int checkpointPages = 1000;
};

} // namespace ZEM::Forwarder
