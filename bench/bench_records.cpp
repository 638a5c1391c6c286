// The cost of one record through the library, with no collector and the trace silenced,
// beside the cost of writing the same object with Qt alone.
#include <benchmark/benchmark.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QLibrary>

#include <cstdlib>

#include "IZEM.h"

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

// The record that logActionByCode(1010) dispatches.
QJsonObject completedRecord()
{
    QJsonObject record{{QStringLiteral("fnname"), QStringLiteral("粘贴")},
                       {QStringLiteral("fncode"), 1010},
                       {QStringLiteral("fngroup"), QStringLiteral("剪切板")},
                       {QStringLiteral("pcode"), QString()}};
    for (const char* key :
         {"dognum", "projectid", "prjname", "sessionid", "gid", "trigertime", "ver", "ver2"})
        record.insert(QLatin1String(key), QString());
    return record;
}

void logActionByCode(benchmark::State& state)
{
    IZEM* zem = client();
    for (auto _ : state)
        zem->logActionByCode(1010, QStringLiteral("topic"));
}
BENCHMARK(logActionByCode);

void logActionWithCode(benchmark::State& state)
{
    IZEM* zem = client();
    for (auto _ : state) {
        QJsonObject record;
        zem->logAction(QStringLiteral("topic"), record, 1010);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(logActionWithCode);

// Qt alone: build the same twelve-member object and write it indented.
void qtBuildAndSerialise(benchmark::State& state)
{
    for (auto _ : state) {
        QString payload = QString::fromUtf8(QJsonDocument(completedRecord()).toJson());
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(qtBuildAndSerialise);

void qtSerialiseOnly(benchmark::State& state)
{
    const QJsonObject record = completedRecord();
    for (auto _ : state) {
        QString payload = QString::fromUtf8(QJsonDocument(record).toJson());
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(qtSerialiseOnly);

} // namespace

BENCHMARK_MAIN();
