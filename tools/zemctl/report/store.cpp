#include "tools/zemctl/report/store.h"

#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>

#include <sqlite3.h>

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QVector>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/sqlite.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "records/catalogue.h"
#include "tools/zemctl/host.h"

namespace ZEM::Zemctl::report {
namespace {

// Run at every open, so each statement must do no harm to a database that is already filled. The
// UNIQUE id is what makes a second import of the same record a no-op in add().
const char* const schema = R"(
CREATE TABLE IF NOT EXISTS records (
  id TEXT NOT NULL UNIQUE,
  time_ns INTEGER NOT NULL,
  day INTEGER NOT NULL,
  install TEXT NOT NULL,
  session TEXT NOT NULL,
  module TEXT NOT NULL,
  version TEXT NOT NULL,
  code INTEGER NOT NULL,
  trigger TEXT NOT NULL,
  topic TEXT NOT NULL
);
-- Apart, so that the counting queries scan only the narrow rows above.
CREATE TABLE IF NOT EXISTS payloads (
  record INTEGER PRIMARY KEY REFERENCES records (rowid),
  payload TEXT NOT NULL
);
PRAGMA user_version = 1;
)";

constexpr qint64 nsPerDay = 86400ll * 1000000000ll;

// Binds the filter as ?1..?4 of a statement whose WHERE is filterSql.
const char* const filterSql =
    " WHERE day >= ?1 AND day <= ?2 AND (?3 IS NULL OR module = ?3) AND (?4 IS NULL OR version = ?4)";

// A statement of the report's database; a fault throws Failure here, at the report's edge.
class Statement : public Formats::Statement {
public:
    Statement(sqlite3* db, const QString& sql) : Formats::Statement(db, sql.toUtf8())
    {
        if (!*this)
            throw Failure(QStringLiteral("report database: %1").arg(error()));
    }

    using Formats::Statement::bind;
    // A null text binds as SQL NULL, which the filter reads as "any".
    Statement& bind(int index, const QString& text)
    {
        if (text.isNull())
            bindNull(index);
        else
            Formats::Statement::bind(index, text);
        return *this;
    }
    void bindFilter(const Filter& filter)
    {
        bind(1, filter.from.isEmpty() ? std::numeric_limits<qint64>::min() : dayNumber(filter.from));
        bind(2, filter.to.isEmpty() ? std::numeric_limits<qint64>::max() : dayNumber(filter.to));
        bind(3, filter.module.isEmpty() ? QString() : filter.module);
        bind(4, filter.version.isEmpty() ? QString() : filter.version);
    }
    bool row()
    {
        const int result = step();
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            throw Failure(QStringLiteral("report database: %1").arg(error()));
        return false;
    }
};

const ZEM::CodeIndex& catalogueIndex()
{
    // Built at the first call and kept for the life of the process, since the lookup runs for each
    // distinct code of a report.
    static const ZEM::CodeIndex index = ZEM::indexCodes(ZEM::ActionCatalogue, ZEM::ActionCatalogueSize);
    return index;
}

const ZEM::ActionEntry* catalogueRow(int code)
{
    return ZEM::findAction(catalogueIndex(), ZEM::ActionCatalogue, code);
}

// JSON path of a payload key, quoted so that any key names one member and nothing else.
QString valuePath(const QString& key)
{
    QString quoted = key;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QStringLiteral("$.\"%1\"").arg(quoted);
}

// Runs one query per key, each joining the payloads, so the cost grows with the number of keys. A
// record whose payload lacks the key, or holds a JSON null there, gives SQL NULL and is not
// counted. At most the 50 commonest values of a key are returned, equal counts in order of value;
// a key with no values gets an empty array.
QJsonObject valueCounts(sqlite3* db, const Filter& filter, const QStringList& keys)
{
    QJsonObject values;
    for (const QString& key : keys) {
        Statement query(
            db, QStringLiteral("SELECT json_extract(payload, ?5) AS value, count(*) FROM records "
                               "JOIN payloads ON payloads.record = records.rowid") +
                    QLatin1String(filterSql) +
                    QStringLiteral(" AND value IS NOT NULL GROUP BY value ORDER BY 2 DESC, 1 LIMIT 50"));
        query.bindFilter(filter);
        query.bind(5, valuePath(key));
        QJsonArray rows;
        while (query.row())
            rows.append(QJsonObject{{QStringLiteral("value"), query.text(0)},
                                    {QStringLiteral("records"), query.integer(1)}});
        values.insert(key, rows);
    }
    return values;
}

} // namespace

namespace {

// Folds the write-ahead log back into the database on a connection and a thread of its own
// each time it is asked, while the import goes on writing: a passive checkpoint waits for no
// one and stops no one. One that fails leaves the log as it is, whole, for the next.
class Checkpointer {
public:
    explicit Checkpointer(const QString& file) : thread([this, file] { run(file); }) {}
    ~Checkpointer() { finish(); }

    void ask()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++asked;
        }
        changed.notify_all();
    }
    // Makes a last checkpoint and ends the thread.
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
    }

private:
    void run(const QString& file)
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            qint64 done = 0;
            for (bool last = false; !last;) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return ended || asked != done; });
                    done = asked;
                    last = ended;
                }
                sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            }
        }
        sqlite3_close(db);
    }

    std::mutex mutex;
    std::condition_variable changed;
    qint64 asked = 0;
    bool ended = false;
    std::thread thread; // last, started once the rest is made
};

// The rows of an import written on a thread of their own while the file is read, so that
// reading and writing take their time side by side. Actions come in batches, of which a few
// at most wait: the memory held stays small whatever the file.
class ImportWriter {
public:
    static constexpr size_t actionsPerBatch = 1024;
    static constexpr size_t batchesWaiting = 4;
    static constexpr int rowsPerTransaction = 50000;

    explicit ImportWriter(Database& to) : database(to), checkpointer(to.fileName()), thread([this] { run(); })
    {
    }
    ~ImportWriter() { finish(); }

    // Hands over a batch, and gives back in its place an empty one whose actions were written:
    // they are let go on the thread that made them, which costs less than on another. False
    // once the database has failed, when no more is wanted.
    bool hand(std::vector<Action>& batch)
    {
        std::vector<Action> old;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return failed || waiting.size() < batchesWaiting; });
            if (failed)
                return false;
            waiting.push_back(std::move(batch));
            if (!written.empty()) {
                old = std::move(written.front());
                written.pop_front();
            }
        }
        changed.notify_all();
        old.clear();
        batch = std::move(old);
        batch.reserve(actionsPerBatch);
        return true;
    }

    // Writes what is left and ends the thread; false with `error` where the database refused
    // the rows, whose open transaction is then not kept.
    bool finish(QString* error = nullptr)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
        checkpointer.finish();
        if (failed && error)
            *error = failure;
        return !failed;
    }

    qint64 added = 0;     // rows new to the database, once finished
    qint64 committed = 0; // of those, the rows committed

