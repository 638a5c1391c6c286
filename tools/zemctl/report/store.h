// The report's SQLite database: one row per record, told apart by its id, and the figures
// the summary and the page are made from.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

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

class Database {
public:
    // Opens `file`, making it (and its folder) when missing. Throws Failure for a file that
    // is not such a database or was made by a newer zemctl.
    explicit Database(const QString& file);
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

    // The headline figures, top actions and catalogue codes not known, as JSON (see the
    // manual for the members); `withValues` adds the counts of each value of those keys.
    QJsonObject summary(const Filter& filter, int top, const QStringList& withValues);
    // The JSON text of the tables the page's own filters are computed from, with the
    // members of `data` added (see html.h).
    QByteArray pageData(const Filter& filter, int top, const QStringList& withValues, QJsonObject data);

private:
    void open();
    void exec(const char* sql);
    [[noreturn]] void fail(const QString& what);
    QString file;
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

// The user's default database: report.db in the per-user data folder (ZEM/Report).
QString defaultDatabase();

// yyyy-mm-dd of a day number since 1970-01-01, and back (-1 for a text that is not a date).
QString dayText(qint64 day);
qint64 dayNumber(const QString& text);

} // namespace ZEM::Zemctl::report
