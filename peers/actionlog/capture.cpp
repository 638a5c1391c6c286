#include "peers/actionlog/capture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QAbstractItemModel>
#include <QtCore/QJsonValue>
#include <QtCore/QMetaMethod>
#include <QtCore/QThread>
#include <QtCore/QVarLengthArray>

#include <array>

#include "peers/actionlog/clock.h"
#include "peers/actionlog/rules.h"
#include "peers/actionlog/widgettext.h"

namespace ZEM::ActionLog {
namespace {

// The event types the filter looks at; every other event costs one comparison and a load.
constexpr std::array<bool, 128> concernedTypes = [] {
    std::array<bool, 128> table{};
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::KeyPress,
                              QEvent::KeyRelease, QEvent::Show, QEvent::ShortcutOverride, QEvent::ChildAdded,
                              QEvent::Shortcut, QEvent::Timer, QEvent::MetaCall, QEvent::SockAct})
        table[type] = true;
    return table;
}();

const QEvent::Type housekeepingType = static_cast<QEvent::Type>(QEvent::registerEventType());

bool derivesFrom(const QMetaObject* meta, const char* className)
{
    for (; meta; meta = meta->superClass()) {
        if (qstrcmp(meta->className(), className) == 0)
            return true;
    }
    return false;
}

bool hasSignal(const QMetaObject* meta, const char* signature)
{
    return meta->indexOfSignal(signature) >= 0;
}

int firstSignal(const QMetaObject* meta, std::initializer_list<const char*> signatures)
{
    for (const char* signature : signatures) {
        const int index = meta->indexOfSignal(signature);
        if (index >= 0)
            return index;
    }
    return -1;
}

QMetaMethod slotOf(const char* signature)
{
    return Capture::staticMetaObject.method(Capture::staticMetaObject.indexOfSlot(signature));
}

// The object's text; its mnemonic marks are taken out only where it carries a mnemonic.
QString textOf(const QObject* object, bool mnemonic)
{
    for (const char* name : {"text", "windowTitle", "title"}) {
        const QVariant value = object->property(name);
        if (value.isValid())
            return mnemonic ? withoutMnemonics(value.toString()) : value.toString();
    }
    return QString();
}

// A view that is a part of a composite widget of Qt's own: a combo box's pop-up list.
bool internalView(const QObject* view)
{
    for (const QObject* up = view->parent(); up; up = up->parent()) {
        if (derivesFrom(up->metaObject(), "QComboBox") ||
            qstrcmp(up->metaObject()->className(), "QComboBoxPrivateContainer") == 0)
            return true;
    }
    return false;
}

const char* checkStateName(int state)
{
    switch (state) {
    case 0:
        return "unchecked";
    case 1:
        return "partiallyChecked";
    default:
        return "checked";
    }
}

// The object's number among the unnamed children of its parent that are of its class, from 1.
int siblingNumber(const QObject* object)
{
    const QObject* parent = object->parent();
    if (!parent)
        return 1;
    const QMetaObject* meta = object->metaObject();
    int number = 0;
    for (const QObject* sibling : parent->children()) {
        if (sibling->metaObject() == meta && sibling->objectName().isEmpty()) {
            ++number;
            if (sibling == object)
                return number;
        }
    }
    return 1;
}

// Whether `object` is `wanted` or has it among its descendants; pointers only compared.
bool holds(const QObject* object, const void* wanted)
{
    if (object == wanted)
        return true;
    for (const QObject* child : object->children()) {
        if (holds(child, wanted))
            return true;
    }
    return false;
}

// What kind of target an input's receiver is.
enum InputClass : unsigned { Known = 1, MenuTarget = 2, ToolBarTarget = 4 };

} // namespace

Capture::Capture(ActionSink& owner) : sink(owner) {}

Capture::~Capture()
{
    end();
}

void Capture::attach(const QString& rulePath)
{
    watchRuleFile(rulePath);
    if (attached)
        return;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    attached = true;
    application->installEventFilter(this);
    if (!endConnected) {
        endConnected = true;
        connect(application, &QCoreApplication::aboutToQuit, this, &Capture::onApplicationEnding,
                Qt::DirectConnection);
        connect(application, &QObject::destroyed, this, &Capture::onApplicationEnding, Qt::DirectConnection);
    }
    thread = application->thread();
    sink.attachedChanged(true);
}

