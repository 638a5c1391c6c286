// The machine-settings stand-in: the registry as Qt INI files, one file a hive.
//
// Key paths are spelt as on Windows: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\...",
// "HKEY_CURRENT_USER\\Software\\Classes\\...", and "HKEY_CLASSES_ROOT\\..." which reads
// the user's classes first and then the machine's, as Windows merges them. An empty value
// name, "." or "Default" is the key's default value. Hive, key and value names match
// without regard to case, as on Windows; a value written into a key the hive has in
// another spelling keeps the hive's spelling.
//
// The hives live in $ZEM_REGISTRY_DIR when it is set (HKEY_LOCAL_MACHINE.ini and
// HKEY_CURRENT_USER.ini), else in /etc/zem/registry/HKEY_LOCAL_MACHINE.ini and
// $XDG_CONFIG_HOME/zem/registry/HKEY_CURRENT_USER.ini. Never in the working directory.
//
// A whole number is written as a REG_DWORD, "dword:0000002a" as regedit exports it, and read
// back as a number (qint64); any other value is text. The user's hive and the folders made for
// it are the user's alone (0600 and 0700, whatever the umask): it may hold a token.
//
// A hive is read only when it is a regular file of at most maxHiveBytes; any other is
// passed over as if absent (and said so once on standard error), and is never written.
#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

#include "emulation/winapi.h"

namespace ZEM::Emulation {

constexpr qint64 maxHiveBytes = 4 << 20;

ZEMWINAPI QString hiveFile(const QString& hiveName);
// Why the hive file `file` cannot be used (not a regular file, too large); empty when it
// can, or does not exist.
ZEMWINAPI QString hiveProblem(const QString& file);
ZEMWINAPI QVariant readRegistryValue(const QString& keyPath, const QString& valueName);
ZEMWINAPI bool writeRegistryValue(const QString& keyPath, const QString& valueName, const QVariant& value);
// Removes the key with its values and subkeys.
ZEMWINAPI bool removeRegistryKey(const QString& keyPath);
// Removes one value of the key; true as well when it is not there.
ZEMWINAPI bool removeRegistryValue(const QString& keyPath, const QString& valueName);

} // namespace ZEM::Emulation
