// The process exit: the client is taken down while service threads still call back, and
// while a record is stuck in the collector. Each run is a host process of its own.
#include <gtest/gtest.h>

#include <QtCore/QDir>

#include <functional>
#include <memory>

#include "peers/collector/ZEMReferenceCollector.h"
#include "peers/comserver/comserver.h"
#include "tests/support/harness.h"

#if defined(ZEM_TEST_FORWARDER) && !defined(_WIN32)
#  define ZEM_EXIT_WITH_FORWARDER
#  include "emulation/registry.h"
#  include "peers/forwarder/ZEMForwarder.h"
#  include "peers/forwarder/store.h"
#  include "tests/forwarder/receiver.h"
#endif

namespace {

class ExitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "Windows ends the other threads before it detaches the library at exit";
#endif
        sandbox.registerCollector();
        sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName));
        qputenv("ZEM_TRACE", "off");
    }
    QString copyWithService(const QString& name) const
    {
        return zemtest::placeZemCopy(sandbox.path() + QLatin1Char('/') + name,
                                     zemtest::libraryPath("testservice"));
    }
    QString serviceBeside(const QString& copy) const
    {
        return QFileInfo(copy).absolutePath() + QLatin1Char('/') + zemtest::serviceFileName();
    }

    zemtest::Sandbox sandbox;
};

using Variables = QList<QPair<QString, QString>>;

// Host runs for each collector and way to exit. A crash at exit met about one plain run in
// two and the first run of a sanitizer build; the sanitizers' hosts run some five times
// slower, so they run fewer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int runs = 8;
#else
constexpr int runs = 20;
#endif

// A collector as the hosts below take it: registered under the collector ProgID, given each
// host's variables with a folder of the host's own, and asked afterwards whether that host's
// collector kept its records.
struct Peer {
    const char* what;
    std::function<void()> install;
    std::function<Variables(const QString& folder)> environment;
    std::function<bool(const QString& folder)> keptRecords; // null: the test collector keeps none
    // Null, or waits until the collector has an upload under way, before the storm starts.
    std::function<bool()> uploadUnderWay;
};

void registerShipped(REFCLSID clsid, const char* library)
{
    ASSERT_TRUE(ZEM::ComServer::registerServer(clsid, QString::fromLatin1(ZEMCollectorProgId),
                                               QString::fromLocal8Bit(library),
                                               ZEM::ComServer::Scope::Machine));
}