void Capture::detach()
{
    if (!attached)
        return;
    attached = false;
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
    inputs.clear();
    heldEdit = {};
    holdingEdit = false;
    // Objects made meanwhile come without their ChildAdded: each receiver is looked at anew.
    receivers.fill({});
    absorbedClick = nullptr;
    sink.attachedChanged(false);
}

// For good: not even a signal still queued reaches a slot here.
void Capture::end()
{
    detach();
    if (QCoreApplication* application = QCoreApplication::instance())
        disconnect(application, nullptr, this, nullptr);
    for (QObject* object : qAsConst(watched))
        disconnect(object, nullptr, this, nullptr);
    watched.clear();
    scannedRoots.clear();
    pending.clear();
}

void Capture::watchRuleFile(const QString& rulePath)
{
    if (rulePath == watchedPath)
        return;
    delete watcher;
    watcher = nullptr;
    watchedPath = rulePath;
    if (rulePath.isEmpty())
        return;
    // The folder is watched too: an editor that saves by replacing the file ends the
    // file's own watch, and the new file is picked up from the folder's change.
    watcher = new QFileSystemWatcher(this);
    watcher->addPath(QFileInfo(rulePath).absolutePath());
    if (QFileInfo::exists(rulePath))
        watcher->addPath(rulePath);
    connect(watcher, &QFileSystemWatcher::fileChanged, this, &Capture::onRuleFileChanged);
    connect(watcher, &QFileSystemWatcher::directoryChanged, this, &Capture::onRuleFileChanged);
}

void Capture::onRuleFileChanged()
{
    if (QFileInfo::exists(watchedPath) && !watcher->files().contains(watchedPath))
        watcher->addPath(watchedPath);
    sink.ruleFileChanged();
}

void Capture::onApplicationEnding()
{
    sink.applicationEnding();
    end();
}

bool Capture::eventFilter(QObject* receiver, QEvent* event)
{
    const unsigned type = event->type();
    if (type < concernedTypes.size() && concernedTypes[type])
        handle(receiver, event);
    return false;
}

void Capture::handle(QObject* receiver, QEvent* event)
{
    // An edit held for its dialog's answer stands when anything else comes first.
    if (holdingEdit && event->type() != QEvent::ChildAdded && event->type() != QEvent::Show)
        releaseHeldEdit();
    switch (event->type()) {
    case QEvent::Timer:
        // A button's mnemonic clicks it from a timer: that click is still the shortcut's.
        if (receiver == shortcutTarget) {
            Input& input = inputs.deliver(thread->loopLevel());
            input.receiver = receiver;
            input.trigger = Trigger::shortcut;
            return;
        }
        // A timer that the handling of an input started (a delayed click, a chosen item's
        // flash) acts for that input, a short while; any other is the program's.
        inputs.timer(thread->loopLevel(), coarseMilliseconds(), [receiver, event]() -> qint64 {
            const int id = static_cast<QTimerEvent*>(event)->timerId();
            if (QAbstractEventDispatcher* dispatcher =
                    QAbstractEventDispatcher::instance(receiver->thread())) {
                for (const QAbstractEventDispatcher::TimerInfo& timer :
                     dispatcher->registeredTimers(receiver)) {
                    if (timer.timerId == id)
                        return timer.interval;
                }
            }
            return -1;
        });
        return;
    case QEvent::MetaCall:
    case QEvent::SockAct:
        // A queued call or a socket: what the program does from here is its own doing, not
        // the last input's, until the next input of this loop.
        inputs.turn(thread->loopLevel(), coarseMilliseconds());
        return;
    case QEvent::ChildAdded:
        // The child is still being constructed: it is looked at once its constructor is done.
        pending.append(static_cast<QChildEvent*>(event)->child());
        postHousekeeping();
        return;
    case QEvent::Show:
        processPending();
        scanOnce(receiver);
        if (!event->spontaneous() && (kindsOf(receiver) & Dialog))
            report(receiver, Event::opened);
        return;
    default:
        processPending();
        noteInput(receiver, event);
        return;
    }
}

void Capture::postHousekeeping()
{
    if (housekeepingPosted)
        return;
    housekeepingPosted = true;
    QCoreApplication::postEvent(this, new QEvent(housekeepingType), Qt::LowEventPriority);
}

