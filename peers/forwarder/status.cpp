/*
 * Builds the status report as one JSON object and turns such an object into text lines, so both
 * forms show the same facts. statusReport fills the object in order: the configuration, then what
 * the hosts reported beside the store, then the store itself if it opens. The health verdict comes
 * last because it is judged from the finished object. statusLines reads that object alone, so the
 * key names tie the two together. progress compares two readings of the counters, and the report
 * uses it with an empty first reading to sort out the losses since the start.
 */
#include "peers/forwarder/status.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>

#include <utility>

#include "peers/forwarder/engine.h"
#include "peers/forwarder/health.h"
#include "peers/forwarder/hostreport.h"
#include "peers/forwarder/policy.h"
#include "peers/forwarder/store.h"

namespace ZEM::Forwarder {

QJsonArray settingsReport(const Config& config)
{
    QJsonArray settings;
    for (const SettingInForce& setting : config.inForce)
        settings.append(QJsonObject{{QStringLiteral("name"), setting.name},
                                    {QStringLiteral("value"), setting.value},
                                    {QStringLiteral("from"), setting.origin}});
    return settings;
}

// Takes the array that settingsReport makes. A key missing from an entry gives empty text and no
// error, so the three key names must stay the same in both functions.
QStringList settingsLines(const QJsonArray& settings)
{
    QStringList lines;
    for (const QJsonValue& value : settings) {
        const QJsonObject setting = value.toObject();
        // The colon is joined to the name before the padding, so it stands right after the name
        // while the values still line up. The width of -24 pads on the right and does not cut a
        // longer name. Value and origin go into one arg call, so a "%3" inside a value is not
        // taken for a place marker.
        lines << QStringLiteral("  %1 %2 (%3)")
                     .arg(setting.value(QStringLiteral("name")).toString() + QLatin1Char(':'), -24)
                     .arg(setting.value(QStringLiteral("value")).toString(),
                          setting.value(QStringLiteral("from")).toString());
    }
    return lines;
}

namespace {

// Judges the report by what is already in it, so it has to run after the other keys are inserted.
// statusReport calls it on both of its ways out.
void addHealth(QJsonObject& report)
{
    const Health health = healthOf(report);
    report.insert(QStringLiteral("health"), health.state);
    report.insert(QStringLiteral("health_reason"), health.why);
}

} // namespace

// Opens the store without repair, so asking for the status does not make or upgrade one. A store
// that cannot be opened is no failure here: the report then carries the reason and what the hosts
// said of themselves.
QJsonObject statusReport(const QString& folder, const Config& config, qint64 nowNs)
{
    QJsonObject report{
        {QStringLiteral("endpoint"), config.describe()},
        {QStringLiteral("store"), QDir::toNativeSeparators(folder + QLatin1Char('/') + Store::fileName())}};
    // Keys for errors and warnings go in only when there is something to tell, because statusLines
    // tests whether the key is there and not whether its text is empty.
    if (!config.endpointError.isEmpty())
        report.insert(QStringLiteral("endpoint_error"), config.endpointError);
    report.insert(QStringLiteral("protocol"), protocolName(config.protocol));
    if (!config.protocolError.isEmpty())
        report.insert(QStringLiteral("protocol_error"), config.protocolError);
    report.insert(QStringLiteral("body"), config.body == BodyForm::Structured ? QStringLiteral("structured")
                                                                              : QStringLiteral("text"));
    if (!config.bodyError.isEmpty())
        report.insert(QStringLiteral("body_error"), config.bodyError);
    if (!config.headersError.isEmpty())
        report.insert(QStringLiteral("headers_error"), config.headersError);
    if (config.disabled)
        report.insert(
            QStringLiteral("disabled"),
            QStringLiteral("on by %1: the forwarder stores and sends nothing").arg(config.disabledBy));
    if (!config.plainTextWarning.isEmpty())
        report.insert(QStringLiteral("warning"), config.plainTextWarning);
    if (!config.headersWarning.isEmpty())
        report.insert(QStringLiteral("headers_warning"), config.headersWarning);
    if (!config.consentPolicy.isEmpty())
        report.insert(QStringLiteral("consent_policy"), config.consentPolicy);
    if (!config.problems.isEmpty())
        report.insert(QStringLiteral("setting_problems"), QJsonArray::fromStringList(config.problems));
    report.insert(QStringLiteral("settings"), settingsReport(config));
    // What hosts hold and counted outside the store, from their reports beside it.
    QMap<QString, qint64> outside;
    qint64 held = 0;
    QStringList reasons;
    QList<qint64> ended; // their queue rows in the store are left from before they ended
    for (const HostReport& host : readHostReports(folder)) {
        // The counts of hosts that have ended are added too, because what they lost stays lost.
        // Only the figures for records still in memory depend on the host being alive.
        for (auto it = host.counts.begin(); it != host.counts.end(); ++it)
            outside[it.key()] += it.value();
        if (host.ended)
            ended << host.process.pid;
        // A process that is gone holds nothing in memory any more, so neither its held figure nor
        // its reason for holding may reach the report.
        if (host.process.knownGone() || host.ended)
            continue;
        held += host.held;
        if (!host.reason.isEmpty() && !reasons.contains(host.reason))
            reasons << host.reason;
    }
    QString error;
    const std::unique_ptr<Store> store = Store::open(folder, config.initialConsent, false, &error);
    if (!store) {
        report.insert(QStringLiteral("store_error"), error);
        // A folder that cannot be made: every host of this user keeps its records in memory.
        QFileInfo above(folder);
        // Climbs to the nearest path that exists, since that one decides whether the missing
        // folders can be made. For /a/b/c with only /a there it looks at c, then b, and stops at
        // a. At the root the parent's path equals the path itself, which ends the loop.
        while (!above.exists() && above.dir().path() != above.filePath())
            above = QFileInfo(above.dir().path());
        // The open can also fail with the folder in place, for instance when the store is not made
        // yet or is damaged. This reason is then left out.
        if (!QFileInfo(folder).isDir() && !(above.isDir() && above.isWritable()))
            reasons << QStringLiteral("the data folder cannot be made: hosts keep records in memory only and "
                                      "lose them at exit");
    }
    // These keys go in whether or not the store opened, because without it they are all the report
    // can say about records.
    if (held > 0)
        report.insert(QStringLiteral("held_outside"), held);
    if (!reasons.isEmpty())
        report.insert(QStringLiteral("held_because"), QJsonArray::fromStringList(reasons));
    if (!outside.isEmpty()) {
        QJsonObject counted;
        for (auto it = outside.begin(); it != outside.end(); ++it)
            counted.insert(it.key(), it.value());
        report.insert(QStringLiteral("counted_outside"), counted);
    }
    // Without a store the report ends here, with no consent, queue, counter or time keys.
    // statusLines takes the store_error key as its sign to stop early too.
    if (!store) {
        addHealth(report);
        return report;
    }
    Consent consent = config.initialConsent;
    store->consent(&consent);
    // What a policy fixes holds for this store as well, before its figures are read.
    keepConsentPolicy(*store, {config.policyConsent, config.consentPolicy}, &consent);
    report.insert(QStringLiteral("consent"), consentText(consent));
    const StoreStats stats = store->stats();
    // The queue rows are dated in milliseconds, so the nanosecond time is divided by 1,000,000.
    // Rows not renewed for more than two minutes are left out.
    const QueueStats queues = store->queues(nowNs / 1000000, queueStaleMs);
    // Starts with what hosts hold outside the store and adds the queue rows of processes that did
    // not report their end. The map is keyed by process, so two queues of 3 and 4 records in one
    // process add 7 records but only one host.
    qint64 queued = held;
    int hosts = 0;
    for (auto it = queues.queuedByPid.begin(); it != queues.queuedByPid.end(); ++it) {
        if (!ended.contains(it.key())) {
            queued += it.value();
            ++hosts;
        }
    }
    report.insert(QStringLiteral("queued"), queued);
    report.insert(QStringLiteral("hosts"), hosts);
    for (const QString& note : queues.notes) {
        if (!reasons.contains(note))
            reasons << note;
    }
    // Inserting under a key that is there replaces its value, so this list, now with the notes
    // from the queue rows, takes the place of the one inserted before the store was read.
    if (!reasons.isEmpty())
        report.insert(QStringLiteral("held_because"), QJsonArray::fromStringList(reasons));
    report.insert(QStringLiteral("waiting"), stats.waiting);
    report.insert(QStringLiteral("store_bytes"), stats.fileBytes);
    // Whole seconds, rounded down: 2,500,000,000 ns shows as 2. With nothing waiting oldestNs is
    // 0, and the age would otherwise be counted from 1970.
    report.insert(QStringLiteral("oldest_age_s"), stats.waiting ? (nowNs - stats.oldestNs) / 1000000000 : 0);
    QJsonObject counters;
    // The hosts' own reports hold what never reached the store's counters.
    QMap<QString, qint64> counts = store->counters();
    for (auto it = outside.begin(); it != outside.end(); ++it)
        counts[it.key()] += it.value();
    for (Counter counter :
         {Counter::Accepted, Counter::Committed, Counter::Uploaded, Counter::Retried, Counter::Paused})
        counters.insert(counterName(counter), counts.value(counterName(counter)));
    QJsonObject dropped;
    // Measured against an empty map, the whole value of a counter is its increase, so progress
    // sorts the totals as well: dropped.queue_full at 5 comes back in lostBy as queue_full with 5.
    const Progress sinceStart = progress({}, counts);
    const QString purged = counterName(Counter::Purged);
    for (auto it = sinceStart.lostBy.begin(); it != sinceStart.lostBy.end(); ++it) {
        // Purged records get a key of their own beside the dropped ones, and only when there are
        // some.
        if (it.key() != purged)
            dropped.insert(it.key(), it.value());
    }
    counters.insert(QStringLiteral("dropped"), dropped);
    if (sinceStart.lostBy.value(purged))
        counters.insert(purged, sinceStart.lostBy.value(purged));
    report.insert(QStringLiteral("counters"), counters);
    // The report's keys are the store's own key names, so a name changed in metaKeyName would lose
    // the line that statusLines prints for it.
    for (MetaKey key :
         {MetaKey::LastError, MetaKey::MovedAside, MetaKey::UploadPaused, MetaKey::StoreProblem}) {
        const QString value = store->meta(key);
        if (!value.isEmpty())
            report.insert(metaKeyName(key), value);
    }
    // The uploader's wait after a failed try, while it lasts.
    const qint64 nextTryMs = store->meta(MetaKey::NextTryMs).toLongLong();
    // Adding 999 before the division rounds up: 1,500 ms left shows as 2 s, and 1 ms as 1 s
    // instead of 0. A time that was never stored reads as 0, which is in the past, so no key is
    // made.
    if (stats.waiting > 0 && nextTryMs > nowNs / 1000000)
        report.insert(QStringLiteral("next_try_in_s"), (nextTryMs - nowNs / 1000000 + 999) / 1000);
    report.insert(QStringLiteral("install_id"), store->meta(MetaKey::InstallId));
    for (const auto& [name, key] :
         {std::pair("lastSuccess", MetaKey::LastSuccess), std::pair("lastAttempt", MetaKey::LastAttempt),
          std::pair("failingSince", MetaKey::FailingSince)}) {
        bool known = false;
        // known stays false when the stored text is empty or not a number. The key then holds a
        // JSON null, so these three keys are in the report whenever the store opened.
        const qint64 ms = store->meta(key).toLongLong(&known);
        report.insert(
            QLatin1String(name),
            known ? QJsonValue(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs))
                  : QJsonValue());
    }
    addHealth(report);
    return report;
}

