// The action-log service host: discovery, loading, configuration, callbacks and threads.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>

#include <atomic>
#include <thread>

#include "tests/support/harness.h"
#ifndef _WIN32
#  include "emulation/registry.h"
#endif

using zemtest::HostTest;

// Runs the library with the test service beside it. The service records each call it receives as
// text, and the tests compare those lists whole, so a missing, extra or misplaced call fails.
class ServiceTest : public HostTest {
protected:
    void SetUp() override
    {
        loadZem(zemtest::libraryPath("testservice"));
        // One test sets this flag to make the factory return null; resetting it keeps the others
        // independent of the order in which tests run.
        zem->service().returnNull = false;
    }
    QString rulePath() const { return zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName); }
    QString logPath() const { return zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::logFileName); }
    void placeRule() const { sandbox.writeFile(rulePath()); }
    // Takes the calls recorded since the last request and empties the list, so a test can also
    // call this just to discard what its preparation caused.
    QStringList operations() { return zem->service().takeOperations(); }
    // The calls a complete start makes, in order: the factory, the option, the rule path, the join
    // plan and, where one is expected, the log file.
    QStringList started(const QString& join = QStringLiteral("true"), const QString& log = QString()) const
    {
        QStringList ops{QStringLiteral("factory(1.0)"), QStringLiteral("setServiceOption(4)"),
                        QStringLiteral("setRulePath(%1)").arg(rulePath()),
                        QStringLiteral("setJoinPlan(%1)").arg(join)};
        // An empty log path stands for a start that sets no log file.
        if (!log.isEmpty())
            ops << QStringLiteral("setLogFile(%1)").arg(log);
        return ops;
    }
    // The join plan belongs to a second interface of the client object, reached by a cast across;
    // the result is null if the client does not implement it.
    IKPWUserExperiencePlan* plan() const { return dynamic_cast<IKPWUserExperiencePlan*>(client()); }
};

// Without a rule in either place not even the factory is called.
TEST_F(ServiceTest, WithoutARuleTheServiceIsNotStarted)
{
    client()->initialize(QString(), QString());
    EXPECT_TRUE(operations().isEmpty());
}

// The log file is handed over just when both it and the switch file exist; one alone is not
// enough. There is no shutdown between the rows, so the test also shows that a repeated initialize
// starts again from the factory.
TEST_F(ServiceTest, StartConfiguresTheServiceInOrderOnce)
{
    struct Case {
        const char* what;
        bool switchFile, logFile;
        bool setLogFile;
    } cases[] = {
        {"switch and log file", true, true, true},
        {"switch file, no log file", true, false, false},
        {"log file without switch file", false, true, false},
        {"neither", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous row left, above all its switch file. The rule goes with the
        // folder and has to be written again.
        QDir(sandbox.userFolder()).removeRecursively();
        placeRule();
        if (c.switchFile)
            sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::switchFileName));
        if (c.logFile)
            sandbox.writeFile(logPath());
        client()->initialize(QString(), QString());
        EXPECT_EQ(operations(), started(QStringLiteral("true"), c.setLogFile ? logPath() : QString()));
    }
}

// An exception from any service call stays in the library; the start goes on with its next
// step, and later join-plan changes still reach the service.
TEST_F(ServiceTest, WhateverTheServiceThrowsStaysInsideAndTheNextStepsRun)
{
    // Rule, switch file and log file together make the start go through all its steps, so each of
    // them gets its turn to throw.
    placeRule();
    sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::switchFileName));
    sandbox.writeFile(logPath());
    const QStringList full = started(QStringLiteral("true"), logPath());
    // A throwing call is still recorded, hence the full list for all rows but the first. If the
    // factory throws there is no service, so nothing is configured and a later join-plan change
    // reaches nobody.
    const struct {
        const char* throwing;
        QStringList afterStart;
        QStringList afterJoinPlan;
    } cases[] = {
        {"factory", {QStringLiteral("factory(1.0)")}, {}},
        {"setServiceOption", full, {QStringLiteral("setJoinPlan(false)")}},
        {"setRulePath", full, {QStringLiteral("setJoinPlan(false)")}},
        {"setJoinPlan", full, {QStringLiteral("setJoinPlan(false)")}},
        {"setLogFile", full, {QStringLiteral("setJoinPlan(false)")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throwing);
        // A new copy for each row, so that a service started in one row does not take the
        // join-plan change of the next.
        loadZem(zemtest::libraryPath("testservice"));
        operations();
        // Set before initialize, since the factory itself is among the calls that may throw.
        zem->service().throwFrom = QStringList{QString::fromLatin1(c.throwing)};
        client()->initialize(QString(), QString());
        EXPECT_EQ(operations(), c.afterStart);
        plan()->setJoinPlan(false);
        EXPECT_EQ(operations(), c.afterJoinPlan);
        zem->service().throwFrom.clear();
    }
}

