// zemctl forwarder: the forwarding collector's store as an administrator sees it: its
// status, its consent, and a flush that uploads what waits now.
#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QThread>

#include "peers/forwarder/engine.h"
#include "peers/forwarder/health.h"
#include "peers/forwarder/policy.h"
#include "peers/forwarder/settings.h"
#include "peers/forwarder/status.h"
#include "platform/registry.h"
#include "tools/zemctl/command.h"
#include "tools/zemctl/commands/forwarder_show.h"
#include "tools/zemctl/host.h"

namespace ZEM::Zemctl {
namespace {

using namespace ZEM::Forwarder;

// The clock gives milliseconds, so the result is always a multiple of 1000000.
qint64 nowNs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000000;
}

// The store, made when missing (consent may be set before any host has run).
std::unique_ptr<Store> openStore(const Config& config)
{
    // Throws with the store's own message when opening fails, so callers never receive a null
    // pointer. The configured initial consent is handed over for a store that has to be made.
    QString error;
    std::unique_ptr<Store> store = Store::open(storeFolder(), config.initialConsent, true, &error);
    if (!store)
        throw Failure(error);
    return store;
}

// status --check: one line and the exit status a monitor reads.
int check(QCommandLineParser& parser, const QList<QPair<QString, QJsonObject>>& reports)
{
    // One hour in milliseconds, the default that the option's help names; it stays in force when
    // --max-failing is not given.
    qint64 maxFailingMs = 3600000;
    if (parser.isSet(QStringLiteral("max-failing")) &&
        !parseDuration(parser.value(QStringLiteral("max-failing")), &maxFailingMs))
        throw Failure(QStringLiteral("--max-failing takes a duration such as 90s, 15m, 1h or 2d"), true);
    // Back to milliseconds, the unit of maxFailingMs, with which it is compared.
    const qint64 now = nowNs() / 1000000;
    int worst = 0;
    for (const auto& [who, report] : reports) {
        const Health health = healthOf(report);
        // The highest code of all the stores decides: codes 0, 2 and 1 give 2. With no reports
        // nothing is printed and the result is 0.
        worst = std::max(worst, healthExitCode(health, now, maxFailingMs));
        // Escaped here as well as in out(), because out() passes text unchanged when it goes to a
        // pipe, and a monitor usually reads from one.
        out(printable((who.isEmpty() ? QString() : who + QStringLiteral(": ")) + healthLine(health, now)) +
            QLatin1Char('\n'));
    }
    return worst;
}

// Gathers pairs of a label and a report first, then prints them in one of three forms. --check is
// looked at before --json and wins when both are given.
int status(QCommandLineParser& parser)
{
    const Config config = readConfig(systemConfigSource());
    QList<QPair<QString, QJsonObject>> reports;
    if (parser.isSet(QStringLiteral("all-users"))) {
        // Every user's store this account can read; their own settings are theirs to read.
        for (const QString& folder : everyUsersDataFolder()) {
            const QString store = folder + QStringLiteral("/Varnel/ZEM/Forwarder");
            // Only a folder that really holds a store file is listed, so users who never had a
            // store do not appear.
            if (QFileInfo::exists(store + QLatin1Char('/') + Store::fileName()))
                reports.append({QDir::toNativeSeparators(store), statusReport(store, config, nowNs())});
        }
    } else {
        // An empty label means this user's own store, printed without a heading. The list then has
        // exactly one entry, which the call to first() below relies on.
        reports.append({QString(), statusReport(storeFolder(), config, nowNs())});
    }
    if (parser.isSet(QStringLiteral("check")))
        return check(parser, reports);
    if (parser.isSet(QStringLiteral("json"))) {
        QJsonArray all;
        for (const auto& report : reports)
            all.append(report.second);
        // The shape follows the option and not the number of stores: --all-users prints an array
        // even for one store or none, and otherwise a bare object is printed.
        out(QString::fromUtf8(parser.isSet(QStringLiteral("all-users"))
                                  ? QJsonDocument(all).toJson(QJsonDocument::Indented)
                                  : QJsonDocument(reports.first().second).toJson(QJsonDocument::Indented)));
        return 0;
    }
    QStringList lines;
    for (const auto& [who, report] : reports) {
        if (!who.isEmpty())
            lines << who + QLatin1Char(':');
        lines << statusLines(report);
    }
    out(printable(lines.join(QLatin1Char('\n'))) + QLatin1Char('\n'));
    return 0;
}

int consent(const QStringList& args)
{
    // args[0] is the word consent itself. value(1) gives an empty string when nothing follows, so
    // the check below can refuse it without reading past the end.
    const QString word = args.value(1);
    const Config config = readConfig(systemConfigSource());
    if (args.size() != 2 || (word != QLatin1String("grant") && word != QLatin1String("revoke") &&
                             word != QLatin1String("status")))
        throw Failure(QStringLiteral("consent takes grant, revoke or status"), true);
    // Even consent status comes through here, so asking for the state makes the store when it is
    // missing.
    const std::unique_ptr<Store> store = openStore(config);
    Consent state = config.initialConsent;
    store->consent(&state);
    // A policy fixes the state of every store, this one too: no one here changes it.
    const ConsentPolicy policy = systemConsentPolicy();
    // Comes before the word is acted on, so that status prints the state with the policy already
    // applied.
    keepConsentPolicy(*store, policy, &state);
    if (word == QLatin1String("status")) {
        out(policy.fixes()
                ? QStringLiteral("consent: %1 (fixed by %2)\n").arg(consentText(state), policy.origin)
                : QStringLiteral("consent: %1\n").arg(consentText(state)));
        return 0;
    }
    // status has returned by now, so a fixed consent can still be read and only grant and revoke
    // are refused.
    if (policy.fixes())
        throw Failure(QStringLiteral("consent is fixed by %1 (%2): it cannot be changed here")
                          .arg(policy.origin, consentText(policy.state)));
    state = word == QLatin1String("grant") ? Consent::Granted : Consent::Revoked;
    // The counter runs on over the store's life, so it is read before the change: 40 before and 55
    // after are reported as 15 records purged.
    const qint64 purgedBefore = store->counters().value(counterName(Counter::Purged));
    if (!store->setConsent(state))
        throw Failure(store->lastError());
    if (state == Consent::Revoked)
        out(QStringLiteral("consent: revoked; %1 records purged\n")
                .arg(store->counters().value(counterName(Counter::Purged)) - purgedBefore));
    else
        out(QStringLiteral("consent: granted\n"));
    return 0;
}

// On a terminal it redraws one line, elsewhere it prints a new one. With 5 of 20 done the bar has
// 5 * 30 / 20 = 7 marks and 23 dashes; a total of 0 gives a full bar instead of a division by
// zero. done must not exceed total, which flush ensures.
void showProgress(qint64 done, qint64 total, bool terminal)
{
    if (terminal) {
        const int width = 30;
        const int filled = total > 0 ? int(done * width / total) : width;
        rewriteLine(QStringLiteral("[%1%2] %3/%4")
                        .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('-')))
                        .arg(done)
                        .arg(total));
    } else {
        out(QStringLiteral("flush: %1 of %2 delivered\n").arg(done).arg(total));
    }
}