private:
    void run()
    {
        try {
            int pending = 0;
            database.setCommitsCheckpoint(false);
            database.begin();
            for (;;) {
                std::vector<Action> batch;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return ended || !waiting.empty(); });
                    if (waiting.empty())
                        break;
                    batch = std::move(waiting.front());
                    waiting.pop_front();
                }
                changed.notify_all();
                for (const Action& action : batch) {
                    if (database.add(action))
                        ++added;
                    if (++pending == rowsPerTransaction) {
                        database.commit();
                        committed = added;
                        checkpointer.ask();
                        database.begin();
                        pending = 0;
                    }
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (written.size() < batchesWaiting)
                    written.push_back(std::move(batch));
            }
            database.commit();
            committed = added;
            database.setCommitsCheckpoint(true);
        } catch (const Failure& fault) {
            // The open transaction's rows are not kept: those added are those committed before.
            database.rollback();
            database.setCommitsCheckpoint(true);
            added = committed;
            std::lock_guard<std::mutex> lock(mutex);
            failed = true;
            failure = QString::fromStdString(fault.what());
            waiting.clear();
            changed.notify_all();
        }
    }

    Database& database;
    Checkpointer checkpointer;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<Action>> waiting;
    std::deque<std::vector<Action>> written; // given back by hand()
    bool ended = false;
    bool failed = false;
    QString failure;
    std::thread thread; // last, started once the rest is made
};

// Thrown through readFile to stop reading once the rows are refused.
struct Refused {};

} // namespace

bool importFile(Database& database, const QString& file, const std::function<void(const Problem&)>& problem,
                Imported& imported, QString* error)
{
    ImportWriter writer(database);
    std::vector<Action> batch;
    batch.reserve(ImportWriter::actionsPerBatch);
    const auto action = [&](Action&& read) {
        batch.push_back(std::move(read));
        if (batch.size() == ImportWriter::actionsPerBatch && !writer.hand(batch))
            throw Refused();
    };
    bool read = false;
    QString readError;
    try {
        read = readFile(file, action, problem, imported.counts, readError);
        if (!batch.empty())
            writer.hand(batch);
    } catch (const Refused&) {
    }
    const bool written = writer.finish(error);
    imported.added = writer.added;
    if (!written)
        return false;
    if (!read)
        *error = readError;
    return read;
}

QString dayText(qint64 day)
{
    // Day 0 is 1970-01-01 and day 31 is 1970-02-01; dayNumber() is the inverse.
    return QDate(1970, 1, 1).addDays(day).toString(Qt::ISODate);
}

qint64 dayNumber(const QString& text)
{
    const QDate date = QDate::fromString(text, Qt::ISODate);
    return date.isValid() ? QDate(1970, 1, 1).daysTo(date) : -1;
}

bool versionBefore(const QString& a, const QString& b)
{
    static const QRegularExpression separators(QStringLiteral("[-.+_ ]"));
    const QVector<QStringRef> left = a.splitRef(separators), right = b.splitRef(separators);
    for (int i = 0; i < left.size() && i < right.size(); ++i) {
        bool leftNumber = false, rightNumber = false;
        const qulonglong l = left[i].toULongLong(&leftNumber), r = right[i].toULongLong(&rightNumber);
        if (leftNumber && rightNumber) {
            if (l != r)
                return l < r;
        } else if (leftNumber != rightNumber) {
            return leftNumber; // 5.1 before 5.beta
        } else if (left[i] != right[i]) {
            return left[i] < right[i];
        }
    }
    if (left.size() != right.size())
        return left.size() < right.size();
    return a < b;
}

int isoWeek(qint64 day)
{
    int year = 0;
    const int week = QDate(1970, 1, 1).addDays(day).weekNumber(&year);
    return year * 100 + week;
}

QString weekText(int week)
{
    return QStringLiteral("%1-W%2").arg(week / 100).arg(week % 100, 2, 10, QLatin1Char('0'));
}

QString defaultDatabase()
{
    return ZEM::userDataFolder() + QStringLiteral("/Varnel/ZEM/Report/report.db");
}

Database::Database(const QString& name, Access mode) : file(name), access(mode)
{
    // A failure to open is thrown from here, where no destructor closes what was opened.
    try {
        open();
    } catch (...) {
        close();
        throw;
    }
}

void Database::open()
{
    const QFileInfo info(file);
    if (access == Access::Read) {
        if (!info.exists())
            throw Failure(QStringLiteral("no report database at %1 (zemctl report import FILE...)")
                              .arg(QDir::toNativeSeparators(file)));
    } else {
        // The database may hold payload values (project names among them): the folders made
        // for it, the default one always, and the file are the user's alone.
        const QString folder = info.absolutePath();
        const bool ours = QDir(folder) == QDir(QFileInfo(defaultDatabase()).absolutePath());
        if ((ours || !QFileInfo(folder).isDir()) && !ZEM::makePrivateFolder(folder))
            throw Failure(QStringLiteral("cannot make the folder %1").arg(QDir::toNativeSeparators(folder)));
        ZEM::makePrivateFile(file);
    }
    const int flags =
        access == Access::Read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, flags, nullptr) != SQLITE_OK)
        fail(QStringLiteral("cannot open"));
    sqlite3_busy_timeout(db, 5000);
    int version = 0;
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK ||
            sqlite3_step(statement) != SQLITE_ROW) {
            sqlite3_finalize(statement);
            fail(QStringLiteral("not a report database"));
        }
        version = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
    }
    if (version > schemaVersion)
        throw Failure(QStringLiteral("the report database %1 has schema version %2, made by a newer zemctl; "
                                     "this one reads version %3 and older")
                          .arg(QDir::toNativeSeparators(file))
                          .arg(version)
                          .arg(schemaVersion));
    if (access == Access::Read) {
        if (version < 1)
            throw Failure(QStringLiteral("not a report database %1: no records table")
                              .arg(QDir::toNativeSeparators(file)));
        exec("PRAGMA cache_size=-262144;");
        return;
    }
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-262144;");
    exec(schema);
    if (sqlite3_prepare_v2(
            db,
            "INSERT OR IGNORE INTO records (id, time_ns, day, install, session, module, version, "
            "code, trigger, topic) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            -1, &insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO payloads (record, payload) VALUES (?, ?)", -1, &insertPayload,
                           nullptr) != SQLITE_OK)
        fail(QStringLiteral("not a report database"));
}

