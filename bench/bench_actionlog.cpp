// What the action-log service adds to a host: the cost of one event that no rule concerns,
// delivered with the service's filter installed and without it, and the cost of an action
// that a rule names, from the signal to the callback, beside the same signal without it.
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QLibrary>
#include <QtCore/QTemporaryDir>

#include <cstdlib>

#include "IZEM.h"
#include "peers/contract/IUserActionLogService.h"
#include "tests/support/fakewidgets.h"

namespace {

struct CountingClient final : IZEMClientImplLogAction {
    virtual ~CountingClient() = default;
    void logActionJson(const QString&, const QString& json) override
    {
        ++calls;
        benchmark::DoNotOptimize(json.size());
    }
    long calls = 0;
};

CountingClient client;

IUserActionLogService& service()
{
    static IUserActionLogService* loaded = [] {
        static int argc = 1;
        static char name[] = "bench_actionlog";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        static QTemporaryDir dir;
        const QString rules = dir.path() + QStringLiteral("/UserActivityLogRule");
        QFile file(rules);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(R"({"rules": [{"path": "EstimatorWindow/actionSave", "event": "triggered",
                           "record": {"fncode": 1165, "fnname": "保存", "text": "${text}"}}]})") < 0)
            std::abort();
        file.close();
        static QLibrary library(QStringLiteral(ZEM_BENCH_SERVICE));
        auto factory =
            reinterpret_cast<GetUserActionLogServiceFn>(library.resolve("getUserActionLogService"));
        if (!factory)
            std::abort();
        IUserActionLogService* s = factory(&client, QStringLiteral("1.0"));
        s->setServiceOption(4);
        s->setRulePath(rules);
        s->setJoinPlan(true);
        return s;
    }();
    return *loaded;
}

void withService(bool on)
{
    if (on)
        service().start();
    else
        service().stop();
    if (service().isRunning() != on)
        std::abort();
}

// Events a user interface delivers all the time and the service has no use for.
void eventArguments(benchmark::internal::Benchmark* b)
{
    for (QEvent::Type type :
         {QEvent::Timer, QEvent::MouseMove, QEvent::Paint, QEvent::UpdateRequest, QEvent::User})
        b->Arg(type);
}

void deliver(benchmark::State& state, bool on)
{
    withService(on);
    QObject receiver;
    QEvent event(static_cast<QEvent::Type>(state.range(0)));
    for (auto _ : state)
        QCoreApplication::sendEvent(&receiver, &event);
}

void eventWithoutService(benchmark::State& state)
{
    deliver(state, false);
}
BENCHMARK(eventWithoutService)->Apply(eventArguments);

void eventWithService(benchmark::State& state)
{
    deliver(state, true);
}
BENCHMARK(eventWithService)->Apply(eventArguments);

void trigger(benchmark::State& state, bool on)
{
    withService(on);
    QObject window;
    window.setObjectName(QStringLiteral("EstimatorWindow"));
    auto* save = new zemtest::FakeAction("actionSave", QStringLiteral("&Save"), &window);
    long handled = 0;
    QObject::connect(save, &zemtest::FakeAction::triggered, [&] { ++handled; }); // the host's own slot
    QCoreApplication::processEvents();
    const long before = client.calls;
    for (auto _ : state)
        emit save->triggered(false);
    if (on && client.calls - before != handled)
        std::abort();
}

void matchedActionWithoutService(benchmark::State& state)
{
    trigger(state, false);
}
BENCHMARK(matchedActionWithoutService);

void matchedActionToTheCallback(benchmark::State& state)
{
    trigger(state, true);
}
BENCHMARK(matchedActionToTheCallback);

} // namespace

BENCHMARK_MAIN();
