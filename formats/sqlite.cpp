/*
 * Wraps the SQLite C calls for one statement: it is prepared on construction, bound, stepped, read
 * by column and finalized on destruction. Binds return the statement for chaining and drop
 * SQLite's result code, so a failed bind shows only through error().
 */
#include "formats/sqlite.h"

#include <sqlite3.h>

#include "formats/utf8.h"

namespace ZEM::Formats {

Statement::Statement(sqlite3* db, const char* sql, qint64* scans) : db(db), scans(scans)
{
    prepareCode = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
}

Statement::Statement(sqlite3* db, const QByteArray& sql, qint64* scans) : db(db), scans(scans)
{
    prepareCode = sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &statement, nullptr);
}

Statement::~Statement()
{
    // Read before finalizing, which frees the counter; the 0 leaves it unreset, so it covers each
    // run of the statement.
    if (scans && statement)
        *scans += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
    sqlite3_finalize(statement);
}

QString Statement::error() const
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
}

Statement& Statement::bind(int index, qint64 value)
{
    sqlite3_bind_int64(statement, index, value);
    return *this;
}

Statement& Statement::bind(int index, const QString& value)
{
    const QByteArray bytes = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the text, since bytes dies on return.
    sqlite3_bind_text(statement, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bindNull(int index)
{
    sqlite3_bind_null(statement, index);
    return *this;
}

Statement& Statement::bindUtf8(int index, const QByteArray& value)
{
    // SQLITE_STATIC: SQLite keeps the caller's pointer and copies nothing.
    sqlite3_bind_text(statement, index, value.constData(), int(value.size()), SQLITE_STATIC);
    return *this;
}

int Statement::step()
{
    return statement ? sqlite3_step(statement) : SQLITE_ERROR;
}

bool Statement::run()
{
    const int result = step();
    // Bindings survive this reset, so a rerun reuses any value not bound again.
    sqlite3_reset(statement);
    return result == SQLITE_DONE || result == SQLITE_ROW;
}

void Statement::reset()
{
    sqlite3_reset(statement);
    // sqlite3_reset alone keeps the old bindings, including pointers from bindUtf8.
    sqlite3_clear_bindings(statement);
}

qint64 Statement::integer(int column) const
{
    return sqlite3_column_int64(statement, column);
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(statement, column) == SQLITE_NULL;
}

QString Statement::text(int column) const
{
    const unsigned char* data = sqlite3_column_text(statement, column);
    // The length is asked after sqlite3_column_text, which may convert the value to UTF-8; SQL
    // NULL gives length 0.
    return utf8Text(reinterpret_cast<const char*>(data), data ? sqlite3_column_bytes(statement, column) : 0);
}

QByteArray Statement::utf8(int column) const
{
    const unsigned char* data = sqlite3_column_text(statement, column);
    // Wraps SQLite's own buffer without copying, so a reset or the statement's destruction ends it
    // too.
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data),
                                   data ? sqlite3_column_bytes(statement, column) : 0);
}

} // namespace ZEM::Formats