void Database::close()
{
    sqlite3_finalize(insert);
    sqlite3_finalize(insertPayload);
    insert = insertPayload = nullptr;
    // Left in rollback-journal mode, so that a reader needs neither a write-ahead log nor
    // shared memory beside the file: reading then writes nothing at all. A failure leaves
    // the database in WAL mode, which is as good a database.
    if (db && access == Access::Write)
        sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    db = nullptr;
}

Database::~Database()
{
    close();
}

// Reads the connection's latest error, so call it before any other SQLite call replaces the
// message. `db` is null only when SQLite could not allocate the connection.
void Database::fail(const QString& what)
{
    throw Failure(QStringLiteral("%1 %2: %3")
                      .arg(what, QDir::toNativeSeparators(file),
                           db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory")));
}

void Database::exec(const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(QStringLiteral("cannot use the report database"));
}

void Database::begin()
{
    // IMMEDIATE takes the write lock now, so a clash with another writer shows up here and not at
    // some later insert.
    exec("BEGIN IMMEDIATE");
}

void Database::commit()
{
    exec("COMMIT");
}

void Database::setCommitsCheckpoint(bool on)
{
    constexpr int defaultPages = 1000; // SQLite's own default
    sqlite3_wal_autocheckpoint(db, on ? defaultPages : 0);
}

void Database::rollback()
{
    // Whatever it says: there may be no transaction left to end.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

namespace {

// `text` as UTF-8 in `out`, whose room is kept from one call to the next; a surrogate that is
// not half of a pair becomes '?', as QString::toUtf8 writes it.
void encodeUtf8(const QString& text, std::string& out)
{
    out.clear();
    const char16_t* at = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = at + text.size();
    while (at != end) {
        const char32_t unit = *at++;
        if (unit < 0x80) {
            out += char(unit);
        } else if (unit < 0x800) {
            out += char(0xc0 | unit >> 6);
            out += char(0x80 | (unit & 0x3f));
        } else if (unit < 0xd800 || unit >= 0xe000) {
            out += char(0xe0 | unit >> 12);
            out += char(0x80 | (unit >> 6 & 0x3f));
            out += char(0x80 | (unit & 0x3f));
        } else if (unit < 0xdc00 && at != end && *at >= 0xdc00 && *at < 0xe000) {
            const char32_t point = 0x10000 + ((unit - 0xd800) << 10) + (*at++ - 0xdc00);
            out += char(0xf0 | point >> 18);
            out += char(0x80 | (point >> 12 & 0x3f));
            out += char(0x80 | (point >> 6 & 0x3f));
            out += char(0x80 | (point & 0x3f));
        } else {
            out += '?';
        }
    }
}

} // namespace

bool Database::add(const Action& action)
{
    // Each text is encoded into a buffer of its own, kept until the row is written, so that
    // SQLite reads it in place rather than copying it.
    int next = 0;
    const auto text = [&](int index, const QString& value) {
        std::string& bytes = fields[size_t(next++)];
        encodeUtf8(value, bytes);
        sqlite3_bind_text(insert, index, bytes.data(), int(bytes.size()), SQLITE_STATIC);
    };
    text(1, action.id);
    sqlite3_bind_int64(insert, 2, action.timeNs);
    sqlite3_bind_int64(insert, 3, action.timeNs / nsPerDay);
    text(4, action.install);
    text(5, action.session);
    text(6, action.module);
    text(7, action.version);
    sqlite3_bind_int(insert, 8, action.code);
    text(9, action.trigger);
    text(10, action.topic);
    const int result = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (result != SQLITE_DONE)
        fail(QStringLiteral("cannot add to"));
    if (sqlite3_changes(db) == 0)
        return false;
    sqlite3_bind_int64(insertPayload, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_text(insertPayload, 2, action.payload.constData(), action.payload.size(), SQLITE_STATIC);
    const int stored = sqlite3_step(insertPayload);
    sqlite3_reset(insertPayload);
    if (stored != SQLITE_DONE)
        fail(QStringLiteral("cannot add to"));
    return true;
}

namespace {

// Texts numbered in the order first seen, read straight from SQLite's buffer.
// The last text looked up is kept: neighbouring rows, from one request, mostly share it.
struct Names {
    QHash<QByteArray, int> index;
    QJsonArray list;
    std::string last; // assigned in place: no allocation a look-up
    int lastAt = -1;
    int of(const char* text, int size)
    {
        if (lastAt >= 0 && last.size() == size_t(size) && std::memcmp(last.data(), text, size_t(size)) == 0)
            return lastAt;
        const auto found = index.constFind(QByteArray::fromRawData(text, size));
        int at = 0;
        if (found != index.constEnd()) {
            at = *found;
        } else {
            at = index.size();
            index.insert(QByteArray(text, size), at);
            list.append(QString::fromUtf8(text, size));
        }
        last.assign(text, size_t(size));
        lastAt = at;
        return at;
    }
};

// A hash for pairs of numbers packed into 64 bits: Qt 5's qHash(quint64) folds the halves
// together with an exclusive or, so such pairs of small numbers collide by the thousand.
struct PairHash {
    size_t operator()(quint64 key) const
    {
        // The shifts carry the high half into the low bits and the multiplication spreads them, so
        // both numbers of a pair affect the bucket.
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdull;
        key ^= key >> 33;
        return size_t(key);
    }
};

// The counted fields of a record, each text as its number in a Names of the scan's.
struct Row {
    qint64 day, timeNs;
    int module, version, install, session, code, trigger; // install, session, trigger: -1 for none
};

// Reads every record the filter keeps (and `extra` SQL, if any), once, in storage order:
// one pass, where GROUP BY and count(DISTINCT) queries would sort the table once each.
struct Scan {
    Names modules, versions, installs, triggers;
    std::unordered_map<quint64, int, PairHash> sessions; // (install, session text) to its number
    Names sessionTexts;
    quint64 lastSession = ~quint64(0); // neighbouring rows are mostly of one session
    int lastSessionAt = -1;

    void run(sqlite3* db, const Filter& filter, const QString& extra,
             const std::function<void(const Row&)>& each)
    {
        Statement rows(
            db, QStringLiteral(
                    "SELECT day, module, version, install, session, code, trigger, time_ns FROM records") +
                    QLatin1String(filterSql) + extra);
        rows.bindFilter(filter);
        while (rows.row()) {
            sqlite3_stmt* statement = rows.handle();
            const auto text = [&](int column, Names& names) {
                const int size = sqlite3_column_bytes(statement, column);
                return names.of(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)), size);
            };
            const auto optional = [&](int column, Names& names) {
                return sqlite3_column_bytes(statement, column) == 0 ? -1 : text(column, names);
            };
            Row row{sqlite3_column_int64(statement, 0),
                    sqlite3_column_int64(statement, 7),
                    text(1, modules),
                    text(2, versions),
                    optional(3, installs),
                    -1,
                    sqlite3_column_int(statement, 5),
                    optional(6, triggers)};
            const int session = optional(4, sessionTexts);
            if (session >= 0) {
                const quint64 key = quint64(quint32(row.install)) << 32 | quint32(session);
                if (key != lastSession) {
                    lastSession = key;
                    lastSessionAt = sessions.try_emplace(key, int(sessions.size())).first->second;
                }
                row.session = lastSessionAt;
            }
            each(row);
        }
    }
};

// A key of up to four whole numbers of a row, for the page's tables.
using Key = std::array<qint64, 5>;
struct KeyHash {
    size_t operator()(const Key& key) const
    {
        size_t hash = 1469598103934665603ull;
        for (qint64 part : key)
            hash = (hash ^ size_t(part)) * 1099511628211ull;
        return hash;
    }
};

} // namespace

namespace {

constexpr qint64 nsPerSecond = 1000000000ll;

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// 0 for Monday to 6 for Sunday: 1970-01-01 was a Thursday.
int weekdayOf(qint64 day)
{
    return int(((day + 3) % 7 + 7) % 7);
}

// A zone's offset from UTC, looked up once for each UTC hour that records fall in.
struct ZoneOffsets {
    const QTimeZone& zone;
    std::unordered_map<qint64, int> byHour;
    int at(qint64 seconds)
    {
        const qint64 hour = floorDiv(seconds, 3600);
        auto found = byHour.find(hour);
        if (found == byHour.end())
            found =
                byHour.emplace(hour, zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(hour * 3600, Qt::UTC)))
                    .first;
        return found->second;
    }
};

// The days lately seen, so that a set of days is looked up once for each day, not each record.
struct RecentDays {
    std::array<qint64, 64> recent;
    RecentDays() { recent.fill(std::numeric_limits<qint64>::min()); }
    bool seen(qint64 day)
    {
        qint64& slot = recent[size_t(day & 63)];
        if (slot == day)
            return true;
        slot = day;
        return false;
    }
};

// Days as the bits of a text from a first day on, six days a character, the lowest bit the
// earliest day: a group's days in a few bytes where a list of them would take many.
const char bitDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each session's actions in order for the page, which draws any funnel from them: per
// session its runs of one code, each the code's index in the page's code table and, for a
// run of more than one, '.' and its length; each number in digits of bitDigits, the first 32
// ending a number, the others going on (five bits a digit, the highest first). Sessions of
// the same order are written once, with their count. Given up once they take more than
// `budget` bytes: the page then names the command that draws a funnel.
struct SessionOrders {
    const QHash<int, int>* codeIndex = nullptr;
    qint64 budget = 0;
    std::unordered_map<std::string, qint64> counts;
    qint64 bytes = 0; // of the list as written, near enough
    bool fits = true;

    static void number(std::string& out, qint64 value)
    {
        int shift = 0;
        while (shift < 60 && value >> (shift + 5))
            shift += 5;
        for (; shift > 0; shift -= 5)
            out += bitDigits[32 + ((value >> shift) & 31)];
        out += bitDigits[value & 31];
    }
    // Adds the session of steps [begin, end), in time order.
    template <typename It>
    void add(It begin, It end, std::string& order)
    {
        if (!fits)
            return;
        order.clear();
        for (It run = begin; run != end;) {
            It after = run + 1;
            while (after != end && after->code == run->code)
                ++after;
            number(order, codeIndex->value(run->code));
            if (after - run > 1) {
                order += '.';
                number(order, after - run);
            }
            run = after;
        }
        const auto [found, added] = counts.try_emplace(order, 0);
        ++found->second;
        if (added)
            bytes += qint64(order.size()) + 5; // "…",1,
        if (bytes > budget) {
            fits = false;
            decltype(counts)().swap(counts);
        }
    }
    // The list's text, most sessions first: "order",sessions,…
    QByteArray text() const
    {
        std::vector<std::pair<qint64, const std::string*>> sorted;
        sorted.reserve(counts.size());
        for (const auto& [order, sessions] : counts)
            sorted.push_back({-sessions, &order});
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (a.first == b.first && *a.second < *b.second);
        });
        QByteArray out;
        out.reserve(int(bytes));
        for (const auto& [sessions, order] : sorted) {
            if (!out.isEmpty())
                out += ',';
            out += '"';
            out += QByteArray::fromStdString(*order);
            out += "\",";
            out += QByteArray::number(-sessions);
        }
        return out;
    }
};

