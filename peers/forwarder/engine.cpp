#include "peers/forwarder/engine.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStorageInfo>
#include <QtCore/QUuid>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "peers/forwarder/settings.h"

namespace ZEM::Forwarder {

Clock& systemClock()
{
    // Never destroyed: a host's threads may still log while the process exits.
    static SystemClock& clock = *new SystemClock;
    return clock;
}

namespace {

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
        options.configure = [] { return readConfig(systemConfigSource()); };
    if (!options.transport) {
        prepareTransport();
        options.transport = &makeTransport;
    }
    if (!options.freeBytes)
        options.freeBytes = &diskFree;
    if (!options.jitter)
        options.jitter = &randomJitter;
    // Read here, on the thread that makes the collector, as the host's own set-up reads its
    // settings: the settings readers are not for several threads at once.
    config = options.configure();
    folder = options.folder.isEmpty() ? storeFolder() : options.folder;
    writer = std::thread([this] { writerLoop(); });
    if (options.upload)
        uploader = std::thread([this] { uploaderLoop(); });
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
    writer.join();
    if (uploader.joinable())
        uploader.join();
}

void Engine::take(Method method, QString topic, QString body, const QString& serviceName,
                  const QString& serviceVersion)
{
    if (Consent(consentState.load(std::memory_order_relaxed)) == Consent::Revoked) {
        droppedRevoked.fetch_add(1, std::memory_order_relaxed);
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
    accepted.fetch_add(1, std::memory_order_relaxed);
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
}

void Engine::sync()
{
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
    }
    uploaderWake.notify_all();
}

QMap<QString, qint64> Engine::takeCallerCounts()
{
    const qint64 nowAccepted = accepted, nowFull = droppedFull, nowRevoked = droppedRevoked;
    QMap<QString, qint64> counts{{QStringLiteral("accepted"), nowAccepted - reportedAccepted},
                                 {QStringLiteral("dropped.queue_full"), nowFull - reportedFull},
                                 {QStringLiteral("dropped.revoked"), nowRevoked - reportedRevoked}};
    reportedAccepted = nowAccepted;
    reportedFull = nowFull;
    reportedRevoked = nowRevoked;
    return counts;
}

bool Engine::commitHeld(Store& store, std::vector<Record>& held)
{
    QMap<QString, qint64> counts = takeCallerCounts();
    counts.insert(QStringLiteral("committed"), qint64(held.size()));
    if (!store.commit(held, counts)) {
        // Not counted yet: the next commit reports them.
        reportedAccepted -= counts.value(QStringLiteral("accepted"));
        reportedFull -= counts.value(QStringLiteral("dropped.queue_full"));
        reportedRevoked -= counts.value(QStringLiteral("dropped.revoked"));
        return false;
    }
    qint64 bytes = 0;
    for (const Record& record : held)
        bytes += record.bytes();
    const int committed = int(held.size());
    held.clear();
    const std::lock_guard<std::mutex> guard(queueLock);
    queuedRecords -= committed;
    queuedBytes -= bytes;
    return true;
}

void Engine::writerLoop()
{
    const Config configured = config;
    QString error, movedAside;
    std::unique_ptr<Store> store = Store::open(folder, configured.initialConsent, true, &error, &movedAside);
    Consent consent = configured.initialConsent;
    if (store)
        store->consent(&consent);
    publishConsent(consent);
    {
        const std::lock_guard<std::mutex> guard(stateLock);
        storeError = error;
        ready = true;
    }
    uploaderWake.notify_all();

    std::vector<Record> held;
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 pid = QCoreApplication::applicationPid();
    qint64 reportedDepth = -1;
    qint64 nextReportMs = 0;
    qint64 nextOpenMs = clock.nowMs() + reopenMs;
    qint64 nextDiskCheckMs = 0;
    bool diskLow = false;
    // What the writer takes from the callers. Kept from turn to turn, so that the callers get
    // back a queue that has its room already and seldom grows under their lock.
    std::vector<Record> taken;
    taken.reserve(size_t(groupRecords));
    for (;;) {
        std::vector<Consent> changes;
        bool stop = false;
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
            taken.swap(queue);
            changes.swap(consentChanges);
            stop = stopping;
            syncing = syncWanted;
        }
        const qint64 now = clock.nowMs();
        if (!store && now >= nextOpenMs) {
            store = Store::open(folder, configured.initialConsent, true, &error, &movedAside);
            nextOpenMs = now + reopenMs;
            const std::lock_guard<std::mutex> guard(stateLock);
            storeError = store ? QString() : error;
        }
        if (store) {
            if (stop)
                store->setBusyTimeout(stopBusyMs);
            for (Consent change : changes)
                store->setConsent(change);
            if (store->consent(&consent))
                publishConsent(consent);
        }
        if (Consent(consentState.load()) == Consent::Revoked) {
            const qint64 dropped = qint64(held.size() + taken.size());
            droppedRevoked += dropped;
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
        if (now >= nextDiskCheckMs) {
            const qint64 free = options.freeBytes(folder);
            diskLow = free >= 0 && free < options.minFreeBytes;
            nextDiskCheckMs = now + reopenMs;
        }
        if (!taken.empty() && (!store || diskLow)) {
            const std::lock_guard<std::mutex> guard(stateLock);
            memoryOnly += qint64(taken.size());
        }
        held.insert(held.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
        taken.clear();
        if (store && !diskLow) {
            const bool committed = commitHeld(*store, held);
            if (committed && !stop) {
                store->applyCaps(clock.nowNs(), config.maxAgeMs, config.maxStoreBytes);
                if (store->stats().waiting >= uploadWaiting)
                    uploaderWake.notify_all();
            }
            const std::lock_guard<std::mutex> guard(stateLock);
            storeError = committed ? QString() : store->lastError();
        }
        if (store && !stop) {
            // What this process holds uncommitted, for status: on each change and now and then.
            qint64 depth = 0;
            {
                const std::lock_guard<std::mutex> guard(queueLock);
                depth = queuedRecords;
            }
            if ((depth != reportedDepth || now >= nextReportMs) &&
                store->reportQueue(owner, pid, depth, now, queueStaleMs)) {
                reportedDepth = depth;
                nextReportMs = now + queueReportMs;
            }
        }
        {
            const std::lock_guard<std::mutex> guard(queueLock);
            syncDone = std::max(syncDone, syncing);
        }
        syncWake.notify_all();
        if (stop) {
            const std::lock_guard<std::mutex> guard(stateLock);
            unstored = qint64(held.size());
            break;
        }
    }
    // At take-down each step waits at most stopBusyMs on another process's transaction, and a
    // step after one that could not have the store is not tried.
    if (store &&
        (held.empty() || store->commit({}, {{QStringLiteral("dropped.unstored"), qint64(held.size())}})))
        store->forgetQueue(owner);
}

void Engine::uploaderLoop()
{
    const Config& configured = config;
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
    const QString owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::unique_ptr<Store> store;
    Resource resource;
    qint64 nextTryMs = 0;
    int attempt = 0;
    int splitLimit = maxBatchRecords;
    QString seenFlush;
    bool holding = false;
    for (;;) {
        bool drain = false;
        {
            const std::lock_guard<std::mutex> guard(stateLock);
            if (transportAborted)
                break;
            drain = drainWanted;
        }
        const qint64 now = clock.nowMs();
        if (!store) {
            QString ignored;
            store = Store::open(folder, configured.initialConsent, false, &ignored);
            if (store) {
                store->setBusyTimeout(stopBusyMs);
                resource = {configured.serviceName, configured.serviceVersion,
                            store->meta(QStringLiteral("install_id")), configured.resourceAttributes};
                seenFlush = store->meta(QStringLiteral("flush_request"));
            }
        }
        bool sent = false;
        if (store) {
            const QString flushRequest = store->meta(QStringLiteral("flush_request"));
            if (flushRequest != seenFlush) {
                seenFlush = flushRequest;
                drain = true;
            }
            Consent consent = Consent::Pending;
            store->consent(&consent);
            const StoreStats stats = store->stats();
            const bool due = drain || stats.waiting >= uploadWaiting ||
                             (stats.waiting > 0 && now - stats.oldestNs / 1000000 >= uploadAgeMs);
            if (stats.waiting == 0) {
                drain = false;
                // Handed back with nothing left, so that another process need not wait it out.
                if (holding)
                    store->dropLease(owner);
                holding = false;
            } else if (due)
                drain = true;
            if (due && stats.waiting > 0 && consent == Consent::Granted && !configured.logsUrl.isEmpty() &&
                configured.headersError.isEmpty() && now >= nextTryMs &&
                store->takeLease(owner, now, now + leaseMs)) {
                holding = true;
                std::vector<StoredRecord> rows = store->read(splitLimit);
                Batch batch = encodeBatch(rows, resource, splitLimit);
                HttpRequest request;
                request.url = configured.logsUrl;
                request.headers = configured.headers;
                request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
                request.totalTimeoutMs = configured.timeoutMs;
                request.body = batch.json;
                if (request.body.size() > gzipAbove) {
                    request.body = gzip(batch.json);
                    request.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
                }
                const HttpResponse response = transport->post(request);
                if (transportAborted)
                    break; // the batch stays and goes again at the next start
                if (options.answered)
                    options.answered(batch, response);
                const qint64 answeredMs = clock.nowMs();
                const Outcome outcome = judge(response, answeredMs);
                const qint64 n = batch.records;
                switch (outcome.kind) {
                case Outcome::Delivered: {
                    // The receiver's count, held to the batch it answers.
                    const qint64 rejected = std::clamp<qint64>(outcome.rejected, 0, n);
                    store->remove(batch.firstRow, batch.lastRow,
                                  {{QStringLiteral("uploaded"), n - rejected},
                                   {QStringLiteral("dropped.rejected"), rejected}});
                    attempt = 0;
                    if (rejected > 0)
                        store->setMeta(QStringLiteral("last_error"),
                                       QStringLiteral("%1 of %2 records rejected: %3")
                                           .arg(rejected)
                                           .arg(n)
                                           .arg(outcome.message));
                    break;
                }
                case Outcome::Retry:
                    store->count({{QStringLiteral("retried"), n}});
                    nextTryMs =
                        answeredMs + (outcome.retryAfterMs >= 0 ? outcome.retryAfterMs
                                                                : backoffMs(attempt, options.jitter()));
                    ++attempt;
                    store->setMeta(QStringLiteral("last_error"), outcome.message);
                    break;
                case Outcome::Split:
                    // Halved until it passes; the limit holds until something is delivered or dropped.
                    if (n > 1) {
                        splitLimit = int(std::max<qint64>(1, n / 2));
                    } else {
                        splitLimit = maxBatchRecords;
                        store->remove(batch.firstRow, batch.lastRow,
                                      {{QStringLiteral("dropped.too_large"), 1}});
                        store->setMeta(QStringLiteral("last_error"), outcome.message);
                    }
                    break;
                case Outcome::Refused:
                    store->remove(batch.firstRow, batch.lastRow, {{QStringLiteral("dropped.refused"), n}});
                    store->setMeta(QStringLiteral("last_error"), outcome.message);
                    break;
                }
                if (outcome.kind == Outcome::Delivered || outcome.kind == Outcome::Refused)
                    splitLimit = maxBatchRecords;
                sent = true;
            }
        }
        std::unique_lock<std::mutex> lock(stateLock);
        drainWanted = drain;
        if (!sent && !transportAborted) {
            const qint64 until = nextTryMs > now ? std::min(nextTryMs, now + pollMs) : now + pollMs;
            clock.waitUntil(uploaderWake, lock, until);
            clock.looked();
        }
    }
    if (store && holding)
        store->dropLease(owner);
    const std::lock_guard<std::mutex> guard(stateLock);
    activeTransport = nullptr;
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
