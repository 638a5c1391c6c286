#include "peers/forwarder/store.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <sqlite3.h>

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
    return QStringLiteral("Log");
}

namespace {

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement, nullptr); }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return statement != nullptr; }
    Statement& bind(int index, qint64 value)
    {
        sqlite3_bind_int64(statement, index, value);
        return *this;
    }
    Statement& bind(int index, const QString& value)
    {
        sqlite3_bind_text16(statement, index, value.utf16(), int(value.size() * 2), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW or SQLITE_DONE, or an error code.
    int step() { return statement ? sqlite3_step(statement) : SQLITE_ERROR; }
    bool run()
    {
        const int result = step();
        sqlite3_reset(statement);
        return result == SQLITE_DONE || result == SQLITE_ROW;
    }
    void reset()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    qint64 integer(int column) const { return sqlite3_column_int64(statement, column); }
    QString text(int column) const
    {
        const void* data = sqlite3_column_text16(statement, column);
        const int size = sqlite3_column_bytes16(statement, column);
        return data ? QString(static_cast<const QChar*>(data), size / 2) : QString();
    }

private:
    sqlite3_stmt* statement = nullptr;
};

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
INSERT OR IGNORE INTO lease VALUES (1, '', 0);
CREATE TABLE IF NOT EXISTS queues (owner TEXT PRIMARY KEY, pid INTEGER NOT NULL, queued INTEGER NOT NULL, seen_ms INTEGER NOT NULL);
PRAGMA user_version = 2;
)sql";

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

Store::~Store()
{
    sqlite3_close_v2(db);
}

bool Store::exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

bool Store::fail(const char* what)
{
    error = QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromUtf8(sqlite3_errmsg(db)));
    return false;
}

void Store::setBusyTimeout(int ms)
{
    sqlite3_busy_timeout(db, ms);
}

std::unique_ptr<Store> Store::open(const QString& folder, Consent initialConsent, bool repair, QString* error,
                                   QString* movedAside)
{
    if (!repair && !QFileInfo::exists(folder + QLatin1Char('/') + fileName())) {
        *error = QStringLiteral("no store yet at %1")
                     .arg(QDir::toNativeSeparators(folder + QLatin1Char('/') + fileName()));
        return nullptr;
    }
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot make the store folder %1").arg(QDir::toNativeSeparators(folder));
        return nullptr;
    }
    const QString path = folder + QLatin1Char('/') + fileName();
    QString movedTo;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<Store> store(new Store);
        store->file = path;
        const int opened = sqlite3_open_v2(
            QFile::encodeName(path).constData(), &store->db,
            SQLITE_OPEN_READWRITE | (repair ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
        int code = opened;
        if (opened == SQLITE_OK) {
            sqlite3_extended_result_codes(store->db, 0);
            store->setBusyTimeout(2000);
            bool sound = store->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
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
                version.reset();
                if (current > schemaVersion) {
                    *error = QStringLiteral("the store %1 was made by a newer forwarder (schema %2)")
                                 .arg(QDir::toNativeSeparators(path))
                                 .arg(current);
                    return nullptr;
                }
                if (!repair) {
                    // Only the writer makes and seeds the store: another open in between its
                    // making the file and committing the schema would seed it with its own
                    // idea of consent.
                    if (current >= 1)
                        return store;
                    *error =
                        QStringLiteral("the store %1 is not made yet").arg(QDir::toNativeSeparators(path));
                    return nullptr;
                }
                if (current >= 0 && store->exec("BEGIN IMMEDIATE") && store->exec(schema)) {
                    Statement seed(store->db, "INSERT OR IGNORE INTO meta VALUES (?, ?)");
                    seed.bind(1, QStringLiteral("install_id"))
                        .bind(2, QUuid::createUuid().toString(QUuid::WithoutBraces))
                        .run();
                    seed.bind(1, QStringLiteral("consent")).bind(2, consentText(initialConsent)).run();
                    if (!movedTo.isEmpty())
                        store->setMeta(QStringLiteral("moved_aside"), movedTo);
                    if (store->exec("COMMIT"))
                        return store;
                }
                code = sqlite3_errcode(store->db);
            } else if (code == SQLITE_OK) {
                code = sqlite3_errcode(store->db);
            }
        }
        const QString reason =
            store->db ? QString::fromUtf8(sqlite3_errmsg(store->db)) : QStringLiteral("out of memory");
        store.reset();
        if (!repair || !isDamage(code) || attempt > 0) {
            *error =
                QStringLiteral("cannot open the store %1: %2").arg(QDir::toNativeSeparators(path), reason);
            return nullptr;
        }
        const QString aside = path + QStringLiteral(".corrupt-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
        if (!QFile::rename(path, aside)) {
            *error = QStringLiteral("the store %1 is damaged and cannot be moved aside")
                         .arg(QDir::toNativeSeparators(path));
            return nullptr;
        }
        for (const char* suffix : {"-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        QFile::remove(asideMarker(path));
        movedTo = aside;
        if (movedAside)
            *movedAside = aside;
    }
    return nullptr;
}

bool Store::addCounts(const QMap<QString, qint64>& counts)
{
    Statement add(db,
                  "INSERT INTO counters VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET value = value + ?2");
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it.value() != 0 && !add.bind(1, it.key()).bind(2, it.value()).run())
            return fail("counting");
    }
    return true;
}

