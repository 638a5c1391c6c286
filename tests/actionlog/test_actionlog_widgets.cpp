// The action-log service in a real Qt Widgets window, offscreen, driven with QTest through
// the real client and the recording collector.
#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QShortcut>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QWizard>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLayout>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

#include "tests/support/actionlogtest.h"

namespace {

// Rules for the window that build() makes. The shortcut pattern "ctrl + s" has to match Ctrl+S
// despite case and spaces, "Push*" has to match a button labelled "Push &me", and the calculate
// rule has a topic of its own while the others use "ui".
const QByteArray rules = R"({
  "topic": "ui",
  "rules": [
    {"name": "open", "path": "MainWindow/actionOpen", "record": {"fncode": 1164, "fnname": "打开", "fngroup": "打开", "object": "${objectName}"}},
    {"name": "calculate", "class": "QAbstractButton", "text": "计算", "topic": "buttons", "record": {"fncode": 1097, "label": "${text}"}},
    {"name": "save", "shortcut": "ctrl + s", "record": {"fncode": 1165, "how": "${trigger}"}},
    {"name": "pages", "event": "currentChanged", "path": "MainWindow/*/tabs", "record": {"fncode": 1009, "page": "${page}", "index": "${index}"}},
    {"name": "settings", "class": "QDialog", "path": "settingsDialog", "record": {"fncode": 1138, "what": "${event}", "how": "${trigger}"}},
    {"name": "pressed", "text": "Push*", "record": {"fncode": 1001, "how": "${trigger}"}}
  ]
})";

// Fixture with a real main window. The service starts before the window is built, so it meets each
// object as it is made. Derived fixtures change the rules through ruleFile() or the order through
// SetUp().
class WidgetsTest : public zemtest::ActionLogTest {
protected:
    static void SetUpTestSuite()
    {
        // Qt reads the platform's name while QApplication is constructed, so the variable has to
        // be set before that.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_actionlog_widgets";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }
    // Each suite derived from this one inherits both functions, so it makes an application of its
    // own and deletes it at the end. Qt allows one application at a time, and suites run one after
    // the other, so they can share the pointer below.
    static void TearDownTestSuite() { delete application; }
    static inline QApplication* application = nullptr;
    // Virtual so that a derived fixture brings its own rules. It is called from SetUp() and not
    // from a constructor, where the override would not be reached yet.
    virtual QByteArray ruleFile() const { return rules; }

    void SetUp() override
    {
        ActionLogTest::SetUp();
        start(ruleFile());
        build();
    }

    // Builds the window with an object name on each part that a rule or an expected path names. An
    // ASSERT in here leaves just this function, not the test that runs after it.
    void build()
    {
        window = std::make_unique<QMainWindow>();
        window->setObjectName(QStringLiteral("MainWindow"));
        window->menuBar()->setObjectName(QStringLiteral("menubar"));
        menuFile = window->menuBar()->addMenu(QStringLiteral("&File"));
        menuFile->setObjectName(QStringLiteral("menuFile"));
        actionOpen = new QAction(QStringLiteral("&Open..."), window.get());
        actionOpen->setObjectName(QStringLiteral("actionOpen"));
        actionSave = new QAction(QStringLiteral("&Save"), window.get());
        actionSave->setObjectName(QStringLiteral("actionSave"));
        // The one action stands in the menu and in the tool bar and has a shortcut, so a test can
        // reach it in each of these ways and compare the triggers.
        actionSave->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
        menuFile->addAction(actionOpen);
        menuFile->addAction(actionSave);
        toolBar = window->addToolBar(QStringLiteral("Main"));
        toolBar->setObjectName(QStringLiteral("toolBar"));
        toolBar->addAction(actionSave);

        auto* central = new QWidget;
        central->setObjectName(QStringLiteral("central"));
        auto* layout = new QVBoxLayout(central);
        calculate = new QPushButton(QStringLiteral("计算"));
        calculate->setObjectName(QStringLiteral("calculateButton"));
        push = new QPushButton(QStringLiteral("Push &me"));
        push->setObjectName(QStringLiteral("pushButton"));
        other = new QPushButton(QStringLiteral("Other"));
        other->setObjectName(QStringLiteral("otherButton"));
        tabs = new QTabWidget;
        tabs->setObjectName(QStringLiteral("tabs"));
        // The string serves as the page's object name and as the tab's text, so ${page} is
        // expected to be "pageSummary" for the second tab.
        for (const char* page : {"pageItems", "pageSummary"}) {
            auto* widget = new QWidget;
            widget->setObjectName(QLatin1String(page));
            tabs->addTab(widget, QLatin1String(page));
        }
        // The cast gives the list one element type; without it the different widget classes would
        // not form one.
        for (QWidget* widget : {static_cast<QWidget*>(calculate), static_cast<QWidget*>(push),
                                static_cast<QWidget*>(other), static_cast<QWidget*>(tabs)})
            layout->addWidget(widget);
        window->setCentralWidget(central);

        // A child of the window, so it is deleted with it. The rules still name it as
        // "settingsDialog" without the window in front, as a dialog's path starts at itself.
        dialog = new QDialog(window.get());
        dialog->setObjectName(QStringLiteral("settingsDialog"));
        dialog->setWindowTitle(QStringLiteral("Settings"));
        buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
        buttons->setObjectName(QStringLiteral("buttonBox"));
        // The button box just emits its own signals; these two connections are what makes OK
        // accept the dialog and Cancel reject it.
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

        window->show();
        window->activateWindow();
        // Key events for shortcuts and focus changes need an active window, so no test may start
        // before this has come true.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        settle();
        // Throws away what building and showing the window reported, so each test starts with an
        // empty list.
        reported();
    }

    void TearDown() override
    {
        // Deletes the menu, the tool bar, the widgets and the dialog, which all belong to the
        // window. The raw pointers in the fixture dangle afterwards.
        window.reset();
        ActionLogTest::TearDown();
    }

    // The host's code, run as it runs in a host: from a timer or a queued call, not from
    // inside the delivery of an input.
    static void byProgram(const std::function<void()>& act)
    {
        // The zero timer fires when the event loop runs, which is what settle() is there for. The
        // functions passed in often capture locals by reference, so they have to have run before
        // the caller returns.
        QTimer::singleShot(0, act);
        settle();
    }

    // Opens the File menu with one click and picks the item with a second. Both positions come
    // from actionGeometry(), and the menu has to be on screen before its item can be clicked.
    void clickMenuItem(QAction* action)
    {
        QMenuBar* bar = window->menuBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menuFile->menuAction()).center());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menuFile));
        QTest::mouseClick(menuFile, Qt::LeftButton, {}, menuFile->actionGeometry(action).center());
    }

    // Owns the objects that the pointers below refer to, directly or through its children.
    std::unique_ptr<QMainWindow> window;
    QMenu* menuFile = nullptr;
    QAction* actionOpen = nullptr;
    QAction* actionSave = nullptr;
    QToolBar* toolBar = nullptr;
    QPushButton* calculate = nullptr;
    QPushButton* push = nullptr;
    QPushButton* other = nullptr;
    QTabWidget* tabs = nullptr;
    QDialog* dialog = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

