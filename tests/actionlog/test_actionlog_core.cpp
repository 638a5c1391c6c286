// The action-log service's Core-level paths, through the real client and the recording
// collector: objects with the signals of Qt's widgets, the rule file, the log file and the
// join plan. These run wherever Qt Core does.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

#ifndef _WIN32
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include <memory>
#include <vector>

#include "tests/support/actionlogtest.h"
#include "tests/support/fakewidgets.h"

using namespace zemtest;

// A class that a host made and named as Qt Widgets' tab bar, in a program without Qt Widgets.
class QTabBar : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count)
public:
    // The object name becomes the last part of the path that the tab test expects,
    // EstimatorWindow/tabBar.
    explicit QTabBar(QObject* parent) : QObject(parent) { setObjectName(QStringLiteral("tabBar")); }
    int count() const { return 2; }
    // Neither a slot nor Q_INVOKABLE, so the meta-object does not list it. For index 1 it would
    // give "Tab 1", which makes a call to it show up in the test below, where the text has to stay
    // empty.
    QString tabText(int index) const { return QStringLiteral("Tab %1").arg(index); }
signals:
    // Has the name and the int argument of the signal of Qt's own tab bar, so by its meta-object
    // this class looks like the real one.
    void currentChanged(int index);
};

namespace {

// The path "*" takes an object wherever it stands, and no event is named, so each kind of signal
// is recorded. The placeholders copy what the service found out; an index comes out as -1 for a
// kind that has none.
const QByteArray everything = R"({"topic": "core", "rules": [
  {"name": "all", "path": "*", "record": {"fncode": 1001, "what": "${event}", "path": "${path}",
   "text": "${text}", "class": "${class}", "index": "${index}"}}]})";

// Only the text decides here: neither path nor event is given. The two rule sets share no action,
// so the code in a record, 1165 or 1164, tells which set was in force.
const QByteArray saveOnly = R"({"rules": [{"name": "save", "text": "Save", "record": {"fncode": 1165}}]})";
const QByteArray openOnly = R"({"rules": [{"name": "open", "text": "Open", "record": {"fncode": 1164}}]})";

// Fixture for hosts that have Qt Core but no widgets. A test calls start() with its rules first
// and makeWindow() after it, then emits signals by hand and reads what reached the collector or
// the log file.
class CoreTest : public ActionLogTest {
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv for its whole life, so they are
        // static like the application itself. The application is made once for the suite and is
        // not deleted by it.
        static int argc = 1;
        static char name[] = "test_actionlog_core";
        static char* argv[] = {name, nullptr};
        static QCoreApplication* application = new QCoreApplication(argc, argv);
        (void)application;
    }

    // A window of plain objects, made after the service started, as a host's would be.
    void makeWindow()
    {
        // The window owns the objects made below as their QObject parent, and its name is the
        // first part of their paths. A second call would delete the earlier set, leaving pointers
        // that a test had copied dangling.
        window = std::make_unique<QObject>();
        window->setObjectName(QStringLiteral("EstimatorWindow"));
        open = new FakeAction("actionOpen", QStringLiteral("&Open"), window.get());
        save = new FakeAction("actionSave", QStringLiteral("&Save"), window.get());
        button = new FakeButton("calculateButton", QStringLiteral("计算"), window.get());
        pages = new FakePages("pages", window.get());
        dialog = new FakeDialog("settingsDialog", QStringLiteral("Settings"), window.get());
        settle();
    }
    void TearDown() override
    {
        // The window's objects are deleted while the base fixture is still whole. From here on the
        // raw pointers below dangle, so nothing may use them after this line.
        window.reset();
        ActionLogTest::TearDown();
    }

    std::unique_ptr<QObject> window;
    FakeAction* open = nullptr;
    FakeAction* save = nullptr;
    FakeButton* button = nullptr;
    FakePages* pages = nullptr;
    FakeDialog* dialog = nullptr;
};