bool Store::commit(const std::vector<Record>& records, const QMap<QString, qint64>& counts)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    Statement insert(db, "INSERT INTO records (id, time_ns, seq, method, topic, body, service_name, "
                         "service_version, bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bool ok = bool(insert);
    for (const Record& record : records) {
        if (!ok)
            break;
        ok = insert.bind(1, record.id)
                 .bind(2, record.timeNs)
                 .bind(3, record.seq)
                 .bind(4, qint64(record.method))
                 .bind(5, record.topic)
                 .bind(6, record.body)
                 .bind(7, record.serviceName)
                 .bind(8, record.serviceVersion)
                 .bind(9, record.bytes())
                 .run();
    }
    if (!ok)
        fail("storing records");
    if (ok && addCounts(counts) && exec("COMMIT"))
        return true;
    const QString reason = error;
    exec("ROLLBACK");
    error = reason;
    return false;
}

bool Store::applyCaps(qint64 nowNs, qint64 maxAgeMs, qint64 maxBytes)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    Statement old(db, "DELETE FROM records WHERE time_ns < ?");
    bool ok = old.bind(1, nowNs - maxAgeMs * 1000000).run();
    const qint64 aged = sqlite3_changes(db);
    qint64 oversize = 0;
    Statement total(db, "SELECT total(bytes) FROM records");
    qint64 excess = ok && total.step() == SQLITE_ROW ? total.integer(0) - maxBytes : 0;
    total.reset();
    if (ok && excess > 0) {
        Statement oldest(db, "SELECT row, bytes FROM records ORDER BY row");
        qint64 last = 0;
        while (excess > 0 && oldest.step() == SQLITE_ROW) {
            last = oldest.integer(0);
            excess -= oldest.integer(1);
        }
        oldest.reset();
        Statement cut(db, "DELETE FROM records WHERE row <= ?");
        ok = cut.bind(1, last).run();
        oversize = sqlite3_changes(db);
    }
    if (ok &&
        addCounts(
            {{QStringLiteral("dropped.age_cap"), aged}, {QStringLiteral("dropped.size_cap"), oversize}}) &&
        exec("COMMIT"))
        return true;
    if (ok)
        fail("applying the caps");
    exec("ROLLBACK");
    return false;
}

bool Store::consent(Consent* state)
{
    return parseConsent(meta(QStringLiteral("consent")), state);
}

bool Store::setConsent(Consent state)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    Statement set(
        db, "INSERT INTO meta VALUES ('consent', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    bool ok = set.bind(1, consentText(state)).run();
    if (ok && state == Consent::Revoked) {
        ok = exec("DELETE FROM records");
        ok = ok && addCounts({{QStringLiteral("purged"), sqlite3_changes(db)}});
    }
    if (ok && exec("COMMIT"))
        return true;
    fail("changing consent");
    exec("ROLLBACK");
    return false;
}

StoreStats Store::stats()
{
    StoreStats stats;
    Statement query(db, "SELECT count(*), total(bytes), min(time_ns) FROM records");
    if (query.step() == SQLITE_ROW) {
        stats.waiting = query.integer(0);
        stats.bytes = query.integer(1);
        stats.oldestNs = query.integer(2);
    }
    stats.fileBytes = QFileInfo(file).size() + QFileInfo(file + QStringLiteral("-wal")).size();
    return stats;
}

