// zemctl report at scale: the import rate (records per second) of generated OTLP JSON lines,
// beside the sqlite3 shell's .import of the same rows as CSV into a table of the same
// columns, and the time of the summary and of the page, for 1 and 10 million records.
// Each benchmark runs once a size (the data is generated outside the timing, in a
// temporary folder: about 0.8 GB a million records for the OTLP files, the CSV and the
// databases together).
#include <benchmark/benchmark.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <map>
#include <memory>
#include <random>

#include "records/catalogue.h"
#include "tools/zemctl/report/html.h"
#include "tools/zemctl/report/store.h"

namespace {

using namespace ZEM::Zemctl::report;

constexpr qint64 recordsPerFile = 1000000;
constexpr int recordsPerRequest = 500; // as the forwarder batches
constexpr int installs = 2000;
constexpr int days = 90;

const char* const triggers[] = {"menu", "toolbar", "shortcut", "mouse", "keyboard"};
const char* const modules[] = {"计价", "GCL", "ZBQ"};
const char* const versions[] = {"5.0.1", "5.0.3", "5.1.0", "5.2.0"};

QByteArray jsonText(QByteArray text)
{
    text.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return text;
}

struct Data {
    QTemporaryDir dir;
    QStringList files;
    QString csv;
    std::unique_ptr<Database> imported; // after BM_Import
};

// N records as OTLP JSON lines (one request of 500 records a line, one resource a request)
// and the same rows as CSV.
Data& data(qint64 count)
{
    static std::map<qint64, std::unique_ptr<Data>> made;
    auto found = made.find(count);
    if (found != made.end())
        return *found->second;
    auto generated = std::make_unique<Data>();
    std::mt19937_64 random(20260302);
    const qint64 start = 1772409600ll * 1000000000ll; // 2026-03-02
    QFile csv(generated->dir.filePath(QStringLiteral("rows.csv")));
    csv.open(QIODevice::WriteOnly);
    QFile otlp;
    for (qint64 n = 0; n < count;) {
        if (n % recordsPerFile == 0) {
            otlp.close();
            generated->files << generated->dir.filePath(
                QStringLiteral("otlp-%1.jsonl").arg(n / recordsPerFile));
            otlp.setFileName(generated->files.last());
            otlp.open(QIODevice::WriteOnly);
        }
        const int install = int(random() % installs);
        const QByteArray instance =
            "5f0c7a4e-0000-4000-8000-" + QByteArray::number(install).rightJustified(12, '0');
        QByteArray line =
            R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"estimator"}},{"key":"service.instance.id","value":{"stringValue":")" +
            instance +
            R"("}}]},"scopeLogs":[{"scope":{"name":"ZEMForwarder","version":"1.0.0"},"logRecords":[)";
        for (int i = 0; i < recordsPerRequest && n < count; ++i, ++n) {
            const int day = int(random() % days);
            const qint64 time = start + day * 86400ll * 1000000000ll + qint64(random() % 86400000) * 1000000;
            // A few actions used often, most seldom; one in a hundred not in the catalogue.
            const double u = double(random() % 1000000) / 1000000.0;
            const bool unknown = random() % 100 == 0;
            const ZEM::ActionEntry& row = ZEM::ActionCatalogue[int(ZEM::ActionCatalogueSize * u * u * u)];
            const int code = unknown ? 99900 + int(random() % 50) : row.code;
            const QByteArray module = modules[install % 3];
            const QByteArray version = versions[(install / 3 + day / 30) % 4];
            const QByteArray session = "s-" + QByteArray::number(install) + "-" + QByteArray::number(day);
            const QByteArray trigger = random() % 10 < 3 ? QByteArray(triggers[random() % 5]) : QByteArray();
            const QByteArray id = "00000000-0000-4000-8000-" + QByteArray::number(n).rightJustified(12, '0');
            QByteArray payload =
                "{\n    \"dognum\": \"D-" + QByteArray::number(install) +
                "\",\n    \"fncode\": " + QByteArray::number(code) + ",\n    \"fngroup\": \"" +
                row.group().toUtf8() + "\",\n    \"fnname\": \"" + row.name.toUtf8() +
                "\",\n    \"gid\": \"\",\n    \"pcode\": \"" + module + "\",\n    \"prjname\": \"Project " +
                QByteArray::number(install % 97) + "\",\n    \"projectid\": \"P-1\",\n    \"sessionid\": \"" +
                session + "\",\n    \"trigertime\": \"\",\n    \"ver\": \"" + version +
                "\",\n    \"ver2\": \"\"" +
                (trigger.isEmpty() ? QByteArray() : ",\n    \"via\": \"" + trigger + "\"") + "\n}\n";
            if (i > 0)
                line += ',';
            line +=
                R"({"timeUnixNano":")" + QByteArray::number(time) + R"(","observedTimeUnixNano":")" +
                QByteArray::number(time) + R"(","body":{"stringValue":")" + jsonText(payload) +
                R"("},"attributes":[{"key":"zem.topic","value":{"stringValue":"ui"}},{"key":"zem.method","value":{"stringValue":"Log"}},{"key":"zem.record.id","value":{"stringValue":")" +
                id + R"("}},{"key":"zem.seq","value":{"intValue":")" + QByteArray::number(n + 1) + R"("}}]})";
            // The row as the report keeps it; the payload compact, as it is stored.
            QByteArray compact = payload;
            compact.replace("\n    ", "").replace("\n", "").replace("\": ", "\":");
            compact.replace('"', "\"\"");
            csv.write(id + ',' + QByteArray::number(time) + ',' +
                      QByteArray::number(time / (86400ll * 1000000000ll)) + ',' + instance + ',' + session +
                      ',' + module + ',' + version + ',' + QByteArray::number(code) + ',' + trigger +
                      ",ui,\"" + compact + "\"\n");
        }
        otlp.write(line + "]}]}]}\n");
    }
    otlp.close();
    generated->csv = csv.fileName();
    return *made.emplace(count, std::move(generated)).first->second;
}

