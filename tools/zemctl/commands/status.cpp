// zemctl status: whether the collector, the log rule and the action-log service would be
// found and taken, and why not.
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>

#include "peers/comserver/comserver.h"
#include "contract/IUserActionLogService.h"
#include "contract/IZEMCollector.h"
#include "peers/actionlog/rules.h"
#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/config.h"
#include "peers/forwarder/policy.h"
#include "peers/forwarder/settings.h"
#include "peers/forwarder/store.h"
#include "links/logrule.h"
#include "platform/system.h"
#include "tools/zemctl/command.h"
#include "tools/zemctl/host.h"

namespace ZEM::Zemctl {
namespace {

// Whether the registered server of `clsid` makes an object with the collector's interface.
bool serverServes(const QString& clsid, ZEM::ComServer::Scope scope, QString* reason)
{
    // The reason serves both outcomes: an empty problem means success, and the text is then
    // replaced by a description, so the caller has something to print either way.
    const QString path = ZEM::ComServer::registeredServer(clsid, scope);
    *reason = ZEM::ComServer::serverProblem(path, clsid, true);
    if (!reason->isEmpty())
        return false;
    *reason = QStringLiteral("%1 loads and serves the collector interface").arg(path);
    return true;
}

// The ProgID's class as ZEM makes it: the user's registration first, then the machine's.
bool collectorUsable(QString* reason)
{
    // Asks about the ProgID as a whole, not one scope, so the answer can differ from the two lines
    // that status() prints for each registration.
    const QString progId = QString::fromLatin1(ZEMCollectorProgId);
    *reason = ZEM::ComServer::collectorProblem(progId);
    if (!reason->isEmpty()) {
        // The hint to register is added only when neither scope has a class. With a class
        // registered that cannot be used, the problem stands alone.
        if (ZEM::ComServer::registeredClass(progId, ZEM::ComServer::Scope::User).isEmpty() &&
            ZEM::ComServer::registeredClass(progId, ZEM::ComServer::Scope::Machine).isEmpty())
            *reason +=
                QStringLiteral("; \"zemctl register\" registers the reference collector for this user, "
                               "\"zemctl register --machine\" for every user of the machine");
        return false;
    }
    *reason = QStringLiteral("%1 makes a collector").arg(ZEM::ComServer::classOfProgId(progId));
    return true;
}

void line(const QString& subject, const QString& answer)
{
    out(QStringLiteral("%1: %2\n").arg(subject, answer));
}

// A rule file found is read as the service reads it: one that does not parse would start the
// service for nothing.
QString ruleAnswer(const QString& path, bool found)
{
    // Gives three answers: not found, found but not valid with the parser's reason, or found. The
    // parsed rules are dropped, as only whether they parse matters here.
    if (!found)
        return QStringLiteral("%1 not found").arg(path);
    QString error;
    if (!ZEM::ActionLog::readRuleFile(path, &error))
        return QStringLiteral("%1 found, but not valid: %2").arg(path, error);
    return QStringLiteral("%1 found").arg(path);
}

// When the collector taken is the forwarder: what it does with a record taken now, and
// whether what it keeps would leave the machine.
void forwarderLine()
{
    using namespace ZEM::Forwarder;
    const Config config = readConfig(systemConfigSource());
    // Checked first, so a disabled forwarder is reported without its store being opened.
    if (config.disabled) {
        QString origin;
        // Looks up where the setting that disabled it came from; should the list hold several
        // entries of that name, the last one counts.
        for (const SettingInForce& setting : config.inForce) {
            if (setting.name == QLatin1String("disabled"))
                origin = setting.origin;
        }
        line(QStringLiteral("forwarder"),
             QStringLiteral("disabled (%1): stores and sends nothing").arg(origin));
        return;
    }
    // The configured consent stands when the store cannot be opened; an open store may replace it,
    // and a policy that fixes consent replaces either. The tests below need the final value, so
    // they come after all three.
    Consent consent = config.initialConsent;
    QString error, paused;
    if (const std::unique_ptr<Store> store =
            Store::open(storeFolder(), config.initialConsent, false, &error)) {
        store->consent(&consent);
        paused = store->meta(MetaKey::UploadPaused);
    }
    // A policy's consent is every store's, whatever the store says yet.
    if (const ConsentPolicy policy = systemConsentPolicy(); policy.fixes())
        consent = policy.state;
    if (consent == Consent::Revoked) {
        line(QStringLiteral("forwarder"),
             QStringLiteral("drops every record: consent is revoked (\"zemctl forwarder consent grant\")"));
        return;
    }
    // Pending consent alone does not drop records. Only together with dropPending does it end
    // here; otherwise it becomes one of the reasons for not sending below.
    if (consent == Consent::Pending && config.dropPending) {
        line(QStringLiteral("forwarder"),
             QStringLiteral("drops every record: consent is pending and PendingRecords is drop (\"zemctl "
                            "forwarder consent grant\")"));
        return;
    }
    // From here on records are kept. Every obstacle to sending is gathered, not just the first, so
    // that the user can deal with them all at once: without an endpoint and with consent pending,
    // the line gives both, parted by "; ".
    QStringList missing;
    // A faulty endpoint setting leaves its own error, which says more than that none is
    // configured.
    if (config.logsUrl.isEmpty())
        missing << (config.endpointError.isEmpty() ? QStringLiteral("no endpoint is configured")
                                                   : config.endpointError);
    for (const QString& refused : {config.headersError, config.protocolError}) {
        if (!refused.isEmpty())
            missing << refused;
    }
    if (consent == Consent::Pending)
        missing << QStringLiteral("consent is pending (\"zemctl forwarder consent grant\")");
    if (!paused.isEmpty())
        missing << QStringLiteral("uploads are paused: %1").arg(paused);
    // Sending is reported only when no obstacle was gathered.
    line(QStringLiteral("forwarder"),
         missing.isEmpty()
             ? QStringLiteral("sends to %1").arg(config.describe())
             : QStringLiteral("keeps records but sends none: %1").arg(missing.join(QStringLiteral("; "))));
}

// Prints its findings in order, from collector to log rule to service library. The exit status
// follows the collector alone: a missing rule or service library is printed but does not make it
// 1.
int status(QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        throw Failure(QStringLiteral("status takes no arguments"), true);
    const QString progId = QString::fromLatin1(ZEMCollectorProgId);
    // Each registration is examined by itself, so a broken one for the machine shows even when the
    // user's would be taken before it.
    for (ZEM::ComServer::Scope scope : {ZEM::ComServer::Scope::User, ZEM::ComServer::Scope::Machine}) {
        const QString subject = scope == ZEM::ComServer::Scope::User
                                    ? QStringLiteral("collector for the user")
                                    : QStringLiteral("collector for the machine");
        const QString clsid = ZEM::ComServer::registeredClass(progId, scope);
        if (clsid.isEmpty()) {
            line(subject, QStringLiteral("none registered under %1").arg(progId));
            continue;
        }
        QString reason;
        // Called in a statement of its own because it fills the reason, which the text below
        // reads; within one arg() call the order of evaluation would not be certain.
        const bool serves = serverServes(clsid, scope, &reason);
        line(subject,
             QStringLiteral("%1 %2; %3")
                 .arg(clsid, serves ? QStringLiteral("usable") : QStringLiteral("not usable"), reason));
    }
    QString reason;
    // The collector that would really be taken; this result decides the exit status at both
    // returns below.
    const bool usable = collectorUsable(&reason);
    line(QStringLiteral("collector"),
         (usable ? QStringLiteral("usable: ") : QStringLiteral("not usable: ")) + reason);
    // The forwarder's settings matter only when it is the class behind the ProgID and can be used.
    if (usable && ZEM::ComServer::classOfProgId(progId) == ZEM::ComServer::guidText(CLSID_ZEMForwarder))
        forwarderLine();

    // The library's own search, place by place.
    using namespace ZEMActionLog;
    const ZEM::LogRuleSearch rule = ZEM::searchLogRule();
    line(QStringLiteral("log rule in the user's folder"), ruleAnswer(rule.userRule, rule.userRuleFound));
    // A rule found in the user's folder ends the search even if it is not valid, so the machine's
    // folder is mentioned only when the user's has none.
    if (!rule.userRuleFound) {
        const QString setting =
            QStringLiteral("%1 \"%2\"").arg(QLatin1String(ruleFolderKey), QLatin1String(ruleFolderValue));
        // Keeps apart a folder setting that is absent, where there is nowhere to look, from one
        // that is set but whose folder holds no rule.
        line(QStringLiteral("log rule in the machine's folder"),
             rule.folderSet ? QStringLiteral("%1 (from %2)")
                                  .arg(ruleAnswer(rule.machineRule, rule.machineRuleFound), setting)
                            : QStringLiteral("not looked for: %1 is not set").arg(setting));
    }
    // Tells whether a rule was found, not whether it parses; ruleAnswer() has already reported the
    // latter.
    const bool ruleFound = rule.found();

    // The service library is looked for beside the ZEM library.
    QString zemFolder;
    // A ZEM library that cannot be used makes the constructor throw. It is caught here so that the
    // failure becomes one more line of the report and the exit status still depends on the
    // collector.
    try {
        zemFolder = Library(parser.value(QStringLiteral("library"))).folder();
    } catch (const Failure& failure) {
        line(QStringLiteral("service library"),
             QStringLiteral("not looked for: %1").arg(QString::fromStdString(failure.what())));
        return usable ? 0 : 1;
    }
    // Why each candidate was passed over, shown only if none of them loads.
    QStringList tried;
    QString service;
    for (const QString& candidate : ZEM::libraryCandidates(QString::fromLatin1(libraryFileName), zemFolder)) {
        QLibrary serviceLibrary(candidate);
        // Only an absolute path can be checked on disk beforehand, which gives a plainer message
        // than the loader's. A bare name is left to the loader, which searches its own places.
        if (QDir::isAbsolutePath(candidate) && !QFileInfo::exists(candidate)) {
            tried << QStringLiteral("%1 (no such file)").arg(candidate);
            continue;
        }
        if (!serviceLibrary.load()) {
            tried << QStringLiteral("%1 (%2)").arg(candidate, serviceLibrary.errorString());
            continue;
        }
        // The first candidate that loads settles the answer, even if it lacks the factory; later
        // ones are not tried.
        service = serviceLibrary.resolve(factoryName)
                      ? QStringLiteral("%1 loads and has %2").arg(candidate, QLatin1String(factoryName))
                      : QStringLiteral("%1 loads but has no %2").arg(candidate, QLatin1String(factoryName));
        break;
    }
    // Still empty only when no candidate loaded, since both texts above are non-empty.
    if (service.isEmpty())
        service = QStringLiteral("not found; tried %1").arg(tried.join(QStringLiteral(", ")));
    // Without a log rule the service would not be started, so the note keeps a library that loads
    // from being read as a service that runs.
    line(QStringLiteral("service library"),
         ruleFound ? service : service + QStringLiteral(" (not started without a log rule)"));
    return usable ? 0 : 1;
}

Command make()
{
    return {
        QStringLiteral("status"),
        QStringLiteral("[--library PATH]"),
        QStringLiteral("Tells which collector is registered under %1 for the user and for the\n"
                       "machine, whether its library loads and serves the collector interface, which one\n"
                       "the library would take, where the log rule is looked for and whether it is there,\n"
                       "and whether the action-log service library loads and has its factory. The exit\n"
                       "status is 1 when no usable collector would be taken.")
            .arg(QLatin1String(ZEMCollectorProgId)),
        {},
        status};
}

// The only use of make(), which puts the command within zemctl's reach.
const Registration registration(&make);

} // namespace
} // namespace ZEM::Zemctl