TEST_F(WidgetsTest, EachRuleKindGivesItsRecord)
{
    // One case for each way a rule can find an action: path, class with text, wildcard text,
    // shortcut and event with path. The record holds just the members that the rule itself gives.
    struct Case {
        const char* what;
        std::function<void()> act;
        QString topic;
        QJsonObject record; // the members the rule gave
    } cases[] = {
        {"path",
         [&] { clickMenuItem(actionOpen); },
         QStringLiteral("ui"),
         {{"fncode", 1164},
          {"fnname", QStringLiteral("打开")},
          {"fngroup", QStringLiteral("打开")},
          {"object", QStringLiteral("actionOpen")}}},
        {"class and text",
         [&] { QTest::mouseClick(calculate, Qt::LeftButton); },
         QStringLiteral("buttons"),
         {{"fncode", 1097}, {"label", QStringLiteral("计算")}}},
        {"text with a wildcard",
         [&] { QTest::mouseClick(push, Qt::LeftButton); },
         QStringLiteral("ui"),
         {{"fncode", 1001}, {"how", QStringLiteral("mouse")}}},
        {"shortcut",
         [&] { QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier); },
         QStringLiteral("ui"),
         {{"fncode", 1165}, {"how", QStringLiteral("shortcut")}}},
        {"tab page",
         [&] { QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(1).center()); },
         QStringLiteral("ui"),
         {{"fncode", 1009}, {"page", QStringLiteral("pageSummary")}, {"index", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        settle();
        const auto got = reported();
        // One user action, one record, also where several signals fire on the way, such as press,
        // release and click of a button.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].topic, c.topic);
        // Compared member by member and not as a whole object, because the client adds its own,
        // such as sessionid, which the rule does not give.
        for (auto it = c.record.begin(); it != c.record.end(); ++it)
            EXPECT_EQ(got[0].record.value(it.key()), it.value()) << it.key().toStdString();
        // Completed by the client like any record.
        EXPECT_TRUE(got[0].record.contains(QStringLiteral("sessionid")));
    }
}

// The same save action four ways, then one button by key and by code. The codes do not matter
// here: each of these rules puts ${trigger} into "how", so the list of "how" values shows the
// order of triggers.
TEST_F(WidgetsTest, TheTriggerIsToldApart)
{
    clickMenuItem(actionSave);
    settle();
    QTest::mouseClick(toolBar->widgetForAction(actionSave), Qt::LeftButton);
    settle();
    QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier);
    settle();
    byProgram([&] { actionSave->trigger(); });
    settle();
    // Space presses the button that has the focus, so the focus has to be on it first. This key is
    // an ordinary one and counts as "keyboard", unlike Ctrl+S, which counts as "shortcut".
    push->setFocus();
    QTest::keyClick(push, Qt::Key_Space);
    settle();
    byProgram([&] { push->click(); });
    settle();
    EXPECT_EQ(
        reportedValues(QStringLiteral("how")),
        (QStringList{QStringLiteral("menu"), QStringLiteral("toolbar"), QStringLiteral("shortcut"),
                     QStringLiteral("program"), QStringLiteral("keyboard"), QStringLiteral("program")}));
}

TEST_F(WidgetsTest, DialogsOpenedAcceptedAndRejected)
{
    // open() returns at once, unlike exec(), so the test can go on and click in the dialog. Called
    // through byProgram(), it has no user input behind it, and "opened" is the program's.
    byProgram([&] { dialog->open(); });
    settle();
    QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    settle();
    byProgram([&] { dialog->open(); });
    settle();
    QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    settle();
    QStringList seen;
    for (const Reported& r : reported())
        seen << r.record.value(QStringLiteral("what")).toString() + QLatin1Char('/') +
                    r.record.value(QStringLiteral("how")).toString();
    // One open dialog gives two records with different triggers: the program opened it, the user
    // closed it. The clicks on OK and Cancel are absent because no rule here takes those buttons.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("opened/program"), QStringLiteral("accepted/mouse"),
                                 QStringLiteral("opened/program"), QStringLiteral("rejected/mouse")}));
}

TEST_F(WidgetsTest, UnmatchedObjectsGiveNoRecord)
{
    QTest::mouseClick(other, Qt::LeftButton);
    // The tab widget starts on its first page, so setting index 0 emits nothing. The click before
    // it is a real action that no rule names; neither may leave a record or a log line.
    tabs->setCurrentIndex(0); // already current: no change
    settle();
    EXPECT_TRUE(reported().empty());
    EXPECT_TRUE(logLines().isEmpty());
}

TEST_F(WidgetsTest, JoinPlanOffReportsNothingAndOnResumes)
{
    // A button and a menu item are used while the plan is off. The list is read once before and
    // once after it is on again, so neither a late nor a stored record can slip through.
    plan()->setJoinPlan(false);
    QTest::mouseClick(calculate, Qt::LeftButton);
    clickMenuItem(actionOpen);
    settle();
    EXPECT_TRUE(reported().empty());
    plan()->setJoinPlan(true);
    settle();
    EXPECT_TRUE(reported().empty()); // nothing was kept for later
    QTest::mouseClick(calculate, Qt::LeftButton);
    settle();
    EXPECT_EQ(reportedValues(QStringLiteral("fncode")), QStringList{QStringLiteral("1097")});
}

// The running window follows its rule file: an edit takes effect, a faulty edit is refused
// with its message in the log file while the rules before it stay, and each reported action
// leaves its line.
TEST_F(WidgetsTest, TheRuleFileOnDiskSteersTheRunningWindow)
{
    writeRules(R"({"rules": [{"name": "other", "path": "*/otherButton", "record": {"fncode": 1002}}]})");
    // otherButton has no rule at the start, so the first record it gives shows that the edited
    // file is in force.
    ASSERT_TRUE(waitFor([&] {
        QTest::mouseClick(other, Qt::LeftButton);
        return !reported().empty();
    }));
    QTest::mouseClick(calculate, Qt::LeftButton); // its rule went with the edit
    settle();
    EXPECT_TRUE(reported().empty());

    QFile::resize(logPath(), 0);
    writeRules("{\"rules\": [\n  {\"name\": \"calculate\", \"path\": \"*/calculateButton\"\n   "
               "\"record\": {\"fncode\": 1097}}]}"); // a comma missing on line 2
    ASSERT_TRUE(waitFor([&] { return !logLines().isEmpty(); }));
    const QJsonObject error = logLines().constFirst();
    EXPECT_EQ(error.value(QStringLiteral("kind")), QStringLiteral("rule-error"));
    EXPECT_EQ(error.value(QStringLiteral("message")).toString(),
              QStringLiteral("line 3, column 5: unterminated object"));

    // Drops the error line, so that what follows is judged by itself.
    QFile::resize(logPath(), 0);
    QTest::mouseClick(calculate, Qt::LeftButton);
    QTest::mouseClick(other, Qt::LeftButton);
    settle();
    // The refused file named calculateButton and the edit before it named otherButton. Just 1002
    // arrives, so the rules from before the faulty edit are whole and nothing of the faulty one
    // was used.
    EXPECT_EQ(reportedValues(QStringLiteral("fncode")), QStringList{QStringLiteral("1002")});
    const QVector<QJsonObject> lines = logLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].value(QStringLiteral("kind")), QStringLiteral("action"));
    EXPECT_EQ(lines[0].value(QStringLiteral("rule")), QStringLiteral("other"));
    EXPECT_EQ(lines[0].value(QStringLiteral("path")), QStringLiteral("MainWindow/central/otherButton"));
    EXPECT_EQ(lines[0].value(QStringLiteral("trigger")), QStringLiteral("mouse"));
}

