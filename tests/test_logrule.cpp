// Log-rule discovery: the user's folder first, then the machine setting's folder.
#include <gtest/gtest.h>

#include <QtCore/QDir>

#include "tests/support/harness.h"
#include "links/logrule.h"

namespace {

const QString unchanged = QStringLiteral("<as passed>");

struct Outcome {
    bool found;
    QString rulePath;
    QString logPath;
};

Outcome locate()
{
    Outcome outcome{false, QString(), unchanged};
    outcome.found = ZEM::locateLogRule(outcome.rulePath, outcome.logPath);
    return outcome;
}

} // namespace

class LogRuleTest : public ::testing::Test {
protected:
    QString userRule() const { return sandbox.userFolder() + QStringLiteral("/UserActivityLogRule"); }
    QString machineFolder() const { return sandbox.path() + QStringLiteral("/install"); }
    QString machineRule() const { return machineFolder() + QStringLiteral("/Bin/UserActivityLogRule"); }

    zemtest::Sandbox sandbox;
};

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
            zemtest::Sandbox local;
            const QString user = local.userFolder();
            if (withSwitch)
                local.writeFile(user + QStringLiteral("/UserActivityLogRule.ini"));
            if (row.userRuleExists)
                local.writeFile(user + QStringLiteral("/UserActivityLogRule"));
            const QString folder = local.path() + QStringLiteral("/install");
            if (row.pathPresent)
                local.setRuleFolderSetting(folder);
            if (row.machineRuleExists)
                local.writeFile(folder + QStringLiteral("/Bin/UserActivityLogRule"));

            const Outcome outcome = locate();
            EXPECT_EQ(outcome.found, row.found);
            EXPECT_EQ(outcome.rulePath, row.machinePath ? folder + QStringLiteral("/Bin/UserActivityLogRule")
                                                        : user + QStringLiteral("/UserActivityLogRule"));
            EXPECT_EQ(outcome.logPath,
                      withSwitch ? user + QStringLiteral("/UserActivityLogRule.log") : unchanged);
        }
    }
}

TEST_F(LogRuleTest, EmptyPathCountsAsPresent)
{
    sandbox.setRuleFolderSetting(QString());
    const Outcome outcome = locate();
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.rulePath, QStringLiteral("/Bin/UserActivityLogRule"));
}

TEST_F(LogRuleTest, SeparatorsAreNeitherAddedNorFolded)
{
    sandbox.setRuleFolderSetting(machineFolder() + QStringLiteral("/"));
    sandbox.writeFile(machineRule());
    const Outcome outcome = locate();
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.rulePath, machineFolder() + QStringLiteral("//Bin/UserActivityLogRule"));
}

TEST_F(LogRuleTest, MachineFolderHoldingPlaceMarkersIsTakenAsItStands)
{
    const QString folder = sandbox.path() + QStringLiteral("/in%1st%2");
    sandbox.setRuleFolderSetting(folder);
    sandbox.writeFile(folder + QStringLiteral("/Bin/UserActivityLogRule"));
    const Outcome outcome = locate();
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.rulePath, folder + QStringLiteral("/Bin/UserActivityLogRule"));
}

#ifndef _WIN32 // the user's data folder moves with XDG_DATA_HOME only here
TEST_F(LogRuleTest, UserFolderHoldingPlaceMarkersIsTakenAsItStands)
{
    const QString data = sandbox.path() + QStringLiteral("/da%2ta%1");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    const QString user = data + QStringLiteral("/Varnel/OSKR5_ZEM");
    sandbox.writeFile(user + QStringLiteral("/UserActivityLogRule.ini"));
    const QString folder = sandbox.path() + QStringLiteral("/in%1st%2");
    sandbox.setRuleFolderSetting(folder);
    sandbox.writeFile(folder + QStringLiteral("/Bin/UserActivityLogRule"));

    const Outcome outcome = locate();
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.rulePath, folder + QStringLiteral("/Bin/UserActivityLogRule"));
    EXPECT_EQ(outcome.logPath, user + QStringLiteral("/UserActivityLogRule.log"));
}
#endif

TEST_F(LogRuleTest, OnlyTheSwitchFilesExistenceCounts)
{
    sandbox.writeFile(sandbox.userFolder() + QStringLiteral("/UserActivityLogRule.ini"), "garbage\0\xff");
    EXPECT_EQ(locate().logPath, sandbox.userFolder() + QStringLiteral("/UserActivityLogRule.log"));
}
