// The forwarder's engine, one a process: the callers' bounded queue, the writer that commits
// it to the store in groups (writer.h), and the uploader that delivers the store over OTLP
// (uploader.h).
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>

#include <memory>
#include <thread>

#include "peers/forwarder/shared.h"
#include "peers/forwarder/store.h"

namespace ZEM::Forwarder {

// "zem.forwarder": why records are held in memory or lost. Silent unless enabled, e.g.
// QT_LOGGING_RULES=zem.forwarder.info=true.
Q_DECLARE_LOGGING_CATEGORY(forwarderLog)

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
    Shared state;
    std::thread writer;
    std::thread uploader;
};

} // namespace ZEM::Forwarder