void Capture::customEvent(QEvent* event)
{
    if (event->type() != housekeepingType)
        return;
    housekeepingPosted = false;
    processPending();
}

void Capture::processPending()
{
    if (pending.isEmpty())
        return;
    const QVector<QPointer<QObject>> added = std::exchange(pending, {});
    for (const QPointer<QObject>& object : added) {
        if (object)
            watchObject(object);
    }
}

// The first input or show event for a tree (objects made before the service started) has
// every object in it looked at once; later children arrive through ChildAdded.
void Capture::scanOnce(QObject* receiver)
{
    QObject* root = receiver;
    while (root->parent())
        root = root->parent();
    if (scannedRoots.contains(root)) {
        watchObject(receiver);
        return;
    }
    scannedRoots.insert(root);
    connect(root, &QObject::destroyed, this, &Capture::onDestroyed, Qt::DirectConnection);
    watchObject(root);
    for (QObject* child : root->findChildren<QObject*>())
        watchObject(child);
}

unsigned Capture::kindsOf(const QObject* object)
{
    const QMetaObject* meta = object->metaObject();
    const auto known = kinds.constFind(meta);
    if (known != kinds.constEnd())
        return *known;
    unsigned k = 0;
    if (firstSignal(meta, {"triggered(bool)", "triggered()", "triggered(QObject*)"}) >= 0)
        k |= Action;
    if (hasSignal(meta, "hovered()"))
        k |= Hoverable;
    if (firstSignal(meta, {"clicked(bool)", "clicked()"}) >= 0)
        k |= Button;
    if (hasSignal(meta, "currentChanged(int)"))
        k |= Pages;
    if (derivesFrom(meta, "QDialog") || (hasSignal(meta, "accepted()") && hasSignal(meta, "rejected()") &&
                                         !derivesFrom(meta, "QDialogButtonBox")))
        k |= Dialog;
    if ((k & Dialog) && hasSignal(meta, "opened()"))
        k |= Opens;
    if (derivesFrom(meta, "QMenu") || derivesFrom(meta, "QMenuBar"))
        k |= Menu;
    if (derivesFrom(meta, "QToolButton"))
        k |= ToolButton;
    if (derivesFrom(meta, "QToolBar"))
        k |= ToolBar;
    if (derivesFrom(meta, "QStackedWidget"))
        k |= Stack;
    if (derivesFrom(meta, "QComboBox"))
        k |= Combo;
    if (derivesFrom(meta, "QLineEdit") || derivesFrom(meta, "QAbstractSpinBox"))
        k |= Edit;
    if (derivesFrom(meta, "QAbstractItemView"))
        k |= View;
    if (derivesFrom(meta, "QShortcut"))
        k |= Shortcut;
    if (derivesFrom(meta, "QWizard"))
        k |= Wizard;
    if (derivesFrom(meta, "QCheckBox") || derivesFrom(meta, "QRadioButton"))
        k |= Toggle;
    if (hasSignal(meta, "triggered(QAction*)") || hasSignal(meta, "actionTriggered(QAction*)"))
        k |= Holds;
    kinds.insert(meta, k);
    return k;
}

