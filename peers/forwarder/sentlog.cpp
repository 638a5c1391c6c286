/*
 * Keeps a log of delivered records in the sent_log table of the caller's SQLite database.
 * logDelivered copies rows from the records table with one INSERT from a SELECT, in which two SQL
 * functions registered on the connection work out each payload's keys and fncode, and then trims
 * the log by age and by count. makeSentLog must have run before rows can be added, while purging
 * and reading look for the table first. No transaction is opened here, so the copy and the trims
 * stand or fall with the caller's.
 */
#include "peers/forwarder/sentlog.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <sqlite3.h>

#include <cstring>

#include "formats/sqlite.h"
#include "formats/utf8.h"
#include "peers/forwarder/privacy.h"

namespace ZEM::Forwarder {

namespace {

// A day is 86,400,000,000,000 ns, too large for 32 bits; the ll suffix makes the whole product
// 64-bit.
constexpr qint64 dayNs = 24ll * 3600 * 1000 * 1000 * 1000;

using Formats::Statement;

bool exists(sqlite3* db)
{
    Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sent_log'");
    return query.step() == SQLITE_ROW;
}

// What the sent log keeps of a payload: its keys in its order, repeats kept (a JSON array),
// and its fncode when that is an int (-1 when not).
struct PayloadSummary {
    QByteArray keys = QByteArrayLiteral("[]");
    qint64 code = -1;
};

PayloadSummary summaryOf(qint64 method, const char* text, int size)
{
    PayloadSummary summary;
    // Relay bodies are not payloads, so they keep the defaults: no keys and a code of -1.
    if (method != qint64(Method::Log) && method != qint64(Method::Register))
        return summary;
    // Only a JSON object has members: any other text is passed over before it is decoded.
    int at = 0;
    while (at < size && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    if (at == size || text[at] != '{')
        return summary;
    const QString payload = Formats::utf8Text(text, size);
    std::vector<PayloadMember> members;
    if (!payloadMembers(payload, &members))
        return summary;
    QJsonArray keys;
    for (const PayloadMember& member : members) {
        keys.append(member.key);
        bool numeric = false;
        // The value is parsed as it is written, so 7 gives 7, while "7" in quotes, 7.5 or a number
        // too large for an int leaves the code alone. With repeats, the last fncode that parses
        // wins: {"fncode":7,"a":1,"a":2} gives the keys ["fncode","a","a"] and code 7.
        const int value = member.value.toInt(&numeric);
        if (member.key == QLatin1String("fncode") && numeric)
            summary.code = value;
    }
    summary.keys = QJsonDocument(keys).toJson(QJsonDocument::Compact);
    return summary;
}

// The payload functions' last answer: the code and the keys of one row are asked for one after
// the other, and its payload is read once for both.
struct LastSummary {
    qint64 method = -1;
    QByteArray body;
    PayloadSummary summary;
};

const PayloadSummary& summaryOf(sqlite3_context* context, sqlite3_value** args)
{
    // Both SQL functions are registered with the same LastSummary, which is how the second call
    // for a row finds the first one's answer.
    auto* last = static_cast<LastSummary*>(sqlite3_user_data(context));
    const qint64 method = sqlite3_value_int64(args[0]);
    // The text is asked for before its size, as SQLite may convert the value to UTF-8 and the size
    // must be that of the converted form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
    const int size = sqlite3_value_bytes(args[1]);
    // The method is part of the comparison because the same body gives a summary under Log and
    // none under a relay. The bytes are compared rather than the pointer, which SQLite may reuse
    // for another row.
    if (method != last->method || size != last->body.size() ||
        (size > 0 && std::memcmp(text, last->body.constData(), size_t(size)) != 0)) {
        last->method = method;
        last->body = QByteArray(text ? text : "", size);
        last->summary = summaryOf(method, text, size);
    }
    return last->summary;
}

void payloadKeys(sqlite3_context* context, int, sqlite3_value** args)
{
    const QByteArray& keys = summaryOf(context, args).keys;
    // SQLITE_TRANSIENT makes SQLite copy the keys at once; the shared summary they live in is
    // overwritten when another row is read.
    sqlite3_result_text(context, keys.constData(), int(keys.size()), SQLITE_TRANSIENT);
}

void payloadCode(sqlite3_context* context, int, sqlite3_value** args)
{
    sqlite3_result_int64(context, summaryOf(context, args).code);
}

// zem_payload_keys(method, body) and zem_payload_code(method, body) on this connection, made
// when missing; usable only in statements of this code, never from a trigger or a view.
bool havePayloadFunctions(sqlite3* db)
{
    sqlite3_stmt* probe = nullptr;
    // Preparing a statement fails when it names an unknown function, so this tells whether the
    // connection has the function without running anything.
    const bool have =
        sqlite3_prepare_v2(db, "SELECT zem_payload_keys(0, '')", -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    if (have)
        return true;
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
    auto* last = new LastSummary;
    // The keys function owns the answer both share; the connection frees it as it closes.
    if (sqlite3_create_function_v2(db, "zem_payload_keys", 2, flags, last, payloadKeys, nullptr, nullptr,
                                   [](void* p) { delete static_cast<LastSummary*>(p); }) != SQLITE_OK) {
        delete last;
        return false;
    }
    return sqlite3_create_function_v2(db, "zem_payload_code", 2, flags, last, payloadCode, nullptr, nullptr,
                                      nullptr) == SQLITE_OK;
}

} // namespace

bool makeSentLog(sqlite3* db)
{
    // AUTOINCREMENT keeps entry numbers rising even after the log is emptied, so their order is
    // the order of delivery. The index serves the trim by age.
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
    // A limit of no records also clears what an earlier setting kept, rather than just adding
    // nothing.
    if (limits.records <= 0)
        return purgeSentLog(db);
    if (!havePayloadFunctions(db))
        return false;
    // One statement copies the rows as they are stored, the text straight from the records.
    Statement add(db,
                  "INSERT INTO sent_log (sent_ns, time_ns, id, method, topic, code, keys, body, keys_only) "
                  "SELECT ?1, time_ns, id, method, topic, zem_payload_code(method, body), "
                  "zem_payload_keys(method, body), CASE WHEN ?2 AND method IN (?3, ?4) THEN '' ELSE body "
                  "END, ?2 AND method IN (?3, ?4) FROM records WHERE row BETWEEN ?5 AND ?6 ORDER BY row");
    // Parameter 2 is the reverse of `limits.values`: 1 stores keys alone. It empties the body and
    // sets keys_only for Log and Register; relay rows keep their body either way. Rows are
    // inserted in `row` order, so entry numbers follow it.
    add.bind(1, sentNs)
        .bind(2, qint64(limits.values ? 0 : 1))
        .bind(3, qint64(Method::Log))
        .bind(4, qint64(Method::Register))
        .bind(5, firstRow)
        .bind(6, lastRow);
    if (!add.run())
        return false;
    Statement old(db, "DELETE FROM sent_log WHERE sent_ns < ?");
    old.bind(1, sentNs - qint64(limits.days) * dayNs);
    // Counts by entry number, not by rows: with a newest entry of 10250 and a limit of 10000,
    // entries up to 250 go. Gaps in the numbers can leave fewer rows than the limit, never more.
    // In an empty table max() is null and nothing is deleted.
    Statement over(db, "DELETE FROM sent_log WHERE entry <= (SELECT max(entry) FROM sent_log) - ?");
    over.bind(1, limits.records);
    return old.run() && over.run();
}

bool purgeSentLog(sqlite3* db)
{
    // A database without the table has nothing to purge, which counts as success.
    return !exists(db) || sqlite3_exec(db, "DELETE FROM sent_log", nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::vector<SentEntry> readSentLog(sqlite3* db, int limit)
{
    std::vector<SentEntry> entries;
    if (!exists(db))
        return entries;
    // The inner query picks the newest entries and the outer one turns them back to oldest first.
    // SQLite takes a LIMIT of -1 as no limit.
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
        // A stored number outside the enum's range is read as Log, so that the cast cannot make a
        // Method with no name.
        entry.record.method =
            method >= qint64(Method::Log) && method <= qint64(Method::RelayB) ? Method(method) : Method::Log;
        entry.record.topic = query.text(4);
        entry.code = int(query.integer(5));
        // Text that is not a JSON array parses to an empty one, which leaves the entry without
        // keys instead of failing the read.
        for (const QJsonValue& key : QJsonDocument::fromJson(query.text(6).toUtf8()).array())
            entry.keys << key.toString();
        entry.record.body = query.text(7);
        entry.keysOnly = query.integer(8) != 0;
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace ZEM::Forwarder