void importAll(Data& d, const QString& file)
{
    QFile::remove(file);
    d.imported = std::make_unique<Database>(file);
    for (const QString& input : d.files) {
        Imported imported;
        QString error;
        if (!importFile(
                *d.imported, input, [](const Problem&) {}, imported, &error))
            qFatal("%s", qPrintable(error));
    }
}

void BM_Import(benchmark::State& state)
{
    Data& d = data(state.range(0));
    for (auto _ : state)
        importAll(d, d.dir.filePath(QStringLiteral("report.db")));
    state.counters["records_per_s"] = benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsRate);
}

// The same rows, as CSV, through the sqlite3 shell into one table of the same columns
// with the same unique id, in WAL mode with synchronous=NORMAL as the report's database.
void BM_SqliteShellImport(benchmark::State& state)
{
    Data& d = data(state.range(0));
    const QString db = d.dir.filePath(QStringLiteral("shell.db"));
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(db);
        state.ResumeTiming();
        QProcess shell;
        shell.start(QStringLiteral("sqlite3"), {db});
        shell.waitForStarted();
        shell.write(
            "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\nPRAGMA cache_size=-262144;\n"
            "CREATE TABLE records (id TEXT NOT NULL UNIQUE, time_ns INTEGER NOT NULL, day INTEGER NOT NULL,"
            " install TEXT NOT NULL, session TEXT NOT NULL, module TEXT NOT NULL, version TEXT NOT NULL,"
            " code INTEGER NOT NULL, trigger TEXT NOT NULL, topic TEXT NOT NULL, payload TEXT NOT NULL);\n"
            ".import --csv " +
            QFile::encodeName(d.csv) + " records\n");
        shell.closeWriteChannel();
        shell.waitForFinished(-1);
        if (shell.exitCode() != 0)
            state.SkipWithError(shell.readAllStandardError().constData());
    }
    state.counters["records_per_s"] = benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsRate);
}

Database& imported(benchmark::State& state)
{
    Data& d = data(state.range(0));
    if (!d.imported)
        importAll(d, d.dir.filePath(QStringLiteral("report.db")));
    return *d.imported;
}

void BM_Summary(benchmark::State& state)
{
    Database& database = imported(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(database.summary(Filter(), 10, {}));
}

void BM_Page(benchmark::State& state)
{
    Database& database = imported(state);
    qint64 bytes = 0;
    for (auto _ : state) {
        Views views;
        views.pageDataBudget = pageDataBudget();
        const QByteArray page = reportPage(database.pageData(Filter(), 10, {}, QJsonObject(), views));
        bytes = page.size();
        // Whether each session's order fitted (the page's own funnels), or the page names the command.
        state.counters["session_orders"] = page.contains("\"sessionOrders\":[") ? 1 : 0;
        benchmark::DoNotOptimize(page.constData());
    }
    state.counters["page_MB"] = double(bytes) / (1 << 20);
    state.counters["page_bytes_left"] = double(pageLimit - bytes); // to the 8 MB (8,000,000 bytes) limit
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1000000)->Arg(10000000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

BENCHMARK(BM_Import)->Apply(sizes);
BENCHMARK(BM_SqliteShellImport)->Apply(sizes);
BENCHMARK(BM_Summary)->Apply(sizes);
BENCHMARK(BM_Page)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
