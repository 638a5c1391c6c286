/*
 * Lists a user's stored records, either those still waiting in the store or those in the sent log,
 * as text or as JSON. The command line is checked first, so a wrong option fails before the store
 * is opened. Each record then becomes a RecordView, and that one view feeds both the JSON array
 * and the text lines. Which of the two is printed is decided only after the loop.
 */
#include "tools/zemctl/commands/forwarder_show.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include "peers/forwarder/sentlog.h"
#include "peers/forwarder/settings.h"
#include "peers/forwarder/store.h"
#include "records/recordview.h"
#include "tools/zemctl/command.h"
#include "tools/zemctl/host.h"

namespace ZEM::Zemctl {

using namespace ZEM::Forwarder;

namespace {

// Log and Register records go through recordView. The other methods get a view built by hand, with
// the method's name as trigger and one value, the body under its topic.
RecordView viewOf(const Record& record)
{
    if (record.method == Method::Log || record.method == Method::Register)
        return recordView(record.timeNs, record.topic, record.body);
    // A relay: its name (or kind) and what it carried.
    RecordView view;
    view.timeNs = record.timeNs;
    view.trigger = methodName(record.method);
    view.values.append({record.topic, record.body});
    return view;
}

} // namespace

QList<QCommandLineOption> showOptions()
{
    // The "50" is what parser.value gives when --limit is absent, so showRecords can parse it
    // without asking whether it was set.
    return {
        {QStringLiteral("waiting"), QStringLiteral("show: the records that wait to be sent (the default).")},
        {QStringLiteral("sent"), QStringLiteral("show: the records that were sent, from the sent log.")},
        {QStringLiteral("limit"),
         QStringLiteral("show: at most N records, the next to go or the last sent (default 50)."),
         QStringLiteral("N"), QStringLiteral("50")}};
}

int showRecords(QCommandLineParser& parser, const QStringList& args)
{
    const bool sent = parser.isSet(QStringLiteral("sent"));
    // Neither flag means waiting; both together are refused.
    if (args.size() != 1 || (sent && parser.isSet(QStringLiteral("waiting"))))
        throw Failure(QStringLiteral("show takes --waiting or --sent, --limit N and --json"), true);
    bool numeric = false;
    const int limit = parser.value(QStringLiteral("limit")).toInt(&numeric);
    // toInt clears numeric for text such as "ten" and for numbers too large for an int.
    if (!numeric || limit <= 0)
        throw Failure(QStringLiteral("--limit takes a whole number above 0"), true);
    const bool json = parser.isSet(QStringLiteral("json"));
    QString error;
    // This user's own store, opened as it stands: nothing is made or changed for a look.
    const std::unique_ptr<Store> store = Store::open(storeFolder(), Consent::Pending, false, &error);
    QJsonArray records;
    QStringList lines;
    qint64 total = 0;
    if (store && sent) {
        for (const SentEntry& entry : readSentLog(store->connection(), limit)) {
            // An entry with only keys, or with an empty body, has no payload to show, so its view
            // is made from the code and the keys.
            const RecordView view =
                entry.keysOnly || entry.record.body.isEmpty()
                    ? recordViewOfKeys(entry.record.timeNs, entry.record.topic, entry.code, entry.keys)
                    : viewOf(entry.record);
            QJsonObject object = recordJson(view);
            object.insert(QStringLiteral("id"), entry.record.id);
            // JSON gets the time in UTC with milliseconds, the text below in local time with
            // seconds. Dividing by 1000000 turns nanoseconds into milliseconds: 1500000000 becomes
            // 1500.
            object.insert(
                QStringLiteral("sent"),
                QDateTime::fromMSecsSinceEpoch(entry.sentNs / 1000000, Qt::UTC).toString(Qt::ISODateWithMs));
            records.append(object);
            QStringList shown = recordLines(view);
            // The id must go in before the sent time, as index 2 needs two lines ahead of it.
            // Index 1 needs recordLines to give at least one line.
            shown.insert(1, QStringLiteral("  id:      %1").arg(entry.record.id));
            shown.insert(
                2, QStringLiteral("  sent:    %1")
                       .arg(QDateTime::fromMSecsSinceEpoch(entry.sentNs / 1000000).toString(Qt::ISODate)));
            lines << shown << QString();
        }
        total = records.size();
    } else if (store) {
        // The count of all waiting records, not limited by --limit, so that the output can tell
        // how many were left out.
        total = store->stats().waiting;
        for (const StoredRecord& row : store->read(limit)) {
            const RecordView view = viewOf(row.record);
            records.append(recordJson(view));
            lines << recordLines(view) << QString();
        }
    }
    if (json) {
        QJsonObject report{{sent ? QStringLiteral("sent") : QStringLiteral("waiting"), records}};
        if (!sent)
            report.insert(QStringLiteral("total_waiting"), total);
        out(QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Indented)));
        return 0;
    }
    if (records.isEmpty()) {
        out(sent ? QStringLiteral("no record in the sent log\n") : QStringLiteral("no record waits\n"));
        return 0;
    }
    // Each record's lines end with an empty string, so the join leaves a blank line between
    // records and a newline after the last.
    out(lines.join(QLatin1Char('\n')));
    // With 120 waiting and the default limit this says 50 of 120.
    if (!sent && total > records.size())
        out(QStringLiteral("%1 of %2 waiting records shown (--limit)\n").arg(records.size()).arg(total));
    return 0;
}

} // namespace ZEM::Zemctl
