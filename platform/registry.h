// The machine's and the user's settings: the registry on Windows, its stand-in elsewhere.
// Every part of the tree that reads or writes the registry, or asks for the user's own data
// folder, does it here.
//
// Keys are spelt as Windows spells them: "HKEY_LOCAL_MACHINE\\SOFTWARE\\...",
// "HKEY_CURRENT_USER\\Software\\Classes\\..." (HKLM and HKCU also serve). An empty value
// name is the key's default value.
#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace ZEM {

// The value, or an invalid QVariant when the key or the value is absent.
QVariant readRegistryValue(const QString& key, const QString& valueName);
// Writes the value as text, making the key when it is missing.
bool writeRegistryValue(const QString& key, const QString& valueName, const QString& value);
// Removes the key with its values and subkeys; true as well when it is not there.
bool removeRegistryKey(const QString& key);
// Removes one value of the key; true as well when it is not there.
bool removeRegistryValue(const QString& key, const QString& valueName);

// The user's own data folder on this machine, never one that roams: %LOCALAPPDATA% on
// Windows, $XDG_DATA_HOME or ~/.local/share elsewhere. No trailing separator.
QString userDataFolder();
// The same folder of every user of this machine whose home this account can list: each home
// folder's .local/share (the users of /etc/passwd) elsewhere, each profile's AppData\Local on
// Windows. This user's own comes first.
QStringList everyUsersDataFolder();

} // namespace ZEM
