// A host process of its own for tests that watch a whole process, its exit included. It
// loads a copy of the ZEM library as a host does, runs one scenario and returns from main.
//
//   testhost storm ZEM SERVICE [shutdown] [await]
//                                          service threads call back, never stopped, while
//                                          the process exits; with await, they start once
//                                          a line has come on standard input
//   testhost stuck ZEM COLLECTOR           exits while a record is stuck in the collector
//   testhost setup ZEM                     initialize and shutdown once
//   testhost actionlog-exit ZEM            the action-log service beside ZEM sees a click,
//                                          and more clicks are queued as the process exits
//   testhost actionlog-append SERVICE RULES LOG NAME COUNT
//                                          the service alone, its log file shared: a button
//                                          named NAME is clicked COUNT times
#include <QtCore/QCoreApplication>
#include <QtCore/QLibrary>
#include <QtCore/QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "IZEM.h"
#include "contract/IUserActionLogService.h"
#include "tests/support/fakewidgets.h"
#include "tests/support/testcollector.h"
#include "tests/support/testservice.h"

namespace {

// Kept loaded, as a host keeps them, and reachable to the end.
QLibrary* libraries[4];
int loaded = 0;

template <class Fn>
Fn resolve(const QString& path, const char* symbol)
{
    QLibrary* library = libraries[loaded++] = new QLibrary(path);
    auto fn = reinterpret_cast<Fn>(library->resolve(symbol));
    if (!fn) {
        std::fprintf(stderr, "testhost: %s\n", qPrintable(library->errorString()));
        std::exit(2);
    }
    return fn;
}

template <class Done>
void waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "testhost: timed out\n");
            std::_Exit(3);
        }
        std::this_thread::yield();
    }
}

TestServiceState* service = nullptr;

// Registered before the first zem(), so it runs after the client has been taken down: the
// service's threads go on calling back, and each call must find the client closed.
void afterTakeDown()
{
    const int seen = service->emitted;
    waitFor([seen] { return service->emitted >= seen + 500; });
}

// The "actionlog-exit" scenario's button; its application is never deleted, as in a host
// that ends with exit() from one of its slots.
zemtest::FakeButton* button = nullptr;
int clicks = 0;

// Registered before the first zem(), so it runs once the client's take-down has begun: the
// clicks still queued are delivered now, with one more, and the service must report none.
void clicksAfterTakeDown()
{
    QCoreApplication::sendPostedEvents();
    emit button->clicked();
    std::fprintf(stderr, "testhost: %d clicks\n", clicks);
}

} // namespace

int main(int argc, char** argv)
{
    const QString scenario = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const QString zemPath = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const QString peerPath = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

    if (scenario == QLatin1String("storm")) {
        service = resolve<TestServiceStateFn>(peerPath, "testServiceState")();
        std::atexit(afterTakeDown);
        IZEM* client = resolve<ZemEntryPoint>(zemPath, "zem")();
        client->initialize(QStringLiteral("host"), QStringLiteral("1"));
        for (int i = 4; i < argc; ++i) {
            const QLatin1String option(argv[i]);
            char line[16];
            if (option == QLatin1String("shutdown"))
                client->shutdown();
            else if (option == QLatin1String("await") && !std::fgets(line, sizeof line, stdin))
                return 4;
        }
        resolve<TestServiceStormFn>(peerPath, "testServiceStorm")(QStringLiteral("storm"),
                                                                  QStringLiteral(R"({"fncode": 1010})"), 4);
        waitFor([] { return service->emitted >= 2000; });
        return 0;
    }
    if (scenario == QLatin1String("stuck")) {
        IZEM* client = resolve<ZemEntryPoint>(zemPath, "zem")();
        client->initialize(QStringLiteral("host"), QStringLiteral("1"));
        TestCollectorState* collector = resolve<TestCollectorStateFn>(peerPath, "testCollectorState")();
        collector->holdLog = true; // never let go
        std::thread([client] { client->sendRaw(QStringLiteral("stuck"), QStringLiteral("x")); }).detach();
        waitFor([collector] {
            std::lock_guard<std::mutex> guard(collector->lock);
            return !collector->calls.empty() && collector->calls.back().method == "Log";
        });
        return 0;
    }
    if (scenario == QLatin1String("setup")) {
        IZEM* client = resolve<ZemEntryPoint>(zemPath, "zem")();
        client->initialize(QStringLiteral("host"), QStringLiteral("1"));
        client->shutdown();
        return 0;
    }
    if (scenario == QLatin1String("actionlog-exit")) {
        static int applicationArgc = 1;
        new QCoreApplication(applicationArgc, argv);
        std::atexit(clicksAfterTakeDown);
        IZEM* client = resolve<ZemEntryPoint>(zemPath, "zem")();
        client->initialize(QStringLiteral("host"), QStringLiteral("1"));
        auto* window = new QObject;
        window->setObjectName(QStringLiteral("EstimatorWindow"));
        button = new zemtest::FakeButton("calculateButton", QStringLiteral("计算"), window);
        QObject::connect(button, &zemtest::FakeButton::clicked, [] { ++clicks; });
        QCoreApplication::sendPostedEvents();
        emit button->clicked();
        for (int i = 0; i < 3; ++i)
            QMetaObject::invokeMethod(button, "clicked", Qt::QueuedConnection);
        return 0;
    }
    if (scenario == QLatin1String("actionlog-append") && argc > 6) {
        static int applicationArgc = 1;
        new QCoreApplication(applicationArgc, argv);
        struct Quiet final : IZEMClientImplLogAction {
            virtual ~Quiet() = default;
            void logActionJson(const QString&, const QString&) override {}
        };
        static Quiet quiet;
        IUserActionLogService* actionLog = resolve<GetUserActionLogServiceFn>(
            zemPath, "getUserActionLogService")(&quiet, QStringLiteral("1.0"));
        actionLog->setServiceOption(4);
        actionLog->setRulePath(peerPath);
        actionLog->setJoinPlan(true);
        actionLog->setLogFile(QString::fromLocal8Bit(argv[4]));
        auto* window = new QObject;
        window->setObjectName(QStringLiteral("EstimatorWindow"));
        auto* pressed = new zemtest::FakeButton(argv[5], QStringLiteral("计算"), window);
        QCoreApplication::sendPostedEvents();
        for (int i = std::atoi(argv[6]); i > 0; --i)
            emit pressed->clicked();
        return 0;
    }
    std::fprintf(stderr, "testhost: unknown scenario\n");
    return 2;
}
