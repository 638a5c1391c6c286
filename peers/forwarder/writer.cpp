#include "peers/forwarder/writer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <algorithm>

#include "peers/forwarder/engine.h"
#include "peers/forwarder/privacy.h"
#include "peers/forwarder/purgemark.h"

namespace ZEM::Forwarder {

namespace {

constexpr qint64 reopenMs = 5000;

// The reports of hosts (or engines) that have ended go into the store's counters, once.
void adoptHostReports(Store& store, const QString& folder)
{
    for (const HostReport& report : readHostReports(folder)) {
        if ((report.ended || report.process.knownGone()) && store.count(report.counts))
            QFile::remove(report.file);
    }
}

qint64 weight(const std::vector<Record>& records)
{
    qint64 bytes = 0;
    for (const Record& record : records)
        bytes += record.bytes();
    return bytes;
}

} // namespace

Writer::Writer(Shared& shared)
    : shared(shared), config(shared.config), clock(shared.clock), folder(shared.folder)
{
    taken.reserve(size_t(groupRecords));
}

void Writer::run()
{
    open();
    for (;;) {
        const Taken next = take();
        turn(next);
        {
            const std::lock_guard<std::mutex> guard(shared.queueLock);
            shared.syncDone = std::max(shared.syncDone, next.syncing);
        }
        shared.syncWake.notify_all();
        if (next.last)
            break;
    }
    finish();
}

void Writer::open()
{
    store = Store::open(folder, config.initialConsent, true, &error, &movedAside);
    consent = config.initialConsent;
    if (store && shared.options.upload)
        store->leaveCheckpoints();
    if (store) {
        purgeOnNewMark(*store, config.purgeMarks, config.initialConsent);
        hashSalt = store->meta(MetaKey::HashSalt);
        store->consent(&consent);
        keepConsentPolicy(*store, shared.options.consentPolicy(), &consent);
        // The age cap at start too: a host that only commits at take-down still ages records out.
        store->applyCaps(clock.nowNs(), config.maxAgeMs, config.maxStoreBytes);
        adoptHostReports(*store, folder);
    }
    if (!hostFile.reserve(folder) && !QFileInfo(folder).isDir()) {
        qCInfo(forwarderLog).noquote()
            << QStringLiteral("cannot make the data folder %1: records are kept in memory "
                              "only, and lost when the host exits (%2)")
                   .arg(QDir::toNativeSeparators(folder), error);
    }
    shared.publishConsent(consent);
    {
        const std::lock_guard<std::mutex> guard(shared.stateLock);
        shared.storeError = error;
        shared.ready = true;
    }
    shared.uploaderWake.notify_all();
    owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    pid = QCoreApplication::applicationPid();
    nextOpenMs = clock.nowMs() + reopenMs;
}

Writer::Taken Writer::take()
{
    Taken next;
    std::unique_lock<std::mutex> lock(shared.queueLock);
    const qint64 idleUntil = clock.nowMs() + pollMs;
    for (;;) {
        if (shared.stopping || shared.syncWanted > shared.syncDone || !shared.consentChanges.empty() ||
            shared.queue.size() >= size_t(groupRecords))
            break;
        const qint64 now = clock.nowMs();
        if (!shared.queue.empty() && now >= shared.firstQueuedMs + groupWindowMs)
            break;
        if (shared.queue.empty() && now >= idleUntil)
            break;
        clock.waitUntil(shared.writerWake, lock,
                        shared.queue.empty() ? idleUntil : shared.firstQueuedMs + groupWindowMs);
        clock.looked();
    }
    // One group at a time; what is left goes in the next turn, at once.
    if (shared.queue.size() <= size_t(groupRecords)) {
        taken.swap(shared.queue);
    } else {
        const auto end = shared.queue.begin() + groupRecords;
        taken.assign(std::make_move_iterator(shared.queue.begin()), std::make_move_iterator(end));
        shared.queue.erase(shared.queue.begin(), end);
        shared.firstQueuedMs = shared.queue.front().timeNs / 1000000;
    }
    next.changes.swap(shared.consentChanges);
    // A sync, or take-down, is done once what came before it is out of the queue.
    next.stop = shared.stopping;
    next.last = shared.stopping && shared.queue.empty();
    if (shared.queue.empty())
        next.syncing = shared.syncWanted;
    return next;
}

void Writer::turn(const Taken& next)
{
    const qint64 now = clock.nowMs();
    if (!store && now >= nextOpenMs)
        openAgain(now);
    if (store) {
        if (next.stop)
            store->setBusyTimeout(stopBusyMs);
        for (Consent change : next.changes)
            changeConsent(change);
        if (store->consent(&consent))
            shared.publishConsent(consent);
    }
    if (Consent(shared.consentState.load()) == Consent::Revoked)
        dropHeld(shared.droppedRevoked);
    // Taken before the store said its consent was pending.
    if (config.dropPending && store && consent == Consent::Pending &&
        Consent(shared.consentState.load()) == Consent::Pending)
        dropHeld(shared.droppedPending);
    if (now >= nextDiskCheckMs) {
        freeBytes = shared.options.freeBytes(folder);
        diskLow = freeBytes >= 0 && freeBytes < shared.options.minFreeBytes;
        nextDiskCheckMs = now + reopenMs;
    }
    if (!taken.empty() && (!store || diskLow)) {
        const std::lock_guard<std::mutex> guard(shared.stateLock);
        shared.memoryOnly += qint64(taken.size());
    }
    held.insert(held.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    taken.clear();
    commitTaken(next.stop);
    if (held.empty())
        heldReason.clear();
    if (store && !next.stop)
        reportDepth(now);
    else if (!store)
        queueReported = false;
    if (next.last) {
        const std::lock_guard<std::mutex> guard(shared.stateLock);
        shared.unstored = qint64(held.size());
    }
    if (!next.stop)
        reportHost(false);
}

void Writer::finish()
{
    // Each step waits at most stopBusyMs on another process's transaction, and a step after
    // one that could not have the store is not tried.
    bool stored = false;
    if (store && !givenUp) {
        QMap<QString, qint64> counts = takeCallerCounts();
        counts.insert(counterName(Counter::DroppedUnstored), qint64(held.size()));
        stored = store->commit({}, counts);
        if (stored) {
            held.clear();
            queueReported = store->forgetQueue(owner);
        } else {
            giveBackCallerCounts(counts);
        }
    }
    if (stored) {
        hostFile.remove();
        return;
    }
    if (!held.empty())
        qCInfo(forwarderLog).noquote()
            << QStringLiteral("%1 records lost at exit, not stored: %2").arg(held.size()).arg(heldReason);
    queueReported = true;
    hostFileDirty = true;
    reportHost(true);
}

void Writer::changeConsent(Consent change)
{
    if (change != Consent::Revoked) {
        store->setConsent(change);
        return;
    }
    // The batch in flight is answered first, and counted as what its answer says; what it
    // holds reaches no receiver after the purge.
    {
        std::unique_lock<std::mutex> lock(shared.stateLock);
        shared.revoking = true;
        shared.postDone.wait(lock, [&] { return !shared.posting || shared.transportAborted; });
    }
    store->setConsent(change);
    const std::lock_guard<std::mutex> guard(shared.stateLock);
    shared.revoking = false;
    ++shared.revokes;
}

void Writer::openAgain(qint64 now)
{
    store = Store::open(folder, config.initialConsent, true, &error, &movedAside);
    nextOpenMs = now + reopenMs;
    if (store && shared.options.upload)
        store->leaveCheckpoints();
    if (store) {
        purgeOnNewMark(*store, config.purgeMarks, config.initialConsent);
        hashSalt = store->meta(MetaKey::HashSalt);
        adoptHostReports(*store, folder);
    }
    if (!hostFile.reserved())
        hostFile.reserve(folder);
    const std::lock_guard<std::mutex> guard(shared.stateLock);
    shared.storeError = store ? QString() : error;
}

void Writer::commitTaken(bool stop)
{
    if (store && !diskLow && !givenUp) {
        const bool committed = commitHeld(held);
        // At take-down, a group that could not have the store is the last one tried.
        givenUp = stop && !committed;
        behind = !committed;
        if (committed && !stop) {
            store->applyCaps(clock.nowNs(), config.maxAgeMs, config.maxStoreBytes);
            if (store->stats().waiting >= config.maxBatchRecords)
                shared.uploaderWake.notify_all();
        }
        heldReason =
            committed ? QString() : QStringLiteral("the store cannot be written: %1").arg(store->lastError());
        const std::lock_guard<std::mutex> guard(shared.stateLock);
        shared.storeError = committed ? QString() : store->lastError();
    } else if (store && !givenUp) {
        // Under the floor the records wait in memory, and what the callers counted (a full
        // queue above all) still goes into the store.
        heldReason = QStringLiteral("low disk: %1 MiB free where the store is, under the %2 MiB kept free")
                         .arg(freeBytes >> 20)
                         .arg(shared.options.minFreeBytes >> 20);
        std::vector<Record> none;
        behind = callerCountsPending() && !commitHeld(none);
    } else if (!store) {
        heldReason = QStringLiteral("the store cannot be opened: %1").arg(error);
        behind = true;
    }
}

void Writer::reportDepth(qint64 now)
{
    // What this process holds uncommitted, for status: on each change and now and then.
    qint64 depth = 0;
    {
        const std::lock_guard<std::mutex> guard(shared.queueLock);
        depth = shared.queuedRecords;
    }
    // What passes through within a group window is reported at most once a second; what
    // stays uncommitted, and an empty queue, at once.
    const bool changed =
        depth != reportedDepth && (!held.empty() || depth == 0 || now >= lastReportMs + 1000);
    const bool noteChanged = heldReason != reportedNote;
    if (changed || noteChanged || now >= nextReportMs) {
        queueReported = store->reportQueue(owner, pid, depth, now, queueStaleMs, heldReason);
        if (queueReported)
            reportedNote = heldReason;
    }
    if (queueReported && (changed || now >= nextReportMs)) {
        reportedDepth = depth;
        lastReportMs = now;
        nextReportMs = now + queueReportMs;
    }
}

QMap<QString, qint64> Writer::unreportedCounts() const
{
    return {{counterName(Counter::Accepted), shared.accepted - reportedAccepted},
            {counterName(Counter::DroppedQueueFull), shared.droppedFull - reportedFull},
            {counterName(Counter::DroppedRevoked), shared.droppedRevoked - reportedRevoked},
            {counterName(Counter::DroppedPending), shared.droppedPending - reportedPending}};
}

bool Writer::callerCountsPending() const
{
    return shared.accepted != reportedAccepted || shared.droppedFull != reportedFull ||
           shared.droppedRevoked != reportedRevoked || shared.droppedPending != reportedPending;
}

QMap<QString, qint64> Writer::takeCallerCounts()
{
    const QMap<QString, qint64> counts = unreportedCounts();
    reportedAccepted += counts.value(counterName(Counter::Accepted));
    reportedFull += counts.value(counterName(Counter::DroppedQueueFull));
    reportedRevoked += counts.value(counterName(Counter::DroppedRevoked));
    reportedPending += counts.value(counterName(Counter::DroppedPending));
    return counts;
}

void Writer::giveBackCallerCounts(const QMap<QString, qint64>& counts)
{
    // Not counted yet: the next commit reports them.
    reportedAccepted -= counts.value(counterName(Counter::Accepted));
    reportedFull -= counts.value(counterName(Counter::DroppedQueueFull));
    reportedRevoked -= counts.value(counterName(Counter::DroppedRevoked));
    reportedPending -= counts.value(counterName(Counter::DroppedPending));
}

bool Writer::commitHeld(std::vector<Record>& records)
{
    if (records.size() <= size_t(groupRecords))
        return commitGroup(records);
    // Held over several turns (the disk was low, the store away): a group at a time.
    while (!records.empty()) {
        const auto end =
            records.begin() + std::min<std::ptrdiff_t>(std::ptrdiff_t(records.size()), groupRecords);
        std::vector<Record> group(records.begin(), end);
        if (!commitGroup(group))
            return false;
        records.erase(records.begin(), end);
    }
    return true;
}

bool Writer::commitGroup(std::vector<Record>& group)
{
    // What the key lists hold back never reaches the store. A copy is screened, so that a
    // group kept for another try is screened afresh, never hashed twice.
    const KeyLists lists{config.dropKeys, config.hashKeys};
    std::vector<Record> screened;
    if (!lists.empty()) {
        screened = group;
        applyKeyLists(screened, lists, hashSalt);
    }
    const std::vector<Record>& kept = lists.empty() ? group : screened;
    // At the size cap the newest give way: what is stored stays, and the uploader never reads
    // a batch that the cap then takes from under it.
    const qint64 room = config.maxStoreBytes - store->stats().bytes;
    size_t fits = 0;
    for (qint64 used = 0; fits < kept.size() && used + kept[fits].bytes() <= room; ++fits)
        used += kept[fits].bytes();
    QMap<QString, qint64> counts = takeCallerCounts();
    counts.insert(counterName(Counter::Committed), qint64(fits));
    if (fits < group.size())
        counts.insert(counterName(Counter::DroppedSizeCap), qint64(group.size() - fits));
    const bool stored = fits == kept.size()
                            ? store->commit(kept, counts)
                            : store->commit(std::vector<Record>(kept.begin(), kept.begin() + fits), counts);
    if (!stored) {
        giveBackCallerCounts(counts);
        return false;
    }
    const qint64 bytes = weight(group);
    const int committed = int(fits);
    const int taken = int(group.size());
    group.clear();
    {
        const std::lock_guard<std::mutex> guard(shared.queueLock);
        shared.queuedRecords -= taken;
        shared.queuedBytes -= bytes;
    }
    if (shared.options.committed && committed > 0)
        shared.options.committed(committed);
    return true;
}

void Writer::dropHeld(std::atomic<qint64>& counter)
{
    const qint64 dropped = qint64(held.size() + taken.size());
    if (dropped == 0)
        return;
    counter += dropped;
    const qint64 bytes = weight(held) + weight(taken);
    held.clear();
    taken.clear();
    const std::lock_guard<std::mutex> guard(shared.queueLock);
    shared.queuedRecords -= int(dropped);
    shared.queuedBytes -= bytes;
}

void Writer::reportHost(bool stop)
{
    // Written while something this host took is neither in the store nor counted there, and
    // once more when all of it is; at most once a second but at take-down.
    const bool pending = behind || !queueReported || (stop && !held.empty());
    if (!pending && !hostFileDirty)
        return;
    const qint64 now = clock.nowMs();
    if (!stop && pending && hostFileDirty && now < lastHostReportMs + 1000)
        return;
    if (!hostFile.reserved())
        return;
    HostReport report;
    report.process = ProcessId::current();
    report.updatedMs = now;
    report.reason = stop ? QString() : heldReason; // at take-down nothing is held any more
    report.ended = stop;
    report.counts = unreportedCounts();
    if (stop && !held.empty())
        report.counts.insert(counterName(Counter::DroppedUnstored), qint64(held.size()));
    else if (!queueReported)
        report.held = qint64(held.size());
    for (auto it = report.counts.begin(); it != report.counts.end();)
        it = it.value() == 0 ? report.counts.erase(it) : std::next(it);
    if (hostFile.write(report)) {
        lastHostReportMs = now;
        hostFileDirty = pending;
    }
}

} // namespace ZEM::Forwarder