// There is no user rule here, so the path passed to the service must be the machine folder's.
TEST_F(ServiceTest, RuleFromTheMachineSettingStartsTheService)
{
    const QString folder = sandbox.path() + QStringLiteral("/install");
    sandbox.setRuleFolderSetting(folder);
    sandbox.writeFile(zemtest::machineRulePath(folder));
    client()->initialize(QString(), QString());
    EXPECT_TRUE(
        operations().contains(QStringLiteral("setRulePath(%1)").arg(zemtest::machineRulePath(folder))));
}

// The rule folder's setting kept beside the COM registration under "Software", spelt as
// the registration spells it: the registry ignores case, and so does the look-up.
TEST_F(ServiceTest, RuleFolderSettingIsFoundInAnotherSpellingOfItsKey)
{
#ifdef _WIN32
    GTEST_SKIP() << "the registry's own matching";
#else
    sandbox.registerCollector();
    const QString folder = sandbox.path() + QStringLiteral("/install");
    QString key = QLatin1String(ZEMActionLog::ruleFolderKey);
    key.replace(QStringLiteral("\\SOFTWARE\\"), QStringLiteral("\\Software\\"));
    // The whole key goes to lower case and its root name is put back in capitals, so the spelling
    // differs below the root.
    key = key.toLower().replace(QStringLiteral("hkey_local_machine"), QStringLiteral("HKEY_LOCAL_MACHINE"));
    // Guards the test itself: with an identical spelling it would pass without exercising the
    // case-insensitive match.
    ASSERT_NE(key, QLatin1String(ZEMActionLog::ruleFolderKey));
    ASSERT_TRUE(ZEM::Emulation::writeRegistryValue(key, QStringLiteral("path"), folder));
    sandbox.writeFile(zemtest::machineRulePath(folder));
    client()->initialize(QString(), QString());
    EXPECT_TRUE(
        operations().contains(QStringLiteral("setRulePath(%1)").arg(zemtest::machineRulePath(folder))));
    EXPECT_EQ(sandbox.collectorCalls("Initialize").size(), 1u); // and the collector is still found
    client()->shutdown();
#endif
}

// Before a start the choice is just remembered, and initialize then passes it on: "false" stands
// in the start's own list. Once the service runs, each change goes straight to it.
TEST_F(ServiceTest, JoinPlanIsStoredBeforeAndForwardedWhileRunning)
{
    plan()->setJoinPlan(false);
    EXPECT_TRUE(operations().isEmpty());
    placeRule();
    client()->initialize(QString(), QString());
    EXPECT_EQ(operations(), started(QStringLiteral("false")));
    // The value is false already, but the call is forwarded all the same; repeated values are not
    // filtered out.
    plan()->setJoinPlan(false);
    plan()->setJoinPlan(true);
    EXPECT_EQ(operations(),
              (QStringList{QStringLiteral("setJoinPlan(false)"), QStringLiteral("setJoinPlan(true)")}));
    client()->shutdown(); // the service keeps running
    plan()->setJoinPlan(false);
    EXPECT_EQ(operations(), QStringList{QStringLiteral("setJoinPlan(false)")});
}

