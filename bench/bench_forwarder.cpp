// The caller's cost of one Log with a 500-byte payload, p50 and p99, through the forwarding
// collector while its uploader is busy (a local receiver that takes 2 ms a request), beside
// the reference collector's append to a file, from 1 and 4 threads; the forwarder's sustained
// delivery to a receiver that answers at once, with its writer's and uploader's CPU a record;
// the forwarder's take-down while a request hangs; the cost of encoding a batch in each
// encoding; and its JSON encoding beside the OpenTelemetry JS SDK's serializer.
#include <benchmark/benchmark.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "emulation/registry.h"
#include "peers/collector/ZEMReferenceCollector.h"
#include "peers/comserver/comserver.h"
#include "contract/IZEMCollector.h"
#include "peers/forwarder/ZEMForwarder.h"
#include "peers/forwarder/otlp.h"
#include "peers/forwarder/privacy.h"
#include "peers/forwarder/store.h"
#include "platform/com.h"

namespace {

// A listening socket on a free loopback port; the port is written to `port`.
int listenOnLoopback(int& port)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 16);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return listener;
}

// Answers every request with 200 after `delayMs`, one connection at a time.
class SlowReceiver {
public:
    explicit SlowReceiver(int delayMs = 2) : delayMs(delayMs)
    {
        listener = listenOnLoopback(port);
        worker = std::thread([this] { serve(); });
    }
    ~SlowReceiver()
    {
        stopping = true;
        shutdown(listener, SHUT_RDWR);
        close(listener);
        worker.join();
    }
    int port = 0;

private:
    void serve()
    {
        while (!stopping) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                return;
            QByteArray request;
            char buffer[65536];
            qint64 wanted = -1;
            while (wanted < 0 || request.size() < wanted) {
                const ssize_t got = read(connection, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, int(got));
                const int end = request.indexOf("\r\n\r\n");
                if (wanted < 0 && end >= 0) {
                    const int at = request.toLower().indexOf("content-length:");
                    wanted =
                        end + 4 +
                        (at >= 0 ? request.mid(at + 15, 12).trimmed().split('\r').first().toLongLong() : 0);
                }
            }
            if (delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            const char answer[] =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
            (void)!write(connection, answer, sizeof answer - 1);
            close(connection);
        }
    }
    int delayMs;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// Takes connections and never answers, like a receiver that has hung; counts what it took.
class HangingReceiver {
public:
    HangingReceiver()
    {
        listener = listenOnLoopback(port);
        worker = std::thread([this] {
            for (;;) {
                const int connection = accept(listener, nullptr, nullptr);
                if (connection < 0)
                    return;
                char buffer[4096];
                if (read(connection, buffer, sizeof buffer) > 0)
                    ++requests;
                held.push_back(connection);
            }
        });
    }
    ~HangingReceiver()
    {
        shutdown(listener, SHUT_RDWR);
        close(listener);
        worker.join();
        for (int connection : held)
            close(connection);
    }
    int port = 0;
    std::atomic<int> requests{0};

private:
    int listener = -1;
    std::vector<int> held;
    std::thread worker;
};

struct Setting {
    QTemporaryDir dir;
    SlowReceiver receiver;
    Setting()
    {
        setenv("ZEM_REGISTRY_DIR", QFile::encodeName(dir.path() + QStringLiteral("/registry")).constData(),
               1);
        setenv("ZEM_FORWARDER_DATA", QFile::encodeName(dir.path() + QStringLiteral("/store")).constData(), 1);
        setenv("ZEM_COLLECTOR_OUTPUT",
               QFile::encodeName(dir.path() + QStringLiteral("/calls.jsonl")).constData(), 1);
        setenv("OTEL_EXPORTER_OTLP_ENDPOINT",
               QStringLiteral("http://127.0.0.1:%1").arg(receiver.port).toUtf8().constData(), 1);
        ZEM::Emulation::writeRegistryValue(QLatin1String(ZEMForwarderSettings::machineKey),
                                           QStringLiteral("Consent"), QStringLiteral("granted"));
        // Two classes, each registered as an installer would, made by class id.
        ZEM::ComServer::registerServer(CLSID_ZEMForwarder, QStringLiteral("ZEM.ZEMForwarder"),
                                       QStringLiteral(ZEM_BENCH_FORWARDER), ZEM::ComServer::Scope::Machine);
        ZEM::ComServer::registerServer(CLSID_ZEMReferenceCollector, QLatin1String(ZEMCollectorProgId),
                                       QStringLiteral(ZEM_BENCH_COLLECTOR), ZEM::ComServer::Scope::Machine);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
};

Setting& setting()
{
    static Setting made;
    return made;
}

ZEM::ComRef<IZEMCollector> make(REFCLSID clsid)
{
    IZEMCollector* made = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IZEMCollector,
                                reinterpret_cast<LPVOID*>(&made))))
        std::abort();
    return ZEM::ComRef<IZEMCollector>::adopt(made);
}

