#include "peers/forwarder/engine.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStorageInfo>
#include <QtCore/QUuid>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "peers/forwarder/health.h"
#include "peers/forwarder/hostreport.h"
#include "peers/forwarder/privacy.h"
#include "peers/forwarder/purgemark.h"
#include "peers/forwarder/sentlog.h"
#include "peers/forwarder/settings.h"

#ifdef __linux__
#  include <pthread.h>
#endif

namespace ZEM::Forwarder {

Q_LOGGING_CATEGORY(forwarderLog, "zem.forwarder", QtWarningMsg)

Clock& systemClock()
{
    // Never destroyed: a host's threads may still log while the process exits.
    static SystemClock& clock = *new SystemClock;
    return clock;
}

namespace {

// The engine's threads by name, for a profiler and the benchmark that weighs their CPU.
void nameThisThread(const char* name)
{
#ifdef __linux__
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

constexpr qint64 pollMs = 1000;
constexpr qint64 reopenMs = 5000;
constexpr qint64 leaseMs = 60000;
constexpr int stopBusyMs = 400;

// A version 4 UUID from a generator of the calling thread, seeded once from the system's.
QString newRecordId()
{
    thread_local std::mt19937_64 generator(QRandomGenerator::system()->generate64());
    quint64 high = generator(), low = generator();
    high = (high & ~quint64(0xF000)) | 0x4000;                    // version 4
    low = (low & ~(quint64(0xC0) << 56)) | (quint64(0x80) << 56); // RFC 4122 variant
    const QUuid uuid(uint(high >> 32), ushort(high >> 16), ushort(high), uchar(low >> 56), uchar(low >> 48),
                     uchar(low >> 40), uchar(low >> 32), uchar(low >> 24), uchar(low >> 16), uchar(low >> 8),
                     uchar(low));
    return uuid.toString(QUuid::WithoutBraces);
}

qint64 diskFree(const QString& folder)
{
    QStorageInfo storage(folder);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

double randomJitter()
{
    return QRandomGenerator::global()->generateDouble();
}

} // namespace

Engine::Engine(Options given)
    : options(std::move(given)), clock(options.clock ? *options.clock : systemClock()),
      consentState(int(Consent::Pending))
{
    if (!options.configure)
        options.configure = [] {
            Config read = readConfig(systemConfigSource());
            read.purgeMarks = purgeMarks();
            return read;
        };
    if (!options.transport) {
        prepareTransport();
        options.transport = &makeTransport;
    }
    if (!options.freeBytes)
        options.freeBytes = &diskFree;
    if (!options.jitter)
        options.jitter = &randomJitter;
    if (!options.consentPolicy)
        options.consentPolicy = &systemConsentPolicy;
    // Read here, on the thread that makes the collector, as the host's own set-up reads its
    // settings: the settings readers are not for several threads at once.
    config = options.configure();
    folder = options.folder.isEmpty() ? storeFolder() : options.folder;
    if (config.maxQueueRecordsSet)
        options.maxQueueRecords = config.maxQueueRecords;
    // Said once a process: a token may be going over the network unencrypted.
    if (!config.plainTextWarning.isEmpty())
        qCWarning(forwarderLog).noquote() << config.plainTextWarning;
    if (config.disabled)
        return; // nothing is stored or sent: no thread, no store
    writer = std::thread([this] {
        nameThisThread("zem-fwd-writer");
        writerLoop();
    });
    if (options.upload)
        uploader = std::thread([this] {
            nameThisThread("zem-fwd-upload");
            uploaderLoop();
        });
}

Engine::~Engine()
{
    stop();
}

void Engine::stop()
{
    if (!writer.joinable())
        return;
    {
        const std::lock_guard<std::mutex> guard(queueLock);
        stopping = true;
    }
    writerWake.notify_all();
    {
        const std::lock_guard<std::mutex> guard(stateLock);
        transportAborted = true;
        if (activeTransport)
            activeTransport->abort();
    }
    uploaderWake.notify_all();
    if (writer.joinable())
        writer.join();
    if (uploader.joinable())
        uploader.join();
}

void Engine::take(Method method, QString topic, QString body, const QString& serviceName,
                  const QString& serviceVersion)
{
    if (config.disabled)
        return;
    accepted.fetch_add(1, std::memory_order_relaxed);
    const Consent consent = Consent(consentState.load(std::memory_order_relaxed));
    if (consent == Consent::Revoked) {
        droppedRevoked.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (consent == Consent::Pending && config.dropPending && consentKnown.load(std::memory_order_relaxed)) {
        droppedPending.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Record record;
    record.timeNs = clock.nowNs();
    record.id = newRecordId();
    record.seq = nextSeq.fetch_add(1, std::memory_order_relaxed);
    record.method = method;
    record.topic = std::move(topic);
    record.body = std::move(body);
    record.serviceName = serviceName;
    record.serviceVersion = serviceVersion;
    const qint64 bytes = record.bytes();
    bool wake = false;
    {
        const std::lock_guard<std::mutex> guard(queueLock);
        if (queuedRecords >= options.maxQueueRecords || queuedBytes + bytes > options.maxQueueBytes) {
            droppedFull.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (queue.empty())
            firstQueuedMs = record.timeNs / 1000000;
        queue.push_back(std::move(record));
        ++queuedRecords;
        queuedBytes += bytes;
        // The writer needs waking only to start a group window or to close a full group.
        wake = queue.size() == 1 || queue.size() == size_t(groupRecords);
    }
    if (wake)
        writerWake.notify_one();
}

void Engine::changeConsent(Consent consent)
{
    {
        const std::lock_guard<std::mutex> guard(queueLock);
        consentState = int(consent);
        consentChanges.push_back(consent);
    }
    writerWake.notify_one();
}

void Engine::publishConsent(Consent stored)
{
    // A change not yet written to the store is newer than what the store says.
    const std::lock_guard<std::mutex> guard(queueLock);
    if (consentChanges.empty())
        consentState = int(stored);
    consentKnown = true;
}

void Engine::sync()
{
    if (config.disabled)
        return;
    std::unique_lock<std::mutex> lock(queueLock);
    const quint64 wanted = ++syncWanted;
    writerWake.notify_one();
    syncWake.wait(lock, [&] { return syncDone >= wanted || stopping; });
}

void Engine::flush()
{
    {
        const std::lock_guard<std::mutex> guard(stateLock);
        drainWanted = true;
        retryWanted = true;
    }
    uploaderWake.notify_all();
}

QMap<QString, qint64> Engine::unreportedCounts() const
{
    return {{QStringLiteral("accepted"), accepted - reportedAccepted},
            {QStringLiteral("dropped.queue_full"), droppedFull - reportedFull},
            {QStringLiteral("dropped.revoked"), droppedRevoked - reportedRevoked},
            {QStringLiteral("dropped.pending"), droppedPending - reportedPending}};
}

bool Engine::callerCountsPending() const
{
    return accepted != reportedAccepted || droppedFull != reportedFull || droppedRevoked != reportedRevoked ||
           droppedPending != reportedPending;
}

QMap<QString, qint64> Engine::takeCallerCounts()
{
    const QMap<QString, qint64> counts = unreportedCounts();
    reportedAccepted += counts.value(QStringLiteral("accepted"));
    reportedFull += counts.value(QStringLiteral("dropped.queue_full"));
    reportedRevoked += counts.value(QStringLiteral("dropped.revoked"));
    reportedPending += counts.value(QStringLiteral("dropped.pending"));
    return counts;
}

bool Engine::commitHeld(Store& store, std::vector<Record>& held)
{
    if (held.size() <= size_t(groupRecords))
        return commitGroup(store, held);
    // Held over several turns (the disk was low, the store away): a group at a time.
    while (!held.empty()) {
        const auto end = held.begin() + std::min<std::ptrdiff_t>(std::ptrdiff_t(held.size()), groupRecords);
        std::vector<Record> group(held.begin(), end);
        if (!commitGroup(store, group))
            return false;
        held.erase(held.begin(), end);
    }
    return true;
}

bool Engine::commitGroup(Store& store, std::vector<Record>& held)
{
    QMap<QString, qint64> counts = takeCallerCounts();
    counts.insert(QStringLiteral("committed"), qint64(held.size()));
    // What the key lists hold back never reaches the store. A copy is screened, so that a
    // group kept for another try is screened afresh, never hashed twice.
    const KeyLists lists{config.dropKeys, config.hashKeys};
    std::vector<Record> screened;
    if (!lists.empty()) {
        screened = held;
        applyKeyLists(screened, lists, store.meta(QStringLiteral("hash_salt")));
    }
    if (!store.commit(lists.empty() ? held : screened, counts)) {
        // Not counted yet: the next commit reports them.
        reportedAccepted -= counts.value(QStringLiteral("accepted"));
        reportedFull -= counts.value(QStringLiteral("dropped.queue_full"));
        reportedRevoked -= counts.value(QStringLiteral("dropped.revoked"));
        reportedPending -= counts.value(QStringLiteral("dropped.pending"));
        return false;
    }
    qint64 bytes = 0;
    for (const Record& record : held)
        bytes += record.bytes();
    const int committed = int(held.size());
    held.clear();
    {
        const std::lock_guard<std::mutex> guard(queueLock);
        queuedRecords -= committed;
        queuedBytes -= bytes;
    }
    if (options.committed && committed > 0)
        options.committed(committed);
    return true;
}

struct Engine::WriterState {
    std::unique_ptr<Store> store;
    QString error, movedAside;
    Consent consent = Consent::Pending;
    // Taken from the queue and not yet committed.
    std::vector<Record> held;
    QString owner;
    qint64 pid = 0;
    qint64 reportedDepth = -1;
    qint64 lastReportMs = 0;
    qint64 nextReportMs = 0;
    qint64 nextOpenMs = 0;
    qint64 nextDiskCheckMs = 0;
    bool diskLow = false;
    qint64 freeBytes = -1;
    // Why what is held is not in the store, for status; empty when it is.
    QString heldReason;
    HostReportFile hostFile;
    bool hostFileDirty = false;
    qint64 lastHostReportMs = 0;
    bool queueReported = false; // the last queue report reached the store
    bool behind = false;        // the last turn could not write to the store
    QString reportedNote;
    bool toldNoFolder = false;
    bool givenUp = false; // at take-down: the store could not be had
};

namespace {

// The reports of hosts (or engines) that have ended go into the store's counters, once.
void adoptHostReports(Store& store, const QString& folder)
{
    for (const HostReport& report : readHostReports(folder)) {
        if ((report.ended || report.process.knownGone()) && store.count(report.counts))
            QFile::remove(report.file);
    }
}

} // namespace

void Engine::dropHeld(std::vector<Record>& held, std::vector<Record>& taken, std::atomic<qint64>& counter)
{
    const qint64 dropped = qint64(held.size() + taken.size());
    if (dropped == 0)
        return;
    counter += dropped;
    qint64 bytes = 0;
    for (const Record& record : held)
        bytes += record.bytes();
    for (const Record& record : taken)
        bytes += record.bytes();
    held.clear();
    taken.clear();
    const std::lock_guard<std::mutex> guard(queueLock);
    queuedRecords -= int(dropped);
    queuedBytes -= bytes;
}

void Engine::reportHost(WriterState& state, bool stop)
{
    // Written while something this host took is neither in the store nor counted there, and
    // once more when all of it is; at most once a second but at take-down.
    const bool pending = state.behind || !state.queueReported || (stop && !state.held.empty());
    if (!pending && !state.hostFileDirty)
        return;
    const qint64 now = clock.nowMs();
    if (!stop && pending && state.hostFileDirty && now < state.lastHostReportMs + 1000)
        return;
    if (!state.hostFile.reserved())
        return;
    HostReport report;
    report.process = ProcessId::current();
    report.updatedMs = now;
    report.reason = stop ? QString() : state.heldReason; // at take-down nothing is held any more
    report.ended = stop;
    report.counts = unreportedCounts();
    if (stop && !state.held.empty())
        report.counts.insert(QStringLiteral("dropped.unstored"), qint64(state.held.size()));
    else if (!state.queueReported)
        report.held = qint64(state.held.size());
    for (auto it = report.counts.begin(); it != report.counts.end();)
        it = it.value() == 0 ? report.counts.erase(it) : std::next(it);
    if (state.hostFile.write(report)) {
        state.lastHostReportMs = now;
        state.hostFileDirty = pending;
    }
}

void Engine::writerLoop()
{
    const Config configured = config;
    WriterState state;
    state.store = Store::open(folder, configured.initialConsent, true, &state.error, &state.movedAside);
    state.consent = configured.initialConsent;
    if (state.store) {
        purgeOnNewMark(*state.store, configured.purgeMarks, configured.initialConsent);
        state.store->consent(&state.consent);
        keepConsentPolicy(*state.store, options.consentPolicy(), &state.consent);
        // The age cap at start too: a host that only commits at take-down still ages records out.
        state.store->applyCaps(clock.nowNs(), configured.maxAgeMs, configured.maxStoreBytes);
        adoptHostReports(*state.store, folder);
    }
    if (!state.hostFile.reserve(folder) && !QFileInfo(folder).isDir()) {
        qCInfo(forwarderLog).noquote()
            << QStringLiteral("cannot make the data folder %1: records are kept in memory "
                              "only, and lost when the host exits (%2)")
                   .arg(QDir::toNativeSeparators(folder), state.error);
        state.toldNoFolder = true;
    }
    publishConsent(state.consent);
    {
        const std::lock_guard<std::mutex> guard(stateLock);
        storeError = state.error;
        ready = true;
    }
    uploaderWake.notify_all();

    state.owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    state.pid = QCoreApplication::applicationPid();
    state.nextOpenMs = clock.nowMs() + reopenMs;
    // What the writer takes from the callers. Kept from turn to turn, so that the callers get
    // back a queue that has its room already and seldom grows under their lock.
    std::vector<Record> taken;
    taken.reserve(size_t(groupRecords));
    for (;;) {
        std::vector<Consent> changes;
        bool takeDown = false, last = false;
        quint64 syncing = 0;
        {
            std::unique_lock<std::mutex> lock(queueLock);
            const qint64 idleUntil = clock.nowMs() + pollMs;
            for (;;) {
                if (stopping || syncWanted > syncDone || !consentChanges.empty() ||
                    queue.size() >= size_t(groupRecords))
                    break;
                const qint64 now = clock.nowMs();
                if (!queue.empty() && now >= firstQueuedMs + groupWindowMs)
                    break;
                if (queue.empty() && now >= idleUntil)
                    break;
                clock.waitUntil(writerWake, lock, queue.empty() ? idleUntil : firstQueuedMs + groupWindowMs);
                clock.looked();
            }
            // One group at a time; what is left goes in the next turn, at once.
            if (queue.size() <= size_t(groupRecords)) {
                taken.swap(queue);
            } else {
                const auto end = queue.begin() + groupRecords;
                taken.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(end));
                queue.erase(queue.begin(), end);
                firstQueuedMs = queue.front().timeNs / 1000000;
            }
            changes.swap(consentChanges);
            // A sync, or take-down, is done once what came before it is out of the queue.
            takeDown = stopping;
            last = stopping && queue.empty();
            if (queue.empty())
                syncing = syncWanted;
        }
        writerTurn(state, taken, changes, takeDown);
        {
            const std::lock_guard<std::mutex> guard(queueLock);
            syncDone = std::max(syncDone, syncing);
        }
        syncWake.notify_all();
        if (last) {
            const std::lock_guard<std::mutex> guard(stateLock);
            unstored = qint64(state.held.size());
            break;
        }
    }
    // At take-down each step waits at most stopBusyMs on another process's transaction, and a
    // step after one that could not have the store is not tried. What is still held is counted
    // as unstored, with the callers' counts, in the store or else in the host's report.
    bool stored = false;
    if (state.store && !state.givenUp) {
        QMap<QString, qint64> counts = takeCallerCounts();
        counts.insert(QStringLiteral("dropped.unstored"), qint64(state.held.size()));
        stored = state.store->commit({}, counts);
        if (stored) {
            state.held.clear();
            state.queueReported = state.store->forgetQueue(state.owner);
        } else {
            reportedAccepted -= counts.value(QStringLiteral("accepted"));
            reportedFull -= counts.value(QStringLiteral("dropped.queue_full"));
            reportedRevoked -= counts.value(QStringLiteral("dropped.revoked"));
            reportedPending -= counts.value(QStringLiteral("dropped.pending"));
        }
    }
    if (stored) {
        state.hostFile.remove();
    } else {
        if (!state.held.empty())
            qCInfo(forwarderLog).noquote() << QStringLiteral("%1 records lost at exit, not stored: %2")
                                                  .arg(state.held.size())
                                                  .arg(state.heldReason);
        state.queueReported = true;
        state.hostFileDirty = true;
        reportHost(state, true);
    }
}

void Engine::writerTurn(WriterState& state, std::vector<Record>& taken, const std::vector<Consent>& changes,
                        bool stop)
{
    std::unique_ptr<Store>& store = state.store;
    std::vector<Record>& held = state.held;
    const qint64 now = clock.nowMs();
    if (!store && now >= state.nextOpenMs) {
        store = Store::open(folder, config.initialConsent, true, &state.error, &state.movedAside);
        state.nextOpenMs = now + reopenMs;
        if (store) {
            purgeOnNewMark(*store, config.purgeMarks, config.initialConsent);
            adoptHostReports(*store, folder);
        }
        if (!state.hostFile.reserved())
            state.hostFile.reserve(folder);
        const std::lock_guard<std::mutex> guard(stateLock);
        storeError = store ? QString() : state.error;
    }
    if (store) {
        if (stop)
            store->setBusyTimeout(stopBusyMs);
        for (Consent change : changes)
            store->setConsent(change);
        if (store->consent(&state.consent))
            publishConsent(state.consent);
    }
    if (Consent(consentState.load()) == Consent::Revoked)
        dropHeld(held, taken, droppedRevoked);
    // Taken before the store said its consent was pending.
    if (config.dropPending && store && state.consent == Consent::Pending &&
        Consent(consentState.load()) == Consent::Pending)
        dropHeld(held, taken, droppedPending);
    if (now >= state.nextDiskCheckMs) {
        state.freeBytes = options.freeBytes(folder);
        state.diskLow = state.freeBytes >= 0 && state.freeBytes < options.minFreeBytes;
        state.nextDiskCheckMs = now + reopenMs;
    }
    if (!taken.empty() && (!store || state.diskLow)) {
        const std::lock_guard<std::mutex> guard(stateLock);
        memoryOnly += qint64(taken.size());
    }
    held.insert(held.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    taken.clear();
    if (store && !state.diskLow && !state.givenUp) {
        const bool committed = commitHeld(*store, held);
        // At take-down, a group that could not have the store is the last one tried.
        state.givenUp = stop && !committed;
        state.behind = !committed;
        if (committed && !stop) {
            store->applyCaps(clock.nowNs(), config.maxAgeMs, config.maxStoreBytes);
            if (store->stats().waiting >= config.maxBatchRecords)
                uploaderWake.notify_all();
        }
        state.heldReason =
            committed ? QString() : QStringLiteral("the store cannot be written: %1").arg(store->lastError());
        const std::lock_guard<std::mutex> guard(stateLock);
        storeError = committed ? QString() : store->lastError();
    } else if (store && !state.givenUp) {
        // Under the floor the records wait in memory, and what the callers counted (a full
        // queue above all) still goes into the store.
        state.heldReason =
            QStringLiteral("low disk: %1 MiB free where the store is, under the %2 MiB kept free")
                .arg(state.freeBytes >> 20)
                .arg(options.minFreeBytes >> 20);
        std::vector<Record> none;
        state.behind = callerCountsPending() && !commitHeld(*store, none);
    } else if (!store) {
        state.heldReason = QStringLiteral("the store cannot be opened: %1").arg(state.error);
        state.behind = true;
    }
    if (held.empty())
        state.heldReason.clear();
    if (store && !stop) {
        // What this process holds uncommitted, for status: on each change and now and then.
        qint64 depth = 0;
        {
            const std::lock_guard<std::mutex> guard(queueLock);
            depth = queuedRecords;
        }
        // What passes through within a group window is reported at most once a second; what
        // stays uncommitted, and an empty queue, at once.
        const bool changed =
            depth != state.reportedDepth && (!held.empty() || depth == 0 || now >= state.lastReportMs + 1000);
        const bool noteChanged = state.heldReason != state.reportedNote;
        if (changed || noteChanged || now >= state.nextReportMs) {
            state.queueReported =
                store->reportQueue(state.owner, state.pid, depth, now, queueStaleMs, state.heldReason);
            if (state.queueReported)
                state.reportedNote = state.heldReason;
        }
        if (state.queueReported && (changed || now >= state.nextReportMs)) {
            state.reportedDepth = depth;
            state.lastReportMs = now;
            state.nextReportMs = now + queueReportMs;
        }
    } else if (!store) {
        state.queueReported = false;
    }
    if (!stop)
        reportHost(state, false);
}

struct Engine::UploadState {
    QString owner;
    std::unique_ptr<Store> store;
    Resource resource;
    qint64 nextTryMs = 0;
    int attempt = 0;
    int splitLimit = maxBatchRecords;
    QString seenFlush;
    bool holding = false;
    bool paused = false;       // "upload_paused" is set in the store
    bool nextTryShown = false; // "next_try_ms" is set in the store
    bool halted = false;       // the store is damaged: this uploader sends nothing more
};

void Engine::uploaderLoop()
{
    {
        std::unique_lock<std::mutex> lock(stateLock);
        uploaderWake.wait(lock, [&] { return ready || transportAborted; });
    }
    std::unique_ptr<Transport> transport = options.transport();
    {
        const std::lock_guard<std::mutex> guard(stateLock);
        activeTransport = transport.get();
        if (transportAborted)
            transport->abort();
    }
    UploadState state;
    state.owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    state.splitLimit = config.maxBatchRecords;
    for (;;) {
        bool drain = false;
        {
            const std::lock_guard<std::mutex> guard(stateLock);
            if (transportAborted)
                break;
            drain = drainWanted;
            if (retryWanted)
                state.nextTryMs = 0;
            retryWanted = false;
        }
        const qint64 now = clock.nowMs();
        const bool sent = uploadTurn(state, *transport, drain);
        if (sent && transportAborted)
            break; // the batch stays and goes again at the next start
        std::unique_lock<std::mutex> lock(stateLock);
        drainWanted = drain;
        if (!sent && !transportAborted) {
            const qint64 until =
                state.nextTryMs > now ? std::min(state.nextTryMs, now + pollMs) : now + pollMs;
            clock.waitUntil(uploaderWake, lock, until);
            clock.looked();
        }
    }
    if (state.store && state.holding)
        state.store->dropLease(state.owner);
    const std::lock_guard<std::mutex> guard(stateLock);
    activeTransport = nullptr;
}

bool Engine::uploadTurn(UploadState& state, Transport& transport, bool& drain)
{
    const qint64 now = clock.nowMs();
    if (!state.store) {
        QString ignored;
        state.store = Store::open(folder, config.initialConsent, false, &ignored);
        if (!state.store)
            return false;
        state.store->setBusyTimeout(stopBusyMs);
        state.store->setAgeCap(config.maxAgeMs, [this] { return clock.nowNs(); });
        state.resource = {config.serviceName, config.serviceVersion,
                          state.store->meta(QStringLiteral("install_id")), config.resourceAttributes,
                          config.dropResource};
        state.seenFlush = state.store->meta(QStringLiteral("flush_request"));
        // What an earlier uploader left for status, cleared with this one's first answer.
        state.paused = !state.store->meta(QStringLiteral("upload_paused")).isEmpty();
        state.nextTryShown = !state.store->meta(QStringLiteral("next_try_ms")).isEmpty();
    }
    Store& store = *state.store;
    const QString flushRequest = store.meta(QStringLiteral("flush_request"));
    if (flushRequest != state.seenFlush) {
        state.seenFlush = flushRequest;
        drain = true;
        state.nextTryMs = 0;
    }
    Consent consent = Consent::Pending;
    store.consent(&consent);
    // A policy's revoke purges and stops uploads at this turn; the writer drops what follows.
    if (keepConsentPolicy(store, options.consentPolicy(), &consent))
        publishConsent(consent);
    const StoreStats stats = store.stats();
    const bool due = drain || stats.waiting >= config.maxBatchRecords ||
                     (stats.waiting > 0 && now - stats.oldestNs / 1000000 >= config.scheduleDelayMs);
    if (stats.waiting == 0) {
        drain = false;
        // Handed back with nothing left, so that another process need not wait it out.
        if (state.holding)
            store.dropLease(state.owner);
        state.holding = false;
    } else if (due)
        drain = true;
    if (state.halted || !due || stats.waiting == 0 || consent != Consent::Granted ||
        config.logsUrl.isEmpty() || !config.headersError.isEmpty() || !config.protocolError.isEmpty() ||
        now < state.nextTryMs || !store.takeLease(state.owner, now, now + leaseMs))
        return false;
    state.holding = true;
    uploadAttempt(state, transport);
    return true;
}

void Engine::uploadAttempt(UploadState& state, Transport& transport)
{
    const std::vector<StoredRecord> rows = state.store->read(state.splitLimit);
    const Batch batch = encodeBatch(rows, state.resource, config.protocol, config.body, state.splitLimit);
    const HttpResponse response = transport.post(buildRequest(config, batch));
    if (transportAborted)
        return;
    if (options.answered)
        options.answered(batch, response);
    // A flush asked for while the request was out is answered by it.
    {
        const std::lock_guard<std::mutex> guard(stateLock);
        retryWanted = false;
    }
    state.seenFlush = state.store->meta(QStringLiteral("flush_request"));
    const qint64 answeredMs = clock.nowMs();
    const Outcome outcome = judge(response, answeredMs, batch.protocol);
    applyOutcome(state, batch, outcome, answeredMs);
    recordUploadHealth(*state.store, answeredMs, outcome.kind);
}

bool Engine::removeBatch(UploadState& state, const Batch& batch, const QMap<QString, qint64>& counts,
                         qint64 answeredMs, const std::function<bool(sqlite3*)>& first)
{
    Store& store = *state.store;
    if (store.remove(batch.firstRow, batch.lastRow, counts, first))
        return true;
    const QString why = store.lastError();
    const Store::Repair repaired = store.repair();
    QString problem;
    const bool removed =
        repaired == Store::Repair::Sound && store.remove(batch.firstRow, batch.lastRow, counts, first);
    if (removed) {
        problem = QStringLiteral("deleting an answered batch failed (%1); the store's indexes were rebuilt "
                                 "and it is sound again")
                      .arg(why);
    } else {
        // The batch goes again only after a backoff, or not at all from this store.
        state.nextTryMs = answeredMs + backoffMs(state.attempt++, options.jitter());
        if (repaired == Store::Repair::Failed) {
            problem = QStringLiteral("deleting an answered batch failed (%1) and so did the repair (%2); the "
                                     "batch is tried again after a backoff")
                          .arg(why, store.lastError());
        } else {
            state.halted = true;
            store.setAside(why);
            problem = QStringLiteral("the store is damaged: deleting an answered batch failed (%1); uploads "
                                     "stop, and the store is moved aside when the forwarder next starts")
                          .arg(why);
        }
    }
    store.setMeta(QStringLiteral("store_problem"), problem);
    store.setMeta(QStringLiteral("last_error"), problem);
    return removed;
}

void Engine::applyOutcome(UploadState& state, const Batch& batch, const Outcome& outcome, qint64 answeredMs)
{
    Store& store = *state.store;
    const qint64 n = batch.records;
    switch (outcome.kind) {
    case Outcome::Delivered: {
        // The receiver's count, held to the batch it answers.
        const qint64 rejected = std::clamp<qint64>(outcome.rejected, 0, n);
        // What left goes into the sent log in the delete's own transaction.
        const SentLogLimits limits{config.sentLogDays, config.sentLogRecords, config.sentLogValues};
        const auto logSent = [&](sqlite3* db) {
            return logDelivered(db, batch.firstRow, batch.lastRow, answeredMs * 1000000, limits);
        };
        if (!removeBatch(
                state, batch,
                {{QStringLiteral("uploaded"), n - rejected}, {QStringLiteral("dropped.rejected"), rejected}},
                answeredMs, logSent))
            break;
        state.attempt = 0;
        if (rejected > 0)
            store.setMeta(
                QStringLiteral("last_error"),
                QStringLiteral("%1 of %2 records rejected: %3").arg(rejected).arg(n).arg(outcome.message));
        break;
    }
    case Outcome::Retry:
        store.count({{QStringLiteral("retried"), n}});
        state.nextTryMs =
            answeredMs +
            (outcome.retryAfterMs >= 0 ? outcome.retryAfterMs : backoffMs(state.attempt, options.jitter()));
        ++state.attempt;
        store.setMeta(QStringLiteral("last_error"), outcome.message);
        break;
    case Outcome::Split:
        // Halved until it passes; the limit holds until something is delivered or dropped.
        if (n > 1) {
            state.splitLimit = int(std::max<qint64>(1, n / 2));
        } else {
            state.splitLimit = config.maxBatchRecords;
            if (removeBatch(state, batch, {{QStringLiteral("dropped.too_large"), 1}}, answeredMs))
                store.setMeta(QStringLiteral("last_error"), outcome.message);
        }
        break;
    case Outcome::Paused:
        // The records are kept: the answer is about the endpoint or its credentials.
        store.count({{QStringLiteral("paused"), n}});
        state.nextTryMs = answeredMs + pauseMs;
        store.setMeta(QStringLiteral("last_error"), outcome.message);
        break;
    case Outcome::Refused:
        if (removeBatch(state, batch, {{QStringLiteral("dropped.refused"), n}}, answeredMs))
            store.setMeta(QStringLiteral("last_error"), outcome.message);
        break;
    }
    if (outcome.kind == Outcome::Delivered || outcome.kind == Outcome::Refused)
        state.splitLimit = config.maxBatchRecords;
    // For status: why uploads pause and when the next try is due.
    const bool paused = outcome.kind == Outcome::Paused;
    if (paused || state.paused)
        store.setMeta(QStringLiteral("upload_paused"),
                      paused ? outcome.message + QStringLiteral("; ") + outcome.advice : QString());
    state.paused = paused;
    const bool waits = state.nextTryMs > answeredMs;
    if (waits || state.nextTryShown)
        store.setMeta(QStringLiteral("next_try_ms"), waits ? QString::number(state.nextTryMs) : QString());
    state.nextTryShown = waits;
}

QJsonObject Engine::status()
{
    QJsonObject status;
    {
        const std::lock_guard<std::mutex> guard(queueLock);
        status.insert(QStringLiteral("queued"), queuedRecords);
    }
    const std::lock_guard<std::mutex> guard(stateLock);
    status.insert(QStringLiteral("accepted"), accepted.load());
    status.insert(QStringLiteral("dropped_queue_full"), droppedFull.load());
    status.insert(QStringLiteral("memory_only"), memoryOnly);
    status.insert(QStringLiteral("store_error"), storeError);
    return status;
}

std::shared_ptr<Engine> Engine::shared()
{
    static std::mutex lock;
    static std::weak_ptr<Engine> current;
    const std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<Engine> engine = current.lock();
    if (!engine) {
        engine = std::make_shared<Engine>(Options());
        current = engine;
        // Exit runs its handlers in the reverse order of their registration. Registered once
        // the first engine has set up the libraries it uses (which registered theirs), this
        // stops the engine's threads before any of those is torn down, should a host exit
        // with a collector still held.
        static const bool registered = std::atexit([] {
                                           std::shared_ptr<Engine> running;
                                           {
                                               const std::lock_guard<std::mutex> atExit(lock);
                                               running = current.lock();
                                           }
                                           if (running)
                                               running->stop();
                                       }) == 0;
        Q_UNUSED(registered);
    }
    return engine;
}

} // namespace ZEM::Forwarder