// Turns each record into one line of "event path text class index" and compares the whole list, so
// order, number and content are checked together.
TEST_F(CoreTest, ObjectsWithTheSignalsOfWidgetsAreReported)
{
    start(everything);
    makeWindow();
    emit open->triggered(false);
    emit button->clicked();
    emit pages->currentChanged(2);
    emit dialog->opened();
    emit dialog->accepted();
    emit dialog->rejected();
    QStringList got;
    // Reading the records also takes them away: a second call gives just what came since. Tests
    // rely on this to check one step at a time.
    for (const Reported& r : reported()) {
        EXPECT_EQ(r.topic, QStringLiteral("core"));
        const QJsonObject& o = r.record;
        got << QStringList{o.value(QStringLiteral("what")).toString(),
                           o.value(QStringLiteral("path")).toString(),
                           o.value(QStringLiteral("text")).toString(),
                           o.value(QStringLiteral("class")).toString(),
                           QString::number(o.value(QStringLiteral("index")).toInt())}
                   .join(QLatin1Char(' '));
    }
    // An empty text leaves two spaces in a row, as in the currentChanged line. The mnemonic mark
    // of "&Open" is gone, and the dialog's path starts at the dialog itself although the window is
    // its parent.
    EXPECT_EQ(got, (QStringList{
                       QStringLiteral("triggered EstimatorWindow/actionOpen Open zemtest::FakeAction -1"),
                       QStringLiteral("clicked EstimatorWindow/calculateButton 计算 zemtest::FakeButton -1"),
                       QStringLiteral("currentChanged EstimatorWindow/pages  zemtest::FakePages 2"),
                       QStringLiteral("opened settingsDialog Settings zemtest::FakeDialog -1"),
                       QStringLiteral("accepted settingsDialog Settings zemtest::FakeDialog -1"),
                       QStringLiteral("rejected settingsDialog Settings zemtest::FakeDialog -1"),
                   }));
}

// Where Qt Widgets' own functions are not there to be found, a tab change is reported as
// before, without the tab's text.
TEST_F(CoreTest, ATabChangeWithoutQtWidgetsHasNoTabText)
{
    start(everything);
    makeWindow();
    // Made after the window had settled, so a second settle() is needed before its signal is
    // emitted.
    auto* bar = new QTabBar(window.get());
    settle();
    emit bar->currentChanged(1);
    QStringList got;
    for (const Reported& r : reported())
        got << r.record.value(QStringLiteral("path")).toString() + QLatin1Char(' ') +
                   r.record.value(QStringLiteral("text")).toString();
    // The line ends with the separating space because the text is empty. "Tab 1" here would mean
    // that the look-alike's own function had been called.
    EXPECT_EQ(got, QStringList{QStringLiteral("EstimatorWindow/tabBar ")});
}

// The first save falls into the time when the plan is off, and the check comes after it is on
// again, so a record that was merely held back would show. The second save proves that capture did
// resume and that the silence was not a dead service.
TEST_F(CoreTest, JoinPlanOffStopsAtOnceAndKeepsNothing)
{
    start(saveOnly);
    makeWindow();
    plan()->setJoinPlan(false);
    emit save->triggered(false);
    plan()->setJoinPlan(true);
    settle();
    EXPECT_TRUE(reported().empty());
    EXPECT_TRUE(logLines().isEmpty());
    emit save->triggered(false);
    EXPECT_EQ(reportedValues(QStringLiteral("fncode")), QStringList{QStringLiteral("1165")});
}

