// The action-log service: one per loaded library, handed to every factory call.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <atomic>
#include <memory>

#include "IZEM.h"
#include "peers/actionlog/capture.h"
#include "peers/actionlog/logfile.h"
#include "peers/actionlog/rules.h"
#include "contract/IUserActionLogService.h"

namespace ZEM::ActionLog {

// Bits of setServiceOption.
enum Option : int {
    CaptureOption = 4,   // watch the user interface and report what the rules name
    DiscoveryOption = 8, // also log every action seen, matched or not
};

class ActionLogService final : public IUserActionLogService, public ActionSink {
public:
    static ActionLogService& instance();

    void setCallback(IZEMClientImplLogAction* client) { callback = client; }

    QString version() const override;
    void setRulePath(const QString& rulePath) override;
    void start() override;
    void stop() override;
    bool isRunning() const override;
    void setUserName(const QString& user) override;
    void setProjectName(const QString& project) override;
    void flush() override;
    void reloadRule() override;
    void setJoinPlan(bool join) override;
    void setLogFile(const QString& logPath) override;
    void setServiceOption(int option) override;

    // The capture's side, on the application's thread.
    bool wants(Event event, bool orClicked) const override;
    // Matches, expands, calls back and logs: the one place an action is decided.
    void seen(const Sighting& sighting, const PropertyReader& properties) override;
    void ruleFileChanged() override { load(true); }
    void applicationEnding() override { end(); }
    void attachedChanged(bool on) override { attached = on; }

    bool reporting() const { return joinPlan && !ended && !stopped && (option & CaptureOption); }
    std::shared_ptr<const RuleSet> rules() const;
    QString rulePath() const;
    QString userName() const;
    QString projectName() const;
    // The application is going away: no callback from now on, whatever is still queued.
    void end();

private:
    ActionLogService() = default;
    ~ActionLogService() = default;
    void load(bool onlyIfChanged);
    void applyCapture();

    std::atomic<IZEMClientImplLogAction*> callback{nullptr};
    std::atomic<bool> joinPlan{true};
    std::atomic<bool> stopped{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> attached{false};
    std::atomic<int> option{CaptureOption};
    // Bits 1 << Event of the events the rules in force concern (all in discovery mode).
    std::atomic<quint32> concernedEvents{0};

    mutable QMutex lock;
    QString path;
    QByteArray loadedBytes;
    std::shared_ptr<const RuleSet> current = std::make_shared<RuleSet>();
    QString pendingError; // the last rule error, kept for a log file set afterwards
    QString user, project;
    LogFile log;
};

} // namespace ZEM::ActionLog