// A host that loads the library by a relative path and then changes its working folder:
// the library's folder was taken when it loaded, so the service beside it still starts.
TEST_F(ServiceTest, ServiceBesideALibraryLoadedByARelativePathStartsAfterTheWorkingFolderChanged)
{
    placeRule();
    const QString original = QDir::currentPath();
    const QString elsewhere = sandbox.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // Must come before the copy is made, because "relative" is resolved against the working
    // folder.
    ASSERT_TRUE(QDir::setCurrent(sandbox.path()));
    zem = std::make_unique<zemtest::ZemCopy>(QStringLiteral("relative"), zemtest::libraryPath("testservice"));
    ASSERT_TRUE(QDir::setCurrent(elsewhere));
    client()->initialize(QString(), QString());
    ASSERT_TRUE(QDir::setCurrent(sandbox.path())); // where the copy's service is found again
    const QStringList ops = operations();
    // Restored before the comparison, so the working folder is back whatever the outcome.
    QDir::setCurrent(original);
    EXPECT_EQ(ops, started());
}

// After the second start the earlier service is no longer told of anything: the join-plan change
// goes neither to it nor to the null that replaced it.
TEST_F(ServiceTest, NullServiceIsNeitherConfiguredNorToldOfTheJoinPlan)
{
    placeRule();
    client()->initialize(QString(), QString());
    operations();
    zem->service().returnNull = true;
    client()->initialize(QString(), QString()); // a further start replaces the service with null
    plan()->setJoinPlan(false);
    EXPECT_EQ(operations(), QStringList{QStringLiteral("factory(1.0)")});
}

// The two parts start independently: a missing collector does not hold back the service.
TEST_F(ServiceTest, ServiceStartsAlsoWhenTheCollectorCannotBeCreated)
{
    placeRule();
    client()->initialize(QString(), QString()); // nothing registered as the collector
    EXPECT_EQ(operations(), started());
}

// Follows a record from the service's callback through completion to the collector's Log. The
// service's key passes unchanged as the first argument, and the completed record is the second.
// Text that is not a JSON object is not dropped: it counts as an empty record and goes out with
// the added members alone.
TEST_F(ServiceTest, ReportedActionsAreEnrichedAndDispatched)
{
    placeRule();
    sandbox.registerCollector();
    client()->initialize(QString(), QString());
    zemtest::RecordingProvider provider;
    client()->setValueProvider(&provider);
    struct Case {
        QString json;
        QStringList keys;
    } cases[] = {
        {QStringLiteral(R"({"fncode": 1010, "extra": [1]})"),
         {QStringLiteral("dognum"), QStringLiteral("extra"), QStringLiteral("fncode"), QStringLiteral("gid"),
          QStringLiteral("pcode"), QStringLiteral("prjname"), QStringLiteral("projectid"),
          QStringLiteral("sessionid"), QStringLiteral("trigertime"), QStringLiteral("ver"),
          QStringLiteral("ver2")}},
        {QStringLiteral("{not json"), {}},
        {QString(), {}},
        {QStringLiteral("[1, 2]"), {}},
    };
    // The members added to every record here. The first case gets these nine beside its own two,
    // eleven in all. Both lists are sorted, as QJsonObject::keys returns the names in ascending
    // order.
    const QStringList nine = {
        QStringLiteral("dognum"),     QStringLiteral("gid"),       QStringLiteral("pcode"),
        QStringLiteral("prjname"),    QStringLiteral("projectid"), QStringLiteral("sessionid"),
        QStringLiteral("trigertime"), QStringLiteral("ver"),       QStringLiteral("ver2")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.toStdString());
        // Discards the calls made by initialize and by the previous case, so that exactly one Log
        // call is expected.
        sandbox.collector().takeCalls();
        zem->serviceEmit(QStringLiteral("svc"), c.json);
        const auto logs = sandbox.collectorCalls("Log");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].args.value(0), QStringLiteral("svc"));
        const QJsonObject record = QJsonDocument::fromJson(logs[0].args.value(1).toUtf8()).object();
        EXPECT_EQ(record.keys(), c.keys.isEmpty() ? nine : c.keys);
        EXPECT_FALSE(record.contains(QStringLiteral("fnname"))); // code -1: no catalogue fields
    }
    // The service outlives the shutdown and may still report. With no collector held, its record
    // goes to the trace instead, which the capture below checks.
    client()->shutdown();
    zemtest::TraceCapture capture;
    sandbox.collector().takeCalls();
    zem->serviceEmit(QStringLiteral("after"), QStringLiteral("{}"));
    EXPECT_TRUE(capture.text().startsWith("### [ZEM] (after) {"));
    EXPECT_TRUE(sandbox.collectorCalls("Log").empty());
    // The provider lives on this function's stack, so the client must let go of it before the test
    // returns.
    client()->setValueProvider(nullptr);
}

