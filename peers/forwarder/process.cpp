#include "peers/forwarder/process.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSysInfo>

namespace ZEM::Forwarder {

QString machineId()
{
    static const QString id = [] {
        const QByteArray unique = QSysInfo::machineUniqueId();
        return unique.isEmpty() ? QString() : QString::fromLatin1(unique.toHex());
    }();
    return id;
}

ProcessId ProcessId::current()
{
    static const ProcessId self = [] {
        ProcessId made;
        made.machine = machineId();
        made.pid = QCoreApplication::applicationPid();
        made.started = processStart(made.pid);
        return made;
    }();
    return self;
}

bool ProcessId::knownGone() const
{
    if (machine.isEmpty() || machine != machineId() || pid <= 0 || started.isEmpty())
        return false;
    const QString now = processStart(pid);
    return !now.isEmpty() && now != started;
}

} // namespace ZEM::Forwarder
