#include "peers/forwarder/sentlog.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <sqlite3.h>

#include "formats/sqlite.h"
#include "peers/forwarder/privacy.h"

namespace ZEM::Forwarder {

namespace {

constexpr qint64 dayNs = 24ll * 3600 * 1000 * 1000 * 1000;

using Formats::Statement;

bool exists(sqlite3* db)
{
    Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sent_log'");
    return query.step() == SQLITE_ROW;
}

} // namespace

bool makeSentLog(sqlite3* db)
{
    return sqlite3_exec(db,
                        "CREATE TABLE IF NOT EXISTS sent_log (entry INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "sent_ns INTEGER NOT NULL, time_ns INTEGER NOT NULL, id TEXT NOT NULL, method "
                        "INTEGER NOT NULL, topic TEXT NOT NULL, code INTEGER NOT NULL, keys TEXT NOT NULL, "
                        "body TEXT NOT NULL, keys_only INTEGER NOT NULL);"
                        "CREATE INDEX IF NOT EXISTS sent_log_time ON sent_log(sent_ns);",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool logDelivered(sqlite3* db, qint64 firstRow, qint64 lastRow, qint64 sentNs, const SentLogLimits& limits)
{
    if (limits.records <= 0)
        return purgeSentLog(db);
    Statement rows(
        db, "SELECT time_ns, id, method, topic, body FROM records WHERE row BETWEEN ? AND ? ORDER BY row");
    Statement add(db,
                  "INSERT INTO sent_log (sent_ns, time_ns, id, method, topic, code, keys, body, keys_only) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    rows.bind(1, firstRow);
    rows.bind(2, lastRow);
    std::vector<PayloadMember> members;
    int result;
    while ((result = rows.step()) == SQLITE_ROW) {
        const QString body = rows.text(4);
        const auto method = Method(rows.integer(2));
        QJsonArray keys;
        qint64 code = -1;
        const bool payload = method == Method::Log || method == Method::Register;
        if (payload && payloadMembers(body, &members)) {
            for (const PayloadMember& member : members) {
                keys.append(member.key);
                bool numeric = false;
                const int value = member.value.toInt(&numeric);
                if (member.key == QLatin1String("fncode") && numeric)
                    code = value;
            }
        }
        const bool keysOnly = !limits.values && payload;
        add.bind(1, sentNs);
        add.bind(2, rows.integer(0));
        add.bind(3, rows.text(1));
        add.bind(4, rows.integer(2));
        add.bind(5, rows.text(3));
        add.bind(6, code);
        add.bind(7, QString::fromUtf8(QJsonDocument(keys).toJson(QJsonDocument::Compact)));
        add.bind(8, keysOnly ? QString() : body);
        add.bind(9, keysOnly ? 1 : 0);
        if (!add.run())
            return false;
    }
    if (result != SQLITE_DONE)
        return false;
    Statement old(db, "DELETE FROM sent_log WHERE sent_ns < ?");
    old.bind(1, sentNs - qint64(limits.days) * dayNs);
    Statement over(db, "DELETE FROM sent_log WHERE entry <= (SELECT max(entry) FROM sent_log) - ?");
    over.bind(1, limits.records);
    return old.run() && over.run();
}

bool purgeSentLog(sqlite3* db)
{
    return !exists(db) || sqlite3_exec(db, "DELETE FROM sent_log", nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::vector<SentEntry> readSentLog(sqlite3* db, int limit)
{
    std::vector<SentEntry> entries;
    if (!exists(db))
        return entries;
    Statement query(
        db, "SELECT sent_ns, time_ns, id, method, topic, code, keys, body, keys_only FROM (SELECT * FROM "
            "sent_log ORDER BY entry DESC LIMIT ?) ORDER BY entry");
    query.bind(1, limit < 0 ? -1 : qint64(limit));
    while (query.step() == SQLITE_ROW) {
        SentEntry entry;
        entry.sentNs = query.integer(0);
        entry.record.timeNs = query.integer(1);
        entry.record.id = query.text(2);
        const qint64 method = query.integer(3);
        entry.record.method =
            method >= qint64(Method::Log) && method <= qint64(Method::RelayB) ? Method(method) : Method::Log;
        entry.record.topic = query.text(4);
        entry.code = int(query.integer(5));
        for (const QJsonValue& key : QJsonDocument::fromJson(query.text(6).toUtf8()).array())
            entry.keys << key.toString();
        entry.record.body = query.text(7);
        entry.keysOnly = query.integer(8) != 0;
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace ZEM::Forwarder