void Capture::watchObject(QObject* object)
{
    const unsigned k = kindsOf(object);
    if (!(k & (Action | Button | Pages | Dialog | Combo | Edit | View | Shortcut | Wizard | Holds)) ||
        watched.contains(object))
        return;
    watched.insert(object);
    const QMetaObject* meta = object->metaObject();
    const auto link = [&](int signal, const char* slot) {
        if (signal >= 0)
            connect(object, meta->method(signal), this, slotOf(slot), Qt::DirectConnection);
    };
    connect(object, &QObject::destroyed, this, &Capture::onDestroyed, Qt::DirectConnection);
    if (k & Action) {
        link(firstSignal(meta, {"triggered(bool)", "triggered()", "triggered(QObject*)"}), "onTriggered()");
        if (k & Hoverable)
            link(meta->indexOfSignal("hovered()"), "onHovered()");
    }
    // A check box or radio button is seen as its new state (by mouse, key or program), once.
    if (k & Toggle) {
        link(meta->indexOfSignal("toggled(bool)"), "onToggled(bool)");
        // A tri-state box's step from partly checked to checked toggles nothing.
        link(meta->indexOfSignal("stateChanged(int)"), "onStateChanged(int)");
    } else if (k & Button)
        link(firstSignal(meta, {"clicked(bool)", "clicked()"}), "onClicked()");
    if (k & Holds) {
        link(meta->indexOfSignal("triggered(QAction*)"), "onActionFromContainer(QAction*)");
        link(meta->indexOfSignal("actionTriggered(QAction*)"), "onActionFromContainer(QAction*)");
    }
    if (k & Combo)
        link(meta->indexOfSignal("activated(int)"), "onChosen(int)");
    // A spin box's own line edit finishes along with it: only the outer counts. An editable
    // combo box's line edit is reported as the combo box.
    if ((k & Edit) && !(object->parent() && (kindsOf(object->parent()) & Edit))) {
        link(meta->indexOfSignal("editingFinished()"), "onEditingFinished()");
        reportedEdits.insert(object, qHash(object->property("text").toString()));
    }
    // A combo box's pop-up list is the combo box's own part: its choice is the combo's.
    if ((k & View) && !internalView(object))
        link(meta->indexOfSignal("activated(QModelIndex)"), "onItemActivated(QModelIndex)");
    if (k & Shortcut)
        link(meta->indexOfSignal("activated()"), "onShortcutActivated()");
    if (k & Wizard)
        link(meta->indexOfSignal("currentIdChanged(int)"), "onPageChanged(int)");
    // A tab widget's own tab bar and page stack change along with it: only the outer one counts.
    if ((k & Pages) && !(object->parent() && (kindsOf(object->parent()) & Pages)))
        link(meta->indexOfSignal("currentChanged(int)"), "onCurrentChanged(int)");
    if (k & Dialog) {
        link(meta->indexOfSignal("accepted()"), "onAccepted()");
        link(meta->indexOfSignal("rejected()"), "onRejected()");
        if (k & Opens)
            link(meta->indexOfSignal("opened()"), "onOpened()");
    }
}

void Capture::onDestroyed(QObject* object)
{
    watched.remove(object);
    reportedEdits.remove(object);
    scannedRoots.remove(object);
}

// The first input to a receiver not met before has its tree looked at (objects made before
// the service started) and the kind of target it is kept.
unsigned Capture::inputClassOf(QObject* receiver)
{
    Receiver& slot = receivers[(quintptr(receiver) >> 4) % receivers.size()];
    const QMetaObject* meta = receiver->metaObject();
    if (slot.object == receiver && slot.meta == meta)
        return slot.inputClass;
    scanOnce(receiver);
    const unsigned k = kindsOf(receiver);
    unsigned inputClass = Known;
    if (k & Menu)
        inputClass |= MenuTarget;
    else if ((k & ToolButton) && receiver->parent() && (kindsOf(receiver->parent()) & ToolBar))
        inputClass |= ToolBarTarget;
    slot = {receiver, meta, inputClass};
    return inputClass;
}

void Capture::noteInput(QObject* receiver, QEvent* event)
{
    // A key's ShortcutOverride comes first, and some widgets act on it alone (Return in a
    // combo box's pop-up): it is the key's input as its press is.
    const QEvent::Type type = event->type();
    const unsigned inputClass = inputClassOf(receiver);
    // A tool button's clicked() follows its action's report at once, before any other input.
    absorbedClick = nullptr;
    Input& input = inputs.deliver(thread->loopLevel());
    input.receiver = receiver;
    if (type == QEvent::Shortcut) {
        input.trigger = Trigger::shortcut;
        shortcutTarget = receiver;
    } else if (inputClass & MenuTarget) {
        input.trigger = Trigger::menu;
        if (type == QEvent::MouseButtonRelease || type == QEvent::KeyPress)
            menuTarget = hoveredAction;
    } else if (inputClass & ToolBarTarget) {
        input.trigger = Trigger::toolbar;
    } else {
        input.trigger =
            (type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride)
                ? Trigger::keyboard
                : Trigger::mouse;
    }
}

// A menu item or a shortcut is told by the object it went to (a button's mnemonic clicks it
// a moment later, from a timer); otherwise by the input being delivered in this loop's turn,
// which a nested event loop run by the host's slots before this one leaves as it was.
Trigger Capture::triggerFor(QObject* sender, Event event)
{
    if (sender == shortcutTarget) {
        shortcutTarget = nullptr;
        return Trigger::shortcut;
    }
    if (event == Event::triggered && sender == menuTarget) {
        menuTarget = nullptr;
        return Trigger::menu;
    }
    const Input* input = inputs.current(thread ? thread->loopLevel() : 0);
    return input ? input->trigger : Trigger::program;
}