// Asks for an upload and then watches the store's counters until the records that waited at the
// start are delivered or can no longer be. Settings, timeout and consent are checked first, so a
// flush that cannot work fails before anything is requested.
int flush(QCommandLineParser& parser)
{
    const Config config = readConfig(systemConfigSource());
    if (config.logsUrl.isEmpty())
        throw Failure(config.endpointError);
    if (!config.headersError.isEmpty())
        throw Failure(config.headersError);
    if (!config.protocolError.isEmpty())
        throw Failure(config.protocolError);
    bool numeric = false;
    // The option has a default of 120, so this parses even when --timeout is not given; zero and
    // negative numbers are refused.
    const int seconds = parser.value(QStringLiteral("timeout")).toInt(&numeric);
    if (!numeric || seconds <= 0)
        throw Failure(QStringLiteral("--timeout takes a number of seconds"), true);
    const std::unique_ptr<Store> store = openStore(config);
    Consent state = config.initialConsent;
    store->consent(&state);
    // Pending is refused just as revoked is: only a granted consent lets records leave.
    if (state != Consent::Granted)
        throw Failure(
            QStringLiteral("consent is %1: the records stay in the store (zemctl forwarder consent grant)")
                .arg(consentText(state)));
    // Fixed once as the goal. Records that hosts add during the flush do not move it, so a busy
    // host cannot keep the command running for ever.
    const qint64 total = store->stats().waiting;
    if (total == 0) {
        out(QStringLiteral("flush: nothing waits\n"));
        return 0;
    }
    // Counted as delivered is only what a 2xx took; what the receiver rejected or refused, and
    // what a cap or a revoke dropped meanwhile, is not.
    const QMap<QString, qint64> before = store->counters();
    // What a counter gained since the snapshot, so that retries or pauses of earlier uploads are
    // not taken for events of this flush. A counter missing from either map counts as 0.
    const auto since = [&](const QMap<QString, qint64>& now, Counter counter) {
        return now.value(counterName(counter)) - before.value(counterName(counter));
    };
    // Whichever process holds the upload lease drains the store; with none, this one does.
    store->requestFlush();
    // Lives until flush returns. The loop below reads only the store, so progress looks the same
    // whichever process does the uploading.
    Engine engine{Options()};
    const bool terminal = outputIsTerminal();
    // The bar leaves the cursor on its own line, so a line feed is needed before an error or the
    // closing message.
    const auto endLine = [&] {
        if (terminal)
            out(QStringLiteral("\n"));
    };
    // Widened before multiplying: 3000000 seconds would overflow a 32-bit int once turned into
    // milliseconds.
    QDeadlineTimer deadline(qint64(seconds) * 1000);
    // No real count is -1, so the first pass shows progress even when nothing has been delivered.
    qint64 shown = -1;
    for (;;) {
        const QMap<QString, qint64> now = store->counters();
        const qint64 waiting = store->stats().waiting;
        const Progress made = progress(before, now);
        // Records added after the start can be delivered too; with a total of 20 and 23 delivered
        // this stays at 20, which keeps the bar within its width.
        const qint64 delivered = std::min(total, made.delivered);
        QStringList lostBy;
        for (auto it = made.lostBy.begin(); it != made.lostBy.end(); ++it)
            lostBy << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
        // Printed only on a change, or a pipe would get the same line ten times a second.
        if (delivered != shown)
            showProgress(delivered, total, terminal);
        shown = delivered;
        // Success is tested first, so a retry or an expired deadline seen in the same pass does
        // not turn a complete delivery into a failure.
        if (delivered >= total)
            break;
        // Read again in every pass, since consent may be revoked from another process while this
        // one waits.
        store->consent(&state);
        // In each of these cases waiting longer cannot help. With a total of 10, 7 delivered and 3
        // lost, the message says 7 of 10 delivered and 3 not delivered, followed by the reasons
        // counted in lostBy.
        if (waiting == 0 || delivered + made.lost >= total || state == Consent::Revoked) {
            endLine();
            const QString lastError = store->meta(MetaKey::LastError);
            throw Failure(QStringLiteral("flush: %1 of %2 delivered; %3 not delivered (%4)%5")
                              .arg(delivered)
                              .arg(total)
                              .arg(total - delivered)
                              .arg(lostBy.isEmpty() ? QStringLiteral("no longer in the store")
                                                    : lostBy.join(QStringLiteral(", ")))
                              .arg(state == Consent::Revoked ? QStringLiteral(": consent was revoked")
                                   : lastError.isEmpty()     ? QString()
                                                             : QStringLiteral(": ") + lastError));
        }
        // A pause that begins during the flush ends it at once, with the stored reason; the
        // records are left where they are.
        if (since(now, Counter::Paused) > 0) {
            endLine();
            throw Failure(
                QStringLiteral("flush stopped: uploads are paused: %1; %2 records stay in the store")
                    .arg(store->meta(MetaKey::UploadPaused))
                    .arg(waiting));
        }
        // The first retry ends the command instead of waiting for the next attempt, so the
        // administrator sees the error straight away.
        if (since(now, Counter::Retried) > 0) {
            endLine();
            throw Failure(
                QStringLiteral("flush stopped: %1; %2 records stay in the store and will be retried")
                    .arg(store->meta(MetaKey::LastError))
                    .arg(waiting));
        }
        // Tested after the other outcomes, so that even a very short timeout gets one full look at
        // the store.
        if (deadline.hasExpired()) {
            endLine();
            throw Failure(QStringLiteral("flush timed out with %1 records waiting").arg(waiting));
        }
        // Sets the pace of the polling; an expired deadline can be noticed about this much late.
        QThread::msleep(100);
    }
    endLine();
    out(QStringLiteral("flush: done\n"));
    return 0;
}

