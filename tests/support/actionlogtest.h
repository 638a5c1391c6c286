// What the action-log service's tests share: a ZEM copy with the real service beside it,
// started on a rule file of the test's, and what reached the recording collector.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <functional>

#include "tests/support/harness.h"

namespace zemtest {

class ActionLogTest : public HostTest {
protected:
    void SetUp() override
    {
        qputenv("ZEM_TRACE", "off");
        loadZem(libraryPath("KPWUserActionLog"));
        sandbox.registerCollector();
    }
    void TearDown() override
    {
        // The service of this copy stays loaded with the process: it must not report into
        // the next test.
        plan()->setJoinPlan(false);
        HostTest::TearDown();
    }

    QString rulePath() const { return inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName); }
    QString logPath() const { return inFolder(sandbox.userFolder(), ZEMActionLog::logFileName); }
    IKPWUserExperiencePlan* plan() const { return dynamic_cast<IKPWUserExperiencePlan*>(client()); }

    void writeRules(const QByteArray& json) const { sandbox.writeFile(rulePath(), json); }

    // Places the rules (with the switch file and an empty log file) and sets the client up,
    // which starts the service.
    void start(const QByteArray& rules)
    {
        writeRules(rules);
        sandbox.writeFile(inFolder(sandbox.userFolder(), ZEMActionLog::switchFileName));
        sandbox.writeFile(logPath());
        client()->initialize(QString(), QString());
        sandbox.collector().takeCalls();
    }

    // Lets posted events run, as the host's event loop would between two inputs.
    static void settle()
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // Waits for a change on disk to arrive through the event loop (bounded).
    static bool waitFor(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > 10000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    struct Reported {
        QString topic;
        QJsonObject record;
    };
    std::vector<Reported> reported()
    {
        std::vector<Reported> out;
        for (const CollectorCall& call : sandbox.collector().takeCalls()) {
            if (call.method == "Log")
                out.push_back(
                    {call.args.value(0), QJsonDocument::fromJson(call.args.value(1).toUtf8()).object()});
        }
        return out;
    }
    // Each record's `key`, in order.
    QStringList reportedValues(const QString& key)
    {
        QStringList values;
        for (const Reported& r : reported())
            values << r.record.value(key).toVariant().toString();
        return values;
    }

    QVector<QJsonObject> logLines() const
    {
        QVector<QJsonObject> lines;
        for (const QString& line : readAll(logPath()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << QJsonDocument::fromJson(line.toUtf8()).object();
        return lines;
    }
};

} // namespace zemtest
