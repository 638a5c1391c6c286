#include "peers/actionlog/service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QAbstractItemModel>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>

// Silent unless enabled (QT_LOGGING_RULES="zem.actionlog.info=true"), like the library's own.
Q_LOGGING_CATEGORY(actionLogCategory, "zem.actionlog", QtWarningMsg)

namespace ZEM::ActionLog {
namespace {

// The capture object lives on the application's thread and is made there.
Capture* capture = nullptr;
// Keeps repeated applyCapture() calls made before the application exists from registering the
// start routine twice.
bool routinesAdded = false;

// Setting the path to its present value reads the rules again and repeats applyCapture(), which
// had no application to attach to before.
void onApplicationCreated()
{
    ActionLogService::instance().setRulePath(ActionLogService::instance().rulePath());
}

void onApplicationEnding()
{
    ActionLogService::instance().end();
}

// Runs `work` on the application's thread: now when called there, else when its event
// loop next turns.
template <class Work>
void onApplicationThread(Work work)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    // With the application as context, a queued call is dropped if the application is destroyed
    // before its event loop turns.
    if (QThread::currentThread() == application->thread())
        work();
    else
        QMetaObject::invokeMethod(application, work, Qt::QueuedConnection);
}

QJsonValue jsonOf(const QVariant& value)
{
    if (!value.isValid())
        return QString();
    const QJsonValue json = QJsonValue::fromVariant(value);
    // A value without a JSON form falls back to its text, so a placeholder gives a string, perhaps
    // empty, instead of null.
    if (!json.isNull() && !json.isUndefined())
        return json;
    return value.toString();
}

QJsonObject factsJson(const ActionFacts& facts)
{
    QJsonObject line{{QStringLiteral("event"), eventName(facts.event)},
                     {QStringLiteral("path"), facts.path},
                     {QStringLiteral("class"), facts.classes.value(0)},
                     {QStringLiteral("inherits"), QJsonArray::fromStringList(facts.classes.mid(1))},
                     {QStringLiteral("text"), facts.text},
                     {QStringLiteral("shortcut"), facts.shortcut},
                     {QStringLiteral("trigger"), triggerName(facts.trigger)}};
    if (!facts.follows.isEmpty())
        line.insert(QStringLiteral("follows"), facts.follows);
    if (!facts.indexedPath.isEmpty())
        line.insert(QStringLiteral("indexedPath"), facts.indexedPath);
    return line;
}

// Ends capture when the library itself goes, at the latest: its statics are destroyed
// before those of the ZEM library that loaded it.
struct EndAtExit {
    ~EndAtExit() { ActionLogService::instance().end(); }
} endAtExit;

} // namespace

ActionLogService& ActionLogService::instance()
{
    // Never deleted: the client holds it for the life of the process.
    static ActionLogService* service = new ActionLogService;
    return *service;
}

QString ActionLogService::version() const
{
    return QLatin1String(ZEMActionLog::factoryVersion);
}

void ActionLogService::setRulePath(const QString& rulePath)
{
    {
        // The lock is let go before load(), which takes it again through rulePath(); QMutex is not
        // recursive by default, so holding it here would deadlock.
        QMutexLocker guard(&lock);
        path = rulePath;
    }
    load(false);
    applyCapture();
}

QString ActionLogService::rulePath() const
{
    QMutexLocker guard(&lock);
    return path;
}

void ActionLogService::start()
{
    // Clears `stopped` alone: after end() the capture stays off, since nothing resets `ended`.
    stopped = false;
    applyCapture();
}

void ActionLogService::stop()
{
    stopped = true;
    applyCapture();
}

bool ActionLogService::isRunning() const
{
    return attached && reporting();
}

void ActionLogService::setUserName(const QString& name)
{
    QMutexLocker guard(&lock);
    user = name;
}

void ActionLogService::setProjectName(const QString& name)
{
    QMutexLocker guard(&lock);
    project = name;
}

QString ActionLogService::userName() const
{
    QMutexLocker guard(&lock);
    return user;
}

QString ActionLogService::projectName() const
{
    QMutexLocker guard(&lock);
    return project;
}

void ActionLogService::flush() {}

void ActionLogService::reloadRule()
{
    load(false);
}

