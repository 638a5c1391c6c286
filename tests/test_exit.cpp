// The process exit: the client is taken down while service threads still call back, and
// while a record is stuck in the collector. Each run is a host process of its own.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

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

// Four service threads call logActionJson in a loop and are never stopped. After the
// client has been taken down, the host waits for 500 more callbacks before it ends: each
// must return at once, and the process must end cleanly, in every build.
TEST_F(ExitTest, ServiceThreadsCallingBackThroughTheExitNeverHarmIt)
{
    const struct {
        const char* what;
        QStringList extra;
    } cases[] = {
        {"collector still held", {}},
        {"shut down first", {QStringLiteral("shutdown")}},
    };
    const QString copy = copyWithService(QStringLiteral("storm"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int run = 0; run < 20; ++run) {
            const zemtest::HostRun result = zemtest::runTestHost(
                QStringList{QStringLiteral("storm"), copy, serviceBeside(copy)} + c.extra);
            ASSERT_TRUE(result.exitedNormally && result.exitCode == 0)
                << "run " << run << ", exit code " << result.exitCode << ":\n"
                << result.standardError.toStdString();
            ASSERT_EQ(result.standardError, QByteArray()) << "run " << run;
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
