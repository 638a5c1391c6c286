// Who a process is on this machine, well enough to tell that a lease's holder has died: the
// machine, the process id and the process's start, so that a reused id is not taken for it.
#pragma once

#include <QtCore/QString>

namespace ZEM::Forwarder {

struct ProcessId {
    QString machine; // empty when the machine cannot be told apart from others
    qint64 pid = 0;
    QString started; // empty when unknown

    static ProcessId current();
    // True only when the process is on this machine and is known to have ended (no process
    // under its id, or one that started at another time).
    bool knownGone() const;
};

// The start of process `pid` on this machine, as text comparable for equality; "gone" when
// there is no such process, empty when it cannot be told.
QString processStart(qint64 pid);
QString machineId();

} // namespace ZEM::Forwarder