// Walks the names in after. A name that before lacks counts from zero, and one that only before
// has is passed over.
Progress progress(const QMap<QString, qint64>& before, const QMap<QString, qint64>& after)
{
    Progress made;
    const QString purged = counterName(Counter::Purged);
    for (auto it = after.begin(); it != after.end(); ++it) {
        const qint64 more = it.value() - before.value(it.key());
        // A counter that stands still or went down, as when a new store replaced the old one
        // between the readings, counts as no progress and not as a negative number.
        if (more <= 0)
            continue;
        if (it.key() == counterName(Counter::Uploaded)) {
            made.delivered = more;
        } else if (it.key().startsWith(QLatin1String(droppedPrefix)) || it.key() == purged) {
            made.lost += more;
            // sizeof counts the closing null of the array, hence the minus one: for "dropped." it
            // is 9 - 1 = 8, and mid(8) turns dropped.age_cap into age_cap. This holds only while
            // droppedPrefix is an array and not a pointer.
            made.lostBy.insert(it.key() == purged ? purged : it.key().mid(int(sizeof droppedPrefix) - 1),
                               more);
        }
    }
    return made;
}

// Prints the keys in a fixed order with the optional ones left out when absent. The settings in
// force close the list on both ways out.
QStringList statusLines(const QJsonObject& report)
{
    QStringList lines;
    const auto line = [&](const char* label, const QString& value) {
        lines << QStringLiteral("%1 %2").arg(QString::fromLatin1(label), -16).arg(value);
    };
    // Going through a variant lets one helper print texts and numbers alike. A missing key gives
    // empty text.
    const auto text = [&](const char* key) {
        return report.value(QString::fromLatin1(key)).toVariant().toString();
    };
    if (report.contains(QStringLiteral("disabled")))
        line("disabled:", text("disabled"));
    line("health:", QStringLiteral("%1 (%2)").arg(text("health"), text("health_reason")));
    line("endpoint:", text("endpoint"));
    if (report.contains(QStringLiteral("warning")))
        line("warning:", text("warning"));
    if (report.contains(QStringLiteral("headers_warning")))
        line("warning:", text("headers_warning"));
    for (const QJsonValue& problem : report.value(QStringLiteral("setting_problems")).toArray())
        line("setting problem:", problem.toString());
    if (report.contains(QStringLiteral("endpoint_error")))
        line("endpoint error:", text("endpoint_error"));
    if (report.contains(QStringLiteral("headers_error")))
        line("headers error:", text("headers_error"));
    line("protocol:", text("protocol"));
    if (report.contains(QStringLiteral("protocol_error")))
        line("protocol error:", text("protocol_error"));
    line("body:", text("body"));
    if (report.contains(QStringLiteral("body_error")))
        line("body error:", text("body_error"));
    line("store:", text("store"));
    const auto heldLines = [&] {
        for (const QJsonValue& reason : report.value(QStringLiteral("held_because")).toArray())
            line("held because:", reason.toString());
    };
    // Nothing below this branch has its keys in a report without a store, so the lines end here,
    // after what the hosts hold and what they counted.
    if (report.contains(QStringLiteral("store_error"))) {
        line("store error:", text("store_error"));
        if (report.contains(QStringLiteral("held_outside")))
            line("held:", QStringLiteral("%1 records in the memory of hosts that cannot store them")
                              .arg(text("held_outside")));
        heldLines();
        const QJsonObject counted = report.value(QStringLiteral("counted_outside")).toObject();
        QStringList counts;
        for (auto it = counted.begin(); it != counted.end(); ++it)
            counts << QStringLiteral("%1 %2").arg(it.key()).arg(it.value().toVariant().toLongLong());
        if (!counts.isEmpty())
            line("not stored:", counts.join(QStringLiteral(", ")));
        lines << QStringLiteral("settings in force:");
        lines << settingsLines(report.value(QStringLiteral("settings")).toArray());
        return lines;
    }
    if (report.contains(QStringLiteral("moved_aside")))
        line("moved aside:", text("moved_aside"));
    if (report.contains(QStringLiteral("store_problem")))
        line("store problem:", text("store_problem"));
    line("consent:", report.contains(QStringLiteral("consent_policy"))
                         ? QStringLiteral("%1 (fixed by %2)").arg(text("consent"), text("consent_policy"))
                         : text("consent"));
    line("queued:",
         QStringLiteral("%1 records in memory (%2 host processes)").arg(text("queued"), text("hosts")));
    heldLines();
    line("waiting:", QStringLiteral("%1 records").arg(text("waiting")));
    line("store size:", QStringLiteral("%1 bytes").arg(text("store_bytes")));
    line("oldest:", QStringLiteral("%1 s").arg(text("oldest_age_s")));
    const QJsonObject counters = report.value(QStringLiteral("counters")).toObject();
    QStringList counts;
    for (const char* name : {"accepted", "committed", "uploaded", "retried", "paused"})
        counts << QStringLiteral("%1 %2")
                      .arg(QString::fromLatin1(name))
                      .arg(counters.value(QString::fromLatin1(name)).toInt());
    line("counters:", counts.join(QStringLiteral(", ")));
    const QJsonObject dropped = counters.value(QStringLiteral("dropped")).toObject();
    QStringList drops;
    for (auto it = dropped.begin(); it != dropped.end(); ++it)
        drops << QStringLiteral("%1 %2").arg(it.key()).arg(it.value().toVariant().toLongLong());
    line("dropped:", drops.isEmpty() ? QStringLiteral("none") : drops.join(QStringLiteral(", ")));
    if (counters.contains(QStringLiteral("purged")))
        line("purged:", counters.value(QStringLiteral("purged")).toVariant().toString());
    line("last error:",
         report.contains(QStringLiteral("last_error")) ? text("last_error") : QStringLiteral("none"));
    if (report.contains(QStringLiteral("upload_paused")))
        line("paused:",
             text("upload_paused") +
                 QStringLiteral("; uploads resume on zemctl forwarder flush or a configuration change"));
    if (report.contains(QStringLiteral("next_try_in_s")))
        line("next try:", QStringLiteral("in %1 s").arg(text("next_try_in_s")));
    for (const auto& [label, key] :
         {std::pair("last success:", "lastSuccess"), std::pair("last attempt:", "lastAttempt"),
          std::pair("failing since:", "failingSince")}) {
        // A time the store never recorded is null in the report and gets no line.
        if (report.value(QLatin1String(key)).isString())
            line(label, text(key));
    }
    lines << QStringLiteral("settings in force:");
    lines << settingsLines(report.value(QStringLiteral("settings")).toArray());
    return lines;
}

} // namespace ZEM::Forwarder