TEST_F(CoreTest, TheLogFileHasOneWholeLinePerReportedAction)
{
    start(saveOnly);
    makeWindow();
    emit save->triggered(false);
    emit open->triggered(false); // not named by a rule: no line
    emit save->triggered(false);
    const QVector<QJsonObject> lines = logLines();
    // Three signals, two lines: open matches no rule. An ASSERT, since the loops below would pass
    // on an empty list.
    ASSERT_EQ(lines.size(), 2);
    for (const QJsonObject& line : lines) {
        EXPECT_EQ(line.value(QStringLiteral("kind")), QStringLiteral("action"));
        EXPECT_EQ(line.value(QStringLiteral("rule")), QStringLiteral("save"));
        EXPECT_EQ(line.value(QStringLiteral("path")), QStringLiteral("EstimatorWindow/actionSave"));
        // The whole object is compared, so the logged record is just what the rule gives; a member
        // added by the client would fail here.
        EXPECT_EQ(line.value(QStringLiteral("record")), QJsonObject({{QStringLiteral("fncode"), 1165}}));
    }
    // A line without its end would run together with the next one appended.
    EXPECT_TRUE(readAll(logPath()).endsWith(QLatin1Char('\n')));
    const QRegularExpression utcWithMilliseconds(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    for (const QJsonObject& line : lines)
        EXPECT_TRUE(utcWithMilliseconds.match(line.value(QStringLiteral("time")).toString()).hasMatch())
            << line.value(QStringLiteral("time")).toString().toStdString();
}

// reloadRule() reads the file now, also when its bytes are those read before: a file that is
// still faulty reports its fault again.
TEST_F(CoreTest, AReloadOnRequestReadsTheFileAlsoWhenUnchanged)
{
    start(saveOnly);
    makeWindow();
    // The service is reached through its exported factory. One library hands out one service, as
    // the version test at the end checks, so a call on this pointer acts on the service that is
    // already running.
    QLibrary library(sandbox.path() + QStringLiteral("/zem1/") + serviceFileName());
    ASSERT_TRUE(library.load());
    auto factory = reinterpret_cast<GetUserActionLogServiceFn>(library.resolve("getUserActionLogService"));
    IUserActionLogService* service =
        factory(dynamic_cast<IZEMClientImplLogAction*>(client()), QStringLiteral("1.0"));
    ASSERT_NE(service, nullptr);
    // The field is spelled "txt", which the rule reader refuses by name instead of ignoring it.
    // Were it ignored, the rule would have no text condition left.
    writeRules(R"({"rules": [{"name": "open", "txt": "Open", "record": {"fncode": 1164}}]})");
    // The second round reads the same bytes again. The log is emptied each time, so one line per
    // round means that the fault was told anew.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QFile::resize(logPath(), 0);
        service->reloadRule();
        const QVector<QJsonObject> lines = logLines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].value(QStringLiteral("kind")), QStringLiteral("rule-error"));
        EXPECT_EQ(lines[0].value(QStringLiteral("message")),
                  QStringLiteral("rules[0]: unknown field \"txt\""));
    }
}

TEST_F(CoreTest, AnEditOfTheRuleFileIsPickedUp)
{
    start(saveOnly);
    makeWindow();
    writeRules(openOnly); // edited in place
    // The action is repeated until a record comes. Under the old rules open gives none, so the
    // first record shows that the new file is in force; the wait also empties the list for the
    // check after it.
    ASSERT_TRUE(waitFor([&] {
        emit open->triggered(false);
        return !reported().empty();
    }));
    emit save->triggered(false);
    EXPECT_TRUE(reported().empty());

    // Saved the way many editors do: a new file renamed over the old one.
    const QString replacement = rulePath() + QStringLiteral(".new");
    sandbox.writeFile(replacement, saveOnly);
    // QFile::rename does not replace an existing file, so the old one has to go first. For a
    // moment there is no rule file at all, and the watch has to get over that.
    ASSERT_TRUE(QFile::remove(rulePath()));
    ASSERT_TRUE(QFile::rename(replacement, rulePath()));
    ASSERT_TRUE(waitFor([&] {
        emit save->triggered(false);
        return !reported().empty();
    }));
    writeRules(openOnly); // and the new file is watched in its turn
    ASSERT_TRUE(waitFor([&] {
        emit open->triggered(false);
        return !reported().empty();
    }));
}