ZEM::ComRef<IZEMCollector> shared;

QMap<QString, qint64> storeCounters()
{
    QString error;
    const auto store = ZEM::Forwarder::Store::open(QString::fromLocal8Bit(qgetenv("ZEM_FORWARDER_DATA")),
                                                   ZEM::Forwarder::Consent::Pending, false, &error);
    return store ? store->counters() : QMap<QString, qint64>();
}

QMap<QString, qint64> before;

// A payload as the library writes it for an action, about 500 bytes.
QString actionPayload()
{
    return QStringLiteral(
               "{\n    \"dognum\": \"80123456\",\n    \"fncode\": 1010,\n    \"fngroup\": \"剪切板\",\n"
               "    \"fnname\": \"粘贴\",\n    \"gid\": \"3f2a9c1e\",\n    \"pcode\": \"estimator\",\n"
               "    \"prjname\": \"Bridge 7 over the river, second stage, with its approaches\",\n"
               "    \"projectid\": \"P-2041\",\n    \"sessionid\": \"a81f0c55-0c1e-4b7a-9f3d\",\n"
               "    \"trigertime\": \"2027-01-04 09:30:00\",\n    \"ver\": \"5.1\",\n"
               "    \"ver2\": \"5.1.0.2\",\n    \"query\": \"%1\"\n}")
        .arg(QString(160, QLatin1Char('q')));
}

// The forwarder with DropKeys and HashKeys in force (true) or none (false), for the same
// action payloads.
void setKeyLists(bool on)
{
    for (const auto& [name, value] :
         {std::pair("DropKeys", "prjname,projectid,query"), std::pair("HashKeys", "dognum")})
        ZEM::Emulation::writeRegistryValue(QLatin1String(ZEMForwarderSettings::machineKey),
                                           QLatin1String(name), on ? QLatin1String(value) : QString());
}

void logCost(benchmark::State& state, REFCLSID clsid, const QString& logged = QString(500, QLatin1Char('p')))
{
    setting();
    if (state.thread_index() == 0) {
        before = storeCounters();
        shared = make(clsid);
        const ZEM::Bstr name(QStringLiteral("bench")), version(QStringLiteral("1.0"));
        shared->Initialize(name.get(), version.get());
        if (clsid == CLSID_ZEMForwarder) {
            // Enough waiting that the uploader sends throughout the run.
            const ZEM::Bstr topic(QStringLiteral("ui")), payload(QString(500, QLatin1Char('w')));
            for (int i = 0; i < 2000; ++i)
                shared->Log(topic.get(), payload.get());
        }
    }
    const ZEM::Bstr topic(QStringLiteral("ui")), payload(logged);
    std::vector<qint64> costs;
    costs.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        shared->Log(topic.get(), payload.get());
        const auto end = std::chrono::steady_clock::now();
        costs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        // 10,000 calls a second from each thread: far above what a host logs, and within what
        // the store takes beside the uploader here, so that the calls measured are accepted ones.
        while (std::chrono::steady_clock::now() - end < std::chrono::microseconds(100))
            ;
    }
    std::sort(costs.begin(), costs.end());
    state.counters["p50_ns"] =
        benchmark::Counter(double(costs[costs.size() / 2]), benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] =
        benchmark::Counter(double(costs[costs.size() * 99 / 100]), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        shared.reset();
        if (clsid == CLSID_ZEMForwarder) {
            // What the store saw meanwhile: uploads went on, and the queue refused nothing.
            const QMap<QString, qint64> counts = storeCounters();
            for (const char* name : {"uploaded", "dropped.queue_full"})
                state.counters[name] =
                    double(counts.value(QLatin1String(name)) - before.value(QLatin1String(name)));
        }
    }
}

