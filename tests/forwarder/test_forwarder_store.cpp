// The store's own rules: schema version, repair of a damaged file, the uploader's lease.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

#include "peers/forwarder/store.h"

using namespace ZEM::Forwarder;

namespace {

int userVersion(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(file).constData(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    const int version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return version;
}

} // namespace

TEST(ForwarderStore, ANewStoreHasTheSchemaVersionAnInstallIdAndTheConfiguredConsent)
{
    QTemporaryDir dir;
    QString error;
    auto store = Store::open(dir.path() + QStringLiteral("/a/b"), Consent::Granted, true, &error);
    ASSERT_TRUE(store) << error.toStdString();
    EXPECT_EQ(userVersion(store->path()), Store::schemaVersion);
    const QString id = store->meta(QStringLiteral("install_id"));
    EXPECT_EQ(id.size(), 36);
    Consent consent = Consent::Pending;
    ASSERT_TRUE(store->consent(&consent));
    EXPECT_EQ(consent, Consent::Granted);
    store.reset();
    // Reopened: the same id, and the configuration no longer decides consent.
    store = Store::open(dir.path() + QStringLiteral("/a/b"), Consent::Revoked, true, &error);
    EXPECT_EQ(store->meta(QStringLiteral("install_id")), id);
    ASSERT_TRUE(store->consent(&consent));
    EXPECT_EQ(consent, Consent::Granted);
}

TEST(ForwarderStore, OnlyTheWriterMakesTheStoreAndSeedsItsConsent)
{
    // The file as a writer in another process has just made it, its schema not yet committed.
    QTemporaryDir dir;
    QFile made(dir.path() + QLatin1Char('/') + Store::fileName());
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.close();
    QString error;
    EXPECT_FALSE(Store::open(dir.path(), Consent::Pending, false, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("not made yet"))) << error.toStdString();
    auto writer = Store::open(dir.path(), Consent::Granted, true, &error);
    ASSERT_TRUE(writer) << error.toStdString();
    auto reader = Store::open(dir.path(), Consent::Revoked, false, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    Consent consent = Consent::Pending;
    ASSERT_TRUE(reader->consent(&consent));
    EXPECT_EQ(consent, Consent::Granted);
}

TEST(ForwarderStore, ADamagedFileIsMovedAsideAndNamed)
{
    const QByteArray damaged[] = {QByteArray("not a database at all, just text").repeated(200),
                                  QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\xff')};
    for (const QByteArray& content : damaged) {
        QTemporaryDir dir;
        QFile file(dir.path() + QLatin1Char('/') + Store::fileName());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QString error, aside;
        auto store = Store::open(dir.path(), Consent::Pending, true, &error, &aside);
        ASSERT_TRUE(store) << error.toStdString();
        EXPECT_TRUE(aside.startsWith(file.fileName() + QStringLiteral(".corrupt-"))) << aside.toStdString();
        EXPECT_EQ(store->meta(QStringLiteral("moved_aside")), aside);
        QFile kept(aside);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), content);
        EXPECT_TRUE(store->commit({Record()}, {}));
    }
}

TEST(ForwarderStore, AStoreOfANewerSchemaIsLeftAlone)
{
    QTemporaryDir dir;
    QString error;
    auto store = Store::open(dir.path(), Consent::Pending, true, &error);
    store.reset();
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(dir.path() + QLatin1Char('/') + Store::fileName()).constData(), &db);
    sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_FALSE(Store::open(dir.path(), Consent::Pending, true, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("newer forwarder"))) << error.toStdString();
}

TEST(ForwarderStore, OneUploaderHoldsTheLeaseUntilItLapsesOrIsDropped)
{
    QTemporaryDir dir;
    QString error;
    auto first = Store::open(dir.path(), Consent::Pending, true, &error);
    auto second = Store::open(dir.path(), Consent::Pending, false, &error);
    EXPECT_TRUE(first->takeLease(QStringLiteral("a"), 1000, 61000));
    EXPECT_FALSE(second->takeLease(QStringLiteral("b"), 2000, 62000));
    EXPECT_TRUE(first->takeLease(QStringLiteral("a"), 3000, 63000));
    EXPECT_TRUE(second->takeLease(QStringLiteral("b"), 63001, 123001));
    second->dropLease(QStringLiteral("b"));
    EXPECT_TRUE(first->takeLease(QStringLiteral("a"), 64000, 124000));
}

TEST(ForwarderStore, AnUnmakeableFolderIsAClearError)
{
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    EXPECT_FALSE(Store::open(blocker.fileName() + QStringLiteral("/store"), Consent::Pending, true, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot make the store folder"))) << error.toStdString();
}

TEST(ForwarderStore, TheQueueDepthsOfLiveHostsAreSummedAndAStaleOneLeftOut)
{
    QTemporaryDir dir;
    QString error;
    auto store = Store::open(dir.path(), Consent::Pending, true, &error);
    const qint64 stale = 120000;
    ASSERT_TRUE(store->reportQueue(QStringLiteral("killed"), 1, 7, 0, stale));
    ASSERT_TRUE(store->reportQueue(QStringLiteral("a"), 2, 10, 50000, stale));
    ASSERT_TRUE(store->reportQueue(QStringLiteral("b"), 3, 5, 60000, stale));
    ASSERT_TRUE(store->reportQueue(QStringLiteral("a"), 2, 20, 125000, stale));
    QueueStats queues = store->queues(130000, stale);
    EXPECT_EQ(queues.queued, 25);
    EXPECT_EQ(queues.hosts, 2);
    store->forgetQueue(QStringLiteral("a"));
    queues = store->queues(130000, stale);
    EXPECT_EQ(queues.queued, 5);
    EXPECT_EQ(queues.hosts, 1);
}