std::vector<StoredRecord> Store::read(int limit, qint64 afterRow)
{
    std::vector<StoredRecord> rows;
    Statement query(db, "SELECT row, id, time_ns, seq, method, topic, body, service_name, service_version "
                        "FROM records WHERE row > ? ORDER BY row LIMIT ?");
    query.bind(1, afterRow).bind(2, limit);
    while (query.step() == SQLITE_ROW) {
        StoredRecord row;
        row.row = query.integer(0);
        row.record.id = query.text(1);
        row.record.timeNs = query.integer(2);
        row.record.seq = query.integer(3);
        row.record.method = Method(query.integer(4));
        row.record.topic = query.text(5);
        row.record.body = query.text(6);
        row.record.serviceName = query.text(7);
        row.record.serviceVersion = query.text(8);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool Store::remove(qint64 firstRow, qint64 lastRow, const QMap<QString, qint64>& counts)
{
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    Statement drop(db, "DELETE FROM records WHERE row BETWEEN ? AND ?");
    if (drop.bind(1, firstRow).bind(2, lastRow).run() && addCounts(counts) && exec("COMMIT"))
        return true;
    fail("deleting records");
    exec("ROLLBACK");
    return false;
}

bool Store::count(const QMap<QString, qint64>& counts)
{
    return exec("BEGIN IMMEDIATE") && addCounts(counts) && exec("COMMIT");
}

QMap<QString, qint64> Store::counters()
{
    QMap<QString, qint64> values;
    Statement query(db, "SELECT name, value FROM counters");
    while (query.step() == SQLITE_ROW)
        values.insert(query.text(0), query.integer(1));
    return values;
}

QString Store::meta(const QString& key)
{
    Statement query(db, "SELECT value FROM meta WHERE key = ?");
    query.bind(1, key);
    return query.step() == SQLITE_ROW ? query.text(0) : QString();
}

bool Store::setMeta(const QString& key, const QString& value)
{
    Statement set(db, "INSERT INTO meta VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    return set.bind(1, key).bind(2, value).run() || fail("writing the store");
}

bool Store::reportQueue(const QString& owner, qint64 pid, qint64 queued, qint64 nowMs, qint64 staleMs)
{
    Statement stale(db, "DELETE FROM queues WHERE seen_ms < ?");
    Statement report(db, "INSERT INTO queues VALUES (?1, ?2, ?3, ?4) ON CONFLICT(owner) DO UPDATE SET "
                         "queued = excluded.queued, seen_ms = excluded.seen_ms");
    return (stale.bind(1, nowMs - staleMs).run() &&
            report.bind(1, owner).bind(2, pid).bind(3, queued).bind(4, nowMs).run()) ||
           fail("reporting the queue");
}

void Store::forgetQueue(const QString& owner)
{
    Statement forget(db, "DELETE FROM queues WHERE owner = ?");
    forget.bind(1, owner).run();
}

QueueStats Store::queues(qint64 nowMs, qint64 staleMs)
{
    QueueStats stats;
    Statement query(db, "SELECT total(queued), count(*) FROM queues WHERE seen_ms >= ?");
    query.bind(1, nowMs - staleMs);
    if (query.step() == SQLITE_ROW) {
        stats.queued = query.integer(0);
        stats.hosts = int(query.integer(1));
    }
    return stats;
}

Store::Repair Store::repair()
{
    if (!exec("REINDEX"))
        return Repair::Failed;
    Statement check(db, "PRAGMA integrity_check(1)");
    if (check && check.step() == SQLITE_ROW && check.text(0) == QLatin1String("ok"))
        return Repair::Sound;
    error = QStringLiteral("integrity check: %1")
                .arg(check ? check.text(0) : QString::fromUtf8(sqlite3_errmsg(db)));
    return Repair::Damaged;
}

bool Store::setAside(const QString& why)
{
    QFile marker(asideMarker(file));
    if (marker.open(QIODevice::WriteOnly) && marker.write(why.toUtf8()) >= 0 && marker.flush())
        return true;
    error = QStringLiteral("cannot mark the store to be moved aside: %1").arg(marker.errorString());
    return false;
}

bool Store::requestFlush()
{
    return setMeta(QStringLiteral("flush_request"), QUuid::createUuid().toString(QUuid::WithoutBraces));
}

bool Store::takeLease(const QString& owner, qint64 nowMs, qint64 untilMs)
{
    Statement take(
        db, "UPDATE lease SET owner = ?1, until_ms = ?2 WHERE id = 1 AND (owner = ?1 OR until_ms < ?3)");
    return take.bind(1, owner).bind(2, untilMs).bind(3, nowMs).run() && sqlite3_changes(db) == 1;
}

void Store::dropLease(const QString& owner)
{
    Statement drop(db, "UPDATE lease SET owner = '', until_ms = 0 WHERE id = 1 AND owner = ?");
    drop.bind(1, owner).run();
}

} // namespace ZEM::Forwarder