// The last Release while a request hangs in flight and 3,000 records are queued (within the
// queue's 4 MiB): the time it takes (bounded at 1 s: the queue committed within 500 ms, the
// threads joined without waiting on the network), and any record neither committed nor
// counted as refused by a full queue.
void forwarderTakeDown(benchmark::State& state)
{
    setting();
    HangingReceiver hanging;
    const QByteArray endpoint = qgetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    setenv("OTEL_EXPORTER_OTLP_ENDPOINT",
           QStringLiteral("http://127.0.0.1:%1").arg(hanging.port).toUtf8().constData(), 1);
    const ZEM::Bstr topic(QStringLiteral("ui")), payload(QString(500, QLatin1Char('t')));
    qint64 logged = 0;
    const QMap<QString, qint64> counted = storeCounters();
    for (auto _ : state) {
        ZEM::ComRef<IZEMCollector> collector = make(CLSID_ZEMForwarder);
        collector->Initialize(topic.get(), topic.get());
        // Enough that a batch goes at once, then wait for it to be in flight.
        const int inFlight = hanging.requests + 1;
        for (int i = 0; i < 600; ++i)
            collector->Log(topic.get(), payload.get());
        while (hanging.requests < inFlight)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 3000; ++i)
            collector->Log(topic.get(), payload.get());
        logged += 3600;
        const auto start = std::chrono::steady_clock::now();
        collector.reset();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const QMap<QString, qint64> counts = storeCounters();
    const auto delta = [&](const char* name) {
        return counts.value(QLatin1String(name)) - counted.value(QLatin1String(name));
    };
    state.counters["queue_full"] = double(delta("dropped.queue_full"));
    state.counters["lost"] = double(logged - delta("committed") - delta("dropped.queue_full"));
    setenv("OTEL_EXPORTER_OTLP_ENDPOINT", endpoint.constData(), 1);
}

// The CPU time a thread of this process has run, by its name (Linux's scheduler figures).
double threadCpuSeconds(const char* name)
{
    double total = 0;
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        QFile schedstat(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name ||
            !schedstat.open(QIODevice::ReadOnly))
            continue;
        total += schedstat.readAll().split(' ').first().toDouble() / 1e9;
    }
    return total;
}

// The sent log as the delivery benchmark runs it: as by default (with values), keys only, or
// not kept at all.
enum class SentLog { Values, KeysOnly, Off };

void setSentLog(SentLog log)
{
    const QString key = QLatin1String(ZEMForwarderSettings::machineKey);
    const auto set = [&](const char* name, bool on, const char* value) {
        if (on)
            ZEM::Emulation::writeRegistryValue(key, QLatin1String(name), QLatin1String(value));
        else
            ZEM::Emulation::removeRegistryValue(key, QLatin1String(name));
    };
    set("SentLogValues", log == SentLog::KeysOnly, "off");
    set("SentLogRecords", log == SentLog::Off, "0");
}

// Every sync the stores of this process make, timed, with the thread that made it: a VFS laid
// over SQLite's default one, made the default before any store opens.
class SyncTimer {
public:
    struct Sync {
        std::string thread;
        bool log; // of the write-ahead log, else of the database
        double us;
    };
    static SyncTimer& get()
    {
        static SyncTimer made;
        return made;
    }
    std::vector<Sync> take()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return std::exchange(syncs, {});
    }