// A record of a session, for the order of actions within it: records of the same time keep
// the order they were read in.
struct Step {
    int session, code;
    qint64 timeNs;
    bool operator<(const Step& other) const { return timeNs < other.timeNs; }
};

QJsonValue nameOf(int code)
{
    const ZEM::ActionEntry* row = catalogueRow(code);
    return row ? QJsonValue(row->name.toString()) : QJsonValue();
}

QJsonValue shareOf(qint64 part, qint64 whole)
{
    return whole > 0 ? QJsonValue(double(part) / double(whole)) : QJsonValue();
}

} // namespace

namespace {

// The views of the records of one pass, each record added once (see the manual for each).
struct Tally {
    explicit Tally(const Views& asked)
        : views(asked), offsets{asked.zone, {}}, utc(asked.zone == QTimeZone::utc())
    {
    }
    const Views& views;
    // (install, version, day), packed as 24, 16 and 24 bits where they fit, else wide: one
    // look-up a record, the views' pairs made from these after the pass.
    std::unordered_set<quint64, PairHash> installDays;
    std::unordered_set<Key, KeyHash> wideInstallDays;
    std::array<qint64, 7 * 24> hours{};
    std::vector<Step> steps;
    std::map<int, qint64> weekMonday; // each week's Monday, as a day number
    std::set<qint64> days;
    ZoneOffsets offsets;
    bool utc;
    RecentDays recentDays;
    quint64 lastPacked = ~quint64(0);
    qint64 records = 0;
    bool byInstall = true; // false: not the installs' views (the page computes its own)

