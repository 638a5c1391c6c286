// One call the forwarder took, as it is kept until delivered.
#pragma once

#include <QtCore/QString>

namespace ZEM::Forwarder {

enum class Method : int { Log = 0, Register = 1, RelayA = 2, RelayB = 3 };
QString methodName(Method method);

struct Record {
    QString id;        // a UUID made at the call
    qint64 timeNs = 0; // the time of the call
    qint64 seq = 0;    // the call's position among those this process's forwarder took
    Method method = Method::Log;
    QString topic; // Log: the topic; RelayA: the name; RelayB: the kind as text
    QString body;  // Log: the payload; Register: the record; relays: value or data
    QString serviceName;
    QString serviceVersion;

    // What the record weighs against the queue's and the store's caps.
    qint64 bytes() const { return 2 * qint64(id.size() + topic.size() + body.size()) + 64; }
};

} // namespace ZEM::Forwarder
