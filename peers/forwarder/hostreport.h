// What a host holds and has counted that its store does not have yet, in a small file of its
// own beside the store, so that status sees it when the store cannot be written (a full disk,
// a store that cannot be opened) and after the host has exited. The file's room is taken when
// the host starts, and each report overwrites it in place, so that a report needs no new
// space on a disk that has filled.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <vector>

#include "peers/forwarder/process.h"

namespace ZEM::Forwarder {

struct HostReport {
    ProcessId process;
    qint64 updatedMs = 0;
    qint64 held = 0;              // records in the host's memory
    QString reason;               // why they are not in the store
    bool ended = false;           // written at the host's take-down
    QMap<QString, qint64> counts; // counted, not yet in the store's counters
    QString file;                 // where it was read from
};

class HostReportFile {
public:
    static constexpr int size = 4096;
    static QString prefix() { return QStringLiteral("forwarder.host-"); }

    // Takes the file's room in `folder` for this process; false when the folder cannot take it.
    bool reserve(const QString& folder);
    bool reserved() const { return !path.isEmpty(); }
    bool write(const HostReport& report);
    // The host's counts all reached the store: the file goes.
    void remove();

private:
    QString path;
};

// The reports in `folder`, readable ones only.
std::vector<HostReport> readHostReports(const QString& folder);

} // namespace ZEM::Forwarder