    void add(const Row& row)
    {
        ++records;
        if (!recentDays.seen(row.day)) {
            days.insert(row.day);
        }
        if (byInstall && row.install >= 0) {
            const qint64 day = row.day + (1 << 23);
            if (row.install < (1 << 24) && row.version < (1 << 16) && day >= 0 && day < (1 << 24)) {
                // Neighbouring records, of one request, are mostly of the same install and day.
                const quint64 packed = quint64(row.install) << 40 | quint64(row.version) << 24 | quint64(day);
                if (packed != lastPacked)
                    installDays.insert(packed);
                lastPacked = packed;
            } else
                wideInstallDays.insert({row.install, row.version, row.day, 0, 0});
        }
        const qint64 seconds = floorDiv(row.timeNs, nsPerSecond);
        const qint64 local = seconds + (utc ? 0 : offsets.at(seconds));
        const qint64 localDay = floorDiv(local, 86400);
        ++hours[size_t(weekdayOf(localDay) * 24 + int((local - localDay * 86400) / 3600))];
        if (row.session >= 0)
            steps.push_back({row.session, row.code, row.timeNs});
    }

    // Active installs by day and by week: every day or week with records, once any install
    // is known; and retention, cohorts by first week, how many are active in each later week.
    void installViews(QJsonObject& result, qint64 installs)
    {
        for (qint64 day : days)
            weekMonday.emplace(isoWeek(day), day - weekdayOf(day));
        // Pairs of (day, install) and (week, install); (week, version, install).
        std::unordered_set<quint64, PairHash> dayInstalls, weekInstalls;
        std::unordered_set<Key, KeyHash> weekVersionInstalls;
        std::unordered_map<qint64, int> weekOf;
        const auto pairUp = [&](qint64 install, qint64 version, qint64 day) {
            auto found = weekOf.find(day);
            if (found == weekOf.end())
                found = weekOf.emplace(day, isoWeek(day)).first;
            dayInstalls.insert(quint64(quint32(qint32(day))) << 32 | quint32(install));
            weekInstalls.insert(quint64(quint32(found->second)) << 32 | quint32(install));
            weekVersionInstalls.insert({found->second, version, install, 0, 0});
        };
        for (quint64 packed : installDays)
            pairUp(qint64(packed >> 40), qint64((packed >> 24) & 0xffff),
                   qint64(packed & 0xffffff) - (1 << 23));
        for (const Key& wide : wideInstallDays)
            pairUp(wide[0], wide[1], wide[2]);
        std::map<qint64, qint64> perDay;
        std::map<int, qint64> perWeek;
        std::unordered_map<int, int> firstWeek; // install to its first week
        if (installs > 0) {
            for (qint64 day : days)
                perDay[day];
            for (const auto& [w, monday] : weekMonday)
                perWeek[w];
        }
        for (quint64 pair : dayInstalls)
            ++perDay[qint32(quint32(pair >> 32))];
        for (quint64 pair : weekInstalls) {
            ++perWeek[int(pair >> 32)];
            auto found = firstWeek.emplace(int(quint32(pair)), int(pair >> 32)).first;
            found->second = std::min(found->second, int(pair >> 32));
        }
        QJsonArray byDay, byWeek;
        for (const auto& [day, count] : perDay)
            byDay.append(
                QJsonObject{{QStringLiteral("day"), dayText(day)}, {QStringLiteral("installs"), count}});
        for (const auto& [w, count] : perWeek)
            byWeek.append(
                QJsonObject{{QStringLiteral("week"), weekText(w)}, {QStringLiteral("installs"), count}});
        result.insert(QStringLiteral("activeInstallsByDay"), byDay);
        result.insert(QStringLiteral("activeInstallsByWeek"), byWeek);

        std::map<int, qint64> cohortSize;
        std::map<std::pair<int, int>, qint64> cohortActive; // (cohort, week)
        for (const auto& [install, first] : firstWeek)
            ++cohortSize[first];
        for (quint64 pair : weekInstalls)
            ++cohortActive[{firstWeek.at(int(quint32(pair))), int(pair >> 32)}];
        QJsonArray retention;
        for (const auto& [cohort, size] : cohortSize)
            for (auto it = weekMonday.find(cohort); it != weekMonday.end(); ++it) {
                const auto active = cohortActive.find({cohort, it->first});
                const qint64 count = active == cohortActive.end() ? 0 : active->second;
                retention.append(
                    QJsonObject{{QStringLiteral("cohort"), weekText(cohort)},
                                {QStringLiteral("cohortInstalls"), size},
                                {QStringLiteral("week"), weekText(it->first)},
                                {QStringLiteral("weeksLater"), (it->second - weekMonday.at(cohort)) / 7},
                                {QStringLiteral("installs"), count},
                                {QStringLiteral("share"), shareOf(count, size)}});
            }
        result.insert(QStringLiteral("retentionByWeek"), retention);

        // Adoption by version: of the installs active in a week, the share on each version.
        std::map<std::pair<int, int>, qint64> weekVersion;
        for (const Key& key : weekVersionInstalls)
            ++weekVersion[{int(key[0]), int(key[1])}];
        QJsonArray adoption;
        for (const auto& [w, active] : perWeek)
            for (int version : versionOrder) {
                const auto found = weekVersion.find({w, version});
                if (found == weekVersion.end())
                    continue;
                adoption.append(QJsonObject{{QStringLiteral("week"), weekText(w)},
                                            {QStringLiteral("version"), versionNames->at(version)},
                                            {QStringLiteral("installs"), found->second},
                                            {QStringLiteral("share"), shareOf(found->second, active)}});
            }
        result.insert(QStringLiteral("adoptionByVersion"), adoption);
    }
    std::vector<int> versionOrder;
    const QJsonArray* versionNames = nullptr;
    void orderVersions(const QJsonArray& names)
    {
        versionNames = &names;
        versionOrder.resize(size_t(names.size()));
        for (size_t i = 0; i < versionOrder.size(); ++i)
            versionOrder[i] = int(i);
        std::sort(versionOrder.begin(), versionOrder.end(),
                  [&](int a, int b) { return versionBefore(names[a].toString(), names[b].toString()); });
    }