TEST_F(CoreTest, ABadRuleFileIsRefusedWithItsMessageAndTheOldRulesStay)
{
    start(saveOnly);
    makeWindow();
    writeRules(R"({"rules": [{"name": "open", "txt": "Open", "record": {"fncode": 1164}}]})");
    // Waiting for the error line makes sure that the faulty file has been read before the actions
    // below. Without the wait they might be judged by the old rules merely because the edit was
    // not noticed yet.
    ASSERT_TRUE(waitFor([&] { return !logLines().isEmpty(); }));
    const QJsonObject error = logLines().constFirst();
    EXPECT_EQ(error.value(QStringLiteral("kind")), QStringLiteral("rule-error"));
    EXPECT_EQ(error.value(QStringLiteral("message")), QStringLiteral("rules[0]: unknown field \"txt\""));
    EXPECT_EQ(error.value(QStringLiteral("file")), rulePath());
    emit save->triggered(false);
    emit open->triggered(false);
    // One record with 1165: save still has its rule from the start, and the refused file's rule
    // for open did not come in.
    EXPECT_EQ(reportedValues(QStringLiteral("fncode")), QStringList{QStringLiteral("1165")});
}

TEST_F(CoreTest, ARuleErrorAtStartReachesTheLogFileSetAfterIt)
{
    // An empty text pattern is refused, not taken as one that matches everything. The message
    // leads to the field by its place: rules[0].text is the text of the first rule.
    start("{\"rules\": [\n  {\"text\": \"\", \"record\": {\"fncode\": 1}}\n]}");
    const QVector<QJsonObject> lines = logLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].value(QStringLiteral("message")),
              QStringLiteral("rules[0].text: invalid pattern: empty"));
}

TEST_F(CoreTest, DiscoveryLogsWhatItSawMatchedOrNot)
{
    start(R"({"discovery": true, "rules": [{"name": "save", "text": "Save", "record": {"fncode": 1165}}]})");
    makeWindow();
    emit open->triggered(false);
    emit save->triggered(false);
    QStringList got;
    for (const QJsonObject& line : logLines())
        got << line.value(QStringLiteral("kind")).toString() + QLatin1Char(' ') +
                   line.value(QStringLiteral("path")).toString() + QLatin1Char(' ') +
                   line.value(QStringLiteral("rule")).toString(QStringLiteral("-"));
    // A matched action leaves two lines, first what was seen and then the action taken. An
    // unmatched one leaves its "seen" line alone.
    EXPECT_EQ(got, (QStringList{QStringLiteral("seen EstimatorWindow/actionOpen -"),
                                QStringLiteral("seen EstimatorWindow/actionSave save"),
                                QStringLiteral("action EstimatorWindow/actionSave save")}));
    // Both actions were seen, but being seen makes no record: the collector gets the matched one.
    EXPECT_EQ(reported().size(), 1u);
}

// Discovery shows every kind of action, also those that no rule names: the rules' events do
// not narrow what is seen.
TEST_F(CoreTest, DiscoverySeesKindsOfActionThatNoRuleNames)
{
    // The one rule names the event "triggered", and the test emits none of that kind. Were signals
    // connected just for the events that rules name, all three lines would be absent.
    start(R"({"discovery": true, "rules": [{"name": "save", "event": "triggered", "text": "Save",
                                            "record": {"fncode": 1165}}]})");
    makeWindow();
    emit button->clicked();
    emit pages->currentChanged(1);
    emit dialog->accepted();
    QStringList got;
    for (const QJsonObject& line : logLines())
        got << line.value(QStringLiteral("kind")).toString() + QLatin1Char(' ') +
                   line.value(QStringLiteral("event")).toString();
    EXPECT_EQ(got, (QStringList{QStringLiteral("seen clicked"), QStringLiteral("seen currentChanged"),
                                QStringLiteral("seen accepted")}));
    EXPECT_TRUE(reported().empty());
}

