#include "tools/zemctl/report/store.h"

#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QStandardPaths>

#include <sqlite3.h>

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
  topic TEXT NOT NULL,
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
            db, QStringLiteral("SELECT json_extract(payload, ?5) AS value, count(*) FROM records") +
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
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    exec(schema);
    if (sqlite3_prepare_v2(
            db,
            "INSERT OR IGNORE INTO records (id, time_ns, day, install, session, module, version, "
            "code, trigger, topic, payload) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            -1, &insert, nullptr) != SQLITE_OK)
        fail(QStringLiteral("not a report database"));
}

Database::~Database()
{
    sqlite3_finalize(insert);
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
    sqlite3_bind_text(insert, 11, action.payload.constData(), action.payload.size(), SQLITE_TRANSIENT);
    const int result = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (result != SQLITE_DONE)
        fail(QStringLiteral("cannot add to"));
    return sqlite3_changes(db) > 0;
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

QJsonObject Database::pageData(const Filter& filter, const QStringList& withValues)
{
    Statement rows(db,
                   QStringLiteral("SELECT day, module, version, install, session, code, trigger, count(*) "
                                  "FROM records") +
                       QLatin1String(filterSql) +
                       QStringLiteral(" GROUP BY day, module, version, install, session, code, trigger"));
    rows.bindFilter(filter);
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
    } modules, versions, triggers;
    QHash<QString, int> installs, sessions;
    QHash<qint64, int> days;
    QJsonArray dayList;
    QHash<int, int> codes;
    QJsonArray codeList;
    QJsonArray flat;
    while (rows.row()) {
        const qint64 day = rows.integer(0);
        auto dayAt = days.find(day);
        if (dayAt == days.end()) {
            dayAt = days.insert(day, dayList.size());
            dayList.append(dayText(day));
        }
        const QString install = rows.text(3);
        const QString session = rows.text(4);
        int installAt = -1, sessionAt = -1;
        if (!install.isEmpty())
            installAt = *installs.insert(install, installs.value(install, installs.size()));
        if (!session.isEmpty()) {
            const QString key = install + QChar(31) + session;
            sessionAt = *sessions.insert(key, sessions.value(key, sessions.size()));
        }
        const int code = int(rows.integer(5));
        auto codeAt = codes.find(code);
        if (codeAt == codes.end()) {
            codeAt = codes.insert(code, codeList.size());
            const ZEM::ActionEntry* row = catalogueRow(code);
            codeList.append(row ? QJsonArray{code, row->name.toString(), row->group().toString()}
                                : QJsonArray{code});
        }
        for (qint64 value : {qint64(*dayAt), qint64(modules.of(rows.text(1))),
                             qint64(versions.of(rows.text(2))), qint64(installAt), qint64(sessionAt),
                             qint64(*codeAt), qint64(triggers.of(rows.text(6))), rows.integer(7)})
            flat.append(value);
    }
    QJsonObject data{{QStringLiteral("days"), dayList},           {QStringLiteral("modules"), modules.list},
                     {QStringLiteral("versions"), versions.list}, {QStringLiteral("triggers"), triggers.list},
                     {QStringLiteral("codes"), codeList},         {QStringLiteral("rows"), flat}};
    if (!withValues.isEmpty())
        data.insert(QStringLiteral("values"), valueCounts(db, filter, withValues));
    return data;
}

} // namespace zemctl::report