    // Sessions in time order: the funnel's steps reached in order, and what comes next after
    // each of `topCodes`; and the records by local weekday and hour.
    void sessionViews(QJsonObject& result, size_t sessions, const QList<int>& topCodes,
                      SessionOrders* orders = nullptr)
    {
        std::string order;
        // The records are put together by session in one counting pass, then each sorted;
        // records already together by session, as a forwarder delivers them, stay as they are.
        bool together = true;
        {
            std::vector<bool> done(sessions);
            for (size_t i = 0; together && i < steps.size(); ++i)
                if (i == 0 || steps[i].session != steps[i - 1].session) {
                    together = !done[size_t(steps[i].session)];
                    done[size_t(steps[i].session)] = true;
                }
        }
        std::vector<Step> grouped;
        if (together) {
            grouped.swap(steps);
        } else {
            std::vector<size_t> at(sessions + 1);
            for (const Step& step : steps)
                ++at[size_t(step.session) + 1];
            for (size_t i = 1; i < at.size(); ++i)
                at[i] += at[i - 1];
            grouped.resize(steps.size());
            for (const Step& step : steps)
                grouped[at[size_t(step.session)]++] = step;
            std::vector<Step>().swap(steps);
        }
        std::vector<qint64> reached(size_t(views.funnel.size()) + 1);
        std::unordered_map<quint64, qint64, PairHash> next; // (code, code after it)
        for (auto begin = grouped.begin(); begin != grouped.end();) {
            auto end = begin + 1;
            while (end != grouped.end() && end->session == begin->session)
                ++end;
            if (!std::is_sorted(begin, end))
                std::stable_sort(begin, end);
            int step = 0;
            for (auto it = begin; it != end; ++it) {
                if (step < views.funnel.size() && it->code == views.funnel[step])
                    ++step;
                if (it != begin &&
                    std::find(topCodes.begin(), topCodes.end(), (it - 1)->code) != topCodes.end())
                    ++next[quint64(quint32((it - 1)->code)) << 32 | quint32(it->code)];
            }
            ++reached[size_t(step)];
            if (orders)
                orders->add(begin, end, order);
            begin = end;
        }
        QJsonArray funnel;
        std::vector<qint64> sessionsAt(size_t(views.funnel.size()));
        qint64 atLeast = 0;
        for (int i = views.funnel.size(); i >= 1; --i) {
            atLeast += reached[size_t(i)];
            sessionsAt[size_t(i - 1)] = atLeast;
        }
        for (int i = 0; i < views.funnel.size(); ++i)
            funnel.append(
                QJsonObject{{QStringLiteral("step"), i + 1},
                            {QStringLiteral("code"), views.funnel[i]},
                            {QStringLiteral("name"), nameOf(views.funnel[i])},
                            {QStringLiteral("sessions"), sessionsAt[size_t(i)]},
                            {QStringLiteral("share"), shareOf(sessionsAt[size_t(i)], sessionsAt[0])}});
        result.insert(QStringLiteral("funnel"), funnel);
        constexpr size_t nextPerAction = 5;
        std::unordered_map<int, std::vector<std::pair<qint64, int>>> following; // (-count, code)
        for (const auto& [pair, count] : next)
            following[int(pair >> 32)].push_back({-count, int(quint32(pair))});
        QJsonArray nextActions;
        for (int code : topCodes) {
            std::vector<std::pair<qint64, int>>& list = following[code];
            std::sort(list.begin(), list.end());
            for (size_t i = 0; i < list.size() && i < nextPerAction; ++i)
                nextActions.append(QJsonObject{{QStringLiteral("code"), code},
                                               {QStringLiteral("name"), nameOf(code)},
                                               {QStringLiteral("rank"), int(i) + 1},
                                               {QStringLiteral("next"), list[i].second},
                                               {QStringLiteral("nextName"), nameOf(list[i].second)},
                                               {QStringLiteral("count"), -list[i].first}});
        }
        result.insert(QStringLiteral("nextActions"), nextActions);

        QJsonArray hourWeekday;
        for (int weekday = 0; weekday < 7; ++weekday)
            for (int hour = 0; hour < 24; ++hour)
                hourWeekday.append(
                    QJsonObject{{QStringLiteral("weekday"), weekday + 1},
                                {QStringLiteral("hour"), hour},
                                {QStringLiteral("records"), hours[size_t(weekday * 24 + hour)]}});
        result.insert(QStringLiteral("hourWeekday"), hourWeekday);
        result.insert(QStringLiteral("timeZone"), QString::fromUtf8(views.zone.id()));
    }
};

// The leading catalogue codes of `perCode`, most records first, then the lower code.
QList<int> leadingCodes(const QHash<int, qint64>& perCode, int top)
{
    QList<QPair<qint64, int>> ranked;
    for (auto it = perCode.cbegin(); it != perCode.cend(); ++it)
        if (catalogueRow(it.key()))
            ranked.append({-it.value(), it.key()});
    std::sort(ranked.begin(), ranked.end());
    QList<int> codes;
    for (int i = 0; i < ranked.size() && i < top; ++i)
        codes << ranked[i].second;
    return codes;
}

} // namespace

QJsonObject Database::summary(const Filter& filter, int top, const QStringList& withValues,
                              const Views& views)
{
    Scan scan;
    Tally tally(views);
    qint64 records = 0;
    qint64 firstDay = std::numeric_limits<qint64>::max(), lastDay = std::numeric_limits<qint64>::min();
    QSet<qint64> days;
    QHash<int, qint64> perCode;
    std::unordered_set<quint64, PairHash> codeInstalls; // (code, install)
    quint64 lastCodeInstall = ~quint64(0);
    RecentDays recentDays;
    scan.run(db, filter, QString(), [&](const Row& row) {
        ++records;
        if (!recentDays.seen(row.day)) {
            days.insert(row.day);
        }
        firstDay = std::min(firstDay, row.day);
        lastDay = std::max(lastDay, row.day);
        ++perCode[row.code];
        if (row.install >= 0) {
            const quint64 pair = quint64(quint32(row.code)) << 32 | quint32(row.install);
            if (pair != lastCodeInstall)
                codeInstalls.insert(pair);
            lastCodeInstall = pair;
        }
        if (!views.headlineOnly)
            tally.add(row);
    });
    QHash<int, qint64> installsPerCode;
    for (quint64 pair : codeInstalls)
        ++installsPerCode[int(pair >> 32)];
    const qint64 installs = scan.installs.index.size();
    QJsonObject result{{QStringLiteral("records"), records},
                       {QStringLiteral("installs"), installs},
                       {QStringLiteral("sessions"), qint64(scan.sessions.size())},
                       {QStringLiteral("days"), days.size()},
                       {QStringLiteral("firstDay"), records ? QJsonValue(dayText(firstDay)) : QJsonValue()},
                       {QStringLiteral("lastDay"), records ? QJsonValue(dayText(lastDay)) : QJsonValue()}};
    QList<QPair<qint64, int>> ranked; // (-records, code): most records first, then the lower code
    for (auto it = perCode.cbegin(); it != perCode.cend(); ++it)
        ranked.append({-it.value(), it.key()});
    std::sort(ranked.begin(), ranked.end());
    QJsonArray topActions, unknown;
    QList<int> topCodes;
    for (const auto& [negative, code] : ranked) {
        const ZEM::ActionEntry* row = catalogueRow(code);
        if (!row) {
            unknown.append(
                QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("records"), -negative}});
            continue;
        }
        if (topActions.size() >= top)
            continue;
        topCodes << code;
        // Records that name no install (reference collector lines) make no share: an action
        // none of whose records names one has its installs not known, even where other
        // actions' records name some.
        const qint64 used = installsPerCode.value(code);
        const bool known = installs > 0 && used > 0;
        topActions.append(
            QJsonObject{{QStringLiteral("code"), code},
                        {QStringLiteral("name"), row->name.toString()},
                        {QStringLiteral("group"), row->group().toString()},
                        {QStringLiteral("records"), -negative},
                        {QStringLiteral("installs"), known ? QJsonValue(used) : QJsonValue()},
                        {QStringLiteral("adoption"), known ? shareOf(used, installs) : QJsonValue()}});
    }
    result.insert(QStringLiteral("top"), topActions);
    result.insert(QStringLiteral("unknownCodes"), unknown);
    if (!withValues.isEmpty())
        result.insert(QStringLiteral("values"), valueCounts(db, filter, withValues));
    if (views.headlineOnly)
        return result;
    tally.orderVersions(scan.versions.list);
    tally.installViews(result, installs);
    tally.sessionViews(result, scan.sessions.size(), topCodes);
    return result;
}

