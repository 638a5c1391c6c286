// ZEMClient: the one client object of the process.
#pragma once

#include <QtCore/QLibrary>

#include <mutex>

#include "peers/contract/IUserActionLogService.h"
#include "IZEM.h"
#include "peers/contract/IZEMCollector.h"
#include "records/catalogue.h"
#include "platform/comref.h"
#include "records/enrichment.h"

namespace ZEM {

class ZEMClient final : public IZEM, public IZEMClientImplLogAction, public IKPWUserExperiencePlan {
public:
    ZEMClient();
    ~ZEMClient() override;
    ZEMClient(const ZEMClient&) = delete;
    ZEMClient& operator=(const ZEMClient&) = delete;

    // IZEM
    void registerModule(const QString& moduleName) override;
    void setMode(int mode) override;
    void setValueProvider(IZEMValueProvider* provider) override;
    void initialize(const QString& first, const QString& second) override;
    void shutdown() override;
    void relayA(BSTR name, BSTR value) override;
    void relayB(LONG kind, BSTR data) override;
    void logActionByCode(int code, const QString& topic) override;
    void logAction(const QString& topic, QJsonObject& record, int code) override;
    void sendRaw(const QString& topic, const QString& payload) override;

    // IZEMClientImplLogAction
    void logActionJson(const QString& topic, const QString& jsonText) override;

    // IKPWUserExperiencePlan
    void setJoinPlan(bool join) override;

private:
    void createCollector(const Bstr& first, const Bstr& second);
    void releaseCollector();
    void buildCodeIndex();
    void startService();
    void logRecord(const RecordContext& context, const QString& topic, QJsonObject& record, int code);
    void dispatchRecord(const QString& topic, const QString& payload);
    bool sendRegistration(const QString& registrationJson);
    RecordContext recordContext() const;
    ComRef<IZEMCollector> heldCollector() const;

    ComRef<IZEMCollector> collector;
    bool comInitialized = false;
    int mode = -1;
    IZEMValueProvider* valueProvider = nullptr;
    CodeIndex codeIndex;
    bool joinPlan = true;
    QLibrary* serviceLibrary;                    // never deleted: the service library is never unloaded
    IUserActionLogService* logService = nullptr; // the service library's; never released

    // The service may call back on a thread of its own while the host sets the client up or
    // takes it down. The lock guards the members above for the moment they are read or
    // written; it is never held while calling out to a collector, service or provider.
    mutable std::mutex stateLock;
};

} // namespace ZEM