void Capture::onTriggered()
{
    report(sender(), Event::triggered);
}

void Capture::onHovered()
{
    hoveredAction = sender();
}

void Capture::onClicked()
{
    QObject* button = sender();
    if (button && button == absorbedClick) {
        absorbedClick = nullptr;
        return;
    }
    report(button, Event::clicked);
}

void Capture::onCurrentChanged(int index)
{
    Detail detail;
    detail.index = index;
    detail.page = pageOf(sender(), index);
    report(sender(), Event::currentChanged, detail);
}

// An action triggered from a menu, menu bar or tool bar that was not watched: made by an
// object outside the windows' trees (a plug-in's, say), or before the service started.
// Watched from now on; a watched action has been reported through its own signal.
void Capture::onActionFromContainer(QAction* action)
{
    // QAction's one base is QObject, at the start of the object.
    QObject* object = reinterpret_cast<QObject*>(action);
    if (!object || watched.contains(object))
        return;
    watchObject(object);
    report(object, Event::triggered);
}

// activated(int): only a choice of the user's, never a change from code.
void Capture::onChosen(int index)
{
    // Return after typing into an editable combo box (its key input goes to the combo box or
    // its line edit): the edit is the action, reported as one and without the typed text.
    QObject* combo = sender();
    if (combo && combo->property("editable").toBool()) {
        const Input* input = inputs.current(thread ? thread->loopLevel() : 0);
        for (QObject* child : combo->children()) {
            if (derivesFrom(child->metaObject(), "QLineEdit") && input &&
                (input->receiver == combo || input->receiver == child)) {
                const auto last = reportedEdits.constFind(child);
                if (last == reportedEdits.constEnd() || *last != qHash(child->property("text").toString()))
                    return;
            }
        }
        // The chosen item's text in the line edit is no edit of the user's.
        for (QObject* child : combo->children()) {
            if (derivesFrom(child->metaObject(), "QLineEdit"))
                reportedEdits.insert(child, qHash(child->property("text").toString()));
        }
    }
    Detail detail;
    detail.index = index;
    report(sender(), Event::chosen, detail);
}

// An edit is reported once, when it ends with a text that the user changed since its last
// report: Qt also finishes an edit at each Return and focus change after it. An edit finished
// by its dialog's closing waits for the dialog's answer: a cancelled dialog's edit is none.
void Capture::onEditingFinished()
{
    QObject* edit = sender();
    if (!edit)
        return;
    QObject* parent = edit->parent();
    QObject* reported = parent && (kindsOf(parent) & Combo) ? parent : edit;
    size_t text = 0;
    if (!editedAnew(edit, &text))
        return;
    QObject* dialog = dialogOf(reported);
    // Its dialog is closing, or no longer the active window: the dialog's answer, if it
    // comes next, tells whether the edit stands.
    if (dialog && dialog != reported &&
        !(dialog->property("visible").toBool() && dialog->property("isActiveWindow").toBool())) {
        releaseHeldEdit();
        heldEdit = {edit, reported, dialog, text, triggerFor(reported, Event::editingFinished)};
        holdingEdit = true;
        return;
    }
    reportedEdits.insert(edit, text);
    report(reported, Event::editingFinished);
}

// Whether the edit's text changed since its last report; `text` is its hash.
bool Capture::editedAnew(QObject* edit, size_t* text)
{
    *text = qHash(edit->property("text").toString());
    const auto last = reportedEdits.constFind(edit);
    return last == reportedEdits.constEnd() || *last != *text;
}

// The nearest dialog holding the object, or null.
QObject* Capture::dialogOf(QObject* object)
{
    for (QObject* step = object; step; step = step->parent()) {
        if (kindsOf(step) & Dialog)
            return step;
    }
    return nullptr;
}

void Capture::onItemActivated(const QModelIndex& index)
{
    Detail detail;
    detail.row = index.row();
    detail.column = index.column();
    detail.item = &index; // its text only for a rule that asks for ${text}
    report(sender(), Event::itemActivated, detail);
}

void Capture::onShortcutActivated()
{
    report(sender(), Event::activated);
}