QJsonObject Database::compare(const QJsonObject& now, const Filter& then, int top)
{
    Views headline;
    headline.headlineOnly = true;
    const QJsonObject before = summary(then, std::max(top, 1000), {}, headline);
    const auto change = [](const QJsonValue& value, const QJsonValue& was) {
        if (value.isNull() || was.isNull())
            return QJsonValue();
        return QJsonValue(value.toDouble() - was.toDouble());
    };
    QJsonArray figures;
    for (const char* name : {"records", "installs", "sessions", "days"}) {
        const QJsonValue value = now.value(QLatin1String(name)), was = before.value(QLatin1String(name));
        figures.append(QJsonObject{
            {QStringLiteral("figure"), QLatin1String(name)},
            {QStringLiteral("value"), value},
            {QStringLiteral("then"), was},
            {QStringLiteral("change"), change(value, was)},
            {QStringLiteral("relative"),
             was.toDouble() > 0 ? QJsonValue(value.toDouble() / was.toDouble() - 1) : QJsonValue()}});
    }
    QHash<int, qint64> thenRecords;
    for (const QJsonValue action : before.value(QStringLiteral("top")).toArray())
        thenRecords.insert(action[QStringLiteral("code")].toInt(),
                           qint64(action[QStringLiteral("records")].toDouble()));
    QJsonArray topActions;
    for (const QJsonValue action : now.value(QStringLiteral("top")).toArray()) {
        const qint64 records = qint64(action[QStringLiteral("records")].toDouble());
        const qint64 was = thenRecords.value(action[QStringLiteral("code")].toInt());
        topActions.append(
            QJsonObject{{QStringLiteral("code"), action[QStringLiteral("code")]},
                        {QStringLiteral("name"), action[QStringLiteral("name")]},
                        {QStringLiteral("records"), records},
                        {QStringLiteral("then"), was},
                        {QStringLiteral("change"), records - was},
                        {QStringLiteral("relative"),
                         was > 0 ? QJsonValue(double(records) / double(was) - 1) : QJsonValue()}});
    }
    return QJsonObject{{QStringLiteral("from"), then.from},
                       {QStringLiteral("to"), then.to},
                       {QStringLiteral("figures"), figures},
                       {QStringLiteral("top"), topActions}};
}

namespace {

// The rows of a table (day first, then the numbers that name a group) put together by
// group: the group's numbers, its first day and its days in order.
struct DayGroup {
    Key name{};
    std::vector<std::pair<qint64, qint64>> days; // (day, count)
};

std::vector<DayGroup> dayGroups(std::vector<std::pair<Key, qint64>> rows, int width)
{
    // Sorted by the group's numbers, then by day.
    for (auto& [key, count] : rows)
        std::rotate(key.begin(), key.begin() + 1, key.begin() + width);
    std::sort(rows.begin(), rows.end());
    std::vector<DayGroup> groups;
    const size_t day = size_t(width - 1);
    for (const auto& [key, count] : rows) {
        if (groups.empty() ||
            !std::equal(key.begin(), key.begin() + qint64(day), groups.back().name.begin())) {
            groups.emplace_back();
            std::copy(key.begin(), key.begin() + qint64(day), groups.back().name.begin());
        }
        groups.back().days.push_back({key[day], count});
    }
    return groups;
}

std::vector<std::pair<Key, qint64>> rowsOf(const std::unordered_set<Key, KeyHash>& set)
{
    std::vector<std::pair<Key, qint64>> rows;
    rows.reserve(set.size());
    for (const Key& key : set)
        rows.push_back({key, 1});
    return rows;
}

std::vector<std::pair<Key, qint64>> rowsOf(const std::unordered_map<Key, qint64, KeyHash>& map)
{
    return std::vector<std::pair<Key, qint64>>(map.begin(), map.end());
}

// The days of a group as bits (see bitDigits), from its first day.
QByteArray bitsOf(const DayGroup& group)
{
    QByteArray bits;
    int digit = 0;
    qint64 at = group.days.front().first; // the character's first day
    for (const auto& [day, count] : group.days) {
        while (day >= at + 6) {
            bits += bitDigits[digit];
            digit = 0;
            at += 6;
        }
        digit |= 1 << int(day - at);
    }
    return bits + bitDigits[digit];
}

struct PageWriter {
    QByteArray out;
    qint64 base; // days are written from this one
    bool first = true;
    void begin(const char* name)
    {
        out += '"';
        out += name;
        out += "\":[";
        first = true;
    }
    void end() { out += "],"; }
    void number(qint64 value)
    {
        if (!first)
            out += ',';
        first = false;
        out += QByteArray::number(value);
    }
    void text(const QByteArray& value)
    {
        if (!first)
            out += ',';
        first = false;
        out += '"' + value + '"';
    }
    // Each group: its `width` numbers, its first day and the text of its days' bits.
    void bitGroups(const std::vector<DayGroup>& groups, int width)
    {
        for (const DayGroup& group : groups) {
            for (int i = 0; i < width; ++i)
                number(group.name[size_t(i)]);
            number(group.days.front().first - base);
            text(bitsOf(group));
        }
    }
    // Each group: its `width` numbers, its first day and its counts a day, from then on, as a
    // text of numbers separated by commas, a day without any left empty.
    void countGroups(const std::vector<DayGroup>& groups, int width)
    {
        for (const DayGroup& group : groups) {
            for (int i = 0; i < width; ++i)
                number(group.name[size_t(i)]);
            const qint64 start = group.days.front().first;
            number(start - base);
            QByteArray counts;
            qint64 at = start;
            for (const auto& [day, count] : group.days) {
                for (; at < day; ++at)
                    counts += ',';
                counts += QByteArray::number(count);
            }
            text(counts);
        }
    }
};

} // namespace