TEST_F(WidgetsTest, DiscoveryLogsEveryActionWithWhatARuleCanName)
{
    writeRules(R"({"discovery": true, "rules": [
      {"name": "calculate", "path": "*/calculateButton", "record": {"fncode": 1097}}]})");
    // A record would not do as a sign here, since calculate has a rule in both files. A "seen"
    // line can come only once the new file has turned discovery on.
    ASSERT_TRUE(waitFor([&] {
        QTest::mouseClick(calculate, Qt::LeftButton);
        const QVector<QJsonObject> lines = logLines();
        return std::any_of(lines.begin(), lines.end(), [](const QJsonObject& line) {
            return line.value(QStringLiteral("kind")) == QStringLiteral("seen");
        });
    }));
    // The wait may have clicked several times, and the lines are compared as a whole list further
    // down.
    QFile::resize(logPath(), 0);
    QTest::mouseClick(other, Qt::LeftButton);
    QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier);
    QTest::mouseClick(calculate, Qt::LeftButton);
    settle();
    QStringList lines;
    for (QJsonObject line : logLines()) {
        // The time differs on each run, so it is checked for being there and taken out. The rest
        // can then be compared as one string.
        EXPECT_FALSE(line.take(QStringLiteral("time")).toString().isEmpty());
        // QJsonObject keeps its keys sorted, so the compact text has one fixed order, from "class"
        // to "trigger".
        lines << QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact));
    }
    // Three actions give four lines. An action without a rule has "rule":null and no record, while
    // calculate has its "seen" line and then its action line with record and topic. "inherits"
    // lists the base classes from the nearest on, so a rule can be written for any of these.
    EXPECT_EQ(
        lines,
        (QStringList{
            QStringLiteral(
                R"({"class":"QPushButton","event":"clicked","inherits":["QAbstractButton","QWidget","QObject"],"kind":"seen","path":"MainWindow/central/otherButton","rule":null,"shortcut":"","text":"Other","trigger":"mouse"})"),
            QStringLiteral(
                R"({"class":"QAction","event":"triggered","inherits":["QObject"],"kind":"seen","path":"MainWindow/actionSave","rule":null,"shortcut":"Ctrl+S","text":"Save","trigger":"shortcut"})"),
            QStringLiteral(
                R"({"class":"QPushButton","event":"clicked","inherits":["QAbstractButton","QWidget","QObject"],"kind":"seen","path":"MainWindow/central/calculateButton","rule":"calculate","shortcut":"","text":"计算","trigger":"mouse"})"),
            QStringLiteral(
                R"({"class":"QPushButton","event":"clicked","inherits":["QAbstractButton","QWidget","QObject"],"kind":"action","path":"MainWindow/central/calculateButton","record":{"fncode":1097},"rule":"calculate","shortcut":"","text":"计算","topic":"ui","trigger":"mouse"})"),
        }));
}

// Every action as one line: "event class text trigger".
const QByteArray everything =
    R"({"rules": [{"path": "*", "event": ["triggered", "clicked", "accepted", "rejected", "opened"],
  "record": {"seen": "${event} ${class} ${text} ${trigger}"}}]})";

// Fixture for tests about whose action it was: each record becomes one line of text, and
// whileModal() lets a test act inside a dialog whose exec() has not returned yet.
class UserTriggerTest : public WidgetsTest {
protected:
    QByteArray ruleFile() const override { return everything; }

    // `act` runs inside the modal dialog that opens next, from its own event loop.
    static QTimer* whileModal(std::function<void(QWidget*)> act)
    {
        // The timer belongs to the application, so one that never meets a dialog is still deleted
        // in the end. A caller holds it in a QPointer, which turns null once the timer is gone and
        // so tells that the dialog was served.
        auto* poll = new QTimer(application);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
            // On most ticks there may be no modal dialog yet; the timer just tries again 5 ms
            // later.
            if (QWidget* modal = QApplication::activeModalWidget()) {
                // Stopped before the action runs, because the action may run events itself and a
                // second tick would then act twice. deleteLater() is needed since this lambda
                // belongs to the timer and must outlive its own call.
                poll->deleteLater();
                poll->stop();
                act(modal);
            }
        });
        poll->start(5);
        return poll;
    }
    QStringList seen() { return reportedValues(QStringLiteral("seen")); }
};

// The trigger is that of the user's input, also when the slot of the action opens a modal
// dialog and the user works in it before the action is reported; what the user did inside
// the dialog has its own trigger.
TEST_F(UserTriggerTest, AnActionThatOpensAModalDialogKeepsItsTrigger)
{
    auto* add = new QPushButton(QStringLiteral("&Add item..."), window->centralWidget());
    add->setObjectName(QStringLiteral("addButton"));
    window->centralWidget()->layout()->addWidget(add);
    // exec() keeps this slot from returning until the box is closed, so the button's own click is
    // still in progress while the user works in the box.
    QObject::connect(add, &QPushButton::clicked, window.get(), [&] {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Add"), QStringLiteral("Add an item?"),
                        QMessageBox::Ok | QMessageBox::Cancel, window.get());
        box.exec();
    });
    auto* actionNew = new QAction(QStringLiteral("&New item"), window.get());
    actionNew->setObjectName(QStringLiteral("actionNew"));
    actionNew->setShortcut(QKeySequence(QStringLiteral("Ctrl+N")));
    toolBar->addAction(actionNew);
    QObject::connect(actionNew, &QAction::triggered, window.get(), [&] {
        // Also modal: the call comes back when the user has accepted or cancelled. Its result is
        // not needed here.
        QInputDialog::getText(window.get(), QStringLiteral("New"), QStringLiteral("Name:"));
    });
    settle();
    // Empties the list of anything that adding the button and the action brought.
    reported();

    const auto key = [](Qt::Key k, Qt::KeyboardModifiers m = {}) {
        return [k, m](QWidget* modal) {
            // Sends the key to the widget that has the focus, as a keyboard would, and to the
            // dialog itself when none has it.
            QTest::keyClick(modal->focusWidget() ? modal->focusWidget() : modal, k, m);
        };
    };
    const auto typeAndReturn = [](QWidget* modal) {
        QTest::keyClicks(modal->focusWidget(), QStringLiteral("secret"));
        QTest::keyClick(modal->focusWidget(), Qt::Key_Return);
    };
    const auto clickOk = [](QWidget* modal) {
        // QMessageBox keeps its buttons in a QDialogButtonBox, so the OK button is found there and
        // not among the box's direct members.
        QTest::mouseClick(modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
    };
    // The outer action comes last in each list, because it is reported once its slot, and with it
    // the dialog, has ended. It still has the trigger it began with: a mouse click stays "mouse"
    // though Escape was the last input. In the message box Escape also clicks Cancel; in the input
    // dialog it brings no click.
    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<void(QWidget*)> inDialog;
        QStringList seen;
    } cases[] = {
        {"button by mouse, Escape in a message box",
         [&] { QTest::mouseClick(add, Qt::LeftButton); },
         key(Qt::Key_Escape),
         {QStringLiteral("opened QMessageBox Add an item? mouse"),
          QStringLiteral("rejected QMessageBox Add an item? keyboard"),
          QStringLiteral("clicked QPushButton Cancel keyboard"),
          QStringLiteral("clicked QPushButton Add item... mouse")}},
        {"button by its mnemonic, OK clicked in a message box",
         [&] { QTest::keyClick(window.get(), Qt::Key_A, Qt::AltModifier); },
         clickOk,
         {QStringLiteral("opened QMessageBox Add an item? shortcut"),
          QStringLiteral("accepted QMessageBox Add an item? mouse"),
          QStringLiteral("clicked QPushButton OK mouse"),
          QStringLiteral("clicked QPushButton Add item... shortcut")}},
        {"tool bar action by mouse, Return in an input dialog",
         [&] { QTest::mouseClick(toolBar->widgetForAction(actionNew), Qt::LeftButton); },
         typeAndReturn,
         {QStringLiteral("opened QInputDialog New toolbar"),
          QStringLiteral("accepted QInputDialog New keyboard"),
          QStringLiteral("clicked QPushButton OK keyboard"),
          QStringLiteral("triggered QAction New item toolbar")}},
        {"tool bar action by its shortcut, Escape in an input dialog",
         [&] { QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier); },
         key(Qt::Key_Escape),
         {QStringLiteral("opened QInputDialog New shortcut"),
          QStringLiteral("rejected QInputDialog New keyboard"),
          QStringLiteral("triggered QAction New item shortcut")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // Has to run before the action, since the action may not return until the dialog is
        // closed, and only this timer closes it.
        QPointer<QTimer> poll = whileModal(c.inDialog);
        c.act();
        // A mnemonic clicks its button from a timer, a moment later.
        EXPECT_TRUE(waitFor([&] { return !poll; }));
        // Null after a good run, and then this does nothing. If no dialog came, it stops the timer
        // from acting on the dialog of the next case.
        delete poll;
        settle();
        EXPECT_EQ(seen(), c.seen);
    }
}

