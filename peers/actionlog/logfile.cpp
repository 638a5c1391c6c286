#include "peers/actionlog/logfile.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>

#ifdef _WIN32
#  include <QtCore/QDir>
#  include <windows.h>
#else
#  include <QtCore/QFile>
#endif

namespace actionlog {
namespace {

// Puts `bytes` at the end of the file whole, also when another process (a second instance of
// the host, say) appends to the same file meanwhile. The file is opened for each line, so a
// log that was rotated or removed is followed.
void appendWhole(const QString& path, const QByteArray& bytes)
{
#ifdef _WIN32
    // QFile's append mode seeks to the end when it opens and writes at that place later,
    // where another process's line may have landed meanwhile; and not every Windows makes an
    // append-only handle's write one step (Wine's does not). So the writers take an exclusive
    // lock on one byte far past any end of the file, which no reader or writer of the data
    // touches, and write at the end while they hold it.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
                                    GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    OVERLAPPED place{};
    place.OffsetHigh = 0x7fffffff;
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place)) {
        DWORD written = 0;
        if (SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_END))
            WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr);
        UnlockFileEx(file, 0, 1, 0, &place);
    }
    CloseHandle(file);
#else
    // O_APPEND: the system puts each write at the end in one step.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        file.write(bytes);
#endif
}

} // namespace

void LogFile::setPath(const QString& file)
{
    QMutexLocker guard(&lock);
    path = file;
}

bool LogFile::isOpen() const
{
    QMutexLocker guard(&lock);
    return !path.isEmpty();
}

void LogFile::append(QJsonObject line)
{
    line.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    QMutexLocker guard(&lock);
    if (path.isEmpty())
        return;
    appendWhole(path, bytes);
}

} // namespace actionlog
