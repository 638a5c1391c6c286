// The registry stand-in as the forwarder's settings use it: numbers kept as REG_DWORDs, policies
// read from its Policies keys, and the user's hive (which may hold a token) private.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sys/stat.h>

#include "emulation/registry.h"
#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/config.h"

using namespace ZEM::Forwarder;

// The registry stand-in keeps a number as a REG_DWORD and the user's hive private.
TEST(ForwarderSettings, TheStandInKeepsDwordsAndTheUsersHivePrivate)
{
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("ZEM_REGISTRY_DIR");
    const QString root = dir.filePath(QStringLiteral("a/b"));
    qputenv("ZEM_REGISTRY_DIR", QFile::encodeName(root));
    const mode_t umaskWas = umask(0);
    ASSERT_TRUE(ZEM::Emulation::writeRegistryValue(QLatin1String(ZEMForwarderSettings::userPolicyKey),
                                                   QStringLiteral("Disabled"), 1));
    ASSERT_TRUE(ZEM::Emulation::writeRegistryValue(QLatin1String(ZEMForwarderSettings::userKey),
                                                   QStringLiteral("Headers"), QStringLiteral("a=1")));
    umask(umaskWas);
    const QVariant dword = ZEM::Emulation::readRegistryValue(
        QLatin1String(ZEMForwarderSettings::userPolicyKey), QStringLiteral("Disabled"));
    EXPECT_EQ(dword.type(), QVariant::LongLong);
    EXPECT_EQ(dword.toLongLong(), 1);
    EXPECT_TRUE(readConfig(systemConfigSource()).disabled);
    EXPECT_EQ(readConfig(systemConfigSource()).disabledBy, QStringLiteral("user policy Disabled"));
    const auto mode = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777 : 07777;
    };
    EXPECT_EQ(mode(dir.filePath(QStringLiteral("a"))), 0700u);
    EXPECT_EQ(mode(root), 0700u);
    EXPECT_EQ(mode(ZEM::Emulation::hiveFile(QStringLiteral("HKEY_CURRENT_USER"))), 0600u);
    qputenv("ZEM_REGISTRY_DIR", saved);
}
