// ZEMClient: the one client object of the process.
#pragma once

#include <QtCore/QLibrary>

#include <atomic>
#include <mutex>

#include "contract/IUserActionLogService.h"
#include "IZEM.h"
#include "contract/IZEMCollector.h"
#include "platform/com.h"
#include "client/settings.h"

namespace ZEM {

class ZEMClient final : public IZEM, public IZEMClientImplLogAction, public IKPWUserExperiencePlan {
public:
    ZEMClient() = default;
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

    // What the destructor does, run when the library unloads, and at exit before the peers'
    // libraries are torn down: from here on every call returns at once. Waits a bounded time
    // for the calls already inside, then releases a collector still held and balances this
    // thread's COM use. Only the first call does anything. The object itself is never
    // destroyed, so that a service thread calling back during exit finds it closed.
    void takeDown();

    // The process is ending and its other threads are already gone (Windows): the
    // take-down then only closes the client.
    static void noteProcessEnding();

private:
    void createCollector(const Bstr& first, const Bstr& second);
    void buildCodeIndex();
    void startService();
    void takeDownBeforePeersAtExit();
    void logRecord(const ClientSettings& current, const QString& topic, QJsonObject& record, int code);
    void dispatchRecord(const ClientSettings& current, const QString& topic, const QString& payload);

    // Mode, value provider, code index and collector: published whole by the setters,
    // initialize and shutdown, read by records without a lock.
    SettingsStore settings;

    // The service's side, touched only by set-up and setJoinPlan.
    std::mutex serviceLock;
    bool joinPlan = true;
    QLibrary* serviceLibrary = nullptr;          // made once a rule is found; never deleted
    IUserActionLogService* logService = nullptr; // the service library's; never released

    std::atomic<bool> takenDown{false};
    std::atomic<bool> exitAfterCollector{false}, exitAfterService{false};
};

} // namespace ZEM
