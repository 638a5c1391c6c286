// What the action-log service adds to a host: the cost of one event that no rule concerns,
// delivered with the service's filter installed and without it, and the cost of an action
// that a rule names, from the signal to the callback, beside the same signal without it.
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QLibrary>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "IZEM.h"
#include "contract/IUserActionLogService.h"
#include "tests/support/fakewidgets.h"
#ifdef ZEM_BENCH_HARNESS
#  include "tests/support/harness.h"
#endif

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

void application()
{
    static int argc = 1;
    static char name[] = "bench_actionlog";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* made = new QCoreApplication(argc, argv);
    (void)made;
}

bool serviceLoaded = false;

IUserActionLogService& service()
{
    static IUserActionLogService* loaded = [] {
        application();
        serviceLoaded = true;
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

// The host before any service was loaded: no application-wide filter has ever been
// installed. Once one has been removed, Qt keeps an empty place for it in its list, which
// the service-stopped figures below include.
void eventBeforeAnyService(benchmark::State& state)
{
    if (serviceLoaded) {
        state.SkipWithError("runs only before the service is loaded: without interleaving, first");
        return;
    }
    application();
    QObject receiver;
    QEvent event(static_cast<QEvent::Type>(state.range(0)));
    for (auto _ : state)
        QCoreApplication::sendEvent(&receiver, &event);
}
BENCHMARK(eventBeforeAnyService)->Apply(eventArguments);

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

// The two side by side: each iteration delivers a block of events with the filter and the
// same block without it, back to back, so that both see the same load on the machine. The
// time is the pair's; the counters give each side per event and what the filter adds.
template <class Block>
void addedByTheFilter(benchmark::State& state, int block, Block deliver)
{
    std::chrono::steady_clock::duration with{}, without{};
    const auto timed = [&](bool on, std::chrono::steady_clock::duration& total) {
        withService(on);
        const auto start = std::chrono::steady_clock::now();
        deliver();
        total += std::chrono::steady_clock::now() - start;
    };
    for (auto _ : state) {
        timed(true, with);
        timed(false, without);
    }
    const double events = double(state.iterations()) * block;
    const auto perEvent = [&](std::chrono::steady_clock::duration total) {
        return std::chrono::duration<double, std::nano>(total).count() / events;
    };
    state.counters["with_ns"] = perEvent(with);
    state.counters["without_ns"] = perEvent(without);
    state.counters["added_ns"] = perEvent(with) - perEvent(without);
}

// Sent straight to the object, as Qt delivers input and paint events.
void eventAddedByTheFilter(benchmark::State& state)
{
    constexpr int block = 4096;
    QObject receiver;
    QEvent event(static_cast<QEvent::Type>(state.range(0)));
    addedByTheFilter(state, block, [&] {
        for (int i = 0; i < block; ++i)
            QCoreApplication::sendEvent(&receiver, &event);
    });
}
BENCHMARK(eventAddedByTheFilter)->Apply(eventArguments);

// Posted and delivered by a turn of the application's event loop.
void postedEventAddedByTheFilter(benchmark::State& state)
{
    constexpr int block = 1024;
    QObject receiver;
    const auto type = static_cast<QEvent::Type>(state.range(0));
    addedByTheFilter(state, block, [&] {
        for (int i = 0; i < block; ++i)
            QCoreApplication::postEvent(&receiver, new QEvent(type));
        QCoreApplication::processEvents();
    });
}
BENCHMARK(postedEventAddedByTheFilter)->Arg(QEvent::User)->Arg(QEvent::UpdateRequest);

// The input the filter looks at (mouse presses and releases, key presses) to an object
// deep in its window's tree, each input in its own turn of the event loop, as real input
// comes: the turn's own cost is on both sides.
void inputArguments(benchmark::internal::Benchmark* b)
{
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::KeyPress}) {
        for (int depth : {2, 25})
            b->Args({type, depth});
    }
}

