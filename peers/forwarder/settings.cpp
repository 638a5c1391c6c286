/*
 * Reads, writes and removes the forwarder's named values in the registry, picking the machine's or
 * the user's key for each call. Settings and policies lie under separate keys, and the functions
 * here only read policies. The folder of the store is worked out here as well.
 */
#include "peers/forwarder/settings.h"

#include <QtCore/QDir>

#include "peers/forwarder/ZEMForwarder.h"
#include "platform/registry.h"

namespace ZEM::Forwarder {

QString settingsKey(SettingScope scope)
{
    return QString::fromLatin1(scope == SettingScope::Machine ? ZEMForwarderSettings::machineKey
                                                              : ZEMForwarderSettings::userKey);
}

QString forwarderSetting(SettingScope scope, const QString& name)
{
    const QVariant value = readRegistryValue(settingsKey(scope), name);
    return value.isValid() ? value.toString() : QString();
}

QString policyKey(SettingScope scope)
{
    return QString::fromLatin1(scope == SettingScope::Machine ? ZEMForwarderSettings::machinePolicyKey
                                                              : ZEMForwarderSettings::userPolicyKey);
}

QString forwarderPolicy(SettingScope scope, const QString& name)
{
    const QVariant value = readRegistryValue(policyKey(scope), name);
    return value.isValid() ? value.toString() : QString();
}

bool setForwarderSetting(SettingScope scope, const QString& name, const QString& value)
{
    return writeRegistryValue(settingsKey(scope), name, value);
}

bool removeForwarderSetting(SettingScope scope, const QString& name)
{
    return removeRegistryValue(settingsKey(scope), name);
}

QString storeFolder()
{
    const QString chosen = qEnvironmentVariable("ZEM_FORWARDER_DATA");
    // A variable that is set but empty counts as unset, so the store's path is never built from an
    // empty string. cleanPath drops a trailing slash, so "D:/data/" becomes "D:/data" and a file
    // name can follow after one "/".
    if (!chosen.isEmpty())
        return QDir::cleanPath(chosen);
    // The machine's own folder: the store never roams with the user.
    return userDataFolder() + QStringLiteral("/Varnel/ZEM/Forwarder");
}

} // namespace ZEM::Forwarder
