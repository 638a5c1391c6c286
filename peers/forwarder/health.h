// The forwarder's health for monitoring tools: the times of the last upload attempt, the last
// success (a 2xx) and the first failure since, kept in the store's meta table by the uploader,
// and the one word status and `status --check` give for them.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include "peers/forwarder/config.h"
#include "peers/forwarder/otlp.h"

namespace ZEM::Forwarder {

class Store;

// Called by the uploader with each outcome it has applied: a delivery is a success; a retry,
// a pause and a refusal are failures; a split is neither.
void recordUploadHealth(Store& store, qint64 atMs, Outcome::Kind outcome);

// "ok", "waiting", "failing", "paused", "disabled" or "revoked", with why and, for failing and
// paused, since when (ms since the epoch; -1 when not known).
struct Health {
    QString state;
    QString why;
    qint64 sinceMs = -1;
};
// From a status report (statusReport's keys).
Health healthOf(const QJsonObject& report);

// What `zemctl forwarder status --check` exits with: 0 for ok and waiting, 1 for failing or
// paused longer than maxFailingMs (or for as long as the configuration refuses uploads), 2 for
// disabled and revoked.
int healthExitCode(const Health& health, qint64 nowMs, qint64 maxFailingMs);
// One line saying why.
QString healthLine(const Health& health, qint64 nowMs);

// "90", "90s", "15m", "1h", "2d": a duration in ms; false when it is none of those.
bool parseDuration(const QString& text, qint64* ms);

} // namespace ZEM::Forwarder