// The page shown is the wizard's one visible page.
void Capture::onPageChanged(int id)
{
    Detail detail;
    detail.index = id;
    for (QObject* page : sender()->findChildren<QObject*>()) {
        if (derivesFrom(page->metaObject(), "QWizardPage") && page->property("visible").toBool()) {
            detail.page = page;
            break;
        }
    }
    report(sender(), Event::pageChanged, detail);
}

void Capture::onToggled(bool checked)
{
    QObject* button = sender();
    if (button && button->property("tristate").toBool())
        return; // reported as its state

    // In a group of radio buttons the one the user picks is reported, not the one it clears.
    if (!checked && button && derivesFrom(button->metaObject(), "QRadioButton") &&
        button->property("autoExclusive").toBool())
        return;
    Detail detail;
    detail.index = checked ? 1 : 0;
    report(button, Event::toggled, detail);
}

// A tri-state box: each new state, by name.
void Capture::onStateChanged(int state)
{
    QObject* box = sender();
    if (!box || !box->property("tristate").toBool())
        return;
    Detail detail;
    detail.index = state;
    detail.state = checkStateName(state);
    report(box, Event::stateChanged, detail);
}

void Capture::onOpened()
{
    report(sender(), Event::opened);
}

void Capture::releaseHeldEdit()
{
    if (!holdingEdit)
        return;
    holdingEdit = false;
    const HeldEdit held = std::exchange(heldEdit, {});
    if (held.edit && held.reported) {
        reportedEdits.insert(held.edit, held.text);
        report(held.reported, Event::editingFinished, {}, &held.trigger);
    }
}

void Capture::onAccepted()
{
    releaseHeldEdit();
    report(sender(), Event::accepted);
}

void Capture::onRejected()
{
    if (heldEdit.dialog == sender()) {
        heldEdit = {};
        holdingEdit = false;
    }
    report(sender(), Event::rejected);
}

ActionFacts Capture::factsOf(QObject* object, Event event, Trigger trigger, QObject** window,
                             const Detail& detail)
{
    ActionFacts facts;
    facts.event = event;
    facts.trigger = trigger;
    QVarLengthArray<QObject*, 32> steps;
    for (QObject* step = object; step; step = step->parent()) {
        steps.append(step);
        *window = step;
        if (kindsOf(step) & Dialog)
            break;
    }
    // Made beside the path from the first labelled element on.
    QString& indexed = facts.indexedPath;
    bool labelled = false;
    for (int i = steps.size() - 1; i >= 0; --i) {
        const QString name = steps[i]->objectName();
        if (name.isEmpty()) {
            // An unnamed object stands as its class, and then either the text of the label
            // whose buddy it is, "[QLineEdit=Name:]", or its number among its unnamed siblings
            // of that class from the second on: "[QLineEdit]", "[QLineEdit#2]".
            QString element = QLatin1Char('[') + QLatin1String(steps[i]->metaObject()->className());
            const QString label = buddyText(steps[i]);
            if (!label.isEmpty() && !labelled) {
                labelled = true;
                indexed = facts.path;
            }
            if (labelled)
                indexed += element;
            if (const int number = siblingNumber(steps[i]); number > 1) {
                const QString numbered = QLatin1Char('#') + QString::number(number);
                if (labelled)
                    indexed += numbered;
                if (label.isEmpty())
                    element += numbered;
            }
            if (!label.isEmpty())
                element += QLatin1Char('=') + label;
            facts.path += element + QLatin1Char(']');
            if (labelled)
                indexed += QLatin1Char(']');
        } else {
            facts.path += name;
            if (labelled)
                indexed += name;
        }
        if (i) {
            facts.path += QLatin1Char('/');
            if (labelled)
                indexed += QLatin1Char('/');
        }
    }
    // A class and its bases never change: their names are made once.
    const QMetaObject* meta = object->metaObject();
    auto known = classNames.constFind(meta);
    if (known == classNames.constEnd()) {
        QStringList names;
        for (const QMetaObject* m = meta; m; m = m->superClass())
            names << QLatin1String(m->className());
        known = classNames.insert(meta, names);
    }
    facts.classes = *known;
    const unsigned k = kindsOf(object);
    if (event == Event::editingFinished || event == Event::itemActivated)
        ; // what the user typed or what the item holds may be a user's data: only by name
    else if (event == Event::chosen)
        facts.text = object->property("currentText").toString();
    else if (event == Event::pageChanged)
        facts.text = detail.page ? detail.page->property("title").toString() : QString();
    else
        facts.text = textOf(object, k & (Action | Button));
    // A tab widget's or tab bar's new tab: the tab's text.
    if (event == Event::currentChanged) {
        const QString tab = tabText(object, detail.index);
        if (!tab.isNull())
            facts.text = tab;
    }
    facts.text = plainText(facts.text);
    facts.shortcut = object->property((k & Shortcut) ? "key" : "shortcut").toString();
    return facts;
}

