// The estimator: a small Qt Widgets host of ZEM. It reports nothing itself: the action-log
// service beside ZEM reports what its rule file names.
//
//   estimator [--script] [--screenshot FILE] [--consent-screenshot FILE]
//
// --script plays a short session with real mouse clicks and key sequences, then quits.
// --screenshot saves the window as it is drawn (offscreen too) and quits.
// --consent-screenshot saves the consent prompt, its details open, and quits.
// On a start where nobody has decided about consent yet, the consent prompt asks first.
#include <QtCore/QCommandLineParser>
#include <QtCore/QDateTime>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

#include <IZEM.h>
#ifdef ZEM_ESTIMATOR_CONSENT
#  include <ZEMConsentPrompt.h>
#endif

#include <stdexcept>
#include <string>

namespace {

// The host's context values, as an estimating application would answer them.
class Context final : public IZEMValueProvider {
public:
    // Keys are compared exactly, case included, and the answer is worked out anew at each call.
    QString value(const QString& key) override
    {
        if (key == QLatin1String("ModuleID"))
            return QStringLiteral("estimator");
        if (key == QLatin1String("prjname"))
            return QStringLiteral("Line 35kV Riverside");
        if (key == QLatin1String("projectid"))
            return QStringLiteral("P-2026-0042");
        // The member below is filled once, so repeated questions during one run get the same id.
        if (key == QLatin1String("sessionid"))
            return session;
        // Taken at the moment of the call, in UTC with milliseconds, so two calls may differ.
        if (key == QLatin1String("trigertime"))
            return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        // The same text is passed to initialize() in main(); change both together.
        if (key == QLatin1String("ver"))
            return QStringLiteral("5.0.3");
        // A key not listed above gives a null string, not an error.
        return QString();
    }
    // Made when the Context is constructed, so each provider object has its own id: 36 characters,
    // hyphens included, without the braces.
    const QString session = QUuid::createUuid().toString(QUuid::WithoutBraces);
};

// The scripted session needs each window it clicks in to be on screen.
void need(bool shown, const char* what)
{
    // The exception leaves play() at once, skipping the remaining steps; main() catches it, prints
    // the text and ends with status 1.
    if (!shown)
        throw std::runtime_error(std::string(what) + " was not shown");
}

// Creates an action, names it and appends it to the menu, so the order of calls is the order of
// the entries. Without a shortcut argument the action gets none.
QAction* addAction(QMainWindow* window, QMenu* menu, const char* name, const QString& text,
                   const QString& shortcut = QString())
{
    // The window is the parent and so owns the action; the menu and the tool bar merely refer to
    // it.
    auto* action = new QAction(text, window);
    action->setObjectName(QLatin1String(name));
    if (!shortcut.isEmpty())
        action->setShortcut(QKeySequence(shortcut));
    menu->addAction(action);
    return action;
}

// The window is held by value and the pointers refer to objects that end up in its Qt parent tree,
// so destroying the window deletes them and nothing here may delete them separately. The
// constructor builds and connects everything; clickMenu(), key() and click() drive it with
// simulated input, and play() strings those together into the session.
struct Estimator {
    QMainWindow window;
    QMenu *menuFile, *menuEdit, *menuTools;
    QAction *actionNew, *actionOpen, *actionSave, *actionExport, *actionCopy, *actionPaste, *actionCalculator,
        *actionSettings;
    QToolBar* toolBar;
    QTabWidget* tabs;
    QTableWidget* items;
    QPushButton *addItem, *calculate;
    QDialog* settings;
    QDialogButtonBox* settingsButtons;