private:
    struct File {
        sqlite3_file base;
        bool log;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

    SyncTimer()
    {
        real = sqlite3_vfs_find(nullptr);
        vfs = *real;
        vfs.zName = "zem-bench-sync";
        vfs.szOsFile = int(sizeof(File)) + real->szOsFile;
        vfs.pAppData = this;
        vfs.xOpen = &SyncTimer::open;
        methods.iVersion = 3;
        methods.xClose = [](sqlite3_file* f) {
            const int rc =
                of(f)->real()->pMethods ? of(f)->real()->pMethods->xClose(of(f)->real()) : SQLITE_OK;
            return rc;
        };
        methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            return of(f)->real()->pMethods->xRead(of(f)->real(), b, n, o);
        };
        methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            return of(f)->real()->pMethods->xWrite(of(f)->real(), b, n, o);
        };
        methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
            return of(f)->real()->pMethods->xTruncate(of(f)->real(), n);
        };
        methods.xSync = [](sqlite3_file* f, int flags) {
            const auto start = std::chrono::steady_clock::now();
            const int rc = of(f)->real()->pMethods->xSync(of(f)->real(), flags);
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            SyncTimer& timer = get();
            const std::lock_guard<std::mutex> guard(timer.lock);
            timer.syncs.push_back({name, of(f)->log, us});
            return rc;
        };
        methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
            return of(f)->real()->pMethods->xFileSize(of(f)->real(), n);
        };
        methods.xLock = [](sqlite3_file* f, int l) {
            return of(f)->real()->pMethods->xLock(of(f)->real(), l);
        };
        methods.xUnlock = [](sqlite3_file* f, int l) {
            return of(f)->real()->pMethods->xUnlock(of(f)->real(), l);
        };
        methods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
            return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), r);
        };
        methods.xFileControl = [](sqlite3_file* f, int op, void* a) {
            return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, a);
        };
        methods.xSectorSize = [](sqlite3_file* f) {
            return of(f)->real()->pMethods->xSectorSize(of(f)->real());
        };
        methods.xDeviceCharacteristics = [](sqlite3_file* f) {
            return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
        };
        methods.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
            return of(f)->real()->pMethods->xShmMap(of(f)->real(), i, n, e, p);
        };
        methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
            return of(f)->real()->pMethods->xShmLock(of(f)->real(), o, n, fl);
        };
        methods.xShmBarrier = [](sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); };
        methods.xShmUnmap = [](sqlite3_file* f, int d) {
            return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), d);
        };
        methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
            return of(f)->real()->pMethods->xFetch(of(f)->real(), o, n, p);
        };
        methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
            return of(f)->real()->pMethods->xUnfetch(of(f)->real(), o, p);
        };
        sqlite3_vfs_register(&vfs, 1);
    }
    static int open(sqlite3_vfs* self, const char* name, sqlite3_file* file, int flags, int* outFlags)
    {
        auto* timer = static_cast<SyncTimer*>(self->pAppData);
        File* ours = of(file);
        ours->base.pMethods = nullptr;
        ours->log = (flags & SQLITE_OPEN_WAL) != 0;
        const int rc = timer->real->xOpen(timer->real, name, ours->real(), flags, outFlags);
        if (rc == SQLITE_OK && ours->real()->pMethods)
            ours->base.pMethods = &timer->methods;
        return rc;
    }

    sqlite3_vfs* real = nullptr;
    sqlite3_vfs vfs{};
    sqlite3_io_methods methods{};
    std::mutex lock;
    std::vector<Sync> syncs;
};

// The median and 90th percentile of the syncs made on threads called `thread`, of the log or
// the database, in µs, and their number.
void reportSyncs(benchmark::State& state, const std::vector<SyncTimer::Sync>& syncs, const char* thread,
                 bool log, const std::string& prefix)
{
    std::vector<double> us;
    for (const SyncTimer::Sync& sync : syncs)
        if (sync.thread == thread && sync.log == log)
            us.push_back(sync.us);
    std::sort(us.begin(), us.end());
    state.counters[prefix + "_syncs"] = double(us.size());
    state.counters[prefix + "_sync_p50_us"] = us.empty() ? 0 : us[us.size() / 2];
    state.counters[prefix + "_sync_p90_us"] = us.empty() ? 0 : us[us.size() * 9 / 10];
}