// The operations the client does not call, and options other than its 4, through the same
// service the client started (the factory gives it again).
TEST_F(CoreTest, TheOtherOperationsAndOptions)
{
    // ${user} and ${project} are filled from what setUserName() and setProjectName() set below, so
    // those two calls have to come before the action.
    start(R"({"rules": [{"name": "save", "text": "Save", "record": {"fncode": 1165, "who": "${user}",
                         "on": "${project}"}}]})");
    makeWindow();
    QLibrary library(sandbox.path() + QStringLiteral("/zem1/") + serviceFileName());
    ASSERT_TRUE(library.load());
    auto factory = reinterpret_cast<GetUserActionLogServiceFn>(library.resolve("getUserActionLogService"));
    IUserActionLogService* service =
        factory(dynamic_cast<IZEMClientImplLogAction*>(client()), QStringLiteral("1.0"));
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->isRunning());

    service->setUserName(QStringLiteral("张工"));
    service->setProjectName(QStringLiteral("Line 35kV"));
    emit save->triggered(false);
    // Kept in a variable because reading the records takes them away; the checks below need the
    // same one three times.
    const auto named = reported();
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].record.value(QStringLiteral("who")), QStringLiteral("张工"));
    EXPECT_EQ(named[0].record.value(QStringLiteral("on")), QStringLiteral("Line 35kV"));

    service->stop();
    EXPECT_FALSE(service->isRunning());
    emit save->triggered(false);
    EXPECT_TRUE(reported().empty());
    service->start(); // the objects seen before are watched again
    EXPECT_TRUE(service->isRunning());
    emit save->triggered(false);
    EXPECT_EQ(reported().size(), 1u);

    // Options are bits: 0 has no capture and ends the run as stop() does, 4 captures, and 8 adds
    // discovery. 4 | 8 is 12, both at once, and brings the service back without a start().
    service->setServiceOption(0); // no capture
    EXPECT_FALSE(service->isRunning());
    emit save->triggered(false);
    EXPECT_TRUE(reported().empty());
    service->setServiceOption(4 | 8); // capture and discovery
    // Earlier saves left lines of their own. With the file emptied, the single line can only be
    // open's, seen under discovery though no rule takes it.
    QFile::resize(logPath(), 0);
    emit open->triggered(false);
    ASSERT_EQ(logLines().size(), 1);
    EXPECT_EQ(logLines()[0].value(QStringLiteral("kind")), QStringLiteral("seen"));
    service->setServiceOption(4);

    writeRules(openOnly);
    service->reloadRule(); // at once, without waiting for the file's watch
    emit open->triggered(false);
    EXPECT_EQ(reportedValues(QStringLiteral("fncode")), QStringList{QStringLiteral("1164")});
    service->flush();
}

#ifndef _WIN32
// A log file that cannot take lines: a FIFO is never opened (the host's thread would wait for
// a reader for good), a device that fails every write (/dev/full) is told once in the
// service's logging category, and no message comes per action. A regular file is written
// again afterwards.
TEST_F(CoreTest, ALogFileThatIsNotARegularFileIsRefusedAndToldOnce)
{
    start(saveOnly);
    makeWindow();
    QLibrary library(sandbox.path() + QStringLiteral("/zem1/") + serviceFileName());
    ASSERT_TRUE(library.load());
    auto factory = reinterpret_cast<GetUserActionLogServiceFn>(library.resolve("getUserActionLogService"));
    IUserActionLogService* service =
        factory(dynamic_cast<IZEMClientImplLogAction*>(client()), QStringLiteral("1.0"));
    ASSERT_NE(service, nullptr);

    const QString fifo = sandbox.path() + QStringLiteral("/fifo.log");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Should the service open the FIFO after all, a reader comes after a while to set it
    // free, and the test fails instead of hanging.
    std::atomic<bool> done{false}, blocked{false};
    // Waits up to 300 times 10 ms, about 3 seconds, for the test to finish. No ASSERT may stand
    // between here and the join: it would return with the thread still joinable, and its
    // destructor would end the program.
    std::thread rescue([&] {
        for (int i = 0; i < 300 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done)
            return;
        blocked = true;
        // Opening a FIFO for reading with O_NONBLOCK succeeds at once even without a writer, and
        // it releases a thread that is stuck opening the other end.
        const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        // The reader stays open until the test is done, since writing to a FIFO without a reader
        // raises SIGPIPE.
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(reader);
    });

    // Static, because a message handler is a plain function pointer: its lambda cannot capture,
    // but it can use a static local.
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context,
                                                                const QString& message) {
        messages << QLatin1String(context.category ? context.category : "") + QLatin1String(": ") + message;
    });
    // Info messages of this category have to be switched on, or the list might stay empty whatever
    // the service says.
    QLoggingCategory::setFilterRules(QStringLiteral("zem.actionlog.info=true"));
    for (const QString& path : {fifo, QStringLiteral("/dev/full")}) {
        SCOPED_TRACE(path.toStdString());
        messages.clear();
        service->setLogFile(path);
        for (int i = 0; i < 3; ++i)
            emit save->triggered(false);
        // Three actions, one message, and it names the path. Both paths give the same reason, so
        // /dev/full is turned down for its kind, as the FIFO is.
        EXPECT_EQ(
            messages,
            QStringList{
                QStringLiteral("zem.actionlog: log file %1 not written: not a regular file").arg(path)});
        EXPECT_EQ(reported().size(), 3u); // the records go on regardless
    }
    done = true;
    rescue.join();
    EXPECT_FALSE(blocked);
    messages.clear();
    service->setLogFile(logPath());
    emit save->triggered(false);
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
    // The six saves above went to neither this file nor a later catch-up, so the one save after
    // the switch back is its only line.
    EXPECT_EQ(logLines().size(), 1);
}
#endif

