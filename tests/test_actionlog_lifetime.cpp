// The action-log service ends with the application: once it quits, no callback reaches the
// client, even for events still queued, and the client can go.
#include <gtest/gtest.h>

#include <QtCore/QTimer>

#include "tests/support/actionlogtest.h"
#include "tests/support/fakewidgets.h"

using namespace zemtest;

class LifetimeTest : public ActionLogTest {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test_actionlog_lifetime";
        static char* argv[] = {name, nullptr};
        static QCoreApplication* application = new QCoreApplication(argc, argv);
        (void)application;
    }
};

TEST_F(LifetimeTest, NoCallbackAfterTheApplicationQuitsEvenWithEventsQueued)
{
    start(R"({"rules": [{"text": "计算", "record": {"fncode": 1097}}]})");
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

    // The client's teardown: nothing may call into it any more.
    unloadClient();
    emit button->clicked();
    settle();
    EXPECT_TRUE(reported().empty());
    EXPECT_EQ(logLines().size(), 1); // the one action before the end
}