// Four service threads call logActionJson in a loop and are never stopped. After the
// client has been taken down, the host waits for 500 more callbacks before it ends: each
// must return at once, and the process must end cleanly, in every build. So with each
// collector: the test collector; the reference collector writing its file, which stamps a
// time on every call; the forwarder, its writer committing the storm and its uploader in the
// middle of an upload over https: each host starts with a backlog in its store, and its
// storm starts once the upload has reached a port that never answers the handshake.
TEST_F(ExitTest, ServiceThreadsCallingBackThroughTheExitNeverHarmIt)
{
#ifdef ZEM_EXIT_WITH_FORWARDER
    std::unique_ptr<forwardertest::Receiver> receiver;
    const QString backlog = sandbox.path() + QStringLiteral("/backlog");
    const auto committed = [](const QString& folder) -> qint64 {
        QString error;
        const auto store =
            ZEM::Forwarder::Store::open(folder, ZEM::Forwarder::Consent::Pending, false, &error);
        return store ? store->counters().value(QStringLiteral("committed")) : -1;
    };
    qint64 committedBefore = 0;
    int uploads = 0;
#endif
    const QString copy = copyWithService(QStringLiteral("storm"));
    const QStringList storm{QStringLiteral("storm"), copy, serviceBeside(copy)};
    const Peer peers[] = {
        {"test collector", [&] { sandbox.registerCollector(); }, [](const QString&) { return Variables(); },
         nullptr, nullptr},
        {"reference collector", [] { registerShipped(CLSID_ZEMReferenceCollector, ZEM_REFERENCE_COLLECTOR); },
         [](const QString& folder) {
             return Variables{
                 {QStringLiteral("ZEM_COLLECTOR_OUTPUT"), folder + QStringLiteral("/calls.jsonl")}};
         },
         [](const QString& folder) {
             return zemtest::readAll(folder + QStringLiteral("/calls.jsonl"))
                 .contains(QLatin1String("\"method\":\"Log\""));
         },
         nullptr},
#ifdef ZEM_EXIT_WITH_FORWARDER
        {"forwarder",
         [&] {
             registerShipped(CLSID_ZEMForwarder, ZEM_TEST_FORWARDER);
             ZEM::Emulation::writeRegistryValue(QLatin1String(ZEMForwarderSettings::machineKey),
                                                QStringLiteral("Consent"), QStringLiteral("granted"));
             receiver = std::make_unique<forwardertest::Receiver>();
             // The backlog: what one host's storm left, its uploads refused (nothing listens).
             const zemtest::HostRun made =
                 zemtest::runTestHost(storm, {{QStringLiteral("ZEM_FORWARDER_DATA"), backlog},
                                              {QStringLiteral("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"),
                                               QStringLiteral("https://127.0.0.1:1")}});
             ASSERT_TRUE(made.exitedNormally && made.exitCode == 0) << made.standardError.toStdString();
             committedBefore = committed(backlog);
             ASSERT_GT(committedBefore, 0);
         },
         [&](const QString& folder) {
             for (const QFileInfo& file : QDir(backlog).entryInfoList(QDir::Files))
                 QFile::copy(file.absoluteFilePath(), folder + QLatin1Char('/') + file.fileName());
             return Variables{{QStringLiteral("ZEM_FORWARDER_DATA"), folder},
                              {QStringLiteral("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"), receiver->silentTlsUrl()}};
         },
         [&](const QString& folder) { return committed(folder) > committedBefore; },
         [&] { return receiver->waitSilentConnections(++uploads, 10000); }},
#endif
    };
    const struct {
        const char* what;
        bool shutdown;
    } exits[] = {
        {"collector still held", false},
        {"shut down first", true},
    };
    int hosts = 0;
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.what);
        peer.install();
        ASSERT_FALSE(HasFatalFailure());
        for (const auto& exit : exits) {
            SCOPED_TRACE(exit.what);
            for (int run = 0; run < runs; ++run) {
                const QString folder = sandbox.path() + QStringLiteral("/host%1").arg(++hosts);
                ASSERT_TRUE(QDir().mkpath(folder));
                Variables variables = peer.environment(folder);
#ifdef __SANITIZE_THREAD__
                // ThreadSanitizer's own wait after the exit handlers, while the storm goes on:
                // a tenth of its default second.
                variables << qMakePair(QStringLiteral("TSAN_OPTIONS"),
                                       qEnvironmentVariable("TSAN_OPTIONS") +
                                           QStringLiteral(" atexit_sleep_ms=100"));
#endif
                const bool await = peer.uploadUnderWay && !exit.shutdown;
                QStringList arguments = storm;
                if (exit.shutdown)
                    arguments << QStringLiteral("shutdown");
                if (await)
                    arguments << QStringLiteral("await");
                bool began = true;
                const zemtest::HostRun result =
                    zemtest::runTestHost(arguments, variables, [&](QIODevice& input) {
                        if (await) {
                            began = peer.uploadUnderWay();
                            input.write("go\n");
                            input.waitForBytesWritten(10000);
                        }
                    });
                ASSERT_TRUE(began) << "run " << run << ": no upload began";
                ASSERT_TRUE(result.exitedNormally && result.exitCode == 0)
                    << "run " << run << (result.exitedNormally ? ", exit code " : ", ended by signal ")
                    << result.exitCode << ":\n"
                    << result.standardError.toStdString();
                ASSERT_EQ(result.standardError, QByteArray()) << "run " << run;
                if (peer.keptRecords) {
                    EXPECT_EQ(peer.keptRecords(folder), !exit.shutdown) << "run " << run;
                }
                QDir(folder).removeRecursively();
            }
        }
    }
}

// A Log that never returns holds the take-down up for the bound only, and what it uses is
// left in place rather than freed under it.
TEST_F(ExitTest, ARecordStuckInTheCollectorDelaysTheExitOnlyForTheBound)
{
    const zemtest::HostRun result = zemtest::runTestHost(
        {QStringLiteral("stuck"), zemtest::placeZemCopy(sandbox.path() + QStringLiteral("/stuck")),
         zemtest::libraryPath("testcollector")},
        {{QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("zem.info=true")}});
    EXPECT_TRUE(result.exitedNormally);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.standardError.contains("taken down with calls still inside after 2000 ms"))
        << result.standardError.toStdString();
}

} // namespace
