// The cost of records through the library, loaded as a host loads it, each beside the plain
// Qt code that does the same work, in the same run. The table at the end gives each
// measure's ratio to its comparison: the median over the repetitions, with the lowest and
// highest, each ratio taken within one repetition.
#include <benchmark/benchmark.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "IZEM.h"
#if defined(ZEM_BENCH_HARNESS)
#  include "tests/support/harness.h"
#  include "tests/support/testservice.h"
#endif

namespace {

IZEM* client()
{
    static IZEM* loaded = [] {
        setenv("ZEM_TRACE", "off", 1);
        static QLibrary library(QStringLiteral(ZEM_BENCH_LIBRARY));
        auto entry = reinterpret_cast<ZemEntryPoint>(library.resolve("zem"));
        if (!entry)
            std::abort();
        IZEM* zem = entry();
        zem->initialize(QString(), QString()); // builds the code index
        return zem;
    }();
    return loaded;
}

// A host's provider: nine answers kept in a hash.
class HashProvider : public IZEMValueProvider {
public:
    HashProvider()
    {
        answers = {{QStringLiteral("ModuleID"), QStringLiteral("estimating")},
                   {QStringLiteral("dognum"), QStringLiteral("D-20931")},
                   {QStringLiteral("projectid"), QStringLiteral("{6f1c2a4e-93d2-4c3b-a0c1-5b7e9d1f2a34}")},
                   {QStringLiteral("prjname"), QStringLiteral("35kV 变电站 改造工程")},
                   {QStringLiteral("sessionid"), QStringLiteral("8c4d2e1f-5a6b")},
                   {QStringLiteral("gid"), QStringLiteral("g-7781")},
                   {QStringLiteral("trigertime"), QStringLiteral("2024-05-06 10:22:31")},
                   {QStringLiteral("ver"), QStringLiteral("5.0.3.1187")},
                   {QStringLiteral("ver2"), QStringLiteral("2024R2")}};
    }
    QString value(const QString& key) override { return answers.value(key); }

private:
    QHash<QString, QString> answers;
};

const char* const contextKeys[] = {"dognum", "projectid",  "prjname", "sessionid",
                                   "gid",    "trigertime", "ver",     "ver2"};

// The plain Qt way to complete a record: presence tests, inserts, toJson and fromUtf8.
QString naivePayload(QJsonObject& record, IZEMValueProvider* provider, bool catalogueFields)
{
    const auto answer = [provider](const QString& key) {
        return provider ? provider->value(key) : QString();
    };
    if (!record.contains(QLatin1String("pcode")))
        record.insert(QLatin1String("pcode"), answer(QStringLiteral("ModuleID")));
    if (catalogueFields && !record.contains(QLatin1String("fncode"))) {
        record.insert(QLatin1String("fnname"), QStringLiteral("粘贴"));
        record.insert(QLatin1String("fncode"), 1010);
        record.insert(QLatin1String("fngroup"), QStringLiteral("剪切板"));
    }
    for (const char* key : contextKeys) {
        if (!record.contains(QLatin1String(key)))
            record.insert(QLatin1String(key), answer(QLatin1String(key)));
    }
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Indented));
}

QJsonObject catalogueFields()
{
    return QJsonObject{{QStringLiteral("fnname"), QStringLiteral("粘贴")},
                       {QStringLiteral("fncode"), 1010},
                       {QStringLiteral("fngroup"), QStringLiteral("剪切板")}};
}

// Five members of the host's own, none of them filled by the library.
QJsonObject hostRecord()
{
    return QJsonObject{{QStringLiteral("BQItemCount"), 128},
                       {QStringLiteral("regionName"), QStringLiteral("华东")},
                       {QStringLiteral("duration"), 2.75},
                       {QStringLiteral("query"), QStringLiteral("C30 混凝土")},
                       {QStringLiteral("prjsize"), 5400000}};
}

void byCode_zem(benchmark::State& state)
{
    IZEM* zem = client();
    zem->setValueProvider(nullptr);
    const QString topic = QStringLiteral("topic");
    for (auto _ : state)
        zem->logActionByCode(1010, topic);
}
BENCHMARK(byCode_zem);

