// The forwarder's engine, one a process: the callers' bounded queue, the writer that commits
// it to the store in groups, and the uploader that delivers the store over OTLP.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peers/forwarder/clock.h"
#include "peers/forwarder/config.h"
#include "peers/forwarder/otlp.h"
#include "peers/forwarder/policy.h"
#include "peers/forwarder/record.h"
#include "peers/forwarder/store.h"
#include "peers/forwarder/transport.h"

namespace ZEM::Forwarder {

// "zem.forwarder": why records are held in memory or lost. Silent unless enabled, e.g.
// QT_LOGGING_RULES=zem.forwarder.info=true.
Q_DECLARE_LOGGING_CATEGORY(forwarderLog)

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

class Engine {
public:
    explicit Engine(Options options);
    // Stops the engine (see stop()).
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The callers' side: no I/O, no lock that I/O holds.
    void take(Method method, QString topic, QString body, const QString& serviceName,
              const QString& serviceVersion);
    void changeConsent(Consent consent);

    // Blocks until what was queued before the call has been committed or kept in memory.
    void sync();
    // Starts a drain of the store now, as at start, whatever the backoff or a pause says.
    void flush();
    QJsonObject status();

    // Commits what is queued (waiting at most 500 ms on the store) and joins the threads
    // without waiting on the network; only the first call does anything. Callers may still
    // take records after it, which stay in memory. Not to be called by two threads at once.
    void stop();

    // The engine all collector objects of this process share, made with the first one. Its
    // threads are stopped at exit, before the libraries they use are torn down, when a host
    // ends with a collector still held.
    static std::shared_ptr<Engine> shared();

private:
    struct WriterState;
    struct UploadState;
    // The loops only wait and schedule; the steps below do the work.
    void writerLoop();
    void uploaderLoop();
    // One writer turn: what was taken from the queue is committed into the store as one group,
    // with the consent changes and the queue depth for status. `stop`: take-down has begun.
    void writerTurn(WriterState& state, std::vector<Record>& taken, const std::vector<Consent>& changes,
                    bool stop);
    // One look of the uploader at the store; an upload attempt when a batch is due. True when
    // a request went out.
    bool uploadTurn(UploadState& state, Transport& transport, bool& drain);
    // One upload attempt: read a batch, encode it, send it, apply the outcome to the store.
    void uploadAttempt(UploadState& state, Transport& transport);
    void applyOutcome(UploadState& state, const Batch& batch, const Outcome& outcome, qint64 answeredMs);
    // Deletes an answered batch with its counts. A delete that fails stops uploads: the store
    // is repaired (REINDEX) and the delete tried once more; when that fails too, the batch
    // goes again only after a backoff, and a store still damaged is set aside to be moved
    // aside at the next start, and uploads from it stop. False when the batch is still there.
    // `first` does its part in the delete's transaction (the sent log).
    bool removeBatch(UploadState& state, const Batch& batch, const QMap<QString, qint64>& counts,
                     qint64 answeredMs, const std::function<bool(sqlite3*)>& first = {});
    // Commits what the writer holds, in groups of at most groupRecords.
    bool commitHeld(Store& store, std::vector<Record>& held);
    bool commitGroup(Store& store, std::vector<Record>& group);
    void publishConsent(Consent stored);
    QMap<QString, qint64> takeCallerCounts();
    bool callerCountsPending() const;
    QMap<QString, qint64> unreportedCounts() const;
    void dropHeld(std::vector<Record>& held, std::vector<Record>& taken, std::atomic<qint64>& counter);
    void reportHost(WriterState& state, bool stop);

    Options options;
    Clock& clock;
    Config config; // fixed before the threads start
    QString folder;
    std::atomic<qint64> nextSeq{1};
    std::atomic<int> consentState;

    // The queue, with what the writer holds until it is committed.
    std::mutex queueLock;
    std::condition_variable writerWake;
    std::vector<Record> queue;
    int queuedRecords = 0;
    qint64 queuedBytes = 0;
    qint64 firstQueuedMs = 0;
    std::vector<Consent> consentChanges;
    quint64 syncWanted = 0;
    quint64 syncDone = 0;
    std::condition_variable syncWake;
    bool stopping = false;

    // Every call taken counts as accepted, and then as committed or under a reason.
    std::atomic<qint64> accepted{0}, droppedFull{0}, droppedRevoked{0}, droppedPending{0};
    qint64 reportedAccepted = 0, reportedFull = 0, reportedRevoked = 0, reportedPending = 0;
    std::atomic<bool> consentKnown{false};

    // Shared between the threads once the writer has started.
    std::mutex stateLock;
    std::condition_variable uploaderWake;
    bool ready = false;
    bool drainWanted = true;
    bool retryWanted = false;
    QString storeError;
    qint64 memoryOnly = 0;
    qint64 unstored = 0;
    Transport* activeTransport = nullptr;
    std::atomic<bool> transportAborted{false};

    std::thread writer;
    std::thread uploader;
};

} // namespace ZEM::Forwarder
