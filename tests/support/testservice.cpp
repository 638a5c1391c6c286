#include "tests/support/testservice.h"

namespace {

TestServiceState state;

void note(const QString& operation)
{
    std::lock_guard<std::mutex> guard(state.lock);
    state.operations << operation;
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

class Service final : public IUserActionLogService {
public:
    QString version() const override { return QStringLiteral("test"); }
    void setRulePath(const QString& rulePath) override
    {
        note(QStringLiteral("setRulePath(%1)").arg(rulePath));
    }
    void start() override { note(QStringLiteral("start")); }
    void stop() override { note(QStringLiteral("stop")); }
    bool isRunning() const override { return true; }
    void setUserName(const QString&) override { note(QStringLiteral("setUserName")); }
    void setProjectName(const QString&) override { note(QStringLiteral("setProjectName")); }
    void flush() override { note(QStringLiteral("flush")); }
    void reloadRule() override { note(QStringLiteral("reloadRule")); }
    void setJoinPlan(bool join) override { note(QStringLiteral("setJoinPlan(%1)").arg(flag(join))); }
    void setLogFile(const QString& logPath) override { note(QStringLiteral("setLogFile(%1)").arg(logPath)); }
    void setServiceOption(int option) override { note(QStringLiteral("setServiceOption(%1)").arg(option)); }
};

Service service;

IZEMClientImplLogAction* callback()
{
    std::lock_guard<std::mutex> guard(state.lock);
    return state.callback;
}

} // namespace

ZEM_PEER_EXPORT TestServiceState* testServiceState()
{
    return &state;
}

ZEM_PEER_EXPORT void testServiceEmit(const QString& topic, const QString& json)
{
    if (IZEMClientImplLogAction* target = callback()) {
        target->logActionJson(topic, json);
        ++state.emitted;
    }
}

ZEM_PEER_EXPORT void testServiceStart(const QString& topic, const QString& json)
{
    state.stopWorker = false;
    state.worker = std::thread([topic, json] {
        while (!state.stopWorker) {
            testServiceEmit(topic, json);
            std::this_thread::yield();
        }
    });
}

ZEM_PEER_EXPORT void testServiceStop()
{
    state.stopWorker = true;
    if (state.worker.joinable())
        state.worker.join();
}

#ifndef TEST_SERVICE_WITHOUT_FACTORY
ZEM_PEER_EXPORT IUserActionLogService* getUserActionLogService(IZEMClientImplLogAction* client,
                                                               QString version)
{
    std::lock_guard<std::mutex> guard(state.lock);
    state.operations << QStringLiteral("factory(%1)").arg(version);
    state.callback = client;
    return state.returnNull ? nullptr : &service;
}
#endif