void ActionLogService::setJoinPlan(bool join)
{
    // Needs no applyCapture(): only reporting() reads this flag, so the capture stays attached and
    // wants() turns events away until it is set again.
    joinPlan = join;
}

void ActionLogService::setLogFile(const QString& logPath)
{
    log.setPath(logPath);
    QString error;
    {
        QMutexLocker guard(&lock);
        // Copied out because rulePath() below takes the same lock. The error is kept, so another
        // log file set later gets it too.
        error = pendingError;
    }
    if (!error.isEmpty())
        log.append({{QStringLiteral("kind"), QStringLiteral("rule-error")},
                    {QStringLiteral("file"), rulePath()},
                    {QStringLiteral("message"), error}});
}

void ActionLogService::setServiceOption(int value)
{
    // The value is a set of bits: 12 captures and discovers, 4 only captures, and 8 alone lacks
    // CaptureOption, so reporting() is false and discovery is silent as well.
    option = value;
    applyCapture();
}

std::shared_ptr<const RuleSet> ActionLogService::rules() const
{
    // The caller's shared pointer keeps its rule set alive while load() puts another in place; the
    // set is const, so reading it needs no lock.
    QMutexLocker guard(&lock);
    return current;
}

void ActionLogService::load(bool onlyIfChanged)
{
    const QString file = rulePath();
    if (file.isEmpty())
        return;
    QFile input(file);
    // A file being replaced is briefly absent: its new content arrives with the next change.
    if (onlyIfChanged && !input.exists())
        return;
    QString error;
    std::optional<RuleSet> parsed;
    QByteArray bytes;
    if (input.open(QIODevice::ReadOnly)) {
        bytes = input.readAll();
        {
            QMutexLocker guard(&lock);
            // A change notice without new content ends here. The bytes are remembered before
            // parsing, so an unchanged faulty file is not refused and logged again on each notice.
            if (onlyIfChanged && bytes == loadedBytes)
                return;
            loadedBytes = bytes;
        }
        parsed = parseRules(bytes, &error);
    } else {
        error = QStringLiteral("cannot read: %1").arg(input.errorString());
    }
    {
        QMutexLocker guard(&lock);
        pendingError = parsed ? QString() : error;
        if (parsed) {
            current = std::make_shared<const RuleSet>(std::move(*parsed));
            // One bit per event, so wants() can decide without the lock or the rules. Rules that
            // name only clicked (1) and toggled (11) give 2 + 2048 = 2050; discovery sets all
            // twelve bits, 4095.
            quint32 concerned = 0;
            for (int event = 0; event < eventCount; ++event) {
                if (current->discovery || current->concerns(Event(event)))
                    concerned |= 1u << event;
            }
            concernedEvents = concerned;
        }
    }
    if (parsed)
        return;
    // The whole file is refused; the rules loaded before stay in force.
    qCInfo(actionLogCategory, "rule file %s refused: %s", qUtf8Printable(file), qUtf8Printable(error));
    log.append({{QStringLiteral("kind"), QStringLiteral("rule-error")},
                {QStringLiteral("file"), file},
                {QStringLiteral("message"), error}});
}

void ActionLogService::applyCapture()
{
    // An empty path counts as a wish to detach, although load() leaves the old rules in place for
    // it.
    const bool wanted = !ended && !stopped && (option & CaptureOption) && !rulePath().isEmpty();
    if (!QCoreApplication::instance()) {
        // The host sets ZEM up before making its application: capture starts with it.
        if (wanted && !routinesAdded) {
            routinesAdded = true;
            qAddPreRoutine(onApplicationCreated);
        }
        return;
    }
    onApplicationThread([this, wanted] {
        // Needs no lock, as this lambda runs only on the application's thread.
        static bool postRoutineAdded = false;
        if (!postRoutineAdded) {
            postRoutineAdded = true;
            // Called as the application's destructor begins, before it deletes its windows.
            qAddPostRoutine(onApplicationEnding);
        }
        // Worked out again because the call may have been queued: if stop() came after a queued
        // start, the switches now say no, and the capture is detached instead of attached.
        const bool now = !ended && !stopped && (option & CaptureOption) && !rulePath().isEmpty();
        if (now && wanted) {
            // Made once and kept after detach(), so attach() is also called on a capture already
            // attached, perhaps with a new path.
            if (!capture)
                capture = new Capture(*this);
            capture->attach(rulePath());
        } else if (capture) {
            capture->detach();
        }
    });
}

