/*
 * Callers' threads put records into a bounded in-memory queue, and two threads owned by the engine
 * carry them on, one running the writer and the other the uploader. All three sides meet in one
 * Shared state: queueLock guards the queue, its totals, consent changes and sync tickets, while
 * stateLock guards the transport and the drain flags. No method here holds both locks at once.
 * Options and configuration are settled before the threads start, and stopping wakes both threads
 * before joining them.
 */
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

#include "peers/forwarder/hostreport.h"
#include "peers/forwarder/purgemark.h"
#include "peers/forwarder/settings.h"
#include "peers/forwarder/uploader.h"
#include "peers/forwarder/writer.h"
#include "platform/system.h"

namespace ZEM::Forwarder {

Q_LOGGING_CATEGORY(forwarderLog, "zem.forwarder", QtWarningMsg)

Clock& systemClock()
{
    // Never destroyed: a host's threads may still log while the process exits.
    static SystemClock& clock = *new SystemClock;
    return clock;
}

namespace {

// A version 4 UUID from a generator of the calling thread, seeded once from the system's.
QString newRecordId()
{
    // One generator per thread lets concurrent callers make ids without a lock.
    thread_local std::mt19937_64 generator(QRandomGenerator::system()->generate64());
    quint64 high = generator(), low = generator();
    // Bits 12 to 15 open the third group of the UUID: low bits 0xABCD become 0x4BCD.
    high = (high & ~quint64(0xF000)) | 0x4000;                    // version 4
    // Only the top two bits of the fourth group change, so a leading byte 0xFF becomes 0xBF.
    low = (low & ~(quint64(0xC0) << 56)) | (quint64(0x80) << 56); // RFC 4122 variant
    const QUuid uuid(uint(high >> 32), ushort(high >> 16), ushort(high), uchar(low >> 56), uchar(low >> 48),
                     uchar(low >> 40), uchar(low >> 32), uchar(low >> 24), uchar(low >> 16), uchar(low >> 8),
                     uchar(low));
    return uuid.toString(QUuid::WithoutBraces);
}

// Returns -1 when the volume cannot be queried, which keeps that case apart from 0, a full disk.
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

// Fills in only the hooks the given options leave empty, so a caller can replace any one of them
// alone.
Engine::Engine(Options given) : state(std::move(given))
{
    Options& options = state.options;
    Config& config = state.config;
    if (!options.configure)
        options.configure = [] {
            // readConfig() does not read purge marks, so they are added here; a configure hook
            // passed in has to supply its own.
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
    state.folder = options.folder.isEmpty() ? storeFolder() : options.folder;
    if (config.maxQueueRecordsSet)
        options.maxQueueRecords = config.maxQueueRecords;
    // Said once a process: a token may be going over the network unencrypted.
    if (!config.plainTextWarning.isEmpty())
        qCWarning(forwarderLog).noquote() << config.plainTextWarning;
    // Leaves both threads unstarted, which stop() recognises by the writer not being joinable.
    if (config.disabled)
        return; // nothing is stored or sent: no thread, no store
    writer = std::thread([this] {
        ZEM::nameThisThread("zem-fwd-writer");
        Writer(state).run();
    });
    if (options.upload)
        uploader = std::thread([this] {
            ZEM::nameThisThread("zem-fwd-upload");
            Uploader(state).run();
        });
}

Engine::~Engine()
{
    stop();
}

void Engine::stop()
{
    // Not joinable means disabled or already stopped.
    if (!writer.joinable())
        return;
    {
        // Set under the lock the queue's waiters use, so none can test the flag, miss the change
        // and then sleep through the wake.
        const std::lock_guard<std::mutex> guard(state.queueLock);
        state.stopping = true;
    }
    state.writerWake.notify_all();
    {
        const std::lock_guard<std::mutex> guard(state.stateLock);
        // Between requests there may be no active transport to abort; the flag records the stop
        // for that case too.
        state.transportAborted = true;
        if (state.activeTransport)
            state.activeTransport->abort();
    }
    state.postDone.notify_all();
    state.uploaderWake.notify_all();
    if (writer.joinable())
        writer.join();
    // With options.upload off there is no such thread to join.
    if (uploader.joinable())
        uploader.join();
}

void Engine::take(Method method, QString topic, QString body, const QString& serviceName,
                  const QString& serviceVersion)
{
    if (state.config.disabled)
        return;
    // Counted before any test, so this total includes records dropped below.
    state.accepted.fetch_add(1, std::memory_order_relaxed);
    const Consent consent = Consent(state.consentState.load(std::memory_order_relaxed));
    if (consent == Consent::Revoked) {
        state.droppedRevoked.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Until consentKnown is set, a pending record is queued even when dropPending is on.
    if (consent == Consent::Pending && state.config.dropPending &&
        state.consentKnown.load(std::memory_order_relaxed)) {
        state.droppedPending.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Record record;
    record.timeNs = state.clock.nowNs();
    record.id = newRecordId();
    // Taken outside queueLock, so threads may enqueue out of seq order, and a record refused by a
    // full queue leaves a gap.
    record.seq = state.nextSeq.fetch_add(1, std::memory_order_relaxed);
    record.method = method;
    record.topic = std::move(topic);
    record.body = std::move(body);
    record.serviceName = serviceName;
    record.serviceVersion = serviceVersion;
    // Measured before the record is moved into the queue.
    const qint64 bytes = record.bytes();
    bool wake = false;
    {
        const std::lock_guard<std::mutex> guard(state.queueLock);
        // The new record is the one dropped, not the oldest. With 900 bytes queued and a limit of
        // 1000, a 200-byte record is refused; one larger than the limit is refused even by an
        // empty queue.
        if (state.queuedRecords >= state.options.maxQueueRecords ||
            state.queuedBytes + bytes > state.options.maxQueueBytes) {
            state.droppedFull.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (state.queue.empty())
            state.firstQueuedMs = record.timeNs / 1000000;
        state.queue.push_back(std::move(record));
        ++state.queuedRecords;
        state.queuedBytes += bytes;
        // The writer needs waking only to start a group window or to close a full group.
        wake = state.queue.size() == 1 || state.queue.size() == size_t(groupRecords);
    }
    // Records are pushed singly under the lock, so the size cannot skip past groupRecords.
    // Notifying after the unlock spares the writer from waking into a held lock.
    if (wake)
        state.writerWake.notify_one();
}

// The state takes effect for take() at once, while the list keeps each change in order, so a quick
// grant and revocation both remain for the writer.
void Engine::changeConsent(Consent consent)
{
    {
        const std::lock_guard<std::mutex> guard(state.queueLock);
        state.consentState = int(consent);
        state.consentChanges.push_back(consent);
    }
    state.writerWake.notify_one();
}

void Engine::sync()
{
    if (state.config.disabled)
        return;
    std::unique_lock<std::mutex> lock(state.queueLock);
    // Each call draws a ticket: if two callers hold 7 and 8, syncDone reaching 8 releases both.
    const quint64 wanted = ++state.syncWanted;
    state.writerWake.notify_one();
    // Also returns on stopping, so a return during shutdown does not prove that the records were
    // committed.
    state.syncWake.wait(lock, [&] { return state.syncDone >= wanted || state.stopping; });
}

// Only raises the flags and returns without waiting for delivery. Records still queued are not in
// the store yet; call sync() first to include them.
void Engine::flush()
{
    {
        const std::lock_guard<std::mutex> guard(state.stateLock);
        state.drainWanted = true;
        state.retryWanted = true;
    }
    state.uploaderWake.notify_all();
}

// The two locks are taken in turn, so the figures may come from slightly different moments.
QJsonObject Engine::status()
{
    QJsonObject status;
    {
        const std::lock_guard<std::mutex> guard(state.queueLock);
        status.insert(QStringLiteral("queued"), state.queuedRecords);
    }
    const std::lock_guard<std::mutex> guard(state.stateLock);
    status.insert(QStringLiteral("accepted"), state.accepted.load());
    status.insert(QStringLiteral("dropped_queue_full"), state.droppedFull.load());
    status.insert(QStringLiteral("memory_only"), state.memoryOnly);
    status.insert(QStringLiteral("store_error"), state.storeError);
    return status;
}

std::shared_ptr<Engine> Engine::shared()
{
    static std::mutex lock;
    // Weak, so the engine ends with its last holder and a later call makes a new one.
    static std::weak_ptr<Engine> current;
    // Held through construction, so two first callers cannot make two engines.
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
                                           // Declared outside the locked block: the reference
                                           // keeps the engine alive through stop(), and the joins,
                                           // or a final destruction, happen with the lock
                                           // released.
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
