// What one engine's callers, writer and uploader share: the options it was made with, the
// callers' bounded queue, the callers' counts and the state the two threads hand each other.
#pragma once

#include <QtCore/QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "peers/forwarder/clock.h"
#include "peers/forwarder/config.h"
#include "peers/forwarder/otlp.h"
#include "peers/forwarder/policy.h"
#include "peers/forwarder/record.h"
#include "peers/forwarder/transport.h"

namespace ZEM::Forwarder {

struct Options {
    Clock* clock = nullptr;                                // the system clock when null
    QString folder;                                        // the store's folder: storeFolder() when empty
    std::function<Config()> configure;                     // readConfig(systemConfigSource()) when empty
    std::function<std::unique_ptr<Transport>()> transport; // makeTransport when empty
    std::function<qint64(const QString&)> freeBytes;       // the disk's free space at a folder
    std::function<double()> jitter;                        // in [0, 1)
    int maxQueueRecords = defaultQueueRecords;
    qint64 maxQueueBytes = 4ll << 20;
    qint64 minFreeBytes = 100ll << 20;
    bool upload = true;
    // Called on the uploader's thread with each answer before the store hears of it.
    std::function<void(const Batch&, const HttpResponse&)> answered;
    // Called on the writer's thread with the size of each group it has committed.
    std::function<void(int)> committed;
    // The consent a policy fixes, read at each upload cycle: systemConsentPolicy when empty.
    std::function<ConsentPolicy()> consentPolicy;
};

constexpr int groupRecords = 256;
constexpr qint64 groupWindowMs = 100;
// Each writer renews its process's queue depth in the store this often, and status leaves
// out one not renewed for longer than queueStaleMs.
constexpr qint64 queueReportMs = 30000;
constexpr qint64 queueStaleMs = 120000;
// After a refusal of the endpoint (401, 403, 404, 407, a redirect) uploads wait this long, or
// until a flush; a new configuration comes with a new engine, which tries at once.
constexpr qint64 pauseMs = 3600000;
// How long the engine's threads wait for something to do before they look at the store again.
constexpr qint64 pollMs = 1000;
// At take-down each step waits at most this long on another process's transaction.
constexpr int stopBusyMs = 400;

struct Shared {
    explicit Shared(Options given)
        : options(std::move(given)), clock(options.clock ? *options.clock : systemClock())
    {
    }

    // What the store says its consent is, for the callers; a change not yet written to the
    // store is newer than what the store says.
    void publishConsent(Consent stored)
    {
        const std::lock_guard<std::mutex> guard(queueLock);
        if (consentChanges.empty())
            consentState = int(stored);
        consentKnown = true;
    }

    Options options;
    Clock& clock;
    Config config; // fixed before the threads start
    QString folder;
    std::atomic<qint64> nextSeq{1};
    std::atomic<int> consentState{int(Consent::Pending)};
    std::atomic<bool> consentKnown{false};

    // The queue, guarded by queueLock.
    std::mutex queueLock;
    std::condition_variable writerWake;
    std::vector<Record> queue;
    int queuedRecords = 0; // with what the writer holds until it is committed
    qint64 queuedBytes = 0;
    qint64 firstQueuedMs = 0;
    std::vector<Consent> consentChanges;
    quint64 syncWanted = 0;
    quint64 syncDone = 0;
    std::condition_variable syncWake;
    bool stopping = false;

    // Every call taken counts as accepted, and then as committed or under a reason.
    std::atomic<qint64> accepted{0}, droppedFull{0}, droppedRevoked{0}, droppedPending{0};

    // Handed between the threads, guarded by stateLock.
    std::mutex stateLock;
    std::condition_variable uploaderWake;
    bool ready = false; // the writer has opened the store (or could not)
    bool drainWanted = true;
    bool retryWanted = false;
    QString storeError;
    qint64 memoryOnly = 0;
    qint64 unstored = 0;
    Transport* activeTransport = nullptr;
    // A revoke purges the store only while no request is in flight, and no request starts
    // while it does or with a batch read before it.
    bool posting = false;
    bool revoking = false;
    quint64 revokes = 0;
    std::condition_variable postDone;
    std::atomic<bool> transportAborted{false};
};

} // namespace ZEM::Forwarder
