// Records as the forwarder's tests make them: Log records of the "ui" topic from the "host"
// service, each told apart by its time.
#pragma once

#include <QtCore/QString>

#include <vector>

#include "peers/forwarder/engine.h"
#include "peers/forwarder/store.h"

namespace forwardertest {

// `count` records timed from `firstNs` a nanosecond apart, ids "id-<time>", seq from 1, bodies
// of `bodySize` 'b's: what a store is seeded with.
inline std::vector<ZEM::Forwarder::Record> logRecords(int count, qint64 firstNs, int bodySize = 500)
{
    std::vector<ZEM::Forwarder::Record> made;
    for (int i = 0; i < count; ++i) {
        ZEM::Forwarder::Record record;
        record.id = QStringLiteral("id-%1").arg(firstNs + i);
        record.timeNs = firstNs + i;
        record.seq = i + 1;
        record.topic = QStringLiteral("ui");
        record.body = QString(bodySize, QLatin1Char('b'));
        record.serviceName = QStringLiteral("host");
        made.push_back(record);
    }
    return made;
}

// `count` Log calls as a host makes them, each with a body of `bodySize` 'x's.
inline void logTo(ZEM::Forwarder::Engine& engine, int count, int bodySize = 100)
{
    for (int i = 0; i < count; ++i)
        engine.take(ZEM::Forwarder::Method::Log, QStringLiteral("ui"), QString(bodySize, QLatin1Char('x')),
                    QStringLiteral("host"), QStringLiteral("1.0"));
}

} // namespace forwardertest