    Estimator()
    {
        window.setObjectName(QStringLiteral("EstimatorWindow"));
        window.setWindowTitle(QStringLiteral("Estimator - Line 35kV Riverside"));
        window.menuBar()->setObjectName(QStringLiteral("menuBar"));
        menuFile = window.menuBar()->addMenu(QStringLiteral("&File"));
        menuFile->setObjectName(QStringLiteral("menuFile"));
        actionNew = addAction(&window, menuFile, "actionNewProject", QStringLiteral("&New project..."),
                              QStringLiteral("Ctrl+N"));
        actionOpen = addAction(&window, menuFile, "actionOpenProject", QStringLiteral("&Open project..."),
                               QStringLiteral("Ctrl+O"));
        actionSave = addAction(&window, menuFile, "actionSaveProject", QStringLiteral("&Save"),
                               QStringLiteral("Ctrl+S"));
        menuFile->addSeparator();
        actionExport =
            addAction(&window, menuFile, "actionExportExcel", QStringLiteral("&Export to Excel..."));
        menuEdit = window.menuBar()->addMenu(QStringLiteral("&Edit"));
        menuEdit->setObjectName(QStringLiteral("menuEdit"));
        actionCopy =
            addAction(&window, menuEdit, "actionCopy", QStringLiteral("&Copy"), QStringLiteral("Ctrl+C"));
        actionPaste =
            addAction(&window, menuEdit, "actionPaste", QStringLiteral("&Paste"), QStringLiteral("Ctrl+V"));
        menuTools = window.menuBar()->addMenu(QStringLiteral("&Tools"));
        menuTools->setObjectName(QStringLiteral("menuTools"));
        actionCalculator = addAction(&window, menuTools, "actionCalculator", QStringLiteral("&Calculator"));
        actionSettings =
            addAction(&window, menuTools, "actionProjectSettings", QStringLiteral("Project &settings..."));

        toolBar = window.addToolBar(QStringLiteral("Main"));
        toolBar->setObjectName(QStringLiteral("toolBarMain"));
        // The actions are given no icons, so the buttons show their text.
        toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // The tool bar shares the menu's QAction objects, so either way in triggers the same
        // action. play() looks up the buttons of actionCalculator and actionSave with
        // widgetForAction(), which gives null for an action that is not on the bar.
        for (QAction* action : {actionNew, actionOpen, actionSave, actionCalculator})
            toolBar->addAction(action);

        // Created without a parent; setCentralWidget() below hands it to the window, along with
        // the widgets its layout holds.
        auto* central = new QWidget;
        central->setObjectName(QStringLiteral("centralWidget"));
        auto* layout = new QVBoxLayout(central);
        tabs = new QTabWidget;
        tabs->setObjectName(QStringLiteral("tabBills"));
        // The 3 rows and 4 columns must agree with the array and both loops below.
        items = new QTableWidget(3, 4);
        items->setObjectName(QStringLiteral("tableBillItems"));
        items->setHorizontalHeaderLabels({QStringLiteral("Code"), QStringLiteral("Description"),
                                          QStringLiteral("Unit"), QStringLiteral("Quantity")});
        const char* rows[][4] = {{"030101", "Tower foundation, concrete", "m3", "126.5"},
                                 {"030204", "Steel tower erection", "t", "48.2"},
                                 {"030312", "Conductor stringing, 35kV", "km", "12.8"}};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c)
                items->setItem(r, c, new QTableWidgetItem(QString::fromUtf8(rows[r][c])));
        }
        // The last column, Quantity, takes the width left over; column 1, Description, gets a
        // fixed starting width.
        items->horizontalHeader()->setStretchLastSection(true);
        items->setColumnWidth(1, 220);
        auto* summary = new QLabel(QStringLiteral("Total: 1,284,600.00"));
        summary->setObjectName(QStringLiteral("pageSummary"));
        auto* pageItems = new QWidget;
        pageItems->setObjectName(QStringLiteral("pageBillItems"));
        (new QVBoxLayout(pageItems))->addWidget(items);
        tabs->addTab(pageItems, QStringLiteral("Bill items"));
        // The second tab, index 1, is the one play() clicks through tabRect(1); the label itself
        // serves as the page.
        tabs->addTab(summary, QStringLiteral("Summary"));
        layout->addWidget(tabs);
        auto* buttons = new QHBoxLayout;
        addItem = new QPushButton(QStringLiteral("&Add item"));
        addItem->setObjectName(QStringLiteral("addItemButton"));
        // The ampersand makes L the mnemonic key, leaving A for the button beside it.
        calculate = new QPushButton(QStringLiteral("Ca&lculate"));
        calculate->setObjectName(QStringLiteral("calculateButton"));
        // Added before the buttons, the stretch takes up the spare width and pushes them to the
        // right.
        buttons->addStretch();
        buttons->addWidget(addItem);
        buttons->addWidget(calculate);
        layout->addLayout(buttons);
        window.setCentralWidget(central);
        window.statusBar()->setObjectName(QStringLiteral("statusBar"));
        window.statusBar()->showMessage(QStringLiteral("Ready"));

