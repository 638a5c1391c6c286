// The "zem" logging category: silent by default, and when enabled it says why no collector
// or service was taken.
#include <gtest/gtest.h>

#include "contract/IZEMCollector.h"
#include "tests/support/harness.h"

namespace {

TEST(Logging, SilentByDefaultAndTellsWhyWhenEnabled)
{
    zemtest::Sandbox sandbox; // nothing registered as the collector
    sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName));
    // A copy without the service library beside it.
    const QString copy = zemtest::placeZemCopy(sandbox.path() + QStringLiteral("/zem"));
    const struct {
        const char* rules;
        QList<QByteArray> expected;
    } cases[] = {
        {"", {}},
        {"zem.info=false", {}},
        {"zem.info=true",
         {QByteArray("zem: no collector: ") + ZEMCollectorProgId + " is not registered",
          "zem: no action-log service: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        const zemtest::HostRun result =
            zemtest::runTestHost({QStringLiteral("setup"), copy},
                                 {{QStringLiteral("QT_LOGGING_RULES"), QString::fromLatin1(c.rules)},
                                  // Qt on Windows writes to the debugger output when there is no console.
                                  {QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1")}});
        ASSERT_TRUE(result.exitedNormally && result.exitCode == 0) << result.standardError.toStdString();
        if (c.expected.isEmpty()) {
            EXPECT_EQ(result.standardError, QByteArray());
        }
        for (const QByteArray& line : c.expected)
            EXPECT_TRUE(result.standardError.contains(line)) << result.standardError.toStdString();
    }
}

} // namespace
