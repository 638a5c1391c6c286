// One prepared SQLite statement: text bound and read as UTF-8, faults told by return codes
// (SQLite's own), never thrown. The forwarder's store and zemctl report's database use it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

struct sqlite3;
struct sqlite3_stmt;

namespace ZEM::Formats {

class Statement {
public:
    // Prepares `sql`; a statement that did not prepare is false, and each step of it fails.
    // `scans`, when given, gains the statement's full-scan steps when it is finalized.
    Statement(sqlite3* db, const char* sql, qint64* scans = nullptr);
    Statement(sqlite3* db, const QByteArray& sql, qint64* scans = nullptr);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return statement != nullptr; }
    // SQLITE_OK, or the code preparing the statement failed with.
    int prepared() const { return prepareCode; }
    // What SQLite says of the connection's last fault.
    QString error() const;

    Statement& bind(int index, qint64 value);
    // The text as UTF-8, copied; a null string binds as empty text.
    Statement& bind(int index, const QString& value);
    Statement& bindNull(int index);
    // UTF-8 text that stays alive until the statement has run.
    Statement& bindUtf8(int index, const QByteArray& value);

    // SQLITE_ROW or SQLITE_DONE, or an error code.
    int step();
    // One step then a reset, for a statement that returns no rows: true when it ran.
    bool run();
    // Ready to run again, with the bindings cleared.
    void reset();

    qint64 integer(int column) const;
    bool isNull(int column) const;
    QString text(int column) const;
    // The column's UTF-8 bytes, valid until the next step.
    QByteArray utf8(int column) const;
    sqlite3_stmt* handle() const { return statement; }

private:
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    qint64* scans = nullptr;
    int prepareCode = 0;
};

} // namespace ZEM::Formats
