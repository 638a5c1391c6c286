#include "platform/system.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include "peers/contract/ZEMCom.h"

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

} // namespace

unsigned currentProcessor()
{
    return GetCurrentProcessorNumber();
}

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
