// Log-rule discovery: the user's folder first, then the machine setting's folder.
#include <gtest/gtest.h>

#include <QtCore/QDir>

#include "tests/support/harness.h"
#include "links/logrule.h"

namespace {

// A marker that no test uses as a path. It goes into the log path before the call, so finding it
// afterwards proves that the call left the argument alone.
const QString unchanged = QStringLiteral("<as passed>");

// What one call of locateLogRule gave back: its return value and both output arguments. The rule
// path is meaningful even when nothing was found, as it then names the place that was looked at
// last.
struct Outcome {
    bool found;
    QString rulePath;
    QString logPath;
};

// Starts the rule path empty and the log path at the marker, then lets the call overwrite them.
Outcome locate()
{
    Outcome outcome{false, QString(), unchanged};
    outcome.found = ZEM::locateLogRule(outcome.rulePath, outcome.logPath);
    return outcome;
}

} // namespace

// GoogleTest makes a new fixture object for each test, so each one gets its own sandbox. The
// helpers merely compose paths; a test has to write the files and the folder setting itself.
class LogRuleTest : public ::testing::Test {
protected:
    QString userRule() const { return zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName); }
    QString machineFolder() const { return sandbox.path() + QStringLiteral("/install"); }
    QString machineRule() const { return zemtest::machineRulePath(machineFolder()); }

    zemtest::Sandbox sandbox;
};

// Each row runs with and without the switch file, which decides the log path alone and has no say
// in the rule. The user's rule wins even where a machine rule exists. When nothing is found, the
// rule path is the machine folder's if the setting is present, otherwise the user's.
TEST_F(LogRuleTest, OutcomeTableWithAndWithoutSwitchFile)
{
    struct Row {
        const char* what;
        bool userRuleExists;
        bool pathPresent;
        bool machineRuleExists;
        bool found;
        bool machinePath; // rulePath is the machine folder's
    } rows[] = {
        {"user rule", true, true, true, true, false},
        {"no user rule, no Path", false, false, false, false, false},
        {"machine rule", false, true, true, true, true},
        {"Path without rule", false, true, false, false, true},
    };
    for (bool withSwitch : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (withSwitch ? ", switch file" : ", no switch file"));
            // A new sandbox for each row, since several rows depend on a file or the setting being
            // absent.
            zemtest::Sandbox local;
            const QString user = local.userFolder();
            if (withSwitch)
                local.writeFile(zemtest::inFolder(user, ZEMActionLog::switchFileName));
            if (row.userRuleExists)
                local.writeFile(zemtest::inFolder(user, ZEMActionLog::ruleFileName));
            const QString folder = local.path() + QStringLiteral("/install");
            if (row.pathPresent)
                local.setRuleFolderSetting(folder);
            if (row.machineRuleExists)
                local.writeFile(zemtest::machineRulePath(folder));

            const Outcome outcome = locate();
            EXPECT_EQ(outcome.found, row.found);
            EXPECT_EQ(outcome.rulePath, row.machinePath
                                            ? zemtest::machineRulePath(folder)
                                            : zemtest::inFolder(user, ZEMActionLog::ruleFileName));
            EXPECT_EQ(outcome.logPath,
                      withSwitch ? zemtest::inFolder(user, ZEMActionLog::logFileName) : unchanged);
        }
    }
}

// A setting that is present but empty still moves the search to the machine folder: the rule path
// is built from the empty folder and does not fall back to the user's.
TEST_F(LogRuleTest, EmptyPathCountsAsPresent)
{
    sandbox.setRuleFolderSetting(QString());
    const Outcome outcome = locate();
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.rulePath, zemtest::machineRulePath(QString()));
}

// The rule is written under the folder without the trailing slash and found through the setting
// that has one. The returned path must keep the setting's spelling, because the comparison is of
// text, not of files.
TEST_F(LogRuleTest, SeparatorsAreNeitherAddedNorFolded)
{
    sandbox.setRuleFolderSetting(machineFolder() + QStringLiteral("/"));
    sandbox.writeFile(machineRule());
    const Outcome outcome = locate();
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.rulePath, zemtest::machineRulePath(machineFolder() + QLatin1Char('/')));
}

// A path put together by chained QString::arg calls would take the folder's own %1 or %2 for a
// place to fill in. The rule exists under the literal name, so such a substitution would also make
// the look-up fail.
TEST_F(LogRuleTest, MachineFolderHoldingPlaceMarkersIsTakenAsItStands)
{
    const QString folder = sandbox.path() + QStringLiteral("/in%1st%2");
    sandbox.setRuleFolderSetting(folder);
    sandbox.writeFile(zemtest::machineRulePath(folder));
    const Outcome outcome = locate();
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.rulePath, zemtest::machineRulePath(folder));
}

#ifndef _WIN32 // the user's data folder moves with XDG_DATA_HOME only here
// Markers in both folders at once: the user's one ends up in the log path, the machine's one in
// the rule path. No user rule is written, so the search goes on to the machine folder.
TEST_F(LogRuleTest, UserFolderHoldingPlaceMarkersIsTakenAsItStands)
{
    const QString data = sandbox.path() + QStringLiteral("/da%2ta%1");
    // The variable takes bytes, so the name is encoded as a file name first. It has to be set
    // before the look-up runs.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    const QString user = zemtest::inFolder(data, ZEMActionLog::userRuleFolder);
    sandbox.writeFile(zemtest::inFolder(user, ZEMActionLog::switchFileName));
    const QString folder = sandbox.path() + QStringLiteral("/in%1st%2");
    sandbox.setRuleFolderSetting(folder);
    sandbox.writeFile(zemtest::machineRulePath(folder));

    const Outcome outcome = locate();
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.rulePath, zemtest::machineRulePath(folder));
    EXPECT_EQ(outcome.logPath, zemtest::inFolder(user, ZEMActionLog::logFileName));
}
#endif

// The switch file holds no usable text, yet the log path is set. No rule exists here either, so
// the log path does not depend on finding one.
TEST_F(LogRuleTest, OnlyTheSwitchFilesExistenceCounts)
{
    sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::switchFileName), "garbage\0\xff");
    EXPECT_EQ(locate().logPath, zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::logFileName));
}
