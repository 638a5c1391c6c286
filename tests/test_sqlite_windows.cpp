// The SQLite built for Windows from Debian's source: what the forwarder's store relies on.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

namespace {

// One connection, closed with the object. The folder it lies in must outlive it, so a test
// declares its QTemporaryDir first: locals are destroyed in reverse order.
struct Database {
    sqlite3* handle = nullptr;
    explicit Database(const QString& path)
    {
        EXPECT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &handle,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
    }
    ~Database() { sqlite3_close(handle); }

    QByteArray value(const char* sql) const
    {
        // Stays null when the prepare fails, which sqlite3_finalize() accepts. The column's text
        // is copied before that call, since finalizing frees it; no row gives an empty result.
        sqlite3_stmt* statement = nullptr;
        QByteArray result;
        if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return result;
    }

    int run(const char* sql) const { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr); }
};

} // namespace

TEST(SqliteWindows, BuiltThreadSafeWithoutLoadableExtensions)
{
    // 1 is SQLite's serialized mode, in which threads may share one connection.
    EXPECT_EQ(sqlite3_threadsafe(), 1);
    EXPECT_EQ(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"), 1);
}

// Two connections stand for two host processes sharing the user's store.
TEST(SqliteWindows, WalStoreIsSharedByTwoConnections)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString folder = temporary.filePath(QStringLiteral("user data"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(QStringLiteral("store.db"));

    Database writer(path);
    EXPECT_EQ(writer.value("PRAGMA journal_mode=WAL"), QByteArray("wal"));
    ASSERT_EQ(writer.run("CREATE TABLE records(payload TEXT); PRAGMA user_version=1"), SQLITE_OK);
    Database reader(path);
    ASSERT_EQ(writer.run("BEGIN; INSERT INTO records VALUES('一'); INSERT INTO records VALUES('two')"),
              SQLITE_OK);
    // The reader sees the last committed state, 0 rows, without waiting for the writer's open
    // transaction. value() finalizes its statement, which ends that read, so the same query after
    // COMMIT gives 2.
    EXPECT_EQ(reader.value("SELECT count(*) FROM records"), QByteArray("0"));
    ASSERT_EQ(writer.run("COMMIT"), SQLITE_OK);
    EXPECT_EQ(reader.value("SELECT count(*) FROM records"), QByteArray("2"));
    EXPECT_EQ(reader.value("PRAGMA user_version"), QByteArray("1"));
    EXPECT_EQ(reader.value("SELECT payload FROM records WHERE rowid=1"), QByteArray("一"));
    // Looked for while both connections are open: SQLite normally removes the file when the last
    // one closes.
    EXPECT_TRUE(QFile::exists(path + QStringLiteral("-wal")));
}