// Callbacks from the service's own thread while the host takes the client down, sets it up
// again and changes its settings: each record sees a whole index and a live collector.
TEST_F(ServiceTest, CallbacksFromAnotherThreadSurviveShutdownAndInitialize)
{
    qputenv("ZEM_TRACE", "off");
    placeRule();
    sandbox.registerCollector();
    client()->initialize(QString(), QString());
    struct : IZEMValueProvider {
        QString value(const QString& key) override { return key; } // safe from any thread
    } provider;
    zem->serviceStart(QStringLiteral("thread"), QStringLiteral(R"({"fncode": 1010})"));
    // Each round takes the client down and up again while the other thread keeps reporting. The
    // modes run from 0 to 4, so the one with the name prefix is among them, and the provider
    // alternates between null and the local one.
    for (int round = 0; round < 50; ++round) {
        client()->shutdown();
        client()->setMode(round % 5);
        client()->setValueProvider(round % 2 ? &provider : nullptr);
        client()->initialize(QString(), QString());
        plan()->setJoinPlan(round % 2 == 0);
        // Logged after initialize, so the host contributes one record per round; these 50 are the
        // lower limit checked below.
        client()->logActionByCode(1010, QStringLiteral("host"));
    }
    // The rounds may finish before the service's thread has had much time, so the test waits until
    // 100 records have been emitted.
    while (zem->service().emitted < 100)
        std::this_thread::yield();
    // The thread is stopped before the provider is withdrawn and the client shut down, so no
    // callback is running while the counts are read.
    zem->serviceStop();
    client()->setValueProvider(nullptr);
    client()->shutdown();
    // Every collector object taken during the 51 initializations must have been released again.
    EXPECT_EQ(sandbox.collector().live, 0);
    const auto logs = sandbox.collectorCalls("Log");
    EXPECT_GE(logs.size(), 50u);
    const std::thread::id host = std::this_thread::get_id();
    // The count alone could be met by the host's own records; this shows that callbacks from the
    // other thread reached the collector too.
    EXPECT_TRUE(
        std::any_of(logs.begin(), logs.end(), [&](const CollectorCall& c) { return c.thread != host; }));
}

using PlantedLibraryTest = HostTest;

// A service library in the working directory must not be loaded.
TEST_F(PlantedLibraryTest, ServiceLibraryInTheWorkingDirectoryIsNotLoaded)
{
    // The copy carries the exact file name the service is looked up by, so a search by bare name
    // could pick it up.
    const QString planted = sandbox.path() + QStringLiteral("/cwd/") + zemtest::serviceFileName();
    QDir().mkpath(QFileInfo(planted).absolutePath());
    QFile::copy(zemtest::libraryPath("testservice"), planted);
    // With a rule in place the service start is really attempted; without one the test would pass
    // for the wrong reason.
    sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QFileInfo(planted).absolutePath()));
    client()->initialize(QString(), QString());
    // Restored before the checks, one of which can end the test early.
    QDir::setCurrent(previous);

    // The planted copy is loaded here on purpose to ask for its record of calls. Had initialize
    // loaded it, this would reach the same instance, with the factory call still on its list.
    QLibrary library(planted);
    ASSERT_TRUE(library.load());
    auto state = reinterpret_cast<TestServiceStateFn>(library.resolve("testServiceState"));
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state()->takeOperations().isEmpty());
}

using NoFactoryTest = HostTest;

// The library loads but offers no factory, so no call is recorded, and the join-plan change that
// follows must cope with there being no service.
TEST_F(NoFactoryTest, LibraryWithoutFactoryStartsNoService)
{
    loadZem(zemtest::libraryPath("testservice_nofactory"));
    sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName));
    client()->initialize(QString(), QString());
    // The cast is written out because this fixture is plain HostTest, without the helper of
    // ServiceTest.
    dynamic_cast<IKPWUserExperiencePlan*>(client())->setJoinPlan(false);
    EXPECT_TRUE(zem->service().takeOperations().isEmpty());
}
