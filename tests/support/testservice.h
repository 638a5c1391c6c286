// The test action-log service: keeps every operation it receives, in order, and calls back
// on request, from the caller's thread or from a thread of its own.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <mutex>
#include <thread>

#include "contract/IUserActionLogService.h"
#include "IZEM.h"

struct TestServiceState {
    std::mutex lock;
    QStringList operations;  // "factory(1.0)", "setServiceOption(4)", "setRulePath(/x)", ...
    bool returnNull = false; // the factory hands back null
    QStringList throwFrom;   // "factory" or operation names that throw after being noted
    IZEMClientImplLogAction* callback = nullptr;
    std::thread worker;
    std::atomic<bool> stopWorker{false};
    std::atomic<int> emitted{0};

    QStringList takeOperations()
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(operations, {});
    }
};

typedef TestServiceState* (*TestServiceStateFn)();
// Calls the callback's logActionJson once, on the calling thread.
typedef void (*TestServiceEmitFn)(const QString& topic, const QString& json);
// Starts a thread that calls logActionJson until told to stop; stop joins it.
typedef void (*TestServiceStartFn)(const QString& topic, const QString& json);
typedef void (*TestServiceStopFn)();
// Starts `threads` threads that call logActionJson for as long as the process lives.
typedef void (*TestServiceStormFn)(const QString& topic, const QString& json, int threads);
