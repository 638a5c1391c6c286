#include "tools/zemctl/report/store.h"

#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>

#include <sqlite3.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QSet>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/sqlite.h"
#include "platform/registry.h"
#include "records/catalogue.h"
#include "tools/zemctl/host.h"

namespace ZEM::Zemctl::report {
namespace {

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
    return QDate(1970, 1, 1).addDays(day).toString(Qt::ISODate);
}

qint64 dayNumber(const QString& text)
{
    const QDate date = QDate::fromString(text, Qt::ISODate);
    return date.isValid() ? QDate(1970, 1, 1).daysTo(date) : -1;
}

QString defaultDatabase()
{
    return ZEM::userDataFolder() + QStringLiteral("/Varnel/ZEM/Report/report.db");
}

Database::Database(const QString& name) : file(name)
{
    // A failure to open is thrown from here, where no destructor closes what was opened.
    try {
        open();
    } catch (...) {
        sqlite3_finalize(insert);
        sqlite3_finalize(insertPayload);
        sqlite3_close(db);
        throw;
    }
}

void Database::open()
{
    const QFileInfo info(file);
    if (!QDir().mkpath(info.absolutePath()))
        throw Failure(
            QStringLiteral("cannot make the folder %1").arg(QDir::toNativeSeparators(info.absolutePath())));
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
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

Database::~Database()
{
    sqlite3_finalize(insert);
    sqlite3_finalize(insertPayload);
    sqlite3_close(db);
}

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
struct Names {
    QHash<QByteArray, int> index;
    QJsonArray list;
    int of(const char* text, int size)
    {
        const auto found = index.constFind(QByteArray::fromRawData(text, size));
        if (found != index.constEnd())
            return *found;
        const int at = index.size();
        index.insert(QByteArray(text, size), at);
        list.append(QString::fromUtf8(text, size));
        return at;
    }
};

// A hash for pairs of numbers packed into 64 bits: Qt 5's qHash(quint64) folds the halves
// together with an exclusive or, so such pairs of small numbers collide by the thousand.
struct PairHash {
    size_t operator()(quint64 key) const
    {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdull;
        key ^= key >> 33;
        return size_t(key);
    }
};

// The counted fields of a record, each text as its number in a Names of the scan's.
struct Row {
    qint64 day;
    int module, version, install, session, code, trigger; // install, session, trigger: -1 for none
};

// Reads every record the filter keeps (and `extra` SQL, if any), once, in storage order:
// one pass, where GROUP BY and count(DISTINCT) queries would sort the table once each.
struct Scan {
    Names modules, versions, installs, triggers;
    std::unordered_map<quint64, int, PairHash> sessions; // (install, session text) to its number
    Names sessionTexts;

    void run(sqlite3* db, const Filter& filter, const QString& extra,
             const std::function<void(const Row&)>& each)
    {
        Statement rows(
            db, QStringLiteral("SELECT day, module, version, install, session, code, trigger FROM records") +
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
                    text(1, modules),
                    text(2, versions),
                    optional(3, installs),
                    -1,
                    sqlite3_column_int(statement, 5),
                    optional(6, triggers)};
            const int session = optional(4, sessionTexts);
            if (session >= 0) {
                const quint64 key = quint64(quint32(row.install)) << 32 | quint32(session);
                row.session = sessions.emplace(key, int(sessions.size())).first->second;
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

QJsonObject Database::summary(const Filter& filter, int top, const QStringList& withValues)
{
    Scan scan;
    qint64 records = 0;
    qint64 firstDay = std::numeric_limits<qint64>::max(), lastDay = std::numeric_limits<qint64>::min();
    QSet<qint64> days;
    QHash<int, qint64> perCode;
    std::unordered_set<quint64, PairHash> codeInstalls;
    scan.run(db, filter, QString(), [&](const Row& row) {
        ++records;
        days.insert(row.day);
        firstDay = std::min(firstDay, row.day);
        lastDay = std::max(lastDay, row.day);
        ++perCode[row.code];
        if (row.install >= 0)
            codeInstalls.insert(quint64(quint32(row.code)) << 32 | quint32(row.install));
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
    for (const auto& [negative, code] : ranked) {
        const ZEM::ActionEntry* row = catalogueRow(code);
        if (!row) {
            unknown.append(
                QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("records"), -negative}});
            continue;
        }
        if (topActions.size() >= top)
            continue;
        const qint64 used = installsPerCode.value(code);
        topActions.append(
            QJsonObject{{QStringLiteral("code"), code},
                        {QStringLiteral("name"), row->name.toString()},
                        {QStringLiteral("group"), row->group().toString()},
                        {QStringLiteral("records"), -negative},
                        {QStringLiteral("installs"), used},
                        {QStringLiteral("adoption"), installs > 0 ? double(used) / double(installs) : 0.0}});
    }
    result.insert(QStringLiteral("top"), topActions);
    result.insert(QStringLiteral("unknownCodes"), unknown);
    if (!withValues.isEmpty())
        result.insert(QStringLiteral("values"), valueCounts(db, filter, withValues));
    return result;
}

QByteArray Database::pageData(const Filter& filter, int top, const QStringList& withValues, QJsonObject data)
{
    // Installs and sessions are only numbered, so the page carries no id of either.
    Scan scan;
    QHash<qint64, int> dayIndex;
    QJsonArray dayList;
    QHash<int, int> codeIndex;
    QJsonArray codeList;
    QHash<int, qint64> perCode;
    const auto dayAt = [&](qint64 day) {
        auto found = dayIndex.find(day);
        if (found == dayIndex.end()) {
            found = dayIndex.insert(day, dayList.size());
            dayList.append(dayText(day));
        }
        return *found;
    };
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
        const qint64 d = dayAt(row.day);
        ++counts[{d, row.module, row.version, codeAt(row.code), 0}];
        ++perCode[row.code];
        if (row.trigger >= 0)
            ++triggerCounts[{d, row.module, row.version, row.trigger, 0}];
        if (row.install >= 0)
            installRows.insert({d, row.module, row.version, row.install, 0});
        if (row.session >= 0)
            sessionRows.insert({d, row.module, row.version, row.session, 0});
    });
    // Which installs used an action, for the actions that can be among the page's top ones:
    // the leading catalogue codes, three times as many as shown; a second pass over them.
    QList<QPair<qint64, int>> ranked;
    for (auto it = perCode.cbegin(); it != perCode.cend(); ++it)
        if (catalogueRow(it.key()))
            ranked.append({-it.value(), it.key()});
    std::sort(ranked.begin(), ranked.end());
    QStringList candidates;
    QJsonArray candidateIndices;
    for (int i = 0; i < ranked.size() && i < 3 * top; ++i) {
        candidates << QString::number(ranked[i].second);
        candidateIndices.append(codeAt(ranked[i].second));
    }
    if (!candidates.isEmpty())
        scan.run(db, filter, QStringLiteral(" AND code IN (%1)").arg(candidates.join(QLatin1Char(','))),
                 [&](const Row& row) {
                     if (row.install >= 0)
                         adoptionRows.insert(
                             {dayAt(row.day), row.module, row.version, row.install, codeAt(row.code)});
                 });
    // The tables as flat arrays of whole numbers, written as text: there may be millions.
    QByteArray tables;
    const auto write = [&](const char* name, const auto& rows, int width) {
        tables += '"';
        tables += name;
        tables += "\":[";
        bool first = true;
        for (const auto& item : rows) {
            const Key& key = [&]() -> const Key& {
                if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Key>)
                    return item;
                else
                    return item.first;
            }();
            for (int i = 0; i < width; ++i) {
                if (!first)
                    tables += ',';
                first = false;
                tables += QByteArray::number(key[size_t(i)]);
            }
            if constexpr (!std::is_same_v<std::decay_t<decltype(item)>, Key>) {
                tables += ',';
                tables += QByteArray::number(item.second);
            }
        }
        tables += "],";
    };
    write("counts", counts, 4);
    write("triggerCounts", triggerCounts, 4);
    write("installs", installRows, 4);
    write("sessions", sessionRows, 4);
    write("adoption", adoptionRows, 5);
    data.insert(QStringLiteral("days"), dayList);
    data.insert(QStringLiteral("modules"), scan.modules.list);
    data.insert(QStringLiteral("versions"), scan.versions.list);
    data.insert(QStringLiteral("triggers"), scan.triggers.list);
    data.insert(QStringLiteral("codes"), codeList);
    data.insert(QStringLiteral("adoptionCodes"), candidateIndices);
    data.insert(QStringLiteral("top"), top);
    if (!withValues.isEmpty())
        data.insert(QStringLiteral("values"), valueCounts(db, filter, withValues));
    // {tables..., the rest}
    return '{' + tables + QJsonDocument(data).toJson(QJsonDocument::Compact).mid(1);
}

} // namespace ZEM::Zemctl::report
