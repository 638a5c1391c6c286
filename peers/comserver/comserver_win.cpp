/*
 * Writes, reads and removes COM class registrations in the Windows registry, below
 * Software\Classes of the hive that the scope selects. Registering goes through setValue and
 * unregistering through removeTree, while each of the two lookups reads a single string and gives
 * an empty one on any failure.
 */
#include "peers/comserver/comserver.h"

#include <QtCore/QDir>

namespace zemcom {
namespace {

HKEY rootOf(Scope scope)
{
    return scope == Scope::User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

bool setValue(Scope scope, const QString& key, const wchar_t* name, const QString& value)
{
    const std::wstring path = wide(QStringLiteral("Software\\Classes\\") + key);
    const std::wstring data = wide(value);
    // The size of REG_SZ data is in bytes and includes the terminating NUL: a class id of 38
    // characters takes (38 + 1) * 2 = 78 bytes.
    return RegSetKeyValueW(rootOf(scope), path.c_str(), name, REG_SZ, data.c_str(),
                           DWORD((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool removeTree(Scope scope, const QString& key)
{
    const std::wstring path = wide(QStringLiteral("Software\\Classes\\") + key);
    const LSTATUS status = RegDeleteTreeW(rootOf(scope), path.c_str());
    // A key that is not there counts as removed, so unregistering twice still succeeds. The result
    // of RegDeleteKeyW does not change the answer.
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
        RegDeleteKeyW(rootOf(scope), path.c_str());
        return true;
    }
    return false;
}

} // namespace

bool registerServer(REFCLSID clsid, const QString& progId, const QString& library, Scope scope)
{
    const QString id = guidText(clsid);
    const QString server = QStringLiteral("CLSID\\%1\\InprocServer32").arg(id);
    // "Both": the object is made in the caller's own apartment and called without marshalling.
    return setValue(scope, progId + QStringLiteral("\\CLSID"), nullptr, id) &&
           setValue(scope, server, nullptr, QDir::toNativeSeparators(library)) &&
           setValue(scope, server, L"ThreadingModel", QStringLiteral("Both"));
}

bool unregisterServer(REFCLSID clsid, const QString& progId, Scope scope)
{
    // Stored before the CLSID key is tried, so that a failure here does not skip the second
    // removal.
    const bool progIdGone = removeTree(scope, progId);
    return removeTree(scope, QStringLiteral("CLSID\\") + guidText(clsid)) && progIdGone;
}

QString registeredServer(const QString& classId, Scope scope)
{
    const std::wstring key =
        QStringLiteral("Software\\Classes\\CLSID\\%1\\InprocServer32").arg(classId).toStdWString();
    wchar_t buffer[4096];
    DWORD size = sizeof buffer;
    // RegGetValueW terminates the string itself. A path too long for the buffer makes it fail,
    // which reads as no registration.
    if (RegGetValueW(rootOf(scope), key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return QString();
    return QString::fromWCharArray(buffer);
}

QString registeredClass(const QString& progId, Scope scope)
{
    const std::wstring path =
        wide(QStringLiteral("Software\\Classes\\") + progId + QStringLiteral("\\CLSID"));
    // Enough for a class id in braces, 38 characters and the NUL.
    wchar_t buffer[64];
    DWORD size = sizeof buffer;
    if (RegGetValueW(rootOf(scope), path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
        return QString();
    return QString::fromWCharArray(buffer);
}

} // namespace zemcom