void inputAddedByTheFilter(benchmark::State& state)
{
    constexpr int block = 512;
    const auto type = static_cast<QEvent::Type>(state.range(0));
    QObject root;
    root.setObjectName(QStringLiteral("EstimatorWindow"));
    QObject* leaf = &root;
    for (int level = 0; level < state.range(1); ++level)
        leaf = new QObject(leaf);
    QCoreApplication::processEvents();
    addedByTheFilter(state, block, [&] {
        for (int i = 0; i < block; ++i) {
            QCoreApplication::postEvent(leaf, new QEvent(type));
            QCoreApplication::processEvents();
        }
    });
}
BENCHMARK(inputAddedByTheFilter)->Apply(inputArguments);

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

#ifdef ZEM_BENCH_HARNESS
// The whole road of a matched action as a host runs it: the signal, the service, and the
// library completing and writing the record (no collector held, the trace off), on the
// host's thread.
IZEM& zemWithItsService()
{
    static IZEM* const made = [] {
        application();
        // Never destroyed: the service holds the client until the process ends.
        auto* sandbox = new zemtest::Sandbox;
        auto* copy =
            new zemtest::ZemCopy(sandbox->path() + QStringLiteral("/zem"), QStringLiteral(ZEM_BENCH_SERVICE));
        sandbox->writeFile(zemtest::inFolder(sandbox->userFolder(), ZEMActionLog::ruleFileName),
                           R"({"rules": [{"path": "EstimatorWindow/actionSave", "event": "triggered",
                               "record": {"fncode": 1165, "fnname": "保存", "text": "${text}"}}]})");
        setenv("ZEM_TRACE", "off", 1);
        IZEM* zem = copy->client();
        dynamic_cast<IKPWUserExperiencePlan*>(zem)->setJoinPlan(true);
        zem->initialize(QStringLiteral("bench"), QStringLiteral("1"));
        return zem;
    }();
    return *made;
}

struct CountingProvider final : IZEMValueProvider {
    QString value(const QString&) override
    {
        ++asked;
        return QString();
    }
    long asked = 0;
};

void matchedActionThroughZem(benchmark::State& state)
{
    if (serviceLoaded)
        withService(false); // the bare service of the figures above takes no part
    IZEM& zem = zemWithItsService();
    QObject window;
    window.setObjectName(QStringLiteral("EstimatorWindow"));
    auto* save = new zemtest::FakeAction("actionSave", QStringLiteral("&Save"), &window);
    QCoreApplication::processEvents();
    for (auto _ : state)
        emit save->triggered(false);
    // One more, to show that the records went the whole road: it asks the host's provider.
    CountingProvider provider;
    zem.setValueProvider(&provider);
    emit save->triggered(false);
    zem.setValueProvider(nullptr);
    if (provider.asked == 0)
        std::abort();
}
BENCHMARK(matchedActionThroughZem);
#endif

// Collects each repetition's figures and prints at the end, for each measure beside its
// comparison, the median over the repetitions with the lowest and highest.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = run.benchmark_name();
            series[name].push_back(run.GetAdjustedRealTime());
            for (const char* counter : {"added_ns", "with_ns", "without_ns"}) {
                const auto found = run.counters.find(counter);
                if (found != run.counters.end())
                    series[name + ":" + counter].push_back(found->second.value);
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %9s %9s %9s %8s\n", "ns per event or action", "median", "lowest", "highest",
                    "goal");
        for (const auto& [name, values] : series) {
            // The pair's own time says nothing more than its counters.
            if (name.find("ddedByTheFilter/") != std::string::npos && name.find(':') != std::string::npos)
                line(name, values, name.compare(name.size() - 9, 9, ":added_ns") == 0 ? "<= 50" : "");
        }
        for (const auto& [name, values] : series) {
            if (name.rfind("eventBeforeAnyService/", 0) == 0)
                line(name, values, "");
        }
        for (const char* name : {"matchedActionWithoutService", "matchedActionToTheCallback"}) {
            const auto found = series.find(name);
            if (found != series.end())
                line(name, found->second, "");
        }
        const auto whole = series.find("matchedActionThroughZem");
        if (whole != series.end())
            line(whole->first, whole->second, "<= 1000");
    }

private:
    static void line(const std::string& name, std::vector<double> values, const char* goal)
    {
        if (values.empty())
            return;
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
        std::printf("%-44s %9.1f %9.1f %9.1f %8s\n", name.c_str(), median, values.front(), values.back(),
                    goal);
    }
    std::map<std::string, std::vector<double>> series;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
