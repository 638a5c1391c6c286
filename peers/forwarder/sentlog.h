// The sent log: what left for the receiver, kept beside the store in the same private
// database, so that a user can see it (zemctl forwarder show --sent). Written by the uploader
// in the transaction that deletes a delivered batch, trimmed there to its days and records,
// and purged with the store.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

#include "peers/forwarder/record.h"

struct sqlite3;

namespace ZEM::Forwarder {

struct SentLogLimits {
    int days = 30;
    int records = 10000; // 0: none is kept
    bool values = true;  // false: the keys alone
};

struct SentEntry {
    qint64 sentNs = 0;
    Record record;    // Log and Register: body holds the payload as it left, or "" (keys only)
    QStringList keys; // the payload's keys, in its order
    bool keysOnly = false;
    int code = -1; // the payload's fncode; -1 when it has none
};

// The table, made when missing; the writer's open of the store calls it.
bool makeSentLog(sqlite3* db);
// Inside the transaction that deletes the delivered rows first..last: copies them into the
// sent log, then drops entries past the limits.
bool logDelivered(sqlite3* db, qint64 firstRow, qint64 lastRow, qint64 sentNs, const SentLogLimits& limits);
// Deletes every entry, as a revoke purges the store.
bool purgeSentLog(sqlite3* db);
// The newest `limit` entries (all when limit < 0), oldest first; empty when there is no log.
std::vector<SentEntry> readSentLog(sqlite3* db, int limit);

} // namespace ZEM::Forwarder
