#include "peers/forwarder/process.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ZEM::Forwarder {

QString processStart(qint64 pid)
{
    // The 22nd field of /proc/<pid>/stat is the start in clock ticks since boot; with the
    // boot's id it names one process for good. The name (field 2) may hold spaces and
    // parentheses, so the fields are counted from its last ')'.
    const QByteArray statPath = QStringLiteral("/proc/%1/stat").arg(pid).toLatin1();
    const int fd = ::open(statPath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ESRCH ? QStringLiteral("gone") : QString();
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    QFile boot(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (got <= 0 || !boot.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray line(buffer, int(got));
    const int nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0)
        return QString();
    const QList<QByteArray> fields = line.mid(nameEnd + 2).split(' ');
    // fields[0] is field 3 (the state), so field 22 is fields[19].
    if (fields.size() < 20)
        return QString();
    return QString::fromLatin1(boot.read(64).trimmed() + ':' + fields[19]);
}

} // namespace ZEM::Forwarder
