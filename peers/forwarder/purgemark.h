// The purge mark: a text that the installer (PURGE=1) or a policy sets. Each store keeps the
// marks it has seen and, at the writer's open, purges itself as a revoke does when one is new.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

#include "peers/forwarder/config.h"

namespace ZEM::Forwarder {

class Store;

// The value name of the mark, in the machine's settings and in the policy keys.
inline QString purgeMarkName()
{
    return QStringLiteral("PurgeMark");
}

// The marks that are set, by where they are set (the store's meta key for each): the machine
// policy, the user policy and the machine's setting.
// Read with the rest of the settings, on the thread that makes the collector, from the same
// levels as they are (the machine's policy and setting, the user's policy).
QMap<QString, QString> purgeMarks(const ConfigSource& source);
QMap<QString, QString> purgeMarks(); // from the system's levels

// Purges `store` when one of `marks` is not the one it last saw from that place, and gives it
// `consent`, as a new store gets; true when it purged.
bool purgeOnNewMark(Store& store, const QMap<QString, QString>& marks, Consent consent);

} // namespace ZEM::Forwarder