// One click on a tool bar's button is one action: its action's, with trigger `toolbar`, and a
// rule that names the button takes it as well.
TEST_F(WidgetsTest, OneRecordPerToolBarClick)
{
    // The same click under two rules, one that fits the action's text and one that fits the tool
    // button's class. Both have to end in a single record.
    struct Case {
        const char* what;
        QByteArray rules;
    } cases[] = {
        {"by the action's text",
         R"({"rules": [{"text": "Save", "record": {"how": "${trigger}", "c": "${class}"}}]})"},
        {"by the button's class",
         R"({"rules": [{"class": "QToolButton", "record": {"how": "${trigger}", "c": "${class}"}}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeRules(c.rules);
        ASSERT_TRUE(waitFor([&] {
            QTest::mouseClick(toolBar->widgetForAction(actionSave), Qt::LeftButton);
            settle();
            return !reported().empty();
        }));
        // The wait may have clicked more than once, so one more click is made and counted by
        // itself.
        QTest::mouseClick(toolBar->widgetForAction(actionSave), Qt::LeftButton);
        settle();
        const auto got = reported();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].record.value(QStringLiteral("how")), QStringLiteral("toolbar"));
        // Also under the rule for QToolButton the record describes the action: the button is a way
        // to find it, not what is reported.
        EXPECT_EQ(got[0].record.value(QStringLiteral("c")), QStringLiteral("QAction"));
    }
}

// `&` marks a mnemonic only in the texts of buttons and actions; a window title keeps it.
TEST_F(UserTriggerTest, OnlyMnemonicTextsLoseTheirAmpersands)
{
    // In a button's text "&&" stands for a real ampersand and a single "&" marks the next letter.
    // "Save && &Close" therefore reads "Save & Close".
    auto* both = new QPushButton(QStringLiteral("Save && &Close"), window->centralWidget());
    window->centralWidget()->layout()->addWidget(both);
    auto* plug = new QDialog(window.get());
    // A window title has no mnemonics. Treated like a button's text, this one would lose its
    // ampersand.
    plug->setWindowTitle(QStringLiteral("Plug & Paint"));
    settle();
    reported();
    QTest::mouseClick(both, Qt::LeftButton);
    settle();
    byProgram([&] { plug->open(); });
    settle();
    EXPECT_EQ(seen(), (QStringList{QStringLiteral("clicked QPushButton Save & Close mouse"),
                                   QStringLiteral("opened QDialog Plug & Paint program")}));
    plug->close();
}

// "typed" stands before "other", and an edit of priceEdit fits both: the first rule that fits
// takes the action, and there is one record. In "other" an empty placeholder leaves its space
// behind, so the number of spaces in an expected line tells which fields were empty.
const QByteArray newKinds = R"({"rules": [
  {"name": "view", "event": "itemActivated", "path": "*", "record": {"seen": "${event} ${row} ${column} ${text} ${trigger}"}},
  {"name": "typed", "event": "editingFinished", "path": "*/priceEdit", "record": {"seen": "${event} ${class} ${text} ${trigger}", "typed": "${displayText}"}},
  {"name": "other", "path": "*", "event": ["chosen", "editingFinished", "activated", "pageChanged", "toggled"],
   "record": {"seen": "${event} ${class} ${text} ${shortcut} ${index} ${page} ${checked} ${trigger}"}}]})";

// The kinds of user action beside buttons, actions, tabs and dialogs: each as the user does
// it, and the same change made by the host's code as `program` (or not at all, for the
// signals that only the user's choice emits).
class NewKindsTest : public UserTriggerTest {
protected:
    // Replaces the rules alone; the window and the helpers for triggers are those of the base
    // fixtures.
    QByteArray ruleFile() const override { return newKinds; }
};

