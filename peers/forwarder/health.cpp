#include "peers/forwarder/health.h"

#include <QtCore/QDateTime>

#include "peers/forwarder/store.h"

namespace ZEM::Forwarder {
namespace {

QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

qint64 timeOf(const QJsonObject& report, const char* key)
{
    const QJsonValue value = report.value(QLatin1String(key));
    if (!value.isString())
        return -1;
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

QString text(const QJsonObject& report, const char* key)
{
    return report.value(QLatin1String(key)).toString();
}

} // namespace

void recordUploadHealth(Store& store, qint64 atMs, Outcome::Kind outcome)
{
    const QString now = QString::number(atMs);
    QMap<MetaKey, QString> values{{MetaKey::LastAttempt, now}};
    if (outcome == Outcome::Delivered) {
        values.insert(MetaKey::LastSuccess, now);
        values.insert(MetaKey::FailingSince, QString());
    } else if (outcome != Outcome::Split && store.meta(MetaKey::FailingSince).isEmpty()) {
        values.insert(MetaKey::FailingSince, now);
    }
    // One transaction: the uploader's answers take the store's write lock once each.
    store.setMeta(values);
}

Health healthOf(const QJsonObject& report)
{
    if (report.contains(QStringLiteral("disabled")))
        return {QStringLiteral("disabled"), text(report, "disabled")};
    if (text(report, "consent") == QLatin1String("revoked"))
        return {QStringLiteral("revoked"), QStringLiteral("consent is revoked: nothing is kept or sent")};
    const qint64 failingSince = timeOf(report, "failingSince");
    for (const char* key : {"endpoint_error", "headers_error", "protocol_error", "store_error"}) {
        if (report.contains(QLatin1String(key)))
            return {QStringLiteral("failing"), text(report, key)};
    }
    if (report.contains(QStringLiteral("upload_paused")))
        return {QStringLiteral("paused"), text(report, "upload_paused"), failingSince};
    if (failingSince >= 0)
        return {QStringLiteral("failing"), text(report, "last_error"), failingSince};
    const qint64 waiting = report.value(QStringLiteral("waiting")).toVariant().toLongLong();
    if (text(report, "consent") == QLatin1String("pending"))
        return {QStringLiteral("waiting"),
                QStringLiteral("consent is pending: %1 records wait for a grant").arg(waiting)};
    if (waiting > 0)
        return {QStringLiteral("waiting"), QStringLiteral("%1 records wait for their batch").arg(waiting)};
    return {QStringLiteral("ok"), report.value(QStringLiteral("lastSuccess")).isString()
                                      ? QStringLiteral("last delivered %1").arg(text(report, "lastSuccess"))
                                      : QStringLiteral("nothing waits")};
}

int healthExitCode(const Health& health, qint64 nowMs, qint64 maxFailingMs)
{
    if (health.state == QLatin1String("disabled") || health.state == QLatin1String("revoked"))
        return 2;
    if (health.state == QLatin1String("failing") || health.state == QLatin1String("paused"))
        return health.sinceMs < 0 || nowMs - health.sinceMs > maxFailingMs ? 1 : 0;
    return 0;
}

QString healthLine(const Health& health, qint64 nowMs)
{
    if (health.sinceMs < 0)
        return QStringLiteral("%1: %2").arg(health.state, health.why);
    return QStringLiteral("%1 since %2 (%3 min): %4")
        .arg(health.state, timeText(health.sinceMs))
        .arg((nowMs - health.sinceMs) / 60000)
        .arg(health.why);
}

bool parseDuration(const QString& text, qint64* ms)
{
    QString number = text.trimmed().toLower();
    qint64 unit = 1000;
    const std::pair<char, qint64> units[] = {{'s', 1000}, {'m', 60000}, {'h', 3600000}, {'d', 86400000}};
    for (const auto& [suffix, size] : units) {
        if (number.endsWith(QLatin1Char(suffix))) {
            number.chop(1);
            unit = size;
        }
    }
    bool numeric = false;
    const qint64 value = number.toLongLong(&numeric);
    if (!numeric || value < 0 || value > 365ll * 86400000 / unit)
        return false;
    *ms = value * unit;
    return true;
}

} // namespace ZEM::Forwarder
