// What the service sees of the host's user interface: an application-wide event filter and
// signal connections, made by meta-object, so that no Qt library beyond Core is linked.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QVector>

class QFileSystemWatcher;

namespace actionlog {

class ActionLogService;
struct ActionFacts;

class Capture final : public QObject {
    Q_OBJECT
public:
    explicit Capture(ActionLogService& service);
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
    };
    unsigned kindsOf(const QObject* object);
    void handle(QObject* receiver, QEvent* event);
    void watchObject(QObject* object);
    void scanOnce(QObject* receiver);
    void processPending();
    void postHousekeeping();
    void noteInput(QObject* receiver, QEvent* event);
    QString triggerFor(QObject* sender, const QString& event);
    void report(QObject* object, const QString& event, int index = -1);
    ActionFacts factsOf(QObject* object, const QString& event, const QString& trigger, QObject** window);
    QObject* pageOf(QObject* object, int index);
    void watchRuleFile(const QString& rulePath);

    ActionLogService& service;
    bool attached = false;
    bool endConnected = false;
    QHash<const QMetaObject*, unsigned> kinds;
    QSet<QObject*> watched;
    QSet<QObject*> scannedRoots;
    QVector<QPointer<QObject>> pending; // children added since the last housekeeping
    bool housekeepingPosted = false;

    // The input being delivered (pointers only compared, never followed).
    const QObject* inputReceiver = nullptr;
    QString inputTrigger;
    const QObject* shortcutTarget = nullptr;
    const QObject* hoveredAction = nullptr;
    const QObject* menuTarget = nullptr;

    QFileSystemWatcher* watcher = nullptr;
    QString watchedPath;
};

} // namespace actionlog