TEST_F(NewKindsTest, TheOtherKindsOfUserAction)
{
    auto* central = window->centralWidget();
    auto* combo = new QComboBox(central);
    combo->addItems({QStringLiteral("Steel"), QStringLiteral("Concrete & Wood")});
    auto* name = new QLineEdit(central);
    name->setObjectName(QStringLiteral("nameEdit"));
    auto* price = new QLineEdit(central);
    price->setObjectName(QStringLiteral("priceEdit"));
    auto* count = new QSpinBox(central);
    auto* table = new QTableWidget(3, 3, central);
    // Row 1, column 2, counted from 0, which is what the record of the activated cell has to show.
    table->setItem(1, 2, new QTableWidgetItem(QStringLiteral("private note")));
    auto* check = new QCheckBox(QStringLiteral("&Round up"), central);
    auto* radioA = new QRadioButton(QStringLiteral("Metric"), central);
    auto* radioB = new QRadioButton(QStringLiteral("Imperial"), central);
    // Set before the records are cleared. Picking the other button later switches this one off
    // too, and just the one picked may be reported.
    radioA->setChecked(true);
    for (QWidget* w :
         std::initializer_list<QWidget*>{combo, name, price, count, table, check, radioA, radioB})
        central->layout()->addWidget(w);
    window->resize(640, 960);
    // A shortcut object by itself, with no action or button behind it. Its only text is the key
    // sequence.
    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+K")), window.get());
    shortcut->setObjectName(QStringLiteral("calculatorShortcut"));
    // A window of its own on the stack, without a parent, so it is deleted at the end of the test
    // and before the main window.
    QWizard wizard;
    wizard.setObjectName(QStringLiteral("newProject"));
    for (const char* page : {"pageStart", "pageDetails"}) {
        // addPage() hands the page over to the wizard. Name and title differ, so the record shows
        // which came from where: "Project pageDetails" is the title and "pageDetails" the page's
        // name.
        auto* p = new QWizardPage;
        p->setObjectName(QLatin1String(page));
        p->setTitle(QStringLiteral("Project %1").arg(QLatin1String(page)));
        wizard.addPage(p);
    }
    settle();
    reported();
    // The log is searched for typed text at the end, so it has to hold just what this test does.
    QFile::resize(logPath(), 0);

    // Types and ends the edit with Return, which makes the field tell that editing has finished.
    const auto typeInto = [](QWidget* w, const QString& text) {
        w->setFocus();
        QTest::keyClicks(w, text);
        QTest::keyClick(w, Qt::Key_Return);
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        QStringList seen;
    } cases[] = {
        {"combo box chosen by key, then set by code",
         [&] {
             combo->setFocus();
             QTest::keyClick(combo, Qt::Key_Down);
             settle();
             // Setting the index by code is no choice of the user's, so the case expects one
             // record and not two.
             byProgram([&] { combo->setCurrentIndex(0); });
         },
         {QStringLiteral("chosen QComboBox Concrete & Wood  1   keyboard")}},
        {"line edit finished, without what was typed",
         [&] {
             // This text must not turn up in the record, where the field stays empty, nor in the
             // log file, which is searched for "secret" below.
             typeInto(name, QStringLiteral("secret 123"));
             settle();
         },
         {QStringLiteral("editingFinished QLineEdit   -1   keyboard")}},
        {"spin box finished once",
         [&] { typeInto(count, QStringLiteral("42")); },
         {QStringLiteral("editingFinished QSpinBox   -1   keyboard")}},
        {"view item activated",
         [&] {
             table->setFocus();
             // Moving the current cell by code activates nothing; the Return after it does. The
             // rule "view" asks for ${text}, and so the cell's content is in this record.
             table->setCurrentCell(1, 2);
             QTest::keyClick(table->viewport(), Qt::Key_Return);
         },
         {QStringLiteral("itemActivated 1 2 private note keyboard")}},
        {"shortcut",
         [&] { QTest::keyClick(window.get(), Qt::Key_K, Qt::ControlModifier); },
         {QStringLiteral("activated QShortcut  Ctrl+K -1   shortcut")}},
        {"check box by key, then by code",
         [&] {
             // Alt+R in the expected line comes from the mnemonic of "&Round up". The index is 1
             // for checked and 0 for not checked, beside the true and false of ${checked}.
             check->setFocus();
             QTest::keyClick(check, Qt::Key_Space);
             settle();
             byProgram([&] { check->setChecked(false); });
         },
         {QStringLiteral("toggled QCheckBox Round up Alt+R 1  true keyboard"),
          QStringLiteral("toggled QCheckBox Round up Alt+R 0  false program")}},
        {"radio button picked: the one picked",
         [&] {
             // Aims at the round mark near the left edge, 6 pixels in. The layout may stretch the
             // widget far beyond its label, where a click in the middle would miss.
             QTest::mouseClick(radioB, Qt::LeftButton, {}, QPoint(6, radioB->height() / 2));
             EXPECT_TRUE(radioB->isChecked());
         },
         {QStringLiteral("toggled QRadioButton Imperial  1  true mouse")}},
        {"wizard page by its button, then by code",
         [&] {
             // Showing the wizard brings up its first page. The expected list has no line for
             // that, just for the step forward by the user and the step back by code.
             wizard.show();
             settle();
             QTest::mouseClick(wizard.button(QWizard::NextButton), Qt::LeftButton);
             settle();
             byProgram([&] { wizard.back(); });
         },
         {QStringLiteral("pageChanged QWizard Project pageDetails  1 pageDetails  mouse"),
          QStringLiteral("pageChanged QWizard Project pageStart  0 pageStart  program")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        byProgram([&] { central->setFocus(); }); // the edit that had it finishes
        settle();
        // Taking the focus away can end an edit of the case before, and its record belongs to
        // neither case. It is dropped before the case starts.
        reported();
        c.act();
        settle();
        EXPECT_EQ(seen(), c.seen);
    }
    // Typed content reaches a record only where a rule asks for a property by name.
    typeInto(price, QStringLiteral("99.5"));
    settle();
    const auto got = reported();
    // Both "typed" and "other" fit this edit. One record with the typed text shows that the first
    // rule alone took it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.value(QStringLiteral("typed")), QStringLiteral("99.5"));
    const QString log = zemtest::readAll(logPath());
    EXPECT_FALSE(log.contains(QStringLiteral("secret"))) << log.toStdString();
    // Even for the cell whose text a rule asked for, the line's own "text" member stays empty. The
    // content stands in the record, where the rule put it.
    for (const QJsonObject& line : logLines())
        EXPECT_TRUE(line.value(QStringLiteral("text")).toString().isEmpty() ||
                    line.value(QStringLiteral("event")) != QStringLiteral("itemActivated"));
}

// Takes many kinds of event with one rule, so an action that is reported twice, or under two
// kinds, shows up as an extra line. ${state} is empty except for a box with three states.
const QByteArray fidelity = R"({"rules": [
  {"path": "*", "event": ["chosen", "editingFinished", "itemActivated", "clicked", "toggled", "stateChanged",
                          "accepted", "rejected"],
   "record": {"seen": "${event} ${class} ${text} ${state} ${trigger}"}}]})";

// A style that flashes a chosen item, as some platforms' do: Qt runs a short nested loop on
// timers before the choice is made known.
class FlashingStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override
    {
        // Any other hint goes to the base style, so this is the one difference from how the
        // widgets behave elsewhere.
        if (hint == SH_Menu_FlashTriggeredItem)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// One user action, one record, with the user's trigger.
class FidelityTest : public UserTriggerTest {
protected:
    QByteArray ruleFile() const override { return fidelity; }
    void SetUp() override
    {
        // The window exists only after the base SetUp(), so the central widget can be fetched no
        // earlier.
        UserTriggerTest::SetUp();
        central = window->centralWidget();
    }
    // Puts a widget into the window's layout, which also makes the central widget its parent and
    // owner. It returns the pointer in its own class, so the caller can go on to set it up.
    template <class W>
    W* add(W* widget)
    {
        central->layout()->addWidget(widget);
        return widget;
    }
    // The user's own focus change: a click elsewhere.
    void clickAway() { QTest::mouseClick(other, Qt::LeftButton); }
    // Leaves out the lines that begin with the given event. With "clicked" it hides the clicks of
    // clickAway() and of a dialog's buttons. It reads through seen(), so the lines left out are
    // gone as well.
    QStringList seenBut(const QString& event)
    {
        QStringList out;
        for (const QString& line : seen())
            if (!line.startsWith(event))
                out << line;
        return out;
    }
    QWidget* central = nullptr;
};

TEST_F(FidelityTest, AComboItemChosenFromThePopUpByKeyIsTheKeyboards)
{
    // setStyle() does not take ownership, and the combo box lives until TearDown(). The style is
    // therefore taken off again in the last line, before this local goes away.
    FlashingStyle style;
    auto* combo = add(new QComboBox);
    combo->setStyle(&style);
    combo->addItems({QStringLiteral("Steel"), QStringLiteral("Concrete")});
    settle();
    reported();
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier); // opens the pop-up
    // The list takes key events only once it is on screen.
    ASSERT_TRUE(waitFor([&] { return combo->view()->isVisible(); }));
    QTest::keyClick(combo->view(), Qt::Key_Down);
    byProgram([] {}); // the program's own events, as a running host has between two keys
    QTest::keyClick(combo->view(), Qt::Key_Return);
    // The style's flash runs on timers, so the pop-up closes, and the choice is made known, some
    // time after the key.
    ASSERT_TRUE(waitFor([&] { return !combo->view()->isVisible(); }));
    settle();
    // The pop-up's own list is a part of the combo box: no item of its own.
    EXPECT_EQ(seen(), QStringList{QStringLiteral("chosen QComboBox Concrete  keyboard")});
    combo->setStyle(nullptr);
}

