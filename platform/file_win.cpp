#include "platform/file.h"

#include <QtCore/QDir>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <limits>
#include <sys/stat.h>

namespace ZEM {

int openForAppend(const QString& path)
{
    return _wopen(path.toStdWString().c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        // _write returns an int, so a chunk is capped at its maximum: 3000000000 bytes go as
        // 2147483647, then 852516353 if the first is written whole.
        const unsigned chunk = unsigned(std::min<qint64>(size, std::numeric_limits<int>::max()));
        const int written = _write(fd, data, chunk);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

void closeFile(int fd)
{
    _close(fd);
}

bool makePrivateFolder(const QString& path)
{
    return QDir().mkpath(path);
}

void makePrivateFile(const QString&) {}

} // namespace ZEM