// A host offering `state.range(0)` records a second (500-character payloads, each its own
// text) for 6 s to a receiver on loopback that answers at once, with the sent log as
// `state.range(1)` says. Reports the offer, the delivery rate over the offer (and until the
// store had drained), the CPU a record of the writer and of the uploader, and what any cap
// dropped.
void forwarderDelivery(benchmark::State& state)
{
    SyncTimer::get();
    setting();
    setSentLog(SentLog(state.range(1)));
    SlowReceiver fast(0);
    const QByteArray endpoint = qgetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
    const QByteArray data = qgetenv("ZEM_FORWARDER_DATA");
    QTemporaryDir storeDir;
    setenv("ZEM_FORWARDER_DATA", QFile::encodeName(storeDir.path()).constData(), 1);
    setenv("OTEL_EXPORTER_OTLP_ENDPOINT",
           QStringLiteral("http://127.0.0.1:%1").arg(fast.port).toUtf8().constData(), 1);
    const double offer = double(state.range(0));
    constexpr double seconds = 6;
    // Payloads of random words, as compressible as text is, each record a different one.
    std::vector<std::unique_ptr<ZEM::Bstr>> payloads;
    for (int i = 0; i < 256; ++i) {
        QString text;
        while (text.size() < 500) {
            const int length = 2 + int(QRandomGenerator::global()->bounded(8));
            for (int c = 0; c < length; ++c)
                text += QChar(u'a' + QRandomGenerator::global()->bounded(26));
            text += QLatin1Char(' ');
        }
        payloads.push_back(std::make_unique<ZEM::Bstr>(text.left(500)));
    }
    const ZEM::Bstr topic(QStringLiteral("ui"));
    for (auto _ : state) {
        ZEM::ComRef<IZEMCollector> collector = make(CLSID_ZEMForwarder);
        collector->Initialize(topic.get(), topic.get());
        SyncTimer::get().take();
        const double writerBefore = threadCpuSeconds("zem-fwd-writer");
        const double uploaderBefore = threadCpuSeconds("zem-fwd-upload");
        const auto start = std::chrono::steady_clock::now();
        qint64 offered = 0;
        for (;;) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (elapsed >= seconds)
                break;
            for (const qint64 due = qint64(elapsed * offer); offered < due; ++offered)
                collector->Log(topic.get(), payloads[size_t(offered) % payloads.size()]->get());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const qint64 uploadedInOffer = storeCounters().value(QStringLiteral("uploaded"));
        // Then until everything offered is delivered or counted (20 s at most).
        QMap<QString, qint64> counts;
        const auto drained = [&] {
            counts = storeCounters();
            qint64 settled = counts.value(QStringLiteral("uploaded"));
            for (auto it = counts.begin(); it != counts.end(); ++it)
                if (it.key().startsWith(QLatin1String("dropped.")))
                    settled += it.value();
            return settled >= offered;
        };
        while (!drained() && std::chrono::steady_clock::now() - start < std::chrono::seconds(26)) {
            // The last records, fewer than a batch, go now rather than at 30 s old.
            QString error;
            const auto store =
                ZEM::Forwarder::Store::open(storeDir.path(), ZEM::Forwarder::Consent::Pending, false, &error);
            if (store && store->stats().waiting > 0 && store->stats().waiting < 500)
                store->requestFlush();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double writer = threadCpuSeconds("zem-fwd-writer") - writerBefore;
        const double uploader = threadCpuSeconds("zem-fwd-upload") - uploaderBefore;
        const std::vector<SyncTimer::Sync> syncs = SyncTimer::get().take();
        collector.reset();
        for (const bool log : {true, false}) {
            reportSyncs(state, syncs, "zem-fwd-writer", log, log ? "writer_log" : "writer_db");
            reportSyncs(state, syncs, "zem-fwd-upload", log, log ? "uploader_log" : "uploader_db");
        }
        state.SetIterationTime(total);
        const double uploaded = double(counts.value(QStringLiteral("uploaded")));
        state.counters["offered_per_s"] = double(offered) / seconds;
        state.counters["delivered_per_s"] = double(uploadedInOffer) / seconds;
        state.counters["drained_per_s"] = uploaded / total;
        state.counters["writer_us_per_record"] =
            writer * 1e6 / std::max(1.0, double(counts.value(QStringLiteral("committed"))));
        state.counters["uploader_us_per_record"] = uploader * 1e6 / std::max(1.0, uploaded);
        state.counters["size_cap"] = double(counts.value(QStringLiteral("dropped.size_cap")));
        state.counters["queue_full"] = double(counts.value(QStringLiteral("dropped.queue_full")));
        state.counters["lost"] = double(offered) - uploaded -
                                 double(counts.value(QStringLiteral("dropped.size_cap"))) -
                                 double(counts.value(QStringLiteral("dropped.queue_full")));
    }
    setenv("OTEL_EXPORTER_OTLP_ENDPOINT", endpoint.constData(), 1);
    setenv("ZEM_FORWARDER_DATA", data.constData(), 1);
    setSentLog(SentLog::Values);
}

void forwarderLog(benchmark::State& state)
{
    logCost(state, CLSID_ZEMForwarder);
}
void referenceCollectorLog(benchmark::State& state)
{
    logCost(state, CLSID_ZEMReferenceCollector);
}

BENCHMARK(forwarderLog)->Threads(1)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(forwarderLog)->Threads(4)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Action payloads without and with key lists, side by side: the lists are applied on the
// writer's thread, so the caller's cost should not move.
void forwarderLogActions(benchmark::State& state)
{
    if (state.thread_index() == 0)
        setKeyLists(state.range(0) != 0);
    logCost(state, CLSID_ZEMForwarder, actionPayload());
    if (state.thread_index() == 0)
        setKeyLists(false);
}
// The writer's cost of the key lists for one action payload: two keys dropped and one hashed,
// beside a payload that names none of them (scanned, left as it is).
void keyListsCost(benchmark::State& state)
{
    const ZEM::Forwarder::KeyLists lists{{QStringLiteral("prjname"), QStringLiteral("projectid")},
                                         {QStringLiteral("dognum")}};
    QString payload = actionPayload();
    if (state.range(0) == 0)
        payload.replace(QStringLiteral("\"prj"), QStringLiteral("\"xyz"))
            .replace(QStringLiteral("\"dog"), QStringLiteral("\"cat"));
    const QString salt = ZEM::Forwarder::newHashSalt();
    for (auto _ : state)
        benchmark::DoNotOptimize(ZEM::Forwarder::applyKeyLists(payload, lists, salt));
}
BENCHMARK(keyListsCost)->ArgName("named")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(forwarderLogActions)
    ->ArgName("keyLists")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(referenceCollectorLog)->Threads(1)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(referenceCollectorLog)->Threads(4)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The disk's floor for the store's syncs: one 4 KiB write and fdatasync in the folder the
// stores of the delivery benchmark live in, for the checkpoints' syncs to be read beside.
void diskSyncFloor(benchmark::State& state)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("sync")));
    file.open(QIODevice::ReadWrite);
    const QByteArray page(4096, 'x');
    for (auto _ : state) {
        file.seek(0);
        file.write(page);
        file.flush();
        fdatasync(file.handle());
    }
}

