#include "platform/system.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include "contract/ZEMCom.h"

namespace ZEM {
namespace {

QString modulePath(HMODULE module)
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, &buffer[0], DWORD(buffer.size()));
        if (length == 0)
            return QString();
        if (length < buffer.size())
            return QDir::fromNativeSeparators(QString::fromWCharArray(buffer.data(), int(length)));
        buffer.resize(buffer.size() * 2);
    }
}

// Filled as the library loads (the system always gives the full path), without a heap
// allocation; empty when the path does not fit.
wchar_t loadedPath[32768];

bool takeLoadedPath()
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ownLibraryPath), &module))
        return false;
    const DWORD capacity = DWORD(sizeof loadedPath / sizeof *loadedPath);
    const DWORD length = GetModuleFileNameW(module, loadedPath, capacity);
    if (length == 0 || length >= capacity) {
        loadedPath[0] = L'\0';
        return false;
    }
    return true;
}

const bool pathTaken = takeLoadedPath();

} // namespace

QString ownLibraryPath()
{
    return pathTaken ? QDir::fromNativeSeparators(QString::fromWCharArray(loadedPath)) : QString();
}

unsigned currentProcessor()
{
    return GetCurrentProcessorNumber();
}

// SetThreadDescription is not in every Windows this runs on, and a name is only a hint.
void nameThisThread(const char*) {}

QString libraryPathOf(const void* address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return QString();
    return modulePath(module);
}

QStringList libraryCandidates(const QString& windowsFileName, const QString& zemFolder)
{
    // The safe search: the ZEM library's folder, the application's, then the system folder.
    // Every candidate is absolute, so the working directory never takes part.
    QStringList folders{zemFolder, QFileInfo(modulePath(nullptr)).absolutePath()};
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        folders << QDir::fromNativeSeparators(QString::fromWCharArray(system, int(length)));
    QStringList candidates;
    for (const QString& folder : folders) {
        const QString candidate = folder + QLatin1Char('/') + windowsFileName;
        if (!folder.isEmpty() && !candidates.contains(candidate, Qt::CaseInsensitive))
            candidates << candidate;
    }
    return candidates;
}

} // namespace ZEM
