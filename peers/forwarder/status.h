// What `zemctl forwarder status` shows, read from the store and the configuration. Header
// values never appear in it.
#pragma once

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include "peers/forwarder/config.h"

namespace ZEM::Forwarder {

// What became of records between two readings of the store's counters: how many were
// delivered, and how many lost, by reason (the dropped counters' names without "dropped.", and
// "purged").
struct Progress {
    qint64 delivered = 0;
    qint64 lost = 0;
    QMap<QString, qint64> lostBy;
};
Progress progress(const QMap<QString, qint64>& before, const QMap<QString, qint64>& after);

// `nowNs` dates the oldest record's age.
QJsonObject statusReport(const QString& folder, const Config& config, qint64 nowNs);
// The report as "name: value" lines.
QStringList statusLines(const QJsonObject& report);

// Each value in force with where it came from, as status shows them.
QJsonArray settingsReport(const Config& config);
QStringList settingsLines(const QJsonArray& settings);

} // namespace ZEM::Forwarder
