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