void ActionLogService::end()
{
    // Only a flag, so it can be set from a static destructor at exit without touching the capture;
    // seen() tests it through reporting() just before the callback.
    ended = true;
}

bool ActionLogService::wants(Event event, bool orClicked) const
{
    if (!reporting())
        return false;
    // One read serves both tests, so a reload in between cannot mix two masks. With a mask of 2
    // (clicked only), toggled passes when `orClicked` is true and is turned away otherwise.
    const quint32 concerned = concernedEvents;
    return (option & DiscoveryOption) || (concerned & (1u << int(event))) ||
           (orClicked && (concerned & (1u << int(Event::clicked))));
}

void ActionLogService::seen(const Sighting& sighting, const PropertyReader& properties)
{
    const std::shared_ptr<const RuleSet> set = rules();
    const ActionFacts& facts = sighting.facts;
    const Rule* rule = set->match(facts);
    if (!rule && sighting.alternative)
        rule = set->match(*sighting.alternative);
    if ((set->discovery || (option & DiscoveryOption)) && log.isOpen()) {
        QJsonObject line = factsJson(facts);
        line.insert(QStringLiteral("kind"), QStringLiteral("seen"));
        line.insert(QStringLiteral("rule"), rule ? QJsonValue(rule->name) : QJsonValue());
        log.append(line);
    }
    if (!rule)
        return;
    const Lookup lookup = [&](const QString& name) -> QJsonValue {
        if (name == QLatin1String("objectName"))
            return sighting.objectName;
        if (name == QLatin1String("path"))
            return facts.path;
        if (name == QLatin1String("class"))
            return facts.classes.value(0);
        if (name == QLatin1String("text"))
            return facts.event != Event::itemActivated ? facts.text
                   : sighting.item                     ? sighting.item->data().toString()
                                                       : QString();
        if (name == QLatin1String("row"))
            return sighting.row;
        if (name == QLatin1String("column"))
            return sighting.column;
        if (name == QLatin1String("shortcut"))
            return facts.shortcut;
        if (name == QLatin1String("trigger"))
            return triggerName(facts.trigger);
        if (name == QLatin1String("event"))
            return eventName(facts.event);
        if (name == QLatin1String("window"))
            return sighting.window;
        if (name == QLatin1String("index"))
            return sighting.index;
        if (name == QLatin1String("page"))
            return sighting.page;
        if (name == QLatin1String("follows"))
            return facts.follows;
        if (name == QLatin1String("state") && sighting.state)
            return QLatin1String(sighting.state);
        if (name == QLatin1String("user"))
            return userName();
        if (name == QLatin1String("project"))
            return projectName();
        return jsonOf(properties.property(name.toLatin1().constData()));
    };
    QString text;
    text.reserve(128);
    writeRecord(rule->pieces, lookup, text);
    const QString topic = expandText(rule->topic.isEmpty() ? set->topic : rule->topic, lookup);
    IZEMClientImplLogAction* client = callback;
    if (!client || !reporting())
        return;
    client->logActionJson(topic, text);
    if (!log.isOpen())
        return;
    QJsonObject line = factsJson(facts);
    line.insert(QStringLiteral("kind"), QStringLiteral("action"));
    line.insert(QStringLiteral("rule"), rule->name);
    line.insert(QStringLiteral("topic"), topic);
    line.insert(QStringLiteral("record"), QJsonDocument::fromJson(text.toUtf8()).object());
    log.append(line);
}

} // namespace ZEM::ActionLog

ZEM_PEER_EXPORT IUserActionLogService* getUserActionLogService(IZEMClientImplLogAction* callback,
                                                               QString version)
{
    // The version must match exactly. Each accepted call gets the same service and replaces the
    // callback of the one before.
    if (version != QLatin1String(ZEMActionLog::factoryVersion))
        return nullptr;
    ZEM::ActionLog::ActionLogService& service = ZEM::ActionLog::ActionLogService::instance();
    service.setCallback(callback);
    return &service;
}