        // The parent makes the window own the dialog and keeps it in front; it stays hidden until
        // actionSettings opens it.
        settings = new QDialog(&window);
        settings->setObjectName(QStringLiteral("ProjectSettingsDialog"));
        settings->setWindowTitle(QStringLiteral("Project settings"));
        auto* form = new QFormLayout(settings);
        auto* name = new QLineEdit(QStringLiteral("Line 35kV Riverside"));
        name->setObjectName(QStringLiteral("projectNameEdit"));
        auto* voltage = new QComboBox;
        voltage->setObjectName(QStringLiteral("voltageCombo"));
        voltage->addItems({QStringLiteral("10kV"), QStringLiteral("35kV"), QStringLiteral("110kV")});
        form->addRow(QStringLiteral("Project"), name);
        form->addRow(QStringLiteral("Voltage"), voltage);
        settingsButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        settingsButtons->setObjectName(QStringLiteral("buttonBox"));
        form->addRow(settingsButtons);
        QObject::connect(settingsButtons, &QDialogButtonBox::accepted, settings, &QDialog::accept);
        QObject::connect(settingsButtons, &QDialogButtonBox::rejected, settings, &QDialog::reject);
        // open() shows the dialog modally but returns at once, so play() can go on and click its
        // OK button. A call to exec() here would hold the script inside clickMenu() until the
        // dialog closed.
        QObject::connect(actionSettings, &QAction::triggered, settings, &QDialog::open);
        // The row count is the index just past the end, so the row is appended: with 3 rows,
        // insertRow(3) makes the fourth, with no items in its cells. Passing items as the context
        // drops the connection when the table goes; the lambda captures this, so the Estimator
        // must stay where it was built.
        QObject::connect(addItem, &QPushButton::clicked, items,
                         [this] { items->insertRow(items->rowCount()); });
        window.resize(760, 420);
    }

    // Opens a menu by clicking its title and then clicks the entry. Each position is taken from
    // the widget that receives the click, since actionGeometry() answers in that widget's own
    // coordinates.
    void clickMenu(QMenu* menu, QAction* action)
    {
        QMenuBar* bar = window.menuBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
        // The entry can be clicked only once the popup is on screen; if the wait runs out, need()
        // throws.
        need(QTest::qWaitForWindowExposed(menu), "the menu");
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        // Runs the event loop for 20 ms so that events queued by the click are handled before the
        // next step.
        QTest::qWait(20);
    }
    // Control is the default modifier, so key(Qt::Key_N) sends Ctrl+N, the shortcut given to
    // actionNew. The key goes to the main window, whichever child has the focus.
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier)
    {
        QTest::keyClick(&window, Qt::Key(key), modifiers);
        QTest::qWait(20);
    }
    // QTest reads a null point as the centre of the widget, so leaving out the position clicks the
    // middle. As QPoint(0, 0) is that null point, the exact top-left pixel cannot be asked for.
    void click(QWidget* widget, QPoint at = QPoint())
    {
        QTest::mouseClick(widget, Qt::LeftButton, {}, at);
        QTest::qWait(20);
    }

    // A short session: what a user does in a minute, by mouse and keyboard.
    void play()
    {
        key(Qt::Key_N);                  // new project, by shortcut
        clickMenu(menuFile, actionOpen); // open, from the menu
        click(addItem);                  // a button
        // Clicking the button before this can move the focus to it, so the table is given the
        // focus for the copy and paste steps.
        items->setFocus();
        key(Qt::Key_C); // copy and paste, by shortcut
        key(Qt::Key_V);
        // The click goes to the tab bar, not to the tab widget, because tabRect() is in the bar's
        // coordinates.
        click(tabs->tabBar(), tabs->tabBar()->tabRect(1).center()); // the summary page
        click(toolBar->widgetForAction(actionCalculator));          // the calculator, from the tool bar
        click(toolBar->widgetForAction(actionSave));                // save, from the tool bar
        key(Qt::Key_S);                                             // and by shortcut
        clickMenu(menuFile, actionExport);                          // export, from the menu
        clickMenu(menuTools, actionSettings);                       // the settings dialog, accepted
        // clickMenu() returns while the dialog is open, so its appearance has to be awaited before
        // OK is clicked; that click closes it through accept().
        need(QTest::qWaitForWindowExposed(settings), "the settings dialog");
        click(settingsButtons->button(QDialogButtonBox::Ok));
    }
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A small estimating window, a host of ZEM."));
    parser.addHelpOption();
    const QCommandLineOption script(QStringLiteral("script"),
                                    QStringLiteral("Play a short session, then quit."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save the window to FILE, then quit."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption consentScreenshot(QStringLiteral("consent-screenshot"),
                                               QStringLiteral("Save the consent prompt to FILE, then quit."),
                                               QStringLiteral("FILE"));
    parser.addOptions({script, screenshot, consentScreenshot});
    parser.process(application);

    Context context;
    IZEM* recorder = zem();
    recorder->setValueProvider(&context);
    recorder->initialize(QStringLiteral("estimator"),
                         QStringLiteral("5.0.3")); // starts the action-log service
    recorder->registerModule(QStringLiteral("estimator"));

    Estimator estimator;
    estimator.window.show();
    estimator.window.activateWindow();

    int status = 0;
    try {
        need(QTest::qWaitForWindowActive(&estimator.window), "the window");
#ifdef ZEM_ESTIMATOR_CONSENT
        const ZEMConsent::Facts facts = ZEMConsent::readFacts();
        ZEMConsent::loadTranslation();
        if (parser.isSet(consentScreenshot)) {
            ZEMConsent::Prompt prompt(recorder, QStringLiteral("Estimator"), facts, &estimator.window);
            prompt.show();
            prompt.findChild<QPushButton*>(QStringLiteral("detailsButton"))->click();
            need(QTest::qWaitForWindowExposed(&prompt), "the consent prompt");
            prompt.layout()->activate();
            prompt.resize(prompt.sizeHint());
            QCoreApplication::processEvents();
            status = prompt.grab().save(parser.value(consentScreenshot)) ? 0 : 1;
            recorder->shutdown();
            recorder->setValueProvider(nullptr);
            return status;
        }
        // First start: the question is still open (no answer stored, no policy deciding).
        if (!parser.isSet(script) && !parser.isSet(screenshot) && ZEMConsent::questionOpen(facts)) {
            auto* prompt =
                new ZEMConsent::Prompt(recorder, QStringLiteral("Estimator"), facts, &estimator.window);
            prompt->setAttribute(Qt::WA_DeleteOnClose);
            prompt->open();
        }
#else
        if (parser.isSet(consentScreenshot))
            throw std::runtime_error("built without the consent prompt");
#endif
        if (parser.isSet(screenshot))
            status = estimator.window.grab().save(parser.value(screenshot)) ? 0 : 1;
        else if (parser.isSet(script))
            estimator.play();
        else
            status = application.exec();
    } catch (const std::exception& failure) {
        qWarning("estimator: %s", failure.what());
        status = 1;
    }
    recorder->shutdown();
    recorder->setValueProvider(nullptr);
    return status;
}
