// The SQLite statement: text goes in and comes out as UTF-8, and a fault is a code.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "formats/sqlite.h"

using ZEM::Formats::Statement;

namespace {

// Runs the Statement wrapper against a real SQLite database held in memory, checking the text it
// binds and reads, the codes it gives on a fault and the scan count it reports. Each test opens
// its own Memory first and its statements after, so the statements are destroyed before the
// connection closes; sqlite3_close refuses while one is not finalized.
struct Memory {
    Memory() { sqlite3_open(":memory:", &db); }
    ~Memory() { sqlite3_close(db); }
    sqlite3* db = nullptr;
};

TEST(FormatsSqlite, TextIsBoundAndReadAsUtf8)
{
    Memory memory;
    const struct {
        QString text;
        const char* hex;
    } cases[] = {
        {QStringLiteral("plain"), "706C61696E"},
        {QString::fromUtf8("\xC3\xA9t\xC3\xA9"), "C3A974C3A9"},
        {QString::fromUtf8("\xE6\xBC\xA2"), "E6BCA2"},
        {QString::fromUtf8("\xF0\x9F\x98\x80"), "F09F9880"},     // outside the basic plane
        {QString(QChar(0xFEFF)) + QLatin1Char('x'), "EFBBBF78"}, // a byte-order mark first is text too
        {QString(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // One bind fills all three uses of ?1. hex() shows the bytes SQLite itself holds, so a
        // fault in binding cannot be hidden by a matching one in reading.
        Statement query(memory.db, "SELECT hex(?1), ?1, typeof(?1)");
        ASSERT_TRUE(query);
        ASSERT_EQ(query.bind(1, c.text).step(), SQLITE_ROW);
        EXPECT_EQ(query.text(0), QLatin1String(c.hex));
        EXPECT_EQ(query.text(1), c.text);
        EXPECT_EQ(query.utf8(1), c.text.toUtf8());
        EXPECT_EQ(query.text(2), QLatin1String("text")); // a null string is empty text, not NULL
    }
}

TEST(FormatsSqlite, FaultsAreCodesNotExceptions)
{
    Memory memory;
    Statement broken(memory.db, "SELEC 1");
    EXPECT_FALSE(broken);
    EXPECT_EQ(broken.prepared(), SQLITE_ERROR);
    EXPECT_TRUE(broken.error().contains(QLatin1String("syntax")));
    // Stepping a statement that was never prepared reports the code from preparing it.
    EXPECT_EQ(broken.step(), SQLITE_ERROR);
    EXPECT_FALSE(broken.run());

    ASSERT_TRUE(Statement(memory.db, "CREATE TABLE t (v TEXT NOT NULL UNIQUE)").run());
    // This statement is bound and run again after a success and after a failure, so run has to
    // leave it ready for the next bind.
    Statement insert(memory.db, QByteArrayLiteral("INSERT INTO t VALUES (?)"));
    EXPECT_TRUE(insert.bind(1, QStringLiteral("a")).run());
    EXPECT_FALSE(insert.bind(1, QStringLiteral("a")).run()); // the second one breaks UNIQUE
    EXPECT_TRUE(insert.error().contains(QLatin1String("UNIQUE")));
    EXPECT_FALSE(insert.bindNull(1).run());

    Statement count(memory.db, "SELECT count(*), NULL FROM t");
    ASSERT_EQ(count.step(), SQLITE_ROW);
    EXPECT_EQ(count.integer(0), 1);
    EXPECT_TRUE(count.isNull(1));
    EXPECT_TRUE(count.text(1).isNull());
    EXPECT_EQ(count.step(), SQLITE_DONE);
}

TEST(FormatsSqlite, ScansAreAddedWhenTheStatementEnds)
{
    Memory memory;
    ASSERT_TRUE(Statement(memory.db, "CREATE TABLE t (v INTEGER)").run());
    ASSERT_TRUE(Statement(memory.db, "INSERT INTO t VALUES (1), (2), (3)").run());
    qint64 scans = 0;
    {
        // The inner block destroys the statement before scans is checked.
        Statement all(memory.db, "SELECT v FROM t", &scans);
        while (all.step() == SQLITE_ROW) {
        }
    }
    EXPECT_GT(scans, 0);
}

} // namespace