BENCHMARK(diskSyncFloor)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(forwarderDelivery)
    ->ArgNames({"offer", "sentLog"})
    ->Args({32000, 0})
    ->Args({40000, 0})
    ->Args({40000, 1})
    ->Args({40000, 2})
    ->Args({64000, 0})
    ->Args({80000, 0})
    ->Args({128000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(forwarderTakeDown)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A full batch of 500 Log records, a host's 260-byte JSON record each, as
// bench/otlp_json_sdk.js makes the same records for the SDK (ids and sessions of the same
// length; random here, so that gzip sees what it would see).
std::vector<ZEM::Forwarder::StoredRecord> batchRows()
{
    using namespace ZEM::Forwarder;
    const auto uuid = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); };
    std::vector<StoredRecord> rows(static_cast<size_t>(maxBatchRecords));
    for (size_t i = 0; i < rows.size(); ++i) {
        Record& record = rows[i].record;
        rows[i].row = qint64(i) + 1;
        record.id = uuid();
        record.timeNs = 1700000000000000000 + qint64(i) * 1000000;
        record.seq = qint64(i) + 1;
        record.topic = QStringLiteral("ui");
        record.body =
            QStringLiteral("{\n    \"fncode\": %1,\n    \"fnname\": \"粘贴\",\n    \"pcode\": \"QAF\",\n"
                           "    \"module\": \"estimator.sheet\",\n    \"ratio\": 0.%2,\n"
                           "    \"args\": [\"A1:C%3\", true, null],\n    \"session\": \"%4\"\n}")
                .arg(1000 + int(i % 50))
                .arg(i)
                .arg(i * 7)
                .arg(uuid());
        record.serviceName = QStringLiteral("estimator");
        record.serviceVersion = QStringLiteral("5.1");
    }
    return rows;
}

const ZEM::Forwarder::Resource batchResource{
    QString(), QString(), QStringLiteral("2f6c1e2b-7a4f-4d4a-8eb5-c29d0f7e1a3b"), {}};

// How a batch body is gzipped: not at all, by a packer set up for each body, by one packer
// kept across bodies as the uploader does, or by zlib at its fastest level (what the uploader
// used before libdeflate).
enum class Packing { None, Fresh, Kept, Zlib };

