/*
 * Keeps one JSON report for each engine in a file of constant length. reserve() has to succeed
 * first, since it sets the path that write() and remove() work on. write() pads the JSON with
 * spaces up to the full length, so a shorter report leaves no tail of a longer one behind it.
 * readHostReports() trims that padding and gathers the reports of a folder, whichever process
 * wrote them.
 */
#include "peers/forwarder/hostreport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>

#include <atomic>

namespace ZEM::Forwarder {

bool HostReportFile::reserve(const QString& folder)
{
    const ProcessId self = ProcessId::current();
    // One a forwarder engine: a process that makes another after one ended keeps the report of
    // the first until it is taken into the store.
    static std::atomic<int> engines{0};
    // A pid can be used again, so a hash of the start string and a count of engines follow it: pid
    // 1234, hash 1f and the first engine give "1234-1f-1" after the prefix.
    const QString made = folder + QLatin1Char('/') + prefix() + QString::number(self.pid) + QLatin1Char('-') +
                         QString::number(qHash(self.started), 16) + QLatin1Char('-') +
                         QString::number(++engines) + QStringLiteral(".json");
    QFile file(made);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The spaces are really written, because a file that is merely extended may have no disk
    // blocks behind it.
    const bool room = file.resize(0) && file.write(QByteArray(size, ' ')) == size && file.flush();
    file.close();
    if (!room) {
        QFile::remove(made);
        return false;
    }
    // Set only on success, so reserved() stays false and write() refuses after a failure.
    path = made;
    return true;
}

bool HostReportFile::write(const HostReport& report)
{
    if (path.isEmpty())
        return false;
    QJsonObject counts;
    for (auto it = report.counts.begin(); it != report.counts.end(); ++it)
        counts.insert(it.key(), it.value());
    QJsonObject object{{QStringLiteral("machine"), report.process.machine},
                       {QStringLiteral("pid"), report.process.pid},
                       {QStringLiteral("started"), report.process.started},
                       {QStringLiteral("updated_ms"), report.updatedMs},
                       {QStringLiteral("held"), report.held},
                       {QStringLiteral("ended"), report.ended},
                       {QStringLiteral("reason"), report.reason.left(1000)},
                       {QStringLiteral("counts"), counts}};
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The reason is cut by characters, yet UTF-8 and JSON escapes can take several bytes for one,
    // so the encoded size is checked too. A text of exactly `size` bytes fits; a longer one is
    // refused before the file is touched, which leaves the previous report standing.
    if (text.size() > size)
        return false;
    text.append(QByteArray(size - text.size(), ' '));
    // Over the room taken at the start, without truncating.
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.write(text) == size && file.flush();
}

void HostReportFile::remove()
{
    if (!path.isEmpty())
        QFile::remove(path);
    path.clear();
}

std::vector<HostReport> readHostReports(const QString& folder)
{
    std::vector<HostReport> reports;
    const QFileInfoList files =
        QDir(folder).entryInfoList({HostReportFile::prefix() + QStringLiteral("*.json")}, QDir::Files);
    for (const QFileInfo& info : files) {
        QFile file(info.filePath());
        if (info.size() > HostReportFile::size || !file.open(QIODevice::ReadOnly))
            continue;
        // Text that does not parse, such as a reserved file still full of spaces, gives an empty
        // object and is skipped. In a report that does parse, an absent key reads as zero, empty
        // or false.
        const QJsonObject object = QJsonDocument::fromJson(file.readAll().trimmed()).object();
        if (object.isEmpty())
            continue;
        HostReport report;
        report.process = {object.value(QStringLiteral("machine")).toString(),
                          object.value(QStringLiteral("pid")).toVariant().toLongLong(),
                          object.value(QStringLiteral("started")).toString()};
        report.updatedMs = object.value(QStringLiteral("updated_ms")).toVariant().toLongLong();
        report.held = object.value(QStringLiteral("held")).toVariant().toLongLong();
        report.reason = object.value(QStringLiteral("reason")).toString();
        report.ended = object.value(QStringLiteral("ended")).toBool();
        const QJsonObject counts = object.value(QStringLiteral("counts")).toObject();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            report.counts.insert(it.key(), it.value().toVariant().toLongLong());
        report.file = info.filePath();
        reports.push_back(report);
    }
    return reports;
}

} // namespace ZEM::Forwarder
