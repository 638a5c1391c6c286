// The report's SQLite database: one row per record, told apart by its id, and the figures
// the summary and the page are made from.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTimeZone>

#include <array>
#include <memory>
#include <string>

#include "tools/zemctl/report/input.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ZEM::Zemctl::report {

constexpr int schemaVersion = 1;

// What a report counts: days as yyyy-mm-dd (UTC), inclusive; empty means any.
struct Filter {
    QString from, to, module, version;
};

// What the summary's views are asked for beyond the filter.
struct Views {
    QList<int> funnel;                 // the funnel's steps (codes), in order; none: no steps
    QTimeZone zone = QTimeZone::utc(); // the local hours and weekdays of hourWeekday
    bool headlineOnly = false;         // only the headline figures, top actions and codes
    // pageData: the bytes its text may take with each session's order of actions in it (for
    // the page's own funnels); beyond that the order is left out. 0: always left out.
    qint64 pageDataBudget = 0;
};

class Database {
public:
    enum class Access {
        // Makes the file (private to the user, as any folder made for it) when missing.
        Write,
        // Reads only: writes nothing, not even a journal, so it works on a full disk.
        Read
    };
    // Opens `file`. Throws Failure for a file that is not such a database or was made by a
    // newer zemctl, and for reading, for a file that is not there.
    explicit Database(const QString& file, Access access = Access::Write);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Adds the action unless a record of its id is there; true when it was added. Call
    // between begin() and commit().
    bool add(const Action& action);
    void begin();
    void commit();
    // Ends an open transaction without its changes; never throws.
    void rollback();
    // Whether each commit folds the write-ahead log back into the database (on by default);
    // off, for a caller that does it on a connection of its own, beside the writing.
    void setCommitsCheckpoint(bool on);
    const QString& fileName() const { return file; }

    // The headline figures, top actions, catalogue codes not known and the views, as JSON
    // (see the manual for the members), from one pass over the records the filter keeps;
    // `withValues` adds the counts of each value of those keys.
    QJsonObject summary(const Filter& filter, int top, const QStringList& withValues,
                        const Views& views = Views());
    // The headline figures and top actions of `summary` beside those of `then` (the same
    // filter over another period) and the change: the "compare" member of the manual.
    QJsonObject compare(const QJsonObject& summary, const Filter& then, int top);
    // The JSON text of the tables the page's own filters are computed from, with the
    // members of `data` added (see html.h).
    QByteArray pageData(const Filter& filter, int top, const QStringList& withValues, QJsonObject data,
                        const Views& views = Views());

private:
    void open();
    void exec(const char* sql);
    [[noreturn]] void fail(const QString& what);
    void close();
    QString file;
    Access access;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* insertPayload = nullptr;
    std::array<std::string, 8> fields; // the texts of the row add() writes, as UTF-8
};

struct Imported {
    FileCounts counts;
    qint64 added = 0; // records new to the database
};

// Reads `file` into `database`, committing every 50,000 rows; `problem` hears of each
// fault in the file, on the calling thread (the rows are written on another, beside the
// reading, and the database is not to be used elsewhere until the call returns). False
// with `error` set when the file cannot be read at all or the database refuses the rows;
// `imported.added` then counts the rows kept. Never throws.
bool importFile(Database& database, const QString& file, const std::function<void(const Problem&)>& problem,
                Imported& imported, QString* error);

// The user's default database: report.db in the per-user data folder (ZEM/Report), a
// folder made private to the user whenever the database is opened for writing.
QString defaultDatabase();

// Whether version text `a` comes before `b` in version order: dotted parts compared as
// numbers where both are numbers ("5.9" before "5.10"), as text otherwise.
bool versionBefore(const QString& a, const QString& b);

// The ISO week of a day number, as yyyy-Www ("2026-W10"), and its sortable number yyyyww.
QString weekText(int week);
int isoWeek(qint64 day);

// yyyy-mm-dd of a day number since 1970-01-01, and back (-1 for a text that is not a date).
QString dayText(qint64 day);
qint64 dayNumber(const QString& text);

} // namespace ZEM::Zemctl::report
