#include "peers/forwarder/process.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSysInfo>

namespace ZEM::Forwarder {

// Both are never destroyed: the uploader may still take or renew its lease while the exit
// handlers run.
QString machineId()
{
    static const QString* const id = new QString([] {
        const QByteArray unique = QSysInfo::machineUniqueId();
        return unique.isEmpty() ? QString() : QString::fromLatin1(unique.toHex());
    }());
    return *id;
}

ProcessId ProcessId::current()
{
    static const ProcessId* const self = new ProcessId([] {
        ProcessId made;
        made.machine = machineId();
        made.pid = QCoreApplication::applicationPid();
        made.started = processStart(made.pid);
        return made;
    }());
    return *self;
}

bool ProcessId::knownGone() const
{
    if (machine.isEmpty() || machine != machineId() || pid <= 0 || started.isEmpty())
        return false;
    const QString now = processStart(pid);
    return !now.isEmpty() && now != started;
}

} // namespace ZEM::Forwarder