// Every setting as the Group Policy templates and other tools need it, one object a registry name.
QJsonArray settingsListing()
{
    // Read from an empty source, so the listing shows built-in defaults and not what this machine
    // has set.
    const Config defaults = readConfig(ConfigSource());
    QJsonArray listing;
    for (const SettingDefinition& setting : settingTable()) {
        QString byDefault = setting.defaultValue;
        // For numbers and switches the value that the empty configuration puts in force replaces
        // the table's text; if none has the same label, the table's text stays.
        if (setting.type == SettingType::Number || setting.type == SettingType::OnOff) {
            for (const SettingInForce& shown : defaults.inForce) {
                if (shown.name == QLatin1String(setting.label))
                    byDefault = shown.value;
            }
        }
        const bool dword = setting.type == SettingType::Number || setting.type == SettingType::OnOff;
        // A setting can have several registry names, and each gets an entry of its own with the
        // same type and default.
        for (const QString& name : setting.registryNames()) {
            QJsonObject entry{
                {QStringLiteral("name"), name},
                {QStringLiteral("registry"), name},
                {QStringLiteral("policy"), name},
                {QStringLiteral("type"), settingTypeName(setting.type)},
                {QStringLiteral("regType"), dword ? QStringLiteral("REG_DWORD") : QStringLiteral("REG_SZ")},
                {QStringLiteral("default"), byDefault}};
            if (setting.type == SettingType::Enum)
                entry.insert(QStringLiteral("values"), QJsonArray::fromStringList(setting.values));
            listing.append(entry);
        }
    }
    return listing;
}

