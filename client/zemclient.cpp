#include "client/zemclient.h"

#include <QtCore/QJsonDocument>

#include <atomic>
#include <cstdlib>

#include "records/catalogue.h"
#include "records/jsonreader.h"
#include "links/collectorlink.h"
#include "platform/debugout.h"
#include "platform/logging.h"
#include "links/logrule.h"
#include "links/servicehost.h"
#include "records/trace.h"

namespace ZEM {
namespace {

// How long the take-down waits for calls already inside. A collector's Log or a
// provider's answer takes micro- to milliseconds; two seconds leaves a slow disk or a
// loaded machine room to finish, yet keeps a call stuck in a peer from holding up the
// host's exit noticeably.
constexpr std::chrono::milliseconds exitBound{2000};

std::atomic<bool> processEnding{false};

// The library's one client, for its take-down at exit.
std::atomic<ZEMClient*> exitClient{nullptr};

void takeDownAtExit()
{
    exitClient.load()->takeDown();
}

} // namespace

void ZEMClient::noteProcessEnding()
{
    processEnding.store(true);
}

void ZEMClient::takeDown()
{
    if (takenDown.exchange(true))
        return;
    if (processEnding.load()) {
        // Windows has ended the other threads, maybe inside a call or holding a lock, and
        // has already detached the collector's library: only close, as the system
        // advises for a library detached at process termination.
        settings.abandon();
        return;
    }
    if (settings.close(exitBound)) {
        leaveApartment();
        return;
    }
    // Made here rather than kept: at exit the library's other statics may already be gone.
    const QLoggingCategory exitLog("zem", QtWarningMsg);
    qCInfo(exitLog, "taken down with calls still inside after %lld ms; their state is left in place",
           static_cast<long long>(exitBound.count()));
}

void ZEMClient::setMode(int newMode)
{
    const SettingsStore::Writing writing(settings);
    if (writing)
        settings.update([newMode](ClientSettings& s) { s.context.mode = newMode; });
}

void ZEMClient::setValueProvider(IZEMValueProvider* provider)
{
    const SettingsStore::Writing writing(settings);
    if (writing)
        settings.update([provider](ClientSettings& s) { s.context.provider = provider; });
}

void ZEMClient::initialize(const QString& first, const QString& second)
{
    const SettingsStore::Writing writing(settings);
    if (!writing)
        return;
    readTraceSwitch();
    const Bstr firstText(first);
    const Bstr secondText(second);
    // Each step runs whatever became of the one before.
    createCollector(firstText, secondText);
    buildCodeIndex();
    startService();
    takeDownBeforePeersAtExit();
}

void ZEMClient::takeDownBeforePeersAtExit()
{
    // Exit runs its handlers in the reverse order of their registration. The collector's and
    // the service's libraries, and the libraries they use, register theirs as they load and
    // start. Registered after them, the take-down runs first: the calls still inside finish,
    // and the collector is released, before anything they use is torn down. Once after each
    // kind of peer first comes, so at most twice.
    bool collector = false;
    if (const SettingsStore::Reading current = settings.read())
        collector = bool(current->collector);
    bool service;
    {
        const std::lock_guard<std::mutex> guard(serviceLock);
        service = logService != nullptr;
    }
    const bool newCollector = collector && !exitAfterCollector.exchange(true);
    const bool newService = service && !exitAfterService.exchange(true);
    if (!newCollector && !newService)
        return;
    exitClient.store(this);
    if (std::atexit(&takeDownAtExit) != 0)
        qCInfo(zemLog, "the take-down could not be registered to run first at exit");
}

void ZEMClient::createCollector(const Bstr& first, const Bstr& second)
{
    // Released before the new one is made, so a second set-up without shutdown does not leak.
    settings.setCollector(ComRef<IZEMCollector>());

    QString failure;
    if (!enterApartment(&failure))
        qCInfo(zemLog).noquote() << failure << "- creating the collector in the thread's own apartment";
    ComRef<IZEMCollector> created = openCollector(&failure);
    if (!created) {
        qCInfo(zemLog).noquote() << "no collector:" << failure;
        return;
    }
    if (!collectorCall([&] { return created->Initialize(first.get(), second.get()); }))
        qCInfo(zemLog, "the collector's Initialize failed or threw; the collector is kept");
    settings.setCollector(std::move(created));
}

void ZEMClient::buildCodeIndex()
{
    const CodeIndex fresh = indexCodes(ActionCatalogue, ActionCatalogueSize);
    settings.update([&fresh](ClientSettings& s) { s.context.index = fresh; });
}

void ZEMClient::startService()
{
    QString rulePath;
    QString logPath;
    if (!locateLogRule(rulePath, logPath)) {
        qCInfo(zemLog).noquote() << "no action-log service: no rule found, last looked for at" << rulePath;
        return;
    }
    QString failure;
    bool factoryCalled;
    IUserActionLogService* service;
    bool join;
    {
        const std::lock_guard<std::mutex> guard(serviceLock);
        if (!serviceLibrary)
            serviceLibrary = new QLibrary;
        service = createService(*serviceLibrary, this, &factoryCalled, &failure);
        if (factoryCalled)
            logService = service;
        join = joinPlan;
    }
    if (!service) {
        qCInfo(zemLog).noquote() << "no action-log service:" << failure;
        return;
    }
    configureService(service, rulePath, logPath, join);
}

void ZEMClient::shutdown()
{
    const SettingsStore::Writing writing(settings);
    if (!writing)
        return;
    // A record in progress on another thread keeps the snapshot it took, and with it the
    // collector, until it is done; the last one out releases it.
    settings.setCollector(ComRef<IZEMCollector>());
    leaveApartment();
}

void ZEMClient::setJoinPlan(bool join)
{
    const SettingsStore::Writing writing(settings);
    if (!writing)
        return;
    IUserActionLogService* service;
    {
        const std::lock_guard<std::mutex> guard(serviceLock);
        joinPlan = join;
        service = logService;
    }
    if (service)
        tellJoinPlan(service, join);
}

void ZEMClient::relayA(BSTR name, BSTR value)
{
    const SettingsStore::Reading current = settings.read();
    if (current && current->collector)
        collectorCall([&] { return current->collector->RelayA(name, value); });
}

void ZEMClient::relayB(LONG kind, BSTR data)
{
    const SettingsStore::Reading current = settings.read();
    if (current && current->collector)
        collectorCall([&] { return current->collector->RelayB(kind, data); });
}

void ZEMClient::registerModule(const QString& moduleName)
{
    const SettingsStore::Reading current = settings.read();
    if (!current || !current->collector)
        return;
    QJsonObject record;
    record.insert(QStringLiteral("product_key"), QStringLiteral("QAF"));
    record.insert(QStringLiteral("module_name"), moduleName);
    record.insert(QStringLiteral("module_version"), QStringLiteral("1.0.0.0"));
    record.insert(QStringLiteral("product_identifier"), moduleName);
    const Bstr text(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
    collectorCall([&] { return current->collector->Register(text.get()); });
}

void ZEMClient::logActionByCode(int code, const QString& topic)
{
    const SettingsStore::Reading current = settings.read();
    if (!current)
        return;
    const RecordContext& context = current->context;
    const ActionEntry* row = findAction(context.index, ActionCatalogue, code);
    if (!row)
        return;
    dispatchRecord(*current, topic, catalogueRecordPayload(*row, context.mode, context.provider));
}

void ZEMClient::logAction(const QString& topic, QJsonObject& record, int code)
{
    const SettingsStore::Reading current = settings.read();
    if (current)
        logRecord(*current, topic, record, code);
}

void ZEMClient::logActionJson(const QString& topic, const QString& jsonText)
{
    const SettingsStore::Reading current = settings.read();
    if (!current)
        return;
    // Read as Qt's reader reads it: a parse error, an empty text or a top-level array all
    // give the empty record, completed.
    dispatchRecord(*current, topic, jsonRecordPayload(jsonText, current->context));
}

void ZEMClient::sendRaw(const QString& topic, const QString& payload)
{
    const SettingsStore::Reading current = settings.read();
    if (current)
        dispatchRecord(*current, topic, payload);
}

void ZEMClient::logRecord(const ClientSettings& current, const QString& topic, QJsonObject& record, int code)
{
    dispatchRecord(current, topic, completeRecord(record, code, current.context));
}

void ZEMClient::dispatchRecord(const ClientSettings& current, const QString& topic, const QString& payload)
{
    writeTrace(topic, payload);
    if (current.collector)
        collectorLog(current.collector, topic, payload);
}

} // namespace ZEM
