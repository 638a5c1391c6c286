#include "peers/actionlog/logfile.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <windows.h>

namespace ZEM::ActionLog {

// The file is opened for each line, so a log that was rotated or removed is followed. Only a
// regular file is written: a FIFO or a device would hold the host's thread up or fail on every
// line.
QString appendWhole(const QString& path, const QByteArray& bytes)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return notRegularFault();
    // QFile's append mode seeks to the end when it opens and writes at that place later,
    // where another process's line may have landed meanwhile; and not every Windows makes an
    // append-only handle's write one step (Wine's does not). So the writers take an exclusive
    // lock on one byte far past any end of the file, which no reader or writer of the data
    // touches, and write at the end while they hold it.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                                    GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return QStringLiteral("cannot open (error %1)").arg(GetLastError());
    QString fault;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        fault = notRegularFault();
    } else {
        OVERLAPPED place{};
        place.OffsetHigh = 0x7fffffff;
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place)) {
            DWORD written = 0;
            if (!SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_END) ||
                !WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) ||
                written != DWORD(bytes.size()))
                fault = QStringLiteral("cannot write (error %1)").arg(GetLastError());
            UnlockFileEx(file, 0, 1, 0, &place);
        } else {
            fault = QStringLiteral("cannot lock (error %1)").arg(GetLastError());
        }
    }
    CloseHandle(file);
    return fault;
}

} // namespace ZEM::ActionLog
