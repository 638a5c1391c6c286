/*
 * Records the calls made on a pretend action-log service and plays log events back into the client
 * that created it. The factory stores the client's callback in one shared state and returns the
 * single service object, whose operations then add themselves to that state's list. The emit
 * functions read the stored callback and call it on the caller's thread, on one worker that can be
 * stopped, or on detached threads. Tests steer failures and read results through the state
 * pointer, taking its lock for the plain fields.
 */
#include "tests/support/testservice.h"

#include <stdexcept>

namespace {

// Never destroyed: its threads may still call back while the process exits.
TestServiceState& state = *new TestServiceState;

struct ServiceFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Notes the operation, then throws when asked to for its name (the text before "(").
void note(const QString& operation)
{
    bool shouldThrow;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.operations << operation;
        // Cutting at the first "(" lets a test name an operation without its argument:
        // "setRulePath(/x)" is matched as "setRulePath", and "start" stays whole.
        shouldThrow = state.throwFrom.contains(operation.section(QLatin1Char('('), 0, 0));
    }
    if (shouldThrow)
        throw ServiceFailure("service failure");
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// version and isRunning answer without a note, so they do not appear in the recorded operations.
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

// Copies the pointer under the lock and lets go before the caller uses it. A callback that leads
// back into a service operation can then take the same non-recursive lock in note.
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
        // Counted after the callback returns, so a test that waits on this number waits for
        // finished calls. Without a callback nothing is counted.
        ++state.emitted;
    }
}

ZEM_PEER_EXPORT void testServiceStart(const QString& topic, const QString& json)
{
    // Cleared before the thread exists, or a worker started after an earlier stop would end at
    // once. The earlier worker must have been joined by then, since assigning over a joinable
    // std::thread ends the process.
    state.stopWorker = false;
    state.worker = std::thread([topic, json] {
        while (!state.stopWorker) {
            testServiceEmit(topic, json);
            std::this_thread::yield();
        }
    });
}

ZEM_PEER_EXPORT void testServiceStorm(const QString& topic, const QString& json, int threads)
{
    for (int i = 0; i < threads; ++i) {
        std::thread([topic, json] {
            for (;;)
                testServiceEmit(topic, json);
        }).detach();
    }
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
    {
        // Stored before the note, so the callback is in place even when the factory then throws or
        // returns null. The block ends here because note takes the same lock.
        std::lock_guard<std::mutex> guard(state.lock);
        state.callback = client;
    }
    note(QStringLiteral("factory(%1)").arg(version));
    std::lock_guard<std::mutex> guard(state.lock);
    return state.returnNull ? nullptr : &service;
}
#endif