QByteArray Database::pageData(const Filter& filter, int top, const QStringList& withValues, QJsonObject data,
                              const Views& views)
{
    // Installs and sessions are only numbered, so the page carries no id of either.
    Scan scan;
    Tally tally(views);
    tally.byInstall = false;
    QHash<int, int> codeIndex;
    QJsonArray codeList;
    QHash<int, qint64> perCode;
    const auto codeAt = [&](int code) {
        auto found = codeIndex.find(code);
        if (found == codeIndex.end()) {
            found = codeIndex.insert(code, codeList.size());
            const ZEM::ActionEntry* row = catalogueRow(code);
            codeList.append(row ? QJsonArray{code, row->name.toString(), row->group().toString()}
                                : QJsonArray{code});
        }
        return *found;
    };
    std::unordered_map<Key, qint64, KeyHash> counts, triggerCounts;
    std::unordered_set<Key, KeyHash> installRows, sessionRows, adoptionRows;
    scan.run(db, filter, QString(), [&](const Row& row) {
        ++counts[{row.day, row.module, row.version, codeAt(row.code), 0}];
        ++perCode[row.code];
        if (row.trigger >= 0)
            ++triggerCounts[{row.day, row.module, row.version, row.trigger, 0}];
        if (row.install >= 0)
            installRows.insert({row.day, row.module, row.version, row.install, 0});
        if (row.session >= 0)
            sessionRows.insert({row.day, row.session, row.module, row.version, 0});
        tally.add(row);
    });
    // Which installs used an action, for the actions that can be among the page's top ones:
    // the leading catalogue codes, three times as many as shown; a second pass over them.
    const QList<int> leading = leadingCodes(perCode, 3 * top);
    QStringList candidates;
    QJsonArray candidateIndices;
    for (int code : leading) {
        candidates << QString::number(code);
        candidateIndices.append(codeAt(code));
    }
    if (!candidates.isEmpty())
        scan.run(
            db, filter, QStringLiteral(" AND code IN (%1)").arg(candidates.join(QLatin1Char(','))),
            [&](const Row& row) {
                if (row.install >= 0)
                    adoptionRows.insert({row.day, row.module, row.version, row.install, codeAt(row.code)});
            });
    // The tables as flat arrays, written as text: there may be millions of rows.
    PageWriter page{QByteArray(), tally.days.empty() ? 0 : *tally.days.begin()};
    page.begin("counts");
    page.countGroups(dayGroups(rowsOf(counts), 4), 3);
    page.end();
    page.begin("triggerCounts");
    page.countGroups(dayGroups(rowsOf(triggerCounts), 4), 3);
    page.end();
    page.begin("installs");
    page.bitGroups(dayGroups(rowsOf(installRows), 4), 3);
    page.end();
    page.begin("adoption");
    page.bitGroups(dayGroups(rowsOf(adoptionRows), 5), 4);
    page.end();
    {
        // A session of one module and version, as nearly all are, is counted with the others
        // of the same days; one that spans more is written with its number.
        std::vector<DayGroup> bySession = dayGroups(rowsOf(sessionRows), 4); // (session, module, version)
        std::map<std::tuple<qint64, qint64, qint64, QByteArray>, qint64>
            alike; // module, version, first, bits
        page.begin("sessions");
        for (size_t i = 0; i < bySession.size();) {
            size_t end = i + 1;
            while (end < bySession.size() && bySession[end].name[0] == bySession[i].name[0])
                ++end;
            if (end == i + 1) {
                ++alike[{bySession[i].name[1], bySession[i].name[2], bySession[i].days.front().first,
                         bitsOf(bySession[i])}];
            } else {
                for (size_t k = i; k < end; ++k) {
                    page.number(bySession[k].name[1]);
                    page.number(bySession[k].name[2]);
                    page.number(bySession[k].name[0]);
                    page.number(bySession[k].days.front().first - page.base);
                    page.text(bitsOf(bySession[k]));
                }
            }
            i = end;
        }
        page.end();
        page.begin("sessionCounts");
        for (const auto& [group, sessions] : alike) {
            page.number(std::get<0>(group));
            page.number(std::get<1>(group));
            page.number(std::get<2>(group) - page.base);
            page.text(std::get<3>(group));
            page.number(sessions);
        }
        page.end();
    }
    QJsonArray dayList;
    for (qint64 day : tally.days)
        dayList.append(QJsonArray{day, dayText(day)});
    data.insert(QStringLiteral("baseDay"), page.base);
    data.insert(QStringLiteral("days"), dayList);
    data.insert(QStringLiteral("modules"), scan.modules.list);
    data.insert(QStringLiteral("versions"), scan.versions.list);
    data.insert(QStringLiteral("triggers"), scan.triggers.list);
    data.insert(QStringLiteral("codes"), codeList);
    data.insert(QStringLiteral("adoptionCodes"), candidateIndices);
    data.insert(QStringLiteral("top"), top);
    // What the page's own tables cannot give: the order of actions in sessions and the hours
    // of the day, as computed for zemctl's filter.
    QJsonObject sessionViews;
    SessionOrders orders;
    orders.codeIndex = &codeIndex;
    orders.budget = views.pageDataBudget - page.out.size();
    tally.sessionViews(sessionViews, scan.sessions.size(), leadingCodes(perCode, top), &orders);
    data.insert(QStringLiteral("views"), sessionViews);
    if (!withValues.isEmpty())
        data.insert(QStringLiteral("values"), valueCounts(db, filter, withValues));
    const QByteArray rest = QJsonDocument(data).toJson(QJsonDocument::Compact);
    // Each session's order where all of it fits the budget beside everything else; else null.
    QByteArray orderList = "\"sessionOrders\":null,";
    if (orders.fits) {
        const QByteArray member = "\"sessionOrders\":[" + orders.text() + "],";
        if (page.out.size() + member.size() + rest.size() <= views.pageDataBudget) // '{' for rest's
            orderList = member;
    }
    // {tables..., the rest}
    return '{' + page.out + orderList + rest.mid(1);
}

} // namespace ZEM::Zemctl::report
