/*
 * Gives a process's start on Windows as the decimal text of its 64-bit creation time, so an id
 * that was reused yields another text.
 */
#include "peers/forwarder/process.h"

#include <windows.h>

namespace ZEM::Forwarder {

QString processStart(qint64 pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_INVALID_PARAMETER ? QStringLiteral("gone") : QString();
    QString start;
    DWORD code = 0;
    FILETIME created, exited, kernel, user;
    // An ended process can still be opened while some handle to it remains, so its exit code is
    // checked too.
    if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE)
        start = QStringLiteral("gone");
    else if (GetProcessTimes(process, &created, &exited, &kernel, &user))
        start = QString::number((quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    CloseHandle(process);
    return start;
}

} // namespace ZEM::Forwarder
