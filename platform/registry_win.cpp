#include "platform/registry.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <windows.h>

#include <string>

namespace ZEM {
namespace {

struct Key {
    HKEY root = nullptr;
    std::wstring path; // below the root
};

// Cuts at the first backslash: "HKCU\\Software\\X" gives HKEY_CURRENT_USER and "Software\\X". An
// unknown hive leaves the root null, which callers must test; a bare hive name gives an empty
// path.
Key splitKey(const QString& key)
{
    const int slash = key.indexOf(QLatin1Char('\\'));
    const QString hive = slash < 0 ? key : key.left(slash);
    Key split;
    split.path = slash < 0 ? std::wstring() : key.mid(slash + 1).toStdWString();
    const auto is = [&](const char* name) {
        return hive.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };
    if (is("HKEY_LOCAL_MACHINE") || is("HKLM"))
        split.root = HKEY_LOCAL_MACHINE;
    else if (is("HKEY_CURRENT_USER") || is("HKCU"))
        split.root = HKEY_CURRENT_USER;
    else if (is("HKEY_CLASSES_ROOT") || is("HKCR"))
        split.root = HKEY_CLASSES_ROOT;
    return split;
}

} // namespace

QVariant readRegistryValue(const QString& key, const QString& valueName)
{
    const Key split = splitKey(key);
    if (!split.root)
        return QVariant();
    const std::wstring name = valueName.toStdWString();
    // A null name is how the API addresses the key's default value.
    const wchar_t* value = valueName.isEmpty() ? nullptr : name.c_str();
    DWORD type = 0, size = 0;
    // A REG_EXPAND_SZ comes expanded, as a REG_SZ.
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_DWORD | RRF_RT_REG_QWORD;
    if (RegGetValueW(split.root, split.path.c_str(), value, flags, &type, nullptr, &size) != ERROR_SUCCESS)
        return QVariant();
    // The size is in bytes. The text "ab" with its terminator takes 6, so the buffer gets 3 + 1
    // units; the spare one keeps it terminated. A value that outgrows this before the second call
    // makes that call fail.
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    size = DWORD(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(split.root, split.path.c_str(), value, flags, &type, &buffer[0], &size) != ERROR_SUCCESS)
        return QVariant();
    // Widened from unsigned, so 0xFFFFFFFF reads as 4294967295, not -1.
    if (type == REG_DWORD)
        return QVariant(qint64(*reinterpret_cast<const DWORD*>(buffer.data())));
    if (type == REG_QWORD)
        return QVariant(qint64(*reinterpret_cast<const quint64*>(buffer.data())));
    return QString::fromWCharArray(buffer.c_str());
}

bool writeRegistryValue(const QString& key, const QString& valueName, const QString& value)
{
    const Key split = splitKey(key);
    if (!split.root)
        return false;
    const std::wstring name = valueName.toStdWString();
    const std::wstring data = value.toStdWString();
    // The byte count includes the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
    return RegSetKeyValueW(split.root, split.path.c_str(), valueName.isEmpty() ? nullptr : name.c_str(),
                           REG_SZ, data.c_str(), DWORD((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool removeRegistryKey(const QString& key)
{
    const Key split = splitKey(key);
    // A bare hive is refused, since an empty path would aim the recursive deletion at the whole
    // hive.
    if (!split.root || split.path.empty())
        return false;
    const LSTATUS status = RegDeleteTreeW(split.root, split.path.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return false;
    RegDeleteKeyW(split.root, split.path.c_str());
    return true;
}

bool removeRegistryValue(const QString& key, const QString& valueName)
{
    const Key split = splitKey(key);
    if (!split.root)
        return false;
    const std::wstring name = valueName.toStdWString();
    const LSTATUS status =
        RegDeleteKeyValueW(split.root, split.path.c_str(), valueName.isEmpty() ? nullptr : name.c_str());
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

QString userDataFolder()
{
    // %LOCALAPPDATA%: the machine's own, never roaming.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QStringList everyUsersDataFolder()
{
    QStringList folders{userDataFolder()};
    // The profiles folder holds every user's profile, this one's among them.
    QDir profiles(QDir::homePath());
    if (!profiles.cdUp())
        return folders;
    for (const QString& profile : profiles.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString folder = QDir::cleanPath(profiles.filePath(profile) + QStringLiteral("/AppData/Local"));
        if (folder.compare(QDir::cleanPath(folders.first()), Qt::CaseInsensitive) != 0 &&
            QFileInfo(folder).isDir())
            folders << folder;
    }
    return folders;
}

} // namespace ZEM
