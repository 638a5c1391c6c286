// The engine's writer: takes the callers' queue in groups and commits each into the store
// with the callers' counts, the consent changes and the queue depth that status shows.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

#include <atomic>
#include <memory>
#include <vector>

#include "peers/forwarder/hostreport.h"
#include "peers/forwarder/shared.h"
#include "peers/forwarder/store.h"

namespace ZEM::Forwarder {

class Writer {
public:
    explicit Writer(Shared& shared);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Runs on the writer's thread until take-down: open, a turn at a time, finish.
    void run();

private:
    struct Taken {
        std::vector<Consent> changes;
        bool stop = false; // take-down has begun
        bool last = false; // and the queue is empty: this is the last turn
        quint64 syncing = 0;
    };
    // Opens the store, takes its consent and tells the uploader it may start.
    void open();
    // Waits for a group (full, its window closed, a sync, a consent change or take-down) and
    // takes it from the queue. What the writer takes is kept in `taken` from turn to turn, so
    // that the callers get back a queue that has its room already.
    Taken take();
    // One turn: what was taken is committed into the store as one group, with the consent
    // changes and the queue depth for status.
    void turn(const Taken& taken);
    // At take-down: what is still held is counted as unstored, with the callers' counts, in
    // the store or else in the host's report.
    void finish();

    void openAgain(qint64 now);
    // A revoke waits for the request in flight, if any, before it purges the store.
    void changeConsent(Consent change);
    void commitTaken(bool stop);
    void reportDepth(qint64 now);
    // Commits what the writer holds, in groups of at most groupRecords.
    bool commitHeld(std::vector<Record>& held);
    bool commitGroup(std::vector<Record>& group);
    QMap<QString, qint64> takeCallerCounts();
    void giveBackCallerCounts(const QMap<QString, qint64>& counts);
    bool callerCountsPending() const;
    QMap<QString, qint64> unreportedCounts() const;
    void dropHeld(std::atomic<qint64>& counter);
    void reportHost(bool stop);

    Shared& shared;
    const Config& config;
    Clock& clock;
    const QString& folder;

    std::unique_ptr<Store> store;
    QString error, movedAside;
    QString hashSalt; // the store's, read at each open: it never changes while the store stands
    Consent consent = Consent::Pending;
    std::vector<Record> taken;
    // Taken from the queue and not yet committed.
    std::vector<Record> held;
    QString owner;
    qint64 pid = 0;
    // The callers' counts as far as they are in the store.
    qint64 reportedAccepted = 0, reportedFull = 0, reportedRevoked = 0, reportedPending = 0;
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
    bool givenUp = false; // at take-down: the store could not be had
};

} // namespace ZEM::Forwarder
