#include "tools/zemctl/report/store.h"

#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QStandardPaths>

#include <sqlite3.h>

#include <functional>
#include <limits>

#include "records/catalogue.h"
#include "tools/zemctl/host.h"

namespace zemctl::report {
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

class Statement {
public:
    Statement(sqlite3* db, const QString& sql)
    {
        const QByteArray text = sql.toUtf8();
        if (sqlite3_prepare_v2(db, text.constData(), text.size(), &statement, nullptr) != SQLITE_OK)
            throw Failure(QStringLiteral("report database: %1").arg(QString::fromUtf8(sqlite3_errmsg(db))));
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const QString& text)
    {
        if (text.isNull()) {
            sqlite3_bind_null(statement, index);
            return;
        }
        const QByteArray bytes = text.toUtf8();
        sqlite3_bind_text(statement, index, bytes.constData(), bytes.size(), SQLITE_TRANSIENT);
    }
    void bind(int index, qint64 number) { sqlite3_bind_int64(statement, index, number); }
    void bindFilter(const Filter& filter)
    {
        bind(1, filter.from.isEmpty() ? std::numeric_limits<qint64>::min() : dayNumber(filter.from));
        bind(2, filter.to.isEmpty() ? std::numeric_limits<qint64>::max() : dayNumber(filter.to));
        bind(3, filter.module.isEmpty() ? QString() : filter.module);
        bind(4, filter.version.isEmpty() ? QString() : filter.version);
    }
    bool row()
    {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_ROW)
            return true;
        if (result != SQLITE_DONE)
            throw Failure(QStringLiteral("report database: %1")
                              .arg(QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement)))));
        return false;
    }
    qint64 integer(int column) { return sqlite3_column_int64(statement, column); }
    QString text(int column)
    {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                 sqlite3_column_bytes(statement, column));
    }
    bool isNull(int column) { return sqlite3_column_type(statement, column) == SQLITE_NULL; }

private:
    sqlite3_stmt* statement = nullptr;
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

bool importFile(Database& database, const QString& file, const std::function<void(const Problem&)>& problem,
                Imported& imported, QString& error)
{
    constexpr int rowsPerTransaction = 50000;
    int pending = 0;
    database.begin();
    const auto action = [&](Action&& read) {
        if (database.add(read))
            ++imported.added;
        if (++pending == rowsPerTransaction) {
            database.commit();
            database.begin();
            pending = 0;
        }
    };
    const bool read = readFile(file, action, problem, imported.counts, error);
    database.commit();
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
    // $XDG_DATA_HOME or ~/.local/share here, %LOCALAPPDATA% on Windows.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Varnel/ZEM/Report/report.db");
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

bool Database::add(const Action& action)
{
    const auto text = [&](int index, const QString& value) {
        const QByteArray bytes = value.toUtf8();
        sqlite3_bind_text(insert, index, bytes.constData(), bytes.size(), SQLITE_TRANSIENT);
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
    sqlite3_bind_text(insertPayload, 2, action.payload.constData(), action.payload.size(), SQLITE_TRANSIENT);
    const int stored = sqlite3_step(insertPayload);
    sqlite3_reset(insertPayload);
    if (stored != SQLITE_DONE)
        fail(QStringLiteral("cannot add to"));
    return true;
}

QJsonObject Database::summary(const Filter& filter, int top, const QStringList& withValues)
{
    QJsonObject result;
    {
        Statement headline(
            db, QStringLiteral("SELECT count(*), count(DISTINCT nullif(install, '')), "
                               "count(DISTINCT CASE WHEN session != '' THEN install || char(31) || "
                               "session END), count(DISTINCT day), min(day), max(day) FROM records") +
                    QLatin1String(filterSql));
        headline.bindFilter(filter);
        headline.row();
        result.insert(QStringLiteral("records"), headline.integer(0));
        result.insert(QStringLiteral("installs"), headline.integer(1));
        result.insert(QStringLiteral("sessions"), headline.integer(2));
        result.insert(QStringLiteral("days"), headline.integer(3));
        result.insert(QStringLiteral("firstDay"),
                      headline.isNull(4) ? QJsonValue() : dayText(headline.integer(4)));
        result.insert(QStringLiteral("lastDay"),
                      headline.isNull(5) ? QJsonValue() : dayText(headline.integer(5)));
    }
    const double installs = result.value(QStringLiteral("installs")).toDouble();
    Statement codes(
        db, QStringLiteral("SELECT code, count(*), count(DISTINCT nullif(install, '')) FROM records") +
                QLatin1String(filterSql) + QStringLiteral(" GROUP BY code ORDER BY 2 DESC, 1"));
    codes.bindFilter(filter);
    QJsonArray topActions, unknown;
    while (codes.row()) {
        const int code = int(codes.integer(0));
        const ZEM::ActionEntry* row = catalogueRow(code);
        if (!row) {
            unknown.append(
                QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("records"), codes.integer(1)}});
            continue;
        }
        if (topActions.size() >= top)
            continue;
        topActions.append(QJsonObject{
            {QStringLiteral("code"), code},
            {QStringLiteral("name"), row->name.toString()},
            {QStringLiteral("group"), row->group().toString()},
            {QStringLiteral("records"), codes.integer(1)},
            {QStringLiteral("installs"), codes.integer(2)},
            {QStringLiteral("adoption"), installs > 0 ? double(codes.integer(2)) / installs : 0.0}});
    }
    result.insert(QStringLiteral("top"), topActions);
    result.insert(QStringLiteral("unknownCodes"), unknown);
    if (!withValues.isEmpty())
        result.insert(QStringLiteral("values"), valueCounts(db, filter, withValues));
    return result;
}