// A change of state (a page, a tab, a box) made by the program while the handler of the user's
// input runs (a tab that "New" opens) follows that input's action: the path of the object the
// input went to, or "?" when it is not known. A change to the input's own object, or to one
// that holds it (a tab widget whose tab bar was clicked), is the user's own.
QString Capture::followed(QObject* object, Event event, Trigger trigger)
{
    if (trigger == Trigger::program || !(event == Event::currentChanged || event == Event::pageChanged ||
                                         event == Event::toggled || event == Event::stateChanged))
        return QString();
    const Input* input = inputs.current(thread ? thread->loopLevel() : 0);
    if (!input)
        return QString();
    // The receiver is followed only while watched: it stops being as it is destroyed. One
    // not watched is looked for among the object's own (compared, not followed).
    QObject* target = const_cast<QObject*>(static_cast<const QObject*>(input->receiver));
    const bool alive = watched.contains(target);
    if (alive) {
        for (const QObject* step = target; step; step = step->parent()) {
            if (step == object)
                return QString();
        }
    } else if (holds(object, input->receiver)) {
        return QString();
    }
    // A menu's item is named by its action.
    if (trigger == Trigger::menu && menuTarget && watched.contains(const_cast<QObject*>(menuTarget)))
        target = const_cast<QObject*>(menuTarget);
    else if (!alive)
        return QStringLiteral("?");
    QObject* window = target;
    return factsOf(target, Event::clicked, trigger, &window).path;
}

// The page shown at `index`: a stack's widget children, in the order they were added.
QObject* Capture::pageOf(QObject* object, int index)
{
    QObject* stack = (kindsOf(object) & Stack) ? object : nullptr;
    for (QObject* child : object->children()) {
        if (!stack && (kindsOf(child) & Stack))
            stack = child;
    }
    if (!stack || index < 0)
        return nullptr;
    int position = 0;
    for (QObject* child : stack->children()) {
        if (child->isWidgetType() && position++ == index)
            return child;
    }
    return nullptr;
}

void Capture::report(QObject* object, Event event, const Detail& detail, const Trigger* given)
{
    const Trigger trigger = given ? *given : triggerFor(object, event);
    // A tool button that triggers its action: one user action, reported as the action, and
    // a rule may name either.
    QObject* button = nullptr;
    if (event == Event::triggered && trigger == Trigger::toolbar) {
        const Input* input = inputs.current(thread ? thread->loopLevel() : 0);
        // Followed only while watched, which it stops being as it is destroyed.
        if (input && watched.contains(const_cast<QObject*>(static_cast<const QObject*>(input->receiver))))
            button = const_cast<QObject*>(static_cast<const QObject*>(input->receiver));
        absorbedClick = button;
    }
    if (!object || !sink.wants(event, button != nullptr))
        return;
    QObject* window = object;
    Sighting sighting;
    sighting.facts = factsOf(object, event, trigger, &window, detail);
    sighting.facts.follows = followed(object, event, trigger);
    ActionFacts buttonFacts;
    if (button) {
        QObject* buttonWindow = button;
        buttonFacts = factsOf(button, Event::clicked, trigger, &buttonWindow);
        sighting.alternative = &buttonFacts;
    }
    sighting.objectName = object->objectName();
    sighting.window = window->objectName();
    sighting.page = detail.page ? detail.page->objectName() : QString();
    sighting.item = detail.item;
    sighting.state = detail.state;
    sighting.index = detail.index;
    sighting.row = detail.row;
    sighting.column = detail.column;
    struct Reader final : PropertyReader {
        const QObject* object;
        explicit Reader(const QObject* o) : object(o) {}
        QVariant property(const char* name) const override { return object->property(name); }
    } reader(object);
    sink.seen(sighting, reader);
}

} // namespace ZEM::ActionLog