// A click that the program delays after the user's input (animateClick) is the user's.
TEST_F(FidelityTest, ADelayedClickTakesTheTriggerOfTheInputThatStartedIt)
{
    auto* edit = add(new QLineEdit);
    auto* go = add(new QPushButton(QStringLiteral("Go")));
    // animateClick() shows the button pressed and clicks it from a timer a moment later. By then
    // the key event is over, and the service has to link the click to it.
    QObject::connect(edit, &QLineEdit::returnPressed, go, [go] { go->animateClick(); });
    settle();
    reported();
    QStringList got;
    // Reading the lines takes them away, so each try adds to the list. A line that a failed try
    // had read and dropped could not be compared afterwards.
    const auto clicked = [&] {
        got << seen();
        return !got.isEmpty();
    };
    edit->setFocus();
    // The field is empty and unchanged, so this Return brings no line for an edit, just the later
    // click.
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(waitFor(clicked));
    EXPECT_EQ(got, QStringList{QStringLiteral("clicked QPushButton Go  keyboard")});
    got.clear();
    // The same delayed click with no input before it. If the trigger of the earlier Return were
    // still remembered, "keyboard" would stand here.
    byProgram([go] { go->animateClick(); }); // the program's own stays the program's
    ASSERT_TRUE(waitFor(clicked));
    EXPECT_EQ(got, QStringList{QStringLiteral("clicked QPushButton Go  program")});
}

// Each edit is reported once: when it ends with a text the user changed since its last
// report. A cancelled dialog's edit is none.
TEST_F(FidelityTest, AnEditIsReportedOnceAndACancelledOneNot)
{
    auto* edit = add(new QLineEdit);
    auto* count = add(new QSpinBox);
    auto* search = add(new QComboBox);
    search->setEditable(true);
    search->addItems({QStringLiteral("pipe"), QStringLiteral("valve")});
    // Clears the text that addItems() brought in. The change is the program's and must not count
    // as an edit of the user's.
    search->setEditText(QString());
    settle();
    reported();
    // The cases build on one another: the second needs the field as the first left it, and the
    // last needs the combo box at "valve".
    struct Case {
        const char* what;
        std::function<void()> act;
        QStringList seen;
    } cases[] = {
        {"Return, then a focus change",
         [&] {
             edit->setFocus();
             QTest::keyClicks(edit, QStringLiteral("abc"));
             QTest::keyClick(edit, Qt::Key_Return);
             // Qt also ends an edit when the field loses the focus, so Return and this click are
             // two ends of one edit. One line is expected.
             clickAway();
         },
         {QStringLiteral("editingFinished QLineEdit   keyboard")}},
        {"Return twice with no change between",
         [&] {
             edit->setFocus();
             // The text has not changed since the last report, so neither the Return nor the loss
             // of focus is worth a record.
             QTest::keyClick(edit, Qt::Key_Return);
             clickAway();
         },
         {}},
        {"a spin box: Return, then a focus change",
         [&] {
             count->setFocus();
             // Up changes the value from 0 to 1 without any typing, and this counts as the user's
             // edit all the same.
             QTest::keyClick(count, Qt::Key_Up);
             QTest::keyClick(count, Qt::Key_Return);
             clickAway();
         },
         {QStringLiteral("editingFinished QSpinBox   keyboard")}},
        {"an editable combo box: typing, then Tab",
         [&] {
             search->setFocus();
             QTest::keyClicks(search, QStringLiteral("pipe"));
             QTest::keyClick(search, Qt::Key_Tab);
         },
         {QStringLiteral("editingFinished QComboBox   keyboard")}},
        {"an editable combo box: typing, then Return",
         [&] {
             search->setFocus();
             // Starts from an empty field again, as the case before typed "pipe". "valve" is also
             // one of the items, yet the case expects a finished edit and no "chosen".
             search->setEditText(QString());
             QTest::keyClicks(search, QStringLiteral("valve"));
             QTest::keyClick(search, Qt::Key_Return);
             clickAway();
         },
         {QStringLiteral("editingFinished QComboBox   keyboard")}},
        {"an editable combo box: an item chosen from its pop-up",
         [&] {
             search->showPopup();
             ASSERT_TRUE(waitFor([&] { return search->view()->isVisible(); }));
             // Moves from "valve" up to "pipe". Choosing it changes the text in the field too, but
             // that is a choice and not an edit, so no second line may follow when the focus
             // leaves.
             QTest::keyClick(search->view(), Qt::Key_Up);
             QTest::keyClick(search->view(), Qt::Key_Return);
             clickAway();
         },
         {QStringLiteral("chosen QComboBox pipe  keyboard")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        settle();
        EXPECT_EQ(seenBut(QStringLiteral("clicked")), c.seen);
    }

    // In a dialog: Return accepts with one edit; Escape cancels it and the edit is none.
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        // The name is typed in both rounds; just the last key differs. What is tested is therefore
        // how the dialog ends, not whether something was typed.
        QPointer<QTimer> poll = whileModal([accept](QWidget* modal) {
            QTest::keyClicks(modal->focusWidget(), QStringLiteral("name"));
            QTest::keyClick(modal->focusWidget(), accept ? Qt::Key_Return : Qt::Key_Escape);
        });
        // getText() does not return before the timer above has closed the dialog, so the timer has
        // to be there first.
        byProgram(
            [&] { QInputDialog::getText(window.get(), QStringLiteral("New"), QStringLiteral("Name:")); });
        EXPECT_TRUE(waitFor([&] { return !poll; }));
        settle();
        // The edit comes before the dialog's end, because Return finishes the field first. With
        // Escape the typed text is given up and only the rejection is told.
        EXPECT_EQ(seenBut(QStringLiteral("clicked")),
                  accept ? (QStringList{QStringLiteral("editingFinished QLineEdit   keyboard"),
                                        QStringLiteral("accepted QInputDialog New  keyboard")})
                         : QStringList{QStringLiteral("rejected QInputDialog New  keyboard")});
    }
}

TEST_F(FidelityTest, ATriStateBoxTellsEachNewStateByName)
{
    auto* box = add(new QCheckBox(QStringLiteral("Round")));
    // Each click goes one state on: unchecked, partially checked, checked and back to unchecked.
    // Three clicks make the full round.
    box->setTristate(true);
    settle();
    reported();
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
        settle();
    }
    // Starts from unchecked, where the third click left it, so this is a real change and the
    // program's own.
    byProgram([box] { box->setCheckState(Qt::PartiallyChecked); });
    // The rule also names "toggled", but a box with three states is told by "stateChanged" alone:
    // true and false could not tell the middle state.
    EXPECT_EQ(seen(), (QStringList{QStringLiteral("stateChanged QCheckBox Round partiallyChecked mouse"),
                                   QStringLiteral("stateChanged QCheckBox Round checked mouse"),
                                   QStringLiteral("stateChanged QCheckBox Round unchecked mouse"),
                                   QStringLiteral("stateChanged QCheckBox Round partiallyChecked program")}));
}

