/*
 * Takes records from the local store to an HTTP endpoint in batches, on a thread of its own. Each
 * turn looks at the store, decides whether enough records or old enough ones wait, takes the lease
 * and makes at most one request, whose judged answer then deletes, keeps or splits the batch.
 * After a request the next turn follows at once; otherwise the thread sleeps until a wake, the
 * poll time or the end of a backoff. State shared with other threads is changed under stateLock,
 * which is not held during store work or the request itself.
 */
#include "peers/forwarder/uploader.h"

#include <QtCore/QUuid>

#include <algorithm>

#include "peers/forwarder/health.h"
#include "peers/forwarder/sentlog.h"

namespace ZEM::Forwarder {

namespace {

// The length asked for at each attempt: a lease taken at 5000 runs to 65000.
constexpr qint64 leaseMs = 60000;

} // namespace

// Shared and its config and clock are kept by reference, so Shared must outlive the uploader.
Uploader::Uploader(Shared& shared)
    : shared(shared), config(shared.config), clock(shared.clock), splitLimit(shared.config.maxBatchRecords)
{
}

void Uploader::run()
{
    if (open()) {
        while (turn()) {
        }
    }
    finish();
}

bool Uploader::open()
{
    {
        std::unique_lock<std::mutex> lock(shared.stateLock);
        shared.uploaderWake.wait(lock, [&] { return shared.ready || shared.transportAborted; });
    }
    transport = shared.options.transport();
    {
        // Publishing the pointer and checking the flag under one lock means an abort is not lost:
        // one that came before the transport existed is passed on here, and a later one finds
        // activeTransport set.
        const std::lock_guard<std::mutex> guard(shared.stateLock);
        shared.activeTransport = transport.get();
        if (shared.transportAborted)
            transport->abort();
    }
    owner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return !shared.transportAborted;
}

bool Uploader::turn()
{
    bool drain = false;
    {
        const std::lock_guard<std::mutex> guard(shared.stateLock);
        if (shared.transportAborted)
            return false;
        // Drain is carried from turn to turn through shared, so a backlog goes on being sent;
        // look() clears it once nothing waits.
        drain = shared.drainWanted;
        // A wanted retry cancels a running backoff, but not the other conditions in look().
        if (shared.retryWanted)
            nextTryMs = 0;
        shared.retryWanted = false;
    }
    const qint64 now = clock.nowMs();
    const bool sent = look(drain);
    if (sent && shared.transportAborted)
        return false; // the batch stays and goes again at the next start
    std::unique_lock<std::mutex> lock(shared.stateLock);
    shared.drainWanted = drain;
    if (!sent && !shared.transportAborted) {
        // With now at 1000 and nextTryMs at 1200, the wait ends at 1200 if pollMs is over 200, and
        // otherwise at 1000 + pollMs. A nextTryMs in the past counts for nothing.
        const qint64 until = nextTryMs > now ? std::min(nextTryMs, now + pollMs) : now + pollMs;
        clock.waitUntil(shared.uploaderWake, lock, until);
        clock.looked();
    }
    return true;
}

void Uploader::finish()
{
    // Also reached when open() returned false, with no store yet. The shared pointer is cleared
    // under the lock before this object, and the transport with it, goes away.
    if (store && holding)
        store->dropLease(owner);
    const std::lock_guard<std::mutex> guard(shared.stateLock);
    shared.activeTransport = nullptr;
}

bool Uploader::openStore()
{
    QString ignored;
    // A failed open leaves store null, so look() tries again on a later turn.
    store = Store::open(shared.folder, config.initialConsent, false, &ignored);
    if (!store)
        return false;
    store->setBusyTimeout(stopBusyMs);
    store->setAgeCap(config.maxAgeMs, [this] { return clock.nowNs(); });
    resource = {config.serviceName, config.serviceVersion, store->meta(MetaKey::InstallId),
                config.resourceAttributes, config.dropResource};
    // The value found at opening is the baseline: only a change after this counts as a new flush
    // request.
    seenFlush = store->meta(MetaKey::FlushRequest);
    // What an earlier uploader left for status, cleared with this one's first answer.
    paused = !store->meta(MetaKey::UploadPaused).isEmpty();
    // Only the fact that a value is shown is taken over. nextTryMs itself stays 0, so a wait left
    // by an earlier uploader does not hold this one back.
    nextTryShown = !store->meta(MetaKey::NextTryMs).isEmpty();
    return true;
}

bool Uploader::look(bool& drain)
{
    const qint64 now = clock.nowMs();
    if (!store && !openStore())
        return false;
    // The writer leaves the checkpoints to this thread.
    store->checkpoint();
    // A changed value starts a drain and lifts the backoff, so even a few fresh records go now.
    const QString flushRequest = store->meta(MetaKey::FlushRequest);
    if (flushRequest != seenFlush) {
        seenFlush = flushRequest;
        drain = true;
        nextTryMs = 0;
    }
    Consent consent = Consent::Pending;
    store->consent(&consent);
    // A policy's revoke purges and stops uploads at this turn; the writer drops what follows.
    if (keepConsentPolicy(*store, shared.options.consentPolicy(), &consent))
        shared.publishConsent(consent);
    const StoreStats stats = store->stats();
    // Due by count, by age or by drain. oldestNs is in nanoseconds: 5000000000 is 5000 ms, so with
    // a delay of 1000 the records are due from 6000.
    const bool due = drain || stats.waiting >= config.maxBatchRecords ||
                     (stats.waiting > 0 && now - stats.oldestNs / 1000000 >= config.scheduleDelayMs);
    // Once due, drain stays set until the store is empty. With batches of 100 and 250 waiting, the
    // last 50 would not be due by count, but drain sends them too.
    if (stats.waiting == 0) {
        drain = false;
        // Handed back with nothing left, so that another process need not wait it out.
        if (holding)
            store->dropLease(owner);
        holding = false;
    } else if (due)
        drain = true;
    // The lease is asked for last, so it is not taken when something else already forbids sending.
    if (halted || !due || stats.waiting == 0 || consent != Consent::Granted || config.logsUrl.isEmpty() ||
        !config.headersError.isEmpty() || !config.protocolError.isEmpty() || now < nextTryMs ||
        !store->takeLease(owner, now, now + leaseMs))
        return false;
    holding = true;
    return attempt(now);
}

bool Uploader::attempt(qint64 nowMs)
{
    // The count is taken before the read, so a revoke that arrives while rows are read or encoded
    // shows as a difference below.
    quint64 revokes = 0;
    {
        const std::lock_guard<std::mutex> guard(shared.stateLock);
        revokes = shared.revokes;
    }
    std::vector<StoredRecord> rows;
    if (!readBatch(rows, nowMs))
        return false; // an empty batch is never posted
    const Batch batch = encodeBatch(rows, resource, config.protocol, config.body, splitLimit);
    {
        // Read before a revoke of this process, or while one purges: not sent.
        const std::lock_guard<std::mutex> guard(shared.stateLock);
        if (shared.revoking || shared.revokes != revokes ||
            Consent(shared.consentState.load()) == Consent::Revoked)
            return false;
        // Set under the same lock as the check above, so a thread that takes the lock afterwards
        // sees that a request is out.
        shared.posting = true;
    }
    const HttpResponse response = transport->post(buildRequest(config, batch, &packer));
    // Clears posting on each way out from here, which is after the answer has been applied to the
    // store, so waiters on postDone wake with that work finished.
    const struct Posted {
        Shared& shared;
        ~Posted()
        {
            {
                const std::lock_guard<std::mutex> guard(shared.stateLock);
                shared.posting = false;
            }
            shared.postDone.notify_all();
        }
    } posted{shared};
    // The answer is not applied after an abort; true lets turn() end the loop.
    if (shared.transportAborted)
        return true;
    if (shared.options.answered)
        shared.options.answered(batch, response);
    // A flush asked for while the request was out is answered by it.
    {
        const std::lock_guard<std::mutex> guard(shared.stateLock);
        shared.retryWanted = false;
    }
    seenFlush = store->meta(MetaKey::FlushRequest);
    // Waits are counted from the answer, not from the start of the request.
    const qint64 answeredMs = clock.nowMs();
    const Outcome outcome = judge(response, answeredMs, batch.protocol);
    applyOutcome(batch, outcome, answeredMs);
    recordUploadHealth(*store, answeredMs, outcome.kind);
    return true;
}

bool Uploader::readBatch(std::vector<StoredRecord>& rows, qint64 nowMs)
{
    // look() comes here only with records counted as waiting, so an empty result contradicts the
    // totals and is handled like a failed read.
    const bool read = store->read(splitLimit, &rows);
    if (read && !rows.empty()) {
        if (readFailing)
            store->setMeta(MetaKey::StoreProblem, QString());
        readFailing = false;
        return true;
    }
    // Taken before the repair, because a failure of the repair is reported through the same
    // lastError().
    const QString why =
        read ? QStringLiteral("the totals count records that are not in the table") : store->lastError();
    const Store::Repair repaired = store->repair();
    QString problem;
    if (repaired == Store::Repair::Sound && store->read(splitLimit, &rows)) {
        problem =
            QStringLiteral("reading a batch failed (%1); the store's indexes were rebuilt and it is sound "
                           "again")
                .arg(why);
    } else {
        // Nothing goes until the read works: after a backoff, or not at all from this store.
        nextTryMs = nowMs + backoffMs(attempts++, shared.options.jitter());
        // Only a damaged store halts uploads for the life of this uploader; a failed repair, or a
        // failed second read, just waits out the backoff.
        if (repaired == Store::Repair::Damaged) {
            halted = true;
            store->setAside(why);
            problem =
                QStringLiteral("the store is damaged: reading a batch failed (%1); uploads stop, and the "
                               "store is moved aside when the forwarder next starts")
                    .arg(why);
        } else {
            problem = QStringLiteral("reading a batch failed (%1); it is tried again after a backoff")
                          .arg(repaired == Store::Repair::Failed ? why : store->lastError());
        }
        // Empty rows are the sign of failure for the lines below, so leftovers of a failed read
        // must go.
        rows.clear();
    }
    readFailing = rows.empty();
    store->setMeta(MetaKey::StoreProblem, problem);
    store->setMeta(MetaKey::LastError, problem);
    showNextTry(nowMs);
    return !rows.empty();
}

bool Uploader::removeBatch(const Batch& batch, const QMap<QString, qint64>& counts, qint64 answeredMs,
                           const std::function<bool(sqlite3*)>& first)
{
    if (store->remove(batch.firstRow, batch.lastRow, counts, first))
        return true;
    const QString why = store->lastError();
    const Store::Repair repaired = store->repair();
    QString problem;
    // `first` runs again with the second delete, so it must bear being called twice.
    const bool removed =
        repaired == Store::Repair::Sound && store->remove(batch.firstRow, batch.lastRow, counts, first);
    if (removed) {
        problem = QStringLiteral("deleting an answered batch failed (%1); the store's indexes were rebuilt "
                                 "and it is sound again")
                      .arg(why);
    } else {
        // The batch goes again only after a backoff, or not at all from this store.
        nextTryMs = answeredMs + backoffMs(attempts++, shared.options.jitter());
        // Stricter than readBatch(): a delete that still fails after a sound repair halts too, as
        // the answered batch would otherwise be sent again.
        if (repaired == Store::Repair::Failed) {
            problem = QStringLiteral("deleting an answered batch failed (%1) and so did the repair (%2); the "
                                     "batch is tried again after a backoff")
                          .arg(why, store->lastError());
        } else {
            halted = true;
            store->setAside(why);
            problem = QStringLiteral("the store is damaged: deleting an answered batch failed (%1); uploads "
                                     "stop, and the store is moved aside when the forwarder next starts")
                          .arg(why);
        }
    }
    store->setMeta(MetaKey::StoreProblem, problem);
    store->setMeta(MetaKey::LastError, problem);
    return removed;
}

void Uploader::applyOutcome(const Batch& batch, const Outcome& outcome, qint64 answeredMs)
{
    const qint64 n = batch.records;
    switch (outcome.kind) {
    // With 100 records, a rejected count of 120 becomes 100 and leaves 0 uploaded; -1 becomes 0.
    case Outcome::Delivered: {
        // The receiver's count, held to the batch it answers.
        const qint64 rejected = std::clamp<qint64>(outcome.rejected, 0, n);
        // What left goes into the sent log in the delete's own transaction.
        const SentLogLimits limits{config.sentLogDays, config.sentLogRecords, config.sentLogValues};
        const auto logSent = [&](sqlite3* db) {
            return logDelivered(db, batch.firstRow, batch.lastRow, answeredMs * 1000000, limits);
        };
        // When the delete fails, attempts keeps the value removeBatch() raised, so the backoff
        // goes on growing.
        if (!removeBatch(batch,
                         {{counterName(Counter::Uploaded), n - rejected},
                          {counterName(Counter::DroppedRejected), rejected}},
                         answeredMs, logSent))
            break;
        attempts = 0;
        if (rejected > 0)
            store->setMeta(
                MetaKey::LastError,
                QStringLiteral("%1 of %2 records rejected: %3").arg(rejected).arg(n).arg(outcome.message));
        break;
    }
    case Outcome::Retry:
        store->count({{counterName(Counter::Retried), n}});
        // attempts is passed before it is raised, so the first failure in a row counts as 0.
        nextTryMs = answeredMs + retryWaitMs(outcome.retryAfterMs, attempts, shared.options.jitter());
        ++attempts;
        store->setMeta(MetaKey::LastError, outcome.message);
        break;
    case Outcome::Split:
        // Halved until it passes; the limit holds until something is delivered or dropped.
        if (n > 1) {
            // Halves the batch that was sent, not the limit: 5 records under a limit of 100 give 2
            // next. No wait is set, so the smaller batch goes on the next turn.
            splitLimit = int(std::max<qint64>(1, n / 2));
        } else {
            // A single record cannot be split, so it is dropped and the full batch size returns.
            splitLimit = config.maxBatchRecords;
            if (removeBatch(batch, {{counterName(Counter::DroppedTooLarge), 1}}, answeredMs))
                store->setMeta(MetaKey::LastError, outcome.message);
        }
        break;
    case Outcome::Paused:
        // The records are kept: the answer is about the endpoint or its credentials.
        store->count({{counterName(Counter::Paused), n}});
        nextTryMs = answeredMs + pauseMs;
        store->setMeta(MetaKey::LastError, outcome.message);
        break;
    case Outcome::Refused:
        if (removeBatch(batch, {{counterName(Counter::DroppedRefused), n}}, answeredMs))
            store->setMeta(MetaKey::LastError, outcome.message);
        break;
    }
    // Retry and Paused leave the limit alone, so a reduced size survives a wait.
    if (outcome.kind == Outcome::Delivered || outcome.kind == Outcome::Refused)
        splitLimit = config.maxBatchRecords;
    showWait(outcome, answeredMs);
}

void Uploader::showWait(const Outcome& outcome, qint64 answeredMs)
{
    // For status: why uploads pause and when the next try is due.
    const bool pausedNow = outcome.kind == Outcome::Paused;
    // Written while paused and once more to clear it, which spares a store write on ordinary
    // answers.
    if (pausedNow || paused)
        store->setMeta(MetaKey::UploadPaused,
                       pausedNow ? outcome.message + QStringLiteral("; ") + outcome.advice : QString());
    paused = pausedNow;
    showNextTry(answeredMs);
}

void Uploader::showNextTry(qint64 nowMs)
{
    // A time already passed is shown as none: nextTryMs is not reset after a delivery, but by then
    // it lies in the past.
    const bool waits = nextTryMs > nowMs;
    if (waits || nextTryShown)
        store->setMeta(MetaKey::NextTryMs, waits ? QString::number(nextTryMs) : QString());
    nextTryShown = waits;
}

} // namespace ZEM::Forwarder