QByteArray zlibGzip(const QByteArray& data)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// The time per record of encoding `rows` `state` times over, gzipped as asked; the bytes on
// the wire per record.
void encodeRepeatedly(benchmark::State& state, const std::vector<ZEM::Forwarder::StoredRecord>& rows,
                      ZEM::Forwarder::Protocol protocol, ZEM::Forwarder::BodyForm body, Packing packing)
{
    using namespace ZEM::Forwarder;
    Gzip kept;
    qint64 wire = 0, records = 0;
    std::chrono::nanoseconds spent{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Batch batch = encodeBatch(rows, batchResource, protocol, body);
        const QByteArray sent = packing == Packing::Fresh  ? gzip(batch.body)
                                : packing == Packing::Kept ? kept.pack(batch.body)
                                : packing == Packing::Zlib ? zlibGzip(batch.body)
                                                           : batch.body;
        benchmark::DoNotOptimize(sent.constData());
        spent += std::chrono::steady_clock::now() - start;
        wire = sent.size();
        records += batch.records;
    }
    state.counters["ns_per_record"] = double(spent.count()) / double(records);
    state.counters["wire_bytes_per_record"] = double(wire) / double(rows.size());
}

// Encoding the batch in each encoding and body form, plain or gzipped (a packer a body, the
// packer the uploader keeps, and zlib beside them).
void encodeBatchCost(benchmark::State& state)
{
    using namespace ZEM::Forwarder;
    const Protocol protocol = state.range(0) ? Protocol::HttpJson : Protocol::HttpProtobuf;
    const BodyForm body = state.range(1) ? BodyForm::Structured : BodyForm::Text;
    const auto packing = Packing(state.range(2));
    state.SetLabel(QStringLiteral("%1 %2 %3")
                       .arg(protocolName(protocol),
                            body == BodyForm::Text ? QStringLiteral("text") : QStringLiteral("structured"),
                            packing == Packing::Fresh  ? QStringLiteral("gzip, packer a body")
                            : packing == Packing::Kept ? QStringLiteral("gzip, packer kept")
                            : packing == Packing::Zlib ? QStringLiteral("gzip by zlib")
                                                       : QStringLiteral("plain"))
                       .toStdString());
    encodeRepeatedly(state, batchRows(), protocol, body, packing);
}
BENCHMARK(encodeBatchCost)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"json", "structured", "gzip"})
    ->Unit(benchmark::kMillisecond);

#ifdef ZEM_BENCH_NODE
// The OpenTelemetry JS SDK's JSON serializer over the same batch, text and structured bodies
// (ns a record each), from one run of bench/otlp_json_sdk.js; empty when it did not run.
std::vector<double> sdkNsPerRecord()
{
    static const std::vector<double> measured = [] {
        QProcess node;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NODE_PATH"), QStringLiteral(ZEM_BENCH_SDK_MODULES));
        node.setProcessEnvironment(environment);
        node.start(QStringLiteral(ZEM_BENCH_NODE), {QStringLiteral(ZEM_BENCH_SDK_SCRIPT)});
        node.waitForFinished(300000);
        std::vector<double> figures;
        for (const QByteArray& figure : node.readAllStandardOutput().trimmed().split(' ')) {
            bool ok = false;
            const double value = figure.toDouble(&ok);
            if (ok)
                figures.push_back(value);
        }
        if (node.exitStatus() != QProcess::NormalExit || node.exitCode() != 0 || figures.size() != 2) {
            std::fprintf(stderr, "%s\n", node.readAllStandardError().constData());
            figures.clear();
        }
        return figures;
    }();
    return measured;
}

// The forwarder's OTLP JSON encoding of the batch (plain, as the SDK's serializer gives it)
// beside the SDK's serializer of the same records in the same run; the goal is a ratio of at
// most 1.0. The SDK gets a structured body as an object already parsed, the forwarder parses
// the record's text itself.
void jsonBesideSdk(benchmark::State& state)
{
    using namespace ZEM::Forwarder;
    const bool structured = state.range(0) != 0;
    const std::vector<double> sdk = sdkNsPerRecord();
    if (sdk.empty()) {
        state.SkipWithError("the SDK's serializer did not run (bench/otlp_json_sdk.js)");
        return;
    }
    state.SetLabel(structured ? "structured" : "text");
    encodeRepeatedly(state, batchRows(), Protocol::HttpJson,
                     structured ? BodyForm::Structured : BodyForm::Text, Packing::None);
    const double sdkNs = sdk[structured ? 1 : 0];
    state.counters["sdk_ns_per_record"] = sdkNs;
    state.counters["ratio"] = state.counters["ns_per_record"] / sdkNs;
}
BENCHMARK(jsonBesideSdk)->ArgNames({"structured"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