// Unnamed siblings of one class are told apart by their number among them, and rich text is
// shown as the plain text it reads as: a rule can be written from discovery's lines alone.
TEST_F(FidelityTest, DiscoveryTellsUnnamedSiblingsApartAndShowsRichTextPlain)
{
    writeRules(R"({"discovery": true, "rules": [
      {"name": "second", "path": "MainWindow/central/[QComboBox#2]", "record": {"fncode": 2}},
      {"name": "evaluate", "event": "pageChanged", "text": "Evaluate Super Product One™", "record": {"fncode": 3}}]})");
    QComboBox* combos[3];
    // A reference to the array's element, so the pointers are stored and can be used to walk
    // through the boxes below. None gets a name, and that is what makes their numbers matter.
    for (QComboBox*& combo : combos) {
        combo = add(new QComboBox);
        combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
    }
    QWizard wizard;
    wizard.setObjectName(QStringLiteral("licenseWizard"));
    wizard.addPage(new QWizardPage);
    auto* evaluate = new QWizardPage;
    // The markup goes and &trade; becomes the sign itself, so the title reads as the text that the
    // rule "evaluate" names.
    evaluate->setTitle(QStringLiteral("Evaluate <i>Super Product One</i>&trade;"));
    wizard.addPage(evaluate);
    // Looks for a "seen" line and not for a record, since the fixture's first rules record these
    // clicks as well.
    ASSERT_TRUE(waitFor([&] {
        clickAway(); // till the new rules are read
        const QVector<QJsonObject> lines = logLines();
        return std::any_of(lines.begin(), lines.end(), [](const QJsonObject& line) {
            return line.value(QStringLiteral("kind")) == QStringLiteral("seen");
        });
    }));
    QFile::resize(logPath(), 0);
    reported();
    for (QComboBox* combo : combos) {
        combo->setFocus();
        // Down goes from "a" to "b", which is a choice by the user in each of the three boxes.
        QTest::keyClick(combo, Qt::Key_Down);
    }
    wizard.show();
    settle();
    QTest::mouseClick(wizard.button(QWizard::NextButton), Qt::LeftButton);
    settle();
    QStringList lines;
    for (const QJsonObject& line : logLines()) {
        const QString event = line.value(QStringLiteral("event")).toString();
        // The click on the wizard's Next button is seen as well. The filter keeps the two kinds
        // this test is about.
        if (line.value(QStringLiteral("kind")) == QStringLiteral("seen") &&
            (event == QStringLiteral("chosen") || event == QStringLiteral("pageChanged")))
            lines << line.value(QStringLiteral("path")).toString() + QLatin1Char(' ') +
                         line.value(QStringLiteral("text")).toString() + QLatin1Char(' ') +
                         line.value(QStringLiteral("rule")).toString(QStringLiteral("-"));
    }
    // Numbers count from 1 and the first box shows none: [QComboBox], [QComboBox#2],
    // [QComboBox#3]. The rule with #2 takes the second box alone.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("MainWindow/central/[QComboBox] b -"),
                                  QStringLiteral("MainWindow/central/[QComboBox#2] b second"),
                                  QStringLiteral("MainWindow/central/[QComboBox#3] b -"),
                                  QStringLiteral("licenseWizard Evaluate Super Product One™ evaluate")}));
    EXPECT_EQ(reportedValues(QStringLiteral("fncode")),
              (QStringList{QStringLiteral("2"), QStringLiteral("3")}));
}

// A tab's change shows the tab's text, and an unnamed widget that a label is the buddy of
// stands in its path by that label's text as shown; a rule that names it by its number, as
// before, still matches.
TEST_F(FidelityTest, DiscoveryShowsTabTextsAndLabelledWidgetsByTheirLabels)
{
    writeRules(R"({"discovery": true, "rules": [
      {"name": "summary", "event": "currentChanged", "text": "Summary & totals", "record": {"fncode": 4, "tab": "${text}"}},
      {"name": "named", "path": "MainWindow/central/[QLineEdit=Name:]", "record": {"fncode": 5}},
      {"name": "numbered", "path": "MainWindow/central/[QLineEdit#2]", "record": {"fncode": 6}}]})");
    // Shown as "Summary & totals": "&&" gives one ampersand and the single one before "totals"
    // falls away. The rule matches the text as shown, not as it was set.
    tabs->setTabText(1, QStringLiteral("Summary && &totals"));
    // A tab bar by itself, outside a tab widget. Its tabs have texts but no pages to take a name
    // from.
    auto* bar = add(new QTabBar);
    bar->setObjectName(QStringLiteral("bar"));
    bar->addTab(QStringLiteral("&One"));
    bar->addTab(QStringLiteral("T&wo"));
    // A label that is no field's buddy. It stands in the same layout and must not lend its text to
    // a neighbour.
    add(new QLabel(QStringLiteral("A note")));
    QLineEdit* edits[3];
    // Made first and put into the layout later, each after its label. Their order in the layout
    // gives the numbers that the rule "numbered" and the paths below count by.
    for (QLineEdit*& edit : edits)
        edit = new QLineEdit;
    auto* name = add(new QLabel(QStringLiteral("&Name:")));
    name->setBuddy(edits[0]);
    add(edits[0]);
    auto* mail = add(new QLabel(QStringLiteral("<b>E-mail</b> &amp; phone:")));
    mail->setBuddy(edits[1]);
    add(edits[1]);
    // The third field has no label and so keeps its number in the path, [QLineEdit#3].
    add(edits[2]);
    ASSERT_TRUE(waitFor([&] {
        clickAway(); // till the new rules are read
        const QVector<QJsonObject> lines = logLines();
        return std::any_of(lines.begin(), lines.end(), [](const QJsonObject& line) {
            return line.value(QStringLiteral("kind")) == QStringLiteral("seen");
        });
    }));
    QFile::resize(logPath(), 0);
    reported();
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(1).center());
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    for (QLineEdit* edit : edits) {
        edit->setFocus();
        // One letter is enough: an edit without a change would not be reported. The click after it
        // ends the edit.
        QTest::keyClicks(edit, QStringLiteral("x"));
        clickAway();
    }
    settle();
    QStringList lines;
    for (const QJsonObject& line : logLines()) {
        const QString event = line.value(QStringLiteral("event")).toString();
        if (line.value(QStringLiteral("kind")) == QStringLiteral("seen") &&
            (event == QStringLiteral("currentChanged") || event == QStringLiteral("editingFinished"))) {
            lines << line.value(QStringLiteral("path")).toString() + QLatin1Char(' ') +
                         line.value(QStringLiteral("text")).toString() + QLatin1Char(' ') +
                         line.value(QStringLiteral("rule")).toString(QStringLiteral("-"));
            // Written where a label's text has taken the place of the number in the path. It keeps
            // the path by number at hand for rules that use it.
            if (line.contains(QStringLiteral("indexedPath")))
                lines << QStringLiteral("  as ") + line.value(QStringLiteral("indexedPath")).toString();
        }
    }
    // The second field shows its label, "E-mail & phone:", and is taken by the rule that says
    // [QLineEdit#2]. So both forms of one path match, and older rules go on working.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("MainWindow/central/tabs Summary & totals summary"),
                                  QStringLiteral("MainWindow/central/bar Two -"),
                                  QStringLiteral("MainWindow/central/[QLineEdit=Name:]  named"),
                                  QStringLiteral("  as MainWindow/central/[QLineEdit]"),
                                  QStringLiteral("MainWindow/central/[QLineEdit=E-mail & phone:]  numbered"),
                                  QStringLiteral("  as MainWindow/central/[QLineEdit#2]"),
                                  QStringLiteral("MainWindow/central/[QLineEdit#3]  -")}));
    QStringList records;
    for (const Reported& r : reported())
        records << r.record.value(QStringLiteral("fncode")).toVariant().toString() + QLatin1Char(' ') +
                       r.record.value(QStringLiteral("tab")).toString();
    // Just the rule "summary" has a "tab" member, so the other two records end with the separating
    // space.
    EXPECT_EQ(records, (QStringList{QStringLiteral("4 Summary & totals"), QStringLiteral("5 "),
                                    QStringLiteral("6 ")}));
}

