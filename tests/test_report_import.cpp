// zemctl report's import into its database, as the command drives it: a fault of the
// database is told as the file's error, never thrown past the import.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

#include "tools/zemctl/report/store.h"

using namespace ZEM::Zemctl::report;

TEST(ReportImport, ADatabaseThatFailsUnderTheImportIsTheFilesErrorNotAThrow)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("report.db"));
    Database database(file);
    // Another connection takes the tables away while the database is open.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE payloads; DROP TABLE records", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);

    Imported imported;
    QString error;
    bool read = true;
    EXPECT_NO_THROW(read = importFile(
                        database, QStringLiteral(ZEM_TEST_DATA "/report/otlp-a.jsonl"), [](const Problem&) {},
                        imported, &error));
    EXPECT_FALSE(read);
    EXPECT_TRUE(error.contains(QLatin1String("no such table"))) << error.toStdString();
    EXPECT_EQ(imported.added, 0) << error.toStdString();
}

// Each text of a record is stored as UTF-8, whatever the characters: one, two, three and
// four bytes long, and a surrogate that is not half of a pair, which is stored as '?'.
TEST(ReportImport, TextsAreStoredAsUtf8)
{
    const struct {
        const char* written; // the pcode as the payload's JSON text writes it
        const char* stored;
    } cases[] = {
        {"GCL", "GCL"},
        {"计价", "计价"},
        {"\\\\u00e9t\\\\u00e9", "été"},
        {"\\\\u8ba1\\\\u4ef7", "计价"},
        {"a\\\\ud83d\\\\ude00b", "a\xF0\x9F\x98\x80"
                                 "b"},
        {"a\\\\ud800b", "a?b"},
        {"a\\\\ude00", "a?"},
        {"", ""},
    };
    QTemporaryDir dir;
    const QString lines = dir.filePath(QStringLiteral("collector.jsonl"));
    {
        QFile out(lines);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        int second = 0;
        for (const auto& c : cases)
            out.write(QByteArray(R"({"method":"Log","payload":"{\"fncode\":1010,\"pcode\":\")") + c.written +
                      R"(\",\"sessionid\":\"s\",\"ver\":\"1\"}","time":"2026-03-02T08:00:0)" +
                      QByteArray::number(second++) + R"(.000Z","topic":"t"})" + "\n");
    }
    const QString file = dir.filePath(QStringLiteral("report.db"));
    {
        Database database(file);
        Imported imported;
        QString error;
        ASSERT_TRUE(importFile(
            database, lines, [](const Problem& problem) { ADD_FAILURE() << problem.message.toStdString(); },
            imported, &error))
            << error.toStdString();
        EXPECT_EQ(imported.added, qint64(std::size(cases)));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT module, session, topic FROM records ORDER BY time_ns", -1, &rows,
                                 nullptr),
              SQLITE_OK);
    for (const auto& c : cases) {
        ASSERT_EQ(sqlite3_step(rows), SQLITE_ROW);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0))), c.stored)
            << c.written;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows, 1))), "s");
    }
    EXPECT_EQ(sqlite3_step(rows), SQLITE_DONE);
    sqlite3_finalize(rows);
    sqlite3_close(db);
}

namespace {

// `count` reference collector lines, each its own record but every tenth a copy of the line
// before it.
QString collectorLines(const QTemporaryDir& dir, int count)
{
    const QString name = dir.filePath(QStringLiteral("many.jsonl"));
    QFile out(name);
    out.open(QIODevice::WriteOnly);
    QByteArray line;
    for (int i = 0; i < count; ++i) {
        if (i % 10 != 9)
            line =
                R"({"method":"Log","payload":"{\"fncode\":1010,\"n\":)" + QByteArray::number(i) +
                R"(,\"pcode\":\"GCL\",\"sessionid\":\"s\",\"ver\":\"1\"}","time":"2026-03-02T08:00:00.000Z","topic":"t"})";
        out.write(line + '\n');
    }
    return name;
}

} // namespace

// Rows go to the database in batches while the file is read: every record of a file of many
// batches is read, each new one added once, and a second import of it adds none.
TEST(ReportImport, AFileOfManyBatchesAddsEachRecordOnce)
{
    QTemporaryDir dir;
    const int count = 5000;
    const QString lines = collectorLines(dir, count);
    Database database(dir.filePath(QStringLiteral("report.db")));
    for (const qint64 expected : {count - count / 10, 0}) {
        Imported imported;
        QString error;
        ASSERT_TRUE(importFile(
            database, lines, [](const Problem& problem) { ADD_FAILURE() << problem.message.toStdString(); },
            imported, &error))
            << error.toStdString();
        EXPECT_EQ(imported.counts.records, count);
        EXPECT_EQ(imported.added, expected);
    }
}

// Where the database refuses the rows while much of the file is still to read, the import
// stops with the database's fault and keeps nothing of the open transaction.
TEST(ReportImport, ADatabaseThatFailsWhileManyBatchesWaitStopsTheImport)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("report.db"));
    const QString lines = collectorLines(dir, 20000);
    Database database(file);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(file).constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE payloads; DROP TABLE records", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);

    Imported imported;
    QString error;
    bool read = true;
    EXPECT_NO_THROW(read = importFile(
                        database, lines, [](const Problem&) {}, imported, &error));
    EXPECT_FALSE(read);
    EXPECT_TRUE(error.contains(QLatin1String("no such table"))) << error.toStdString();
    EXPECT_EQ(imported.added, 0);
}
