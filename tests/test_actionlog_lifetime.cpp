// The action-log service's life with the application: a host that sets ZEM up before it makes
// its application has capture from when it does; once the application quits, no callback
// reaches the client, even for events still queued.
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