// A change that the program makes while the handler of a user's action runs follows that
// action: it says so, in records and discovery, and only a rule that asks for follow-ons
// takes it.
TEST_F(WidgetsTest, AChangeTheProgramMakesForAUsersActionFollowsIt)
{
    writeRules(R"({"discovery": true, "rules": [
      {"name": "tabs", "event": "currentChanged", "path": "*/tabs", "record": {"fncode": 1}},
      {"name": "after", "event": ["currentChanged", "toggled"], "path": "*", "follows": "*",
       "record": {"fncode": 2, "after": "${follows}", "how": "${trigger}"}}]})");
    auto* actionNew = new QAction(QStringLiteral("&New"), window.get());
    actionNew->setObjectName(QStringLiteral("actionNew"));
    menuFile->addAction(actionNew);
    // The new tab is made current inside the action's handler. The tab change is thus the
    // program's, but the user's menu click is what caused it.
    QObject::connect(actionNew, &QAction::triggered, tabs,
                     [this] { tabs->setCurrentIndex(tabs->addTab(new QWidget, QStringLiteral("new"))); });
    auto* metric = new QCheckBox(QStringLiteral("Metric"));
    window->centralWidget()->layout()->addWidget(metric);
    // Takes a check box along when the button is clicked: a second kind of change that follows a
    // user's action, this time by a direct mouse click.
    QObject::connect(other, &QPushButton::clicked, metric, [metric] { metric->setChecked(true); });
    ASSERT_TRUE(waitFor([&] {
        QTest::mouseClick(calculate, Qt::LeftButton); // till the new rules are read
        return !logLines().isEmpty();
    }));
    QFile::resize(logPath(), 0);
    reported();
    clickMenuItem(actionNew);
    settle();
    QTest::mouseClick(other, Qt::LeftButton);
    settle();
    // Here the user changes the tab directly. Nothing came before it that it could follow, so the
    // rule without "follows" gets it.
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(0).center());
    settle();
    QStringList got;
    for (const Reported& r : reported())
        got << QString::number(r.record.value(QStringLiteral("fncode")).toInt()) + QLatin1Char(' ') +
                   r.record.value(QStringLiteral("after")).toString() + QLatin1Char(' ') +
                   r.record.value(QStringLiteral("how")).toString();
    // The change made for the menu action fits "tabs" by event and path too, but that rule does
    // not ask for follow-ons, so "after" takes it. ${follows} is the path of the action that
    // caused it and ${trigger} is that action's trigger. The last record has neither member.
    EXPECT_EQ(got,
              (QStringList{QStringLiteral("2 MainWindow/actionNew menu"),
                           QStringLiteral("2 MainWindow/central/otherButton mouse"), QStringLiteral("1  ")}));
    QStringList follows;
    for (const QJsonObject& line : logLines()) {
        if (line.value(QStringLiteral("kind")) == QStringLiteral("seen"))
            follows << line.value(QStringLiteral("event")).toString() + QLatin1Char(' ') +
                           line.value(QStringLiteral("follows")).toString(QStringLiteral("-"));
    }
    // The tab change is logged before the "triggered" it follows, while "toggled" comes after its
    // "clicked". A reader of the log has to go by "follows" and not by the order of lines.
    EXPECT_EQ(follows, (QStringList{QStringLiteral("currentChanged MainWindow/actionNew"),
                                    QStringLiteral("triggered -"), QStringLiteral("clicked -"),
                                    QStringLiteral("toggled MainWindow/central/otherButton"),
                                    QStringLiteral("currentChanged -")}));
}

// A view item's text reaches neither a record nor the log file unless a rule asks for ${text},
// and no rule can match on it.
TEST_F(WidgetsTest, AViewItemsTextIsGivenOnlyWhenARuleAsksForIt)
{
    // "by text" stands first and would take the cell "private note" if a rule could match on a
    // cell's text. The record then has code 1 instead of 2.
    writeRules(R"({"discovery": true, "rules": [
      {"name": "by text", "event": "itemActivated", "text": "private*", "record": {"fncode": 1}},
      {"name": "item", "event": "itemActivated", "path": "*", "record": {"fncode": 2, "at": "${row} ${column}", "label": "${objectName}"}}]})");
    auto* table = new QTableWidget(3, 3);
    window->centralWidget()->layout()->addWidget(table);
    table->setItem(1, 2, new QTableWidgetItem(QStringLiteral("private note")));
    table->setFocus();
    table->setCurrentCell(1, 2);
    // None of the fixture's first rules takes an activated cell, so the first record shows that
    // the new file has been read.
    ASSERT_TRUE(waitFor([&] {
        QTest::keyClick(table->viewport(), Qt::Key_Return);
        return !reported().empty();
    }));
    // The log is emptied and Return pressed once more, so the checks below look at one activation
    // under the new rules.
    QFile::resize(logPath(), 0);
    QTest::keyClick(table->viewport(), Qt::Key_Return);
    settle();
    const auto got = reported();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.value(QStringLiteral("fncode")), 2);
    EXPECT_EQ(got[0].record.value(QStringLiteral("at")), QStringLiteral("1 2"));
    const QString record = QString::fromUtf8(QJsonDocument(got[0].record).toJson());
    EXPECT_FALSE(record.contains(QStringLiteral("private"))) << record.toStdString();
    const QString log = zemtest::readAll(logPath());
    // An empty file would pass the check after it without proving anything.
    EXPECT_FALSE(log.isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("private"))) << log.toStdString();
}

// A service started after the window was built sees what the user reaches through menus,
// tool bars and shortcuts, also actions owned by an object outside the window.
class LateStartTest : public UserTriggerTest {
protected:
    void SetUp() override
    {
        // Calls the first fixture's SetUp() directly, past the one that starts the service before
        // it builds the window. Here the order is the other way round: window and action first,
        // service last.
        zemtest::ActionLogTest::SetUp();
        build();
        plugin = std::make_unique<QObject>();
        // This name is the first part of the action's path, exportPlugin/actionExport. The object
        // has no tie to the window but the menu and the tool bar that the action is added to.
        plugin->setObjectName(QStringLiteral("exportPlugin"));
        actionExport = new QAction(QStringLiteral("E&xport"), plugin.get());
        actionExport->setObjectName(QStringLiteral("actionExport"));
        actionExport->setShortcut(QKeySequence(QStringLiteral("Ctrl+E")));
        menuFile->addAction(actionExport);
        toolBar->addAction(actionExport);
        settle();
        // The rule takes only what belongs to the plugin, so a record proves that the action was
        // found although its owner is not in the window's tree.
        start(
            R"({"discovery": true, "rules": [{"path": "exportPlugin/*", "record": {"seen": "${event} ${path} ${text} ${trigger}"}}]})");
    }
    void TearDown() override
    {
        UserTriggerTest::TearDown();
        // Goes after the window, so the menu and the tool bar are gone before the action they show
        // is deleted.
        plugin.reset();
    }
    std::unique_ptr<QObject> plugin;
    QAction* actionExport = nullptr;
};

TEST_F(LateStartTest, ActionsFromAnyOwnerAreSeen)
{
    // The same action by menu, tool bar and shortcut: three records, each with its own trigger.
    clickMenuItem(actionExport);
    settle();
    QTest::mouseClick(toolBar->widgetForAction(actionExport), Qt::LeftButton);
    settle();
    QTest::keyClick(window.get(), Qt::Key_E, Qt::ControlModifier);
    settle();
    EXPECT_EQ(seen(), (QStringList{QStringLiteral("triggered exportPlugin/actionExport Export menu"),
                                   QStringLiteral("triggered exportPlugin/actionExport Export toolbar"),
                                   QStringLiteral("triggered exportPlugin/actionExport Export shortcut")}));
    // Counts the lines for this one action, a comparison adding 1 or 0. Three uses have to give
    // three "seen" lines; a larger number would mean that the action is watched more than once.
    int seenLines = 0;
    for (const QJsonObject& line : logLines())
        seenLines += line.value(QStringLiteral("kind")) == QStringLiteral("seen") &&
                     line.value(QStringLiteral("path")) == QStringLiteral("exportPlugin/actionExport");
    EXPECT_EQ(seenLines, 3);
}

} // namespace
