#include "peers/forwarder/settings.h"

#include <QtCore/QDir>

#include "peers/forwarder/ZEMForwarder.h"
#include "platform/registry.h"

namespace ZEM::Forwarder {

QString forwarderSetting(const QString& name)
{
    for (const char* key : {ZEMForwarderSettings::machineKey, ZEMForwarderSettings::userKey}) {
        const QVariant value = readRegistryValue(QString::fromLatin1(key), name);
        if (value.isValid())
            return value.toString();
    }
    return QString();
}

QString storeFolder()
{
    const QString chosen = qEnvironmentVariable("ZEM_FORWARDER_DATA");
    if (!chosen.isEmpty())
        return QDir::cleanPath(chosen);
    // The machine's own folder: the store never roams with the user.
    return userDataFolder() + QStringLiteral("/Varnel/ZEM/Forwarder");
}

} // namespace ZEM::Forwarder
