// The health signal: the uploader keeps the times of its last attempt, its last success and the
// first failure since, and status turns them into one word that a monitor can act on.
#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>

#include "peers/forwarder/health.h"
#include "peers/forwarder/status.h"
#include "peers/forwarder/store.h"
#include "tests/forwarder/fixture.h"

using namespace ZEM::Forwarder;
using namespace forwardertest;

class UploadHealth : public EngineTest {
protected:
    qint64 meta(MetaKey key) { return store().meta(key).toLongLong(); }
    // Until the uploader has written `value` under `key`, half a minute at most.
    bool metaBecomes(MetaKey key, qint64 value)
    {
        for (QDeadlineTimer deadline(30000); !deadline.hasExpired(); QThread::msleep(5)) {
            if (meta(key) == value)
                return true;
        }
        return false;
    }
};

TEST_F(UploadHealth, TheUploaderKeepsTheTimesOfItsAttemptsAndSuccesses)
{
    receiver.script(QJsonArray{QJsonObject{{QStringLiteral("status"), 503}},
                               QJsonObject{{QStringLiteral("status"), 503}},
                               QJsonObject{{QStringLiteral("status"), 200}}});
    start();
    log(2);
    commitAndLook();
    const qint64 firstFailure = clock.nowMs();
    ASSERT_TRUE(receiver.waitRequests(1));
    ASSERT_TRUE(metaBecomes(MetaKey::LastAttempt, firstFailure));
    EXPECT_EQ(meta(MetaKey::FailingSince), firstFailure);
    EXPECT_TRUE(store().meta(MetaKey::LastSuccess).isEmpty());
    EXPECT_EQ(healthOf(statusReport(folder(), config, clock.nowNs())).state, QStringLiteral("failing"));

    // A second failure keeps the first one's time; a success clears it.
    clock.advance(5000);
    ASSERT_TRUE(receiver.waitRequests(2));
    ASSERT_TRUE(metaBecomes(MetaKey::LastAttempt, firstFailure + 5000));
    EXPECT_EQ(meta(MetaKey::FailingSince), firstFailure);
    clock.advance(10000);
    ASSERT_TRUE(receiver.waitRequests(3));
    ASSERT_TRUE(metaBecomes(MetaKey::LastSuccess, firstFailure + 15000));
    EXPECT_TRUE(store().meta(MetaKey::FailingSince).isEmpty());
    const QJsonObject report = statusReport(folder(), config, clock.nowNs());
    EXPECT_EQ(report.value(QStringLiteral("health")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(report.value(QStringLiteral("lastSuccess")).toString(),
              QDateTime::fromMSecsSinceEpoch(firstFailure + 15000, Qt::UTC).toString(Qt::ISODateWithMs));
    EXPECT_TRUE(report.value(QStringLiteral("failingSince")).isNull());
}

// What --check exits with, for each state and how long it has lasted.
TEST(HealthCheck, ExitsByTheStateAndHowLongAFailureLasted)
{
    const qint64 now = 10 * 3600000;
    const qint64 hour = 3600000;
    struct Case {
        QJsonObject report;
        const char* state;
        int exit; // with the default hour
    };
    const Case cases[] = {
        {{{"consent", "granted"}, {"waiting", 0}}, "ok", 0},
        {{{"consent", "granted"}, {"waiting", 12}}, "waiting", 0},
        {{{"consent", "pending"}, {"waiting", 12}}, "waiting", 0},
        {{{"consent", "granted"}, {"waiting", 3}, {"failingSince", "1970-01-01T09:30:00.000Z"}},
         "failing",
         0},
        {{{"consent", "granted"}, {"waiting", 3}, {"failingSince", "1970-01-01T08:00:00.000Z"}},
         "failing",
         1},
        {{{"consent", "granted"}, {"upload_paused", "401"}, {"failingSince", "1970-01-01T07:00:00.000Z"}},
         "paused",
         1},
        {{{"consent", "granted"}, {"endpoint_error", "refused"}}, "failing", 1},
        {{{"consent", "revoked"}}, "revoked", 2},
        {{{"disabled", "on by machine policy Disabled"}, {"consent", "granted"}}, "disabled", 2},
    };
    for (const Case& c : cases) {
        const ZEM::Forwarder::Health health = healthOf(c.report);
        SCOPED_TRACE(healthLine(health, now).toStdString());
        EXPECT_EQ(health.state, QString::fromLatin1(c.state));
        EXPECT_EQ(healthExitCode(health, now, hour), c.exit);
    }
    const ZEM::Forwarder::Health failing = healthOf(cases[4].report);
    EXPECT_EQ(healthExitCode(failing, now, 3 * hour), 0);
    qint64 ms = 0;
    for (const auto& [text, expected] :
         {std::pair("90", 90000ll), std::pair("90s", 90000ll), std::pair("15m", 900000ll),
          std::pair("1h", 3600000ll), std::pair("2D", 172800000ll)}) {
        EXPECT_TRUE(parseDuration(QString::fromLatin1(text), &ms)) << text;
        EXPECT_EQ(ms, expected) << text;
    }
    for (const char* bad : {"", "h", "-1h", "1w", "1.5h"})
        EXPECT_FALSE(parseDuration(QString::fromLatin1(bad), &ms)) << bad;
}
