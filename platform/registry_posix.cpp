/*
 * Hands each registry call on unchanged to the emulation, so results and failures are the
 * emulation's own; only the data folder comes from Qt.
 */
#include "platform/registry.h"

#include <QtCore/QStandardPaths>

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

} // namespace ZEM
