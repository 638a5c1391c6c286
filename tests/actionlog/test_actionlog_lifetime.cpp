// The action-log service's life with the application: a host that sets ZEM up before it makes
// its application has capture from when it does; once the application quits, no callback
// reaches the client, even for events still queued; nor once the client's take-down at exit
// has begun.
#include <gtest/gtest.h>

#include <QtCore/QTimer>

#include "tests/support/actionlogtest.h"
#include "tests/support/fakewidgets.h"

using namespace zemtest;

using LifetimeTest = ActionLogTest;

TEST_F(LifetimeTest, CaptureLivesFromTheApplicationsMakingToItsQuitting)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    start(R"({"rules": [{"text": "计算", "record": {"fncode": 1097}}]})"); // before the application
    int argc = 1;
    char name[] = "test_actionlog_lifetime";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

    QObject window;
    auto* button = new FakeButton("calculateButton", QStringLiteral("计算"), &window);
    int delivered = 0;
    QObject::connect(button, &FakeButton::clicked, [&] { ++delivered; });
    settle();
    emit button->clicked();
    ASSERT_EQ(reported().size(), 1u);

    QTimer::singleShot(0, [&] {
        for (int i = 0; i < 3; ++i)
            QMetaObject::invokeMethod(button, "clicked", Qt::QueuedConnection);
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_EQ(delivered, 1); // the three clicks are still queued
    settle();
    EXPECT_EQ(delivered, 4);
    EXPECT_TRUE(reported().empty());

    // And nothing later either: the client's own teardown comes after this, at exit.
    emit button->clicked();
    settle();
    EXPECT_TRUE(reported().empty());
    EXPECT_EQ(logLines().size(), 1); // the one action before the end
}

// The client's take-down at exit, with the application still there and clicks still queued:
// the service's log file, written after each callback, shows the one click before it only.
TEST(ActionLogExit, NoCallbackOnceTheClientsTakeDownHasBegun)
{
#ifdef _WIN32
    GTEST_SKIP() << "a Windows executable's exit handlers run before its libraries are detached";
#endif
    Sandbox sandbox;
    sandbox.registerCollector();
    const QString folder = sandbox.userFolder();
    sandbox.writeFile(inFolder(folder, ZEMActionLog::ruleFileName),
                      R"({"rules": [{"text": "计算", "record": {"fncode": 1097}}]})");
    sandbox.writeFile(inFolder(folder, ZEMActionLog::switchFileName));
    sandbox.writeFile(inFolder(folder, ZEMActionLog::logFileName));
    const QString copy =
        placeZemCopy(sandbox.path() + QStringLiteral("/exit"), libraryPath("KPWUserActionLog"));
    const HostRun run = runTestHost({QStringLiteral("actionlog-exit"), copy},
                                    {{QStringLiteral("ZEM_TRACE"), QStringLiteral("off")}});
    ASSERT_TRUE(run.exitedNormally && run.exitCode == 0) << run.standardError.toStdString();
    EXPECT_TRUE(run.standardError.contains("testhost: 5 clicks")) << run.standardError.toStdString();
    const QStringList lines =
        readAll(inFolder(folder, ZEMActionLog::logFileName)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("\"kind\":\"action\"")));
}
