/*
 * Opens, fully writes and closes files through POSIX descriptors.
 */
#include "platform/file.h"

#include <QtCore/QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ZEM {

int openForAppend(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (written <= 0)
            return false;
        // If 60 of 100 bytes were taken, the next pass sends the remaining 40.
        data += written;
        size -= written;
    }
    return true;
}

void closeFile(int fd)
{
    ::close(fd);
}

} // namespace ZEM
