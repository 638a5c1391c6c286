#include "platform/registry.h"

#include <QtCore/QStandardPaths>

#include "emulation/registry.h"

namespace ZEM {

QVariant readRegistryValue(const QString& key, const QString& valueName)
{
    return zemwin::readRegistryValue(key, valueName);
}

bool writeRegistryValue(const QString& key, const QString& valueName, const QString& value)
{
    return zemwin::writeRegistryValue(key, valueName, value);
}

bool removeRegistryKey(const QString& key)
{
    return zemwin::removeRegistryKey(key);
}

bool removeRegistryValue(const QString& key, const QString& valueName)
{
    return zemwin::removeRegistryValue(key, valueName);
}

QString userDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

} // namespace ZEM
