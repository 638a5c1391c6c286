// What `zemctl forwarder status` shows, read from the store and the configuration. Header
// values never appear in it.
#pragma once

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

#include "peers/forwarder/config.h"

namespace ZEM::Forwarder {

// `nowNs` dates the oldest record's age.
QJsonObject statusReport(const QString& folder, const Config& config, qint64 nowNs);
// The report as "name: value" lines.
QStringList statusLines(const QJsonObject& report);

// Each value in force with where it came from, as status shows them.
QJsonArray settingsReport(const Config& config);
QStringList settingsLines(const QJsonArray& settings);

} // namespace ZEM::Forwarder