void byCode_naive(benchmark::State& state)
{
    for (auto _ : state) {
        QJsonObject record = catalogueFields();
        QString payload = naivePayload(record, nullptr, false);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(byCode_naive);

// The same record in a process with 200 more environment variables, all ahead of
// ZEM_TRACE: what a record costs must not depend on the environment.
class LargerEnvironment {
public:
    LargerEnvironment()
    {
        unsetenv("ZEM_TRACE");
        for (int i = 0; i < count; ++i)
            setenv(name(i).c_str(), "a value of some length, as a path list would have", 1);
        setenv("ZEM_TRACE", "off", 1);
    }
    ~LargerEnvironment()
    {
        for (int i = 0; i < count; ++i)
            unsetenv(name(i).c_str());
    }
    LargerEnvironment(const LargerEnvironment&) = delete;
    LargerEnvironment& operator=(const LargerEnvironment&) = delete;

private:
    static constexpr int count = 200;
    static std::string name(int i) { return "ZEM_BENCH_EXTRA_" + std::to_string(i); }
};

void byCodeEnv200_zem(benchmark::State& state)
{
    IZEM* zem = client();
    zem->setValueProvider(nullptr);
    const LargerEnvironment larger;
    const QString topic = QStringLiteral("topic");
    for (auto _ : state)
        zem->logActionByCode(1010, topic);
}
BENCHMARK(byCodeEnv200_zem);

void byCodeProvider_zem(benchmark::State& state)
{
    IZEM* zem = client();
    HashProvider provider;
    zem->setValueProvider(&provider);
    const QString topic = QStringLiteral("topic");
    for (auto _ : state)
        zem->logActionByCode(1010, topic);
    zem->setValueProvider(nullptr);
}
BENCHMARK(byCodeProvider_zem);

void byCodeProvider_naive(benchmark::State& state)
{
    HashProvider provider;
    for (auto _ : state) {
        QJsonObject record = catalogueFields();
        QString payload = naivePayload(record, &provider, false);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(byCodeProvider_naive);

void logAction5_zem(benchmark::State& state)
{
    IZEM* zem = client();
    zem->setValueProvider(nullptr);
    const QJsonObject host = hostRecord();
    const QString topic = QStringLiteral("topic");
    for (auto _ : state) {
        QJsonObject record = host;
        zem->logAction(topic, record, 1010);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(logAction5_zem);

void logAction5_naive(benchmark::State& state)
{
    const QJsonObject host = hostRecord();
    for (auto _ : state) {
        QJsonObject record = host;
        QString payload = naivePayload(record, nullptr, true);
        benchmark::DoNotOptimize(payload);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(logAction5_naive);

#if defined(ZEM_BENCH_HARNESS)
// The action-log service's callback into a copy of the library, loaded as a host loads it
// with the test service and no collector, as the service calls it.
IZEMClientImplLogAction* serviceCallback()
{
    static IZEMClientImplLogAction* const callback = [] {
        // Never destroyed: the service holds the client until the process ends.
        auto* sandbox = new zemtest::Sandbox;
        auto* copy = new zemtest::ZemCopy(sandbox->path() + QStringLiteral("/zem"),
                                          zemtest::libraryPath("testservice"));
        sandbox->writeFile(zemtest::inFolder(sandbox->userFolder(), ZEMActionLog::ruleFileName));
        setenv("ZEM_TRACE", "off", 1);
        copy->client()->initialize(QStringLiteral("bench"), QStringLiteral("1"));
        IZEMClientImplLogAction* target = copy->service().callback;
        if (!target)
            std::abort();
        return target;
    }();
    return callback;
}

// A record as the service writes it for a rule's action: compact JSON, eight members.
QString serviceRecordText()
{
    return QStringLiteral(
        R"json({"event":"clicked","fncode":1010,"fngroup":"剪切板","fnname":"粘贴",)json"
        R"json("object":"pasteButton","text":"粘贴(V)","trigger":"mouse","window":"MainWindow"})json");
}

void logActionJson_zem(benchmark::State& state)
{
    IZEMClientImplLogAction* zem = serviceCallback();
    const QString topic = QStringLiteral("topic");
    const QString text = serviceRecordText();
    for (auto _ : state)
        zem->logActionJson(topic, text);
}
BENCHMARK(logActionJson_zem);

// The plain Qt way: read with fromJson, completed and written as the naive path does.
void logActionJson_naive(benchmark::State& state)
{
    const QString text = serviceRecordText();
    for (auto _ : state) {
        QJsonObject record = QJsonDocument::fromJson(text.toUtf8()).object();
        QString payload = naivePayload(record, nullptr, false);
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(logActionJson_naive);
#endif

// Standard error to /dev/null for the benchmark's length, with the trace switched on.
class TraceToNull {
public:
    TraceToNull() : saved(dup(STDERR_FILENO))
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
        unsetenv("ZEM_TRACE");
        client()->initialize(QString(), QString()); // where the library reads the switch
    }
    ~TraceToNull()
    {
        setenv("ZEM_TRACE", "off", 1);
        client()->initialize(QString(), QString());
        dup2(saved, STDERR_FILENO);
        close(saved);
    }

private:
    int saved;
};

QString rawPayload()
{
    QString text;
    while (text.size() < 400)
        text += QStringLiteral("{\"k\":\"value 值\"},");
    text.truncate(400);
    return text;
}

void sendRaw400_zem(benchmark::State& state)
{
    IZEM* zem = client();
    const QString topic = QStringLiteral("topic");
    const QString payload = rawPayload();
    const TraceToNull null;
    for (auto _ : state)
        zem->sendRaw(topic, payload);
}
BENCHMARK(sendRaw400_zem);

void sendRaw400_write(benchmark::State& state)
{
    const QByteArray line =
        (QStringLiteral("### [ZEM] (topic) ") + rawPayload() + QStringLiteral(" ###\r\n")).toUtf8();
    const TraceToNull null;
    for (auto _ : state)
        benchmark::DoNotOptimize(::write(STDERR_FILENO, line.constData(), size_t(line.size())));
}
BENCHMARK(sendRaw400_write);

void threads_zem(benchmark::State& state)
{
    IZEM* zem = client();
    const QString topic = QStringLiteral("topic");
    for (auto _ : state)
        zem->logActionByCode(1010, topic);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(threads_zem)->Threads(1)->Threads(8)->UseRealTime();

// The same record by the naive path on as many threads: how far the machine lets work that
// shares nothing scale, in the same run.
void threads_naive(benchmark::State& state)
{
    for (auto _ : state) {
        QJsonObject record = catalogueFields();
        QString payload = naivePayload(record, nullptr, false);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(threads_naive)->Threads(1)->Threads(8)->UseRealTime();

// Loading: each iteration opens a fresh copy, as a host loads the library once.
void loadCopies(benchmark::State& state, const char* original, bool enter)
{
    QTemporaryDir folder;
    int copy = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = folder.filePath(QStringLiteral("copy%1.so").arg(++copy));
        if (!QFile::copy(QString::fromLocal8Bit(original), path))
            std::abort();
        const QByteArray file = QFile::encodeName(path);
        state.ResumeTiming();
        void* handle = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            std::abort();
        if (enter) {
            auto entry = reinterpret_cast<ZemEntryPoint>(dlsym(handle, "zem"));
            benchmark::DoNotOptimize(entry());
        }
    }
}

void load_zem(benchmark::State& state)
{
    loadCopies(state, ZEM_BENCH_LIBRARY, true);
}
BENCHMARK(load_zem)->Iterations(100);

void load_emptyQt(benchmark::State& state)
{
    loadCopies(state, ZEM_BENCH_EMPTY_LIBRARY, false);
}
BENCHMARK(load_emptyQt)->Iterations(100);

// Collects every repetition's time per benchmark and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            // With --benchmark_report_aggregates_only only the aggregates arrive; their
            // medians then stand in for the repetitions.
            Figures* figures = &repetitions;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median")
                    continue;
                figures = &medians;
            }
            const std::string name = run.run_name.str();
            figures->times[name].push_back(run.GetAdjustedRealTime());
            figures->cpuTimes[name].push_back(run.GetAdjustedCPUTime());
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end())
                figures->rates[name].push_back(items->second.value);
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-48s %10s %10s %10s %8s\n", "measure / comparison", "median", "lowest", "highest",
                    "goal");
        const bool fromMedians = repetitions.times.empty();
        if (fromMedians)
            std::printf("(from the medians alone: run without --benchmark_report_aggregates_only for the "
                        "lowest and highest)\n");
        const Figures& f = fromMedians ? medians : repetitions;
        const Series& times = f.times;
        const Series& cpuTimes = f.cpuTimes;
        const Series& rates = f.rates;
        ratio("byCode_zem", "byCode_naive", times, "<= 0.02");
        ratio("byCodeEnv200_zem", "byCode_naive", times, "<= 0.02");
        ratio("byCodeEnv200_zem", "byCode_zem", times, "1");
        ratio("byCodeProvider_zem", "byCodeProvider_naive", times, "<= 0.1");
        ratio("logAction5_zem", "logAction5_naive", times, "<= 0.5");
        ratio("logActionJson_zem", "logActionJson_naive", times, "<= 0.1");
        ratio("sendRaw400_zem", "sendRaw400_write", times, "<= 1.5");
        ratio("threads_zem/real_time/threads:8", "threads_zem/real_time/threads:1", rates, ">= 4");
        // Beside it: how the naive path scales on the same machine, and what a record costs
        // in processor time on eight threads against one, which no sharing would leave at 1.
        ratio("threads_naive/real_time/threads:8", "threads_naive/real_time/threads:1", rates, "");
        ratio("threads_zem/real_time/threads:8", "threads_zem/real_time/threads:1", cpuTimes, "", " (CPU)");
        ratio("threads_naive/real_time/threads:8", "threads_naive/real_time/threads:1", cpuTimes, "",
              " (CPU)");
        ratio("load_zem/iterations:100", "load_emptyQt/iterations:100", times, "<= 2");
    }

private:
    using Series = std::map<std::string, std::vector<double>>;
    static void ratio(const std::string& measure, const std::string& comparison, const Series& series,
                      const char* goal, const char* what = "")
    {
        const auto a = series.find(measure);
        const auto b = series.find(comparison);
        if (a == series.end() || b == series.end())
            return;
        std::vector<double> ratios;
        for (size_t i = 0; i < a->second.size() && i < b->second.size(); ++i)
            ratios.push_back(a->second[i] / b->second[i]);
        std::sort(ratios.begin(), ratios.end());
        const size_t n = ratios.size();
        const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
        std::printf("%-48s %10.3f %10.3f %10.3f %8s\n", (measure + " / " + comparison + what).c_str(), median,
                    ratios.front(), ratios.back(), goal);
    }
    struct Figures {
        Series times;
        Series cpuTimes;
        Series rates;
    };
    Figures repetitions;
    Figures medians;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
