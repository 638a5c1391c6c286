#include "client/zemclient.h"

#include <QtCore/QJsonDocument>

#include "peers/vrncommon/VRNCommon.h"
#include "links/collectorlink.h"
#include "links/logrule.h"
#include "links/servicehost.h"
#include "records/trace.h"

namespace ZEM {

using Guard = std::lock_guard<std::mutex>;

ZEMClient::ZEMClient() : serviceLibrary(new QLibrary(serviceLibraryFileName())) {}

ZEMClient::~ZEMClient()
{
    releaseCollector();
}

void ZEMClient::setMode(int newMode)
{
    const Guard guard(stateLock);
    mode = newMode;
}

void ZEMClient::setValueProvider(IZEMValueProvider* provider)
{
    const Guard guard(stateLock);
    valueProvider = provider;
}

void ZEMClient::initialize(const QString& first, const QString& second)
{
    const Bstr firstText(first);
    const Bstr secondText(second);
    createCollector(firstText, secondText);
    buildCodeIndex();
    startService();
}

void ZEMClient::createCollector(const Bstr& first, const Bstr& second)
{
    ComRef<IZEMCollector> previous;
    bool initialized;
    {
        const Guard guard(stateLock);
        previous = std::move(collector);
        initialized = comInitialized;
    }
    // Released before the new one is made, so a second set-up without shutdown does not leak.
    previous.reset();

    // The client's own COM use on this thread is counted once, however often it is set up.
    if (!initialized && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        const Guard guard(stateLock);
        comInitialized = true;
    }

    ComRef<IZEMCollector> created = ZEM::createCollector();
    if (!created)
        return;
    created->Initialize(first.get(), second.get());
    const Guard guard(stateLock);
    collector = std::move(created);
}

void ZEMClient::shutdown()
{
    releaseCollector();
}

void ZEMClient::releaseCollector()
{
    ComRef<IZEMCollector> held;
    bool uninitialize;
    {
        const Guard guard(stateLock);
        held = std::move(collector);
        uninitialize = std::exchange(comInitialized, false);
    }
    // A record being dispatched on another thread holds a reference of its own, so the
    // object outlives its last Log call.
    held.reset();
    if (uninitialize)
        CoUninitialize();
}

void ZEMClient::buildCodeIndex()
{
    CodeIndex fresh = ZEM::buildCodeIndex(ActionCatalogue, ActionCatalogueSize);
    const Guard guard(stateLock);
    // Swapped in whole: a record being built keeps the index it took, never a half-built one.
    codeIndex.swap(fresh);
}

void ZEMClient::startService()
{
    QString rulePath;
    QString logPath;
    if (!locateLogRule(rulePath, logPath))
        return;
    if (!serviceLibrary || !loadServiceLibrary(*serviceLibrary))
        return;
    const GetUserActionLogServiceFn factory = serviceFactory(*serviceLibrary);
    if (!factory)
        return;
    IUserActionLogService* service = factory(this, QString::fromLatin1(ZEMActionLog::factoryVersion));
    bool join;
    {
        const Guard guard(stateLock);
        logService = service;
        join = joinPlan;
    }
    if (!service)
        return;
    service->setServiceOption(4);
    service->setRulePath(rulePath);
    service->setJoinPlan(join);
    if (fileExists(logPath))
        service->setLogFile(logPath);
}

void ZEMClient::setJoinPlan(bool join)
{
    IUserActionLogService* service;
    {
        const Guard guard(stateLock);
        joinPlan = join;
        service = logService;
    }
    if (service)
        service->setJoinPlan(join);
}

ComRef<IZEMCollector> ZEMClient::heldCollector() const
{
    const Guard guard(stateLock);
    return collector;
}

void ZEMClient::relayA(BSTR name, BSTR value)
{
    if (const ComRef<IZEMCollector> held = heldCollector())
        held->RelayA(name, value);
}

void ZEMClient::relayB(LONG kind, BSTR data)
{
    if (const ComRef<IZEMCollector> held = heldCollector())
        held->RelayB(kind, data);
}

void ZEMClient::registerModule(const QString& moduleName)
{
    QJsonObject record;
    record.insert(QStringLiteral("product_key"), QStringLiteral("QAF"));
    record.insert(QStringLiteral("module_name"), moduleName);
    record.insert(QStringLiteral("module_version"), QStringLiteral("1.0.0.0"));
    record.insert(QStringLiteral("product_identifier"), moduleName);
    sendRegistration(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
}

bool ZEMClient::sendRegistration(const QString& registrationJson)
{
    const ComRef<IZEMCollector> held = heldCollector();
    if (!held)
        return false;
    const Bstr text(registrationJson);
    return SUCCEEDED(held->Register(text.get()));
}

RecordContext ZEMClient::recordContext() const
{
    const Guard guard(stateLock);
    return RecordContext{mode, valueProvider, codeIndex};
}

void ZEMClient::logActionByCode(int code, const QString& topic)
{
    const RecordContext context = recordContext();
    QJsonObject record;
    if (!catalogueRecord(code, context, record))
        return;
    logRecord(context, topic, record, -1);
}

void ZEMClient::logAction(const QString& topic, QJsonObject& record, int code)
{
    logRecord(recordContext(), topic, record, code);
}

void ZEMClient::logRecord(const RecordContext& context, const QString& topic, QJsonObject& record, int code)
{
    completeRecord(record, code, context);
    dispatchRecord(topic, recordPayload(record));
}

void ZEMClient::logActionJson(const QString& topic, const QString& jsonText)
{
    // A parse error, an empty text or a top-level array all give an empty object.
    QJsonObject record = QJsonDocument::fromJson(jsonText.toUtf8()).object();
    logAction(topic, record, -1);
}

void ZEMClient::sendRaw(const QString& topic, const QString& payload)
{
    dispatchRecord(topic, payload);
}

void ZEMClient::dispatchRecord(const QString& topic, const QString& payload)
{
    writeTrace(traceLine(topic, payload));
    if (const ComRef<IZEMCollector> held = heldCollector())
        collectorLog(held.get(), topic, payload);
}

} // namespace ZEM