// zemctl forwarder config: the user's or the machine's settings, written as the registry (or
// its stand-in) holds them, so that nobody edits them by hand. A value is checked before it is
// written, and a setting a policy fixes is not written at all.
int configure(QCommandLineParser& parser, const QStringList& args)
{
    const QString verb = args.value(1);
    // Only set and unset use the scope; show prints the values in force, wherever they come from.
    const SettingScope scope =
        parser.isSet(QStringLiteral("machine")) ? SettingScope::Machine : SettingScope::User;
    const QString where =
        scope == SettingScope::Machine ? QStringLiteral("the machine") : QStringLiteral("the user");
    if (verb == QLatin1String("show") && args.size() == 2) {
        out(printable(
                settingsLines(settingsReport(readConfig(systemConfigSource()))).join(QLatin1Char('\n'))) +
            QLatin1Char('\n'));
        return 0;
    }
    if (verb == QLatin1String("list") && args.size() == 2) {
        if (!parser.isSet(QStringLiteral("json")))
            throw Failure(QStringLiteral("config list takes --json"), true);
        out(QString::fromUtf8(QJsonDocument(settingsListing()).toJson(QJsonDocument::Indented)));
        return 0;
    }
    // The counts include the words config and set, so a value must arrive as a single argument.
    const bool set = verb == QLatin1String("set") && args.size() == 4;
    if (!set && !(verb == QLatin1String("unset") && args.size() == 3))
        throw Failure(QStringLiteral("config takes show, list --json, set NAME VALUE or unset NAME (a value "
                                     "that begins with - goes after --)"),
                      true);
    const SettingDefinition* setting = findSetting(args[2]);
    if (!setting)
        throw Failure(QStringLiteral("\"%1\" is not a forwarder setting; the settings are %2")
                          .arg(args[2], settingNames().join(QStringLiteral(", "))),
                      true);
    QString name;
    // Takes the spelling of the registry name and not the one typed, ignoring case, so that the
    // same value is not addressed under two spellings.
    for (const QString& known : setting->registryNames()) {
        if (known.compare(args[2], Qt::CaseInsensitive) == 0)
            name = known;
    }
    // Asked before the value is checked and before anything is written: a setting fixed by a
    // policy is refused whatever the value, and for unset as well.
    const QString policy = fixingPolicy(systemConfigSource(), name);
    if (!policy.isEmpty())
        throw Failure(
            QStringLiteral("%1 is fixed by %2: a policy wins over every setting; nothing is written")
                .arg(name, policy));
    // unset has no value to check, and args[3] does not exist then.
    if (set) {
        const QString refusal = settingRefusal(name, args[3]);
        if (!refusal.isEmpty())
            throw Failure(QStringLiteral("%1 not set: %2").arg(name, refusal));
    }
    // One condition for both verbs: set writes and unset removes, and a false result from either
    // is reported with the key concerned.
    if (set ? !setForwarderSetting(scope, name, args[3]) : !removeForwarderSetting(scope, name))
        throw Failure(QStringLiteral("cannot write the settings of %1 (%2)").arg(where, settingsKey(scope)));
    // Never echoed: a header's value may be a secret.
    out(set ? QStringLiteral("%1 set for %2\n").arg(name, where)
            : QStringLiteral("%1 unset for %2\n").arg(name, where));
    // Reads the whole configuration again, because the new value may be fine alone and still leave
    // the rest incomplete. These messages are only warnings: the write has succeeded, so the
    // status stays 0.
    const Config config = readConfig(systemConfigSource());
    for (const QString& problem : config.problems)
        err(problem);
    for (const QString& error :
         {config.endpointError, config.headersError, config.protocolError, config.bodyError}) {
        if (!error.isEmpty())
            err(error);
    }
    return 0;
}

