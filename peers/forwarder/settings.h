// The forwarder's policies and settings (the machine's and the user's) and the per-user folder of
// its store, over the platform's registry seam.
#pragma once

#include <QtCore/QString>

namespace ZEM::Forwarder {

enum class SettingScope { Machine, User };

// HKEY_LOCAL_MACHINE\SOFTWARE\Varnel\ZEM\Forwarder or HKEY_CURRENT_USER\Software\Varnel\ZEM\Forwarder.
QString settingsKey(SettingScope scope);

// HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Varnel\ZEM\Forwarder or
// HKEY_CURRENT_USER\Software\Policies\Varnel\ZEM\Forwarder, where Group Policy writes.
QString policyKey(SettingScope scope);
// The policy value `name` as text in `scope` (a REG_DWORD as its number); a null string when none.
QString forwarderPolicy(SettingScope scope, const QString& name);

// The value `name` as text in `scope` (a REG_DWORD as its number); a null string when it has none.
QString forwarderSetting(SettingScope scope, const QString& name);
bool setForwarderSetting(SettingScope scope, const QString& name, const QString& value);
// True as well when the value is not there.
bool removeForwarderSetting(SettingScope scope, const QString& name);

// The folder that holds the store; $ZEM_FORWARDER_DATA when set.
QString storeFolder();

} // namespace ZEM::Forwarder