// Two hosts of one user share the log file: every line of each arrives whole, none lost
// or overwritten, however their appends interleave.
TEST(ActionLogFile, TwoHostsAppendWholeLines)
{
    Sandbox sandbox;
    const QString rules = sandbox.path() + QStringLiteral("/rules.json");
    const QString log = sandbox.path() + QStringLiteral("/actions.log");
    sandbox.writeFile(rules, R"({"rules": [{"path": "*", "event": "clicked",
                                 "record": {"fncode": 1097, "by": "${objectName}"}}]})");
    sandbox.writeFile(log);
    // Two hosts with 3000 clicks each should leave 6000 lines. Both are started before either is
    // waited for, so that their appends can overlap.
    constexpr int clicks = 3000;
    std::vector<std::unique_ptr<QProcess>> hosts;
    for (const char* name : {"first", "second"}) {
        hosts.push_back(std::make_unique<QProcess>());
        // What a host writes to its error channel shows up in the test's own output, which helps
        // when one of them fails.
        hosts.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        hosts.back()->start(libraryPath("testhost"),
                            {QStringLiteral("actionlog-append"), libraryPath("KPWUserActionLog"), rules, log,
                             QLatin1String(name), QString::number(clicks)});
    }
    for (const auto& host : hosts) {
        ASSERT_TRUE(host->waitForFinished(60000));
        ASSERT_EQ(host->exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(host->exitCode(), 0);
    }
    QHash<QString, int> lines;
    for (const QString& line : readAll(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8(), &error).object();
        // Half a line, or two run into each other, is no JSON object of its own and stops the test
        // here with the line shown.
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        ++lines[object.value(QStringLiteral("record")).toObject().value(QStringLiteral("by")).toString()];
    }
    // Exactly two names: a damaged name would count as a third. A lost line would lower one of the
    // two counts below.
    EXPECT_EQ(lines.size(), 2);
    EXPECT_EQ(lines.value(QStringLiteral("first")), clicks);
    EXPECT_EQ(lines.value(QStringLiteral("second")), clicks);
}

TEST_F(CoreTest, TheFactoryServesVersionOneZeroOnly)
{
    QLibrary library(sandbox.path() + QStringLiteral("/zem1/") + serviceFileName());
    ASSERT_TRUE(library.load()) << library.errorString().toStdString();
    auto factory = reinterpret_cast<GetUserActionLogServiceFn>(library.resolve("getUserActionLogService"));
    ASSERT_NE(factory, nullptr);
    // The version has to match as a whole string; an empty one, a longer one and one with a
    // leading space are turned down like a different number.
    for (const char* version : {"", "1", "1.0.0", "2.0", " 1.0"}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(factory(nullptr, QLatin1String(version)), nullptr);
    }
    IUserActionLogService* service = factory(nullptr, QStringLiteral("1.0"));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->version(), QStringLiteral("1.0"));
    EXPECT_EQ(factory(nullptr, QStringLiteral("1.0")), service); // one service for the library
}

} // namespace

#include "test_actionlog_core.moc"
