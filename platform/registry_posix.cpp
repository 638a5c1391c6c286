#include "platform/registry.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include "emulation/registry.h"

namespace ZEM {

QVariant readRegistryValue(const QString& key, const QString& valueName)
{
    // The qualified name is needed: unqualified, this would call itself without end.
    return ZEM::Emulation::readRegistryValue(key, valueName);
}

bool writeRegistryValue(const QString& key, const QString& valueName, const QString& value)
{
    return ZEM::Emulation::writeRegistryValue(key, valueName, value);
}

bool removeRegistryKey(const QString& key)
{
    return ZEM::Emulation::removeRegistryKey(key);
}

bool removeRegistryValue(const QString& key, const QString& valueName)
{
    return ZEM::Emulation::removeRegistryValue(key, valueName);
}

QString userDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QStringList everyUsersDataFolder()
{
    QStringList folders{userDataFolder()};
    QFile passwd(QStringLiteral("/etc/passwd"));
    if (!passwd.open(QIODevice::ReadOnly))
        return folders;
    while (!passwd.atEnd()) {
        const QStringList fields = QString::fromUtf8(passwd.readLine()).trimmed().split(QLatin1Char(':'));
        const QString home = fields.value(5);
        const QString folder = QDir::cleanPath(home + QStringLiteral("/.local/share"));
        if (fields.size() >= 7 && QDir::isAbsolutePath(home) && home != QLatin1String("/") &&
            !folders.contains(folder) && QFileInfo(folder).isDir())
            folders << folder;
    }
    return folders;
}

} // namespace ZEM
