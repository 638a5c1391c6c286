#include "peers/actionlog/logfile.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>

#ifdef _WIN32
#  include <QtCore/QDir>
#  include <QtCore/QFileInfo>
#  include <windows.h>
#else
#  include <QtCore/QFile>
#  include <cerrno>
#  include <cstring>
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace ZEM::ActionLog {
namespace {

const QString notRegular = QStringLiteral("not a regular file");

// Puts `bytes` at the end of the file whole, also when another process (a second instance of
// the host, say) appends to the same file meanwhile. The file is opened for each line, so a
// log that was rotated or removed is followed. Only a regular file is written: a FIFO or a
// device would hold the host's thread up or fail on every line. Gives the fault, or empty.
QString appendWhole(const QString& path, const QByteArray& bytes)
{
#ifdef _WIN32
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return notRegular;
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
        fault = notRegular;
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
#else
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return notRegular;
    // O_NONBLOCK: a FIFO put there meanwhile fails at once instead of waiting for a reader.
    // O_APPEND: the system puts each write at the end in one step.
    const int file =
        ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (file < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    QString fault;
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        fault = notRegular;
    } else {
        const ssize_t written = ::write(file, bytes.constData(), size_t(bytes.size()));
        if (written < 0)
            fault = QString::fromLocal8Bit(std::strerror(errno));
        else if (written != bytes.size())
            fault = QStringLiteral("short write");
    }
    ::close(file);
    return fault;
#endif
}

} // namespace

void LogFile::setPath(const QString& file)
{
    QMutexLocker guard(&lock);
    path = file;
    hasPath = !file.isEmpty();
    failing = false;
}

bool LogFile::isOpen() const
{
    return hasPath;
}

void LogFile::append(QJsonObject line)
{
    line.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    appendBytes(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

void LogFile::appendBytes(const QByteArray& bytes)
{
    QMutexLocker guard(&lock);
    if (path.isEmpty())
        return;
    const QString fault = appendWhole(path, bytes);
    // Told once until a line is written again: a full disk must not cost a message per action.
    if (!fault.isEmpty() && !failing)
        qCInfo(actionLogCategory, "log file %s not written: %s", qUtf8Printable(path), qUtf8Printable(fault));
    failing = !fault.isEmpty();
}

} // namespace ZEM::ActionLog
