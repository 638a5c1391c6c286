// The forwarder's engine, one a process: the callers' bounded queue, the writer that commits
// it to the store in groups, and the uploader that delivers the store over OTLP.
#pragma once

#include <QtCore/QJsonObject>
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
#include "peers/forwarder/record.h"
#include "peers/forwarder/store.h"
#include "peers/forwarder/transport.h"

namespace ZEM::Forwarder {

struct Options {
    Clock* clock = nullptr;                                // the system clock when null
    QString folder;                                        // the store's folder: storeFolder() when empty
    std::function<Config()> configure;                     // readConfig(systemConfigSource()) when empty
    std::function<std::unique_ptr<Transport>()> transport; // makeTransport when empty
    std::function<qint64(const QString&)> freeBytes;       // the disk's free space at a folder
    std::function<double()> jitter;                        // in [0, 1)
    int maxQueueRecords = 4096;
    qint64 maxQueueBytes = 4ll << 20;
    qint64 minFreeBytes = 100ll << 20;
    bool upload = true;
    // Called on the uploader's thread with each answer before the store hears of it.
    std::function<void(const Batch&, const HttpResponse&)> answered;
};

constexpr int groupRecords = 256;
constexpr qint64 groupWindowMs = 100;
constexpr int uploadWaiting = 500;
constexpr qint64 uploadAgeMs = 30000;
// Each writer renews its process's queue depth in the store this often, and status leaves
// out one not renewed for longer than queueStaleMs.
constexpr qint64 queueReportMs = 30000;
constexpr qint64 queueStaleMs = 120000;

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
    // Starts a drain of the store now, as at start.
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
    void writerLoop();
    void uploaderLoop();
    bool commitHeld(Store& store, std::vector<Record>& held);
    void publishConsent(Consent stored);
    bool sendOne(Store& store, Transport& transport, const Resource& resource);
    QMap<QString, qint64> takeCallerCounts();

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

    std::atomic<qint64> accepted{0}, droppedFull{0}, droppedRevoked{0};
    qint64 reportedAccepted = 0, reportedFull = 0, reportedRevoked = 0;

    // Shared between the threads once the writer has started.
    std::mutex stateLock;
    std::condition_variable uploaderWake;
    bool ready = false;
    bool drainWanted = true;
    QString storeError;
    qint64 memoryOnly = 0;
    qint64 unstored = 0;
    Transport* activeTransport = nullptr;
    std::atomic<bool> transportAborted{false};

    std::thread writer;
    std::thread uploader;
};

} // namespace ZEM::Forwarder
