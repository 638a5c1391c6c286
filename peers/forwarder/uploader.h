// The engine's uploader: looks at the store, and when a batch is due and this process holds
// the upload lease, reads it, sends it through the transport and applies the answer.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>

#include "peers/forwarder/otlp.h"
#include "peers/forwarder/shared.h"
#include "peers/forwarder/store.h"
#include "peers/forwarder/transport.h"

namespace ZEM::Forwarder {

class Uploader {
public:
    explicit Uploader(Shared& shared);
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // Runs on the uploader's thread until take-down: open, a turn at a time, finish.
    void run();

private:
    // Waits for the writer to have opened the store, and makes the transport. False at
    // take-down.
    bool open();
    // One look at the store, an upload attempt when a batch is due, and the wait for the next.
    // False at take-down.
    bool turn();
    // Hands the lease back.
    void finish();

    bool openStore();
    // An upload attempt when a batch is due; true when a request went out.
    bool look(bool& drain);
    // One upload attempt: read a batch, encode it, send it, apply the outcome to the store.
    // True when a request went out.
    bool attempt(qint64 nowMs);
    // Reads the next batch. A read that fails (a damaged record that cannot be set aside, say)
    // or that finds nothing where the totals count records is the store's problem: the store
    // is repaired and read again; failing still, nothing is sent, status names the problem
    // and the uploader backs off, or stops when the store is damaged. False when there is
    // nothing to send.
    bool readBatch(std::vector<StoredRecord>& rows, qint64 nowMs);
    void applyOutcome(const Batch& batch, const Outcome& outcome, qint64 answeredMs);
    // Deletes an answered batch with its counts. A delete that fails stops uploads: the store
    // is repaired (REINDEX) and the delete tried once more; when that fails too, the batch
    // goes again only after a backoff, and a store still damaged is set aside to be moved
    // aside at the next start, and uploads from it stop. False when the batch is still there.
    // `first` does its part in the delete's transaction (the sent log).
    bool removeBatch(const Batch& batch, const QMap<QString, qint64>& counts, qint64 answeredMs,
                     const std::function<bool(sqlite3*)>& first = {});
    void showWait(const Outcome& outcome, qint64 answeredMs);
    void showNextTry(qint64 nowMs);

    Shared& shared;
    const Config& config;
    Clock& clock;

    std::unique_ptr<Transport> transport;
    Gzip packer;
    QString owner;
    std::unique_ptr<Store> store;
    Resource resource;
    qint64 nextTryMs = 0;
    int attempts = 0; // failed in a row
    int splitLimit = maxBatchRecords;
    QString seenFlush;
    bool holding = false;
    bool paused = false;       // "upload_paused" is set in the store
    bool nextTryShown = false; // "next_try_ms" is set in the store
    bool halted = false;       // the store is damaged: this uploader sends nothing more
    bool readFailing = false;  // the last read of a batch failed: "store_problem" says why
};

} // namespace ZEM::Forwarder
