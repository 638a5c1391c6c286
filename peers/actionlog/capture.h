// What the service sees of the host's user interface: an application-wide event filter and
// signal connections, made by meta-object, so that no Qt library beyond Core is linked.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include "peers/actionlog/inputs.h"
#include "peers/actionlog/rules.h"

#include <algorithm>
#include <array>

class QAction;
class QFileSystemWatcher;
class QModelIndex;
class QThread;

namespace ZEM::ActionLog {

// Reads a property of the object seen, by name; an invalid value when it has none.
class PropertyReader {
public:
    virtual QVariant property(const char* name) const = 0;

protected:
    ~PropertyReader() = default;
};

// What the capture saw of one user action.
struct Sighting {
    ActionFacts facts;
    const ActionFacts* alternative = nullptr; // a tool button's, when it triggered the action
    QString objectName, window, page;         // the object's, its window's and a page's object names
    const QModelIndex* item = nullptr; // a view item's: its text is read only when a rule asks for ${text}
    const char* state = nullptr;       // a tri-state box's new state, by name
    int index = -1, row = -1, column = -1;
};

// Where the capture sends what it sees; all on the application's thread.
class ActionSink {
public:
    // Whether an action of this kind is of use now (reporting, and a rule or discovery
    // concerns it): an action that is not costs no more than this question.
    virtual bool wants(Event event, bool orClicked) const = 0;
    virtual void seen(const Sighting& sighting, const PropertyReader& properties) = 0;
    virtual void ruleFileChanged() = 0;
    virtual void applicationEnding() = 0;
    virtual void attachedChanged(bool attached) = 0;

protected:
    ~ActionSink() = default;
};

// What an event has beside its object.
struct Detail {
    int index = -1;
    int row = -1, column = -1;
    QObject* page = nullptr;
    const QModelIndex* item = nullptr;
    const char* state = nullptr;
};

class Capture final : public QObject {
    Q_OBJECT
public:
    explicit Capture(ActionSink& sink);
    ~Capture() override;

    // On the application's thread. Detached, the filter is gone and the objects found so far
    // stay watched (the service reports nothing meanwhile); ended, nothing is left.
    void attach(const QString& rulePath);
    void detach();
    void end();

    bool eventFilter(QObject* receiver, QEvent* event) override;

protected:
    void customEvent(QEvent* event) override;

private slots:
    void onTriggered();
    void onHovered();
    void onClicked();
    void onCurrentChanged(int index);
    void onOpened();
    void onAccepted();
    void onRejected();
    void onActionFromContainer(QAction* action);
    void onChosen(int index);
    void onEditingFinished();
    void onItemActivated(const QModelIndex& index);
    void onShortcutActivated();
    void onPageChanged(int id);
    void onToggled(bool checked);
    void onStateChanged(int state);
    void onDestroyed(QObject* object);
    void onRuleFileChanged();
    void onApplicationEnding();

private:
    enum Kind : unsigned {
        Action = 1,
        Hoverable = 2,
        Button = 4,
        Pages = 8,
        Dialog = 16,
        Opens = 32,
        Menu = 64,
        ToolButton = 128,
        ToolBar = 256,
        Stack = 512,
        Combo = 1024,
        Edit = 2048,
        View = 4096,
        Shortcut = 8192,
        Wizard = 16384,
        Toggle = 32768,
        Holds = 65536, // names actions from any owner: triggered(QAction*), actionTriggered(QAction*)
    };
    unsigned kindsOf(const QObject* object);
    void handle(QObject* receiver, QEvent* event);
    void watchObject(QObject* object);
    void scanOnce(QObject* receiver);
    void processPending();
    void postHousekeeping();
    void noteInput(QObject* receiver, QEvent* event);
    unsigned inputClassOf(QObject* receiver);
    Trigger triggerFor(QObject* sender, Event event);
    void report(QObject* object, Event event, const Detail& detail = {}, const Trigger* given = nullptr);
    void releaseHeldEdit();
    ActionFacts factsOf(QObject* object, Event event, Trigger trigger, QObject** window,
                        const Detail& detail = {});
    QObject* pageOf(QObject* object, int index);
    QObject* dialogOf(QObject* object);
    QString followed(QObject* object, Event event, Trigger trigger);
    bool editedAnew(QObject* edit, size_t* text);
    void watchRuleFile(const QString& rulePath);

    ActionSink& sink;
    bool attached = false;
    bool endConnected = false;
    QHash<const QMetaObject*, unsigned> kinds;
    QHash<const QMetaObject*, QStringList> classNames;
    QSet<QObject*> watched;
    QSet<QObject*> scannedRoots;
    QVector<QPointer<QObject>> pending; // children added since the last housekeeping
    bool housekeepingPosted = false;

    using Input = Inputs::Input;
    Inputs inputs;
    QThread* thread = nullptr;
    // Receivers of input met before, with what kind of input target they are: a probe of
    // this table replaces a walk to the root for each input.
    struct Receiver {
        const QObject* object = nullptr;
        const QMetaObject* meta = nullptr;
        unsigned inputClass = 0;
    };
    std::array<Receiver, 256> receivers{};
    // A tool button whose click triggered an action that was reported: its clicked() that
    // follows is the same user action.
    const QObject* absorbedClick = nullptr;
    const QObject* shortcutTarget = nullptr;
    const QObject* hoveredAction = nullptr;
    const QObject* menuTarget = nullptr;

    // What each edit held when it was last reported (hashed): an edit is reported once.
    QHash<const QObject*, size_t> reportedEdits;
    // An edit finished as its dialog closes: the dialog's accept reports it, a cancel drops it.
    struct HeldEdit {
        QPointer<QObject> edit, reported, dialog;
        size_t text = 0;
        Trigger trigger = Trigger::program;
    } heldEdit;
    bool holdingEdit = false;

    QFileSystemWatcher* watcher = nullptr;
    QString watchedPath;
};

} // namespace ZEM::ActionLog