QJsonObject Database::pageData(const Filter& filter, int top, const QStringList& withValues)
{
    // Each text becomes its position in a list; installs and sessions are only numbered, so
    // the page carries no id of either.
    struct Names {
        QHash<QString, int> index;
        QJsonArray list;
        int of(const QString& name)
        {
            auto found = index.find(name);
            if (found == index.end()) {
                found = index.insert(name, list.size());
                list.append(name);
            }
            return *found;
        }
    } days, modules, versions, triggers, installs, sessions;
    QHash<int, int> codes;
    QJsonArray codeList;
    const auto codeAt = [&](int code) {
        auto found = codes.find(code);
        if (found == codes.end()) {
            found = codes.insert(code, codeList.size());
            const ZEM::ActionEntry* row = catalogueRow(code);
            codeList.append(row ? QJsonArray{code, row->name.toString(), row->group().toString()}
                                : QJsonArray{code});
        }
        return *found;
    };
    // A table as one flat array of whole numbers, from a query whose first columns are day,
    // module and version.
    const auto table = [&](const QString& select, const QString& groupBy,
                           const std::function<void(Statement&, QJsonArray&)>& rest) {
        Statement rows(db, QStringLiteral("SELECT day, module, version") + select +
                               QStringLiteral(" FROM records") + QLatin1String(filterSql) +
                               QStringLiteral(" GROUP BY day, module, version") + groupBy);
        rows.bindFilter(filter);
        QJsonArray flat;
        while (rows.row()) {
            flat.append(days.of(dayText(rows.integer(0))));
            flat.append(modules.of(rows.text(1)));
            flat.append(versions.of(rows.text(2)));
            rest(rows, flat);
        }
        return flat;
    };
    const QJsonArray counts = table(QStringLiteral(", code, trigger, count(*)"),
                                    QStringLiteral(", code, trigger"), [&](Statement& row, QJsonArray& flat) {
                                        flat.append(codeAt(int(row.integer(3))));
                                        flat.append(triggers.of(row.text(4)));
                                        flat.append(row.integer(5));
                                    });
    const QJsonArray installRows =
        table(QStringLiteral(", install"), QStringLiteral(", install HAVING install != ''"),
              [&](Statement& row, QJsonArray& flat) { flat.append(installs.of(row.text(3))); });
    const QJsonArray sessionRows =
        table(QStringLiteral(", install || char(31) || session"),
              QStringLiteral(", install, session HAVING session != ''"),
              [&](Statement& row, QJsonArray& flat) { flat.append(sessions.of(row.text(3))); });
    // Which installs used an action, for the actions that can be among the page's top ones:
    // the leading catalogue codes with the command line's filter, three times as many as shown.
    QStringList candidates;
    {
        Statement leading(db, QStringLiteral("SELECT code FROM records") + QLatin1String(filterSql) +
                                  QStringLiteral(" GROUP BY code ORDER BY count(*) DESC, code"));
        leading.bindFilter(filter);
        while (candidates.size() < 3 * top && leading.row())
            if (catalogueRow(int(leading.integer(0))))
                candidates << QString::number(leading.integer(0));
    }
    const QJsonArray adoption =
        candidates.isEmpty() ? QJsonArray()
                             : table(QStringLiteral(", install, code"),
                                     QStringLiteral(", install, code HAVING install != '' AND code IN (%1)")
                                         .arg(candidates.join(QLatin1Char(','))),
                                     [&](Statement& row, QJsonArray& flat) {
                                         flat.append(installs.of(row.text(3)));
                                         flat.append(codeAt(int(row.integer(4))));
                                     });
    QJsonArray candidateIndices;
    for (const QString& code : candidates)
        candidateIndices.append(codeAt(code.toInt()));
    QJsonObject data{{QStringLiteral("days"), days.list},
                     {QStringLiteral("modules"), modules.list},
                     {QStringLiteral("versions"), versions.list},
                     {QStringLiteral("triggers"), triggers.list},
                     {QStringLiteral("codes"), codeList},
                     {QStringLiteral("counts"), counts},
                     {QStringLiteral("installs"), installRows},
                     {QStringLiteral("sessions"), sessionRows},
                     {QStringLiteral("adoption"), adoption},
                     {QStringLiteral("adoptionCodes"), candidateIndices},
                     {QStringLiteral("top"), top}};
    if (!withValues.isEmpty())
        data.insert(QStringLiteral("values"), valueCounts(db, filter, withValues));
    return data;
}

} // namespace zemctl::report
