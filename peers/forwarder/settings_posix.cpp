/*
 * Looks a setting up by name in the emulated registry and finds the store's folder from the
 * environment or the generic data location.
 */
#include "peers/forwarder/settings.h"

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>

#include "emulation/registry.h"
#include "peers/forwarder/ZEMForwarder.h"

namespace ZEM::Forwarder {

QString forwarderSetting(const QString& name)
{
    // The order is the precedence: the first key that has the value wins, even with an empty text,
    // so a machine value hides the user's.
    for (const char* key : {ZEMForwarderSettings::machineKey, ZEMForwarderSettings::userKey}) {
        const QVariant value = zemwin::readRegistryValue(QString::fromLatin1(key), name);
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
    // $XDG_DATA_HOME or ~/.local/share
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Varnel/ZEM/Forwarder");
}

} // namespace ZEM::Forwarder
