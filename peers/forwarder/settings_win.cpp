/*
 * Reads settings from the Windows registry through QSettings and finds the store's folder from the
 * environment or the generic data location.
 */
#include "peers/forwarder/settings.h"

#include <QtCore/QDir>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include "peers/forwarder/ZEMForwarder.h"

namespace ZEM::Forwarder {

QString forwarderSetting(const QString& name)
{
    // The machine key is tried first, so its value hides the user's, even when it is an empty
    // text.
    for (const char* key : {ZEMForwarderSettings::machineKey, ZEMForwarderSettings::userKey}) {
        // NativeFormat makes QSettings take the text as a registry path, not a file name.
        const QSettings settings(QString::fromLatin1(key), QSettings::NativeFormat);
        const QVariant value = settings.value(name);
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
    // %LOCALAPPDATA%: the store is the machine's own and never roams.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Varnel/ZEM/Forwarder");
}

} // namespace ZEM::Forwarder