// args[0] picks the subcommand. status and flush take no further words, so that is checked here;
// the others receive args and check their own.
int forwarder(QCommandLineParser& parser, const QStringList& args)
{
    const QString what = args.value(0);
    if (what == QLatin1String("config"))
        return configure(parser, args);
    if (what == QLatin1String("status") && args.size() == 1)
        return status(parser);
    if (what == QLatin1String("flush") && args.size() == 1)
        return flush(parser);
    if (what == QLatin1String("consent"))
        return consent(args);
    if (what == QLatin1String("show"))
        return showRecords(parser, args);
    throw Failure(QStringLiteral("forwarder takes status, flush, show, consent grant|revoke|status or config "
                                 "show|set|unset"),
                  true);
}

// The default in the timeout entry is what flush parses when the option is absent. The options of
// show are declared beside its code and appended here.
Command makeForwarder()
{
    return {
        QStringLiteral("forwarder"),
        QStringLiteral(
            "status [--json|--check [--max-failing DURATION]] [--all-users] | flush [--timeout SECONDS] | show [--waiting|--sent] [--limit N] "
            "[--json] | consent grant|revoke|status | config show|list --json|set NAME [--] VALUE|unset NAME "
            "[--machine]"),
        QStringLiteral(
            "The forwarding collector's store for this user. status shows the endpoint (headers\n"
            "hidden), consent, what waits, the counters and the last error; flush uploads what\n"
            "waits now (a progress bar on a terminal, plain lines otherwise); show lists this user's\n"
            "records as they read them, those waiting or (--sent) those the sent log keeps; consent changes or\n"
            "shows whether records are uploaded (revoke purges the store); config writes the user's\n"
            "settings (the machine's with --machine) after checking the value, refusing a setting a\n"
            "policy fixes, shows each value in force and where it came from, or lists every setting\n"
            "as JSON. A value that begins with - goes after --."),
        QList<QCommandLineOption>{
            {QStringLiteral("json"),
             QStringLiteral("status or show as a JSON object; config list as a JSON array.")},
            {QStringLiteral("check"),
             QStringLiteral("status as one line for a monitor: exit 0 ok or waiting, 1 failing "
                            "or paused too long, 2 disabled or revoked.")},
            {QStringLiteral("max-failing"),
             QStringLiteral("How long --check lets failing or paused last (default 1h)."),
             QStringLiteral("DURATION")},
            {QStringLiteral("all-users"),
             QStringLiteral("status for every user's store on the machine this account can "
                            "read.")},
            {QStringLiteral("machine"), QStringLiteral("config set and unset write the machine's settings.")},
            {QStringLiteral("timeout"), QStringLiteral("Give up a flush after SECONDS (default 120)."),
             QStringLiteral("SECONDS"), QStringLiteral("120")}} +
            showOptions(),
        forwarder};
}

// Constructed before main starts. It only hands over the function's address; makeForwarder itself
// runs when commands() is called.
const Registration registration(&makeForwarder);

} // namespace
} // namespace ZEM::Zemctl
