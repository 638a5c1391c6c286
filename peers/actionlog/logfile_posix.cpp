#include "peers/actionlog/logfile.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZEM::ActionLog {

// The file is opened for each line, so a log that was rotated or removed is followed. Only a
// regular file is written: a FIFO or a device would hold the host's thread up or fail on every
// line.
QString appendWhole(const QString& path, const QByteArray& bytes)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return notRegularFault();
    // O_NONBLOCK: a FIFO put there meanwhile fails at once instead of waiting for a reader.
    // O_APPEND: the system puts each write at the end in one step.
    const int file =
        ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (file < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    QString fault;
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        fault = notRegularFault();
    } else {
        const ssize_t written = ::write(file, bytes.constData(), size_t(bytes.size()));
        if (written < 0)
            fault = QString::fromLocal8Bit(std::strerror(errno));
        else if (written != bytes.size())
            fault = QStringLiteral("short write");
    }
    ::close(file);
    return fault;
}

} // namespace ZEM::ActionLog
