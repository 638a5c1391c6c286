#include "peers/forwarder/config.h"

#include <QtCore/QUrl>

#include "peers/forwarder/settings.h"

namespace ZEM::Forwarder {

QString consentText(Consent consent)
{
    switch (consent) {
    case Consent::Granted:
        return QStringLiteral("granted");
    case Consent::Revoked:
        return QStringLiteral("revoked");
    case Consent::Pending:
        break;
    }
    return QStringLiteral("pending");
}

bool parseConsent(const QString& text, Consent* consent)
{
    const QString word = text.trimmed().toLower();
    for (Consent candidate : {Consent::Pending, Consent::Granted, Consent::Revoked}) {
        if (word == consentText(candidate)) {
            *consent = candidate;
            return true;
        }
    }
    return false;
}

namespace {

// "key=value,key=value" with percent-encoded values, as OpenTelemetry writes its lists.
bool parsePairs(const QString& text, QList<QPair<QString, QString>>* pairs)
{
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int equals = item.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return false;
        const QString key = item.left(equals).trimmed();
        const QString value = QUrl::fromPercentEncoding(item.mid(equals + 1).trimmed().toUtf8());
        if (key.isEmpty())
            return false;
        pairs->append({key, value});
    }
    return true;
}

// An HTTP token: visible ASCII without separators.
bool isHeaderName(const QString& name)
{
    static const QString separators = QStringLiteral("()<>@,;:\\\"/[]?={}");
    for (const QChar c : name) {
        if (c.unicode() <= 32 || c.unicode() >= 127 || separators.contains(c))
            return false;
    }
    return !name.isEmpty();
}

// No line break or NUL, which would end the header or the request early.
bool isHeaderValue(const QString& value)
{
    for (const QChar c : value) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.unicode() == 0)
            return false;
    }
    return true;
}

// The environment variable when set, else the setting; `from` names which.
QString pick(const ConfigSource& source, const char* variable, const char* setting, QString* from = nullptr)
{
    const QByteArray value = source.environment(variable);
    if (!value.isEmpty()) {
        if (from)
            *from = QString::fromLatin1(variable);
        return QString::fromUtf8(value);
    }
    const QString stored = source.setting(QString::fromLatin1(setting));
    if (!stored.isEmpty() && from)
        *from = QStringLiteral("setting %1").arg(QString::fromLatin1(setting));
    return stored;
}

} // namespace

bool logsUrlFor(const QString& endpoint, bool signalSpecific, QString* url, QString* error)
{
    const QUrl parsed(endpoint.trimmed(), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        *error = QStringLiteral("endpoint \"%1\" refused: it must be an http:// or https:// URL")
                     .arg(parsed.toString(QUrl::RemoveUserInfo));
        return false;
    }
    if (parsed.host().isEmpty()) {
        *error = QStringLiteral("endpoint \"%1\" refused: it names no host")
                     .arg(parsed.toString(QUrl::RemoveUserInfo));
        return false;
    }
    if (signalSpecific) {
        *url = parsed.toString(QUrl::FullyEncoded);
    } else {
        QUrl base = parsed;
        QString path = base.path();
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        base.setPath(path + QStringLiteral("v1/logs"));
        *url = base.toString(QUrl::FullyEncoded);
    }
    return true;
}

Config readConfig(const ConfigSource& source)
{
    Config config;
    QString from;
    QString endpoint = pick(source, "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "LogsEndpoint", &from);
    bool signalSpecific = !endpoint.isEmpty();
    if (!signalSpecific)
        endpoint = pick(source, "OTEL_EXPORTER_OTLP_ENDPOINT", "Endpoint", &from);
    if (endpoint.isEmpty()) {
        config.endpointError = QStringLiteral("no endpoint configured (OTEL_EXPORTER_OTLP_ENDPOINT)");
    } else {
        config.endpointSource = from;
        if (!logsUrlFor(endpoint, signalSpecific, &config.logsUrl, &config.endpointError))
            config.endpointError += QStringLiteral(" (from %1)").arg(from);
    }

    QList<QPair<QString, QString>> headers;
    if (!parsePairs(pick(source, "OTEL_EXPORTER_OTLP_HEADERS", "Headers"), &headers)) {
        config.headersError = QStringLiteral("headers refused: not a list of name=value pairs");
    } else {
        for (const auto& header : headers) {
            if (!isHeaderName(header.first) || !isHeaderValue(header.second)) {
                // Named by position only: the value may be a secret, and so may a name mistyped from one.
                config.headersError = QStringLiteral("headers refused: header %1 is not a valid HTTP header")
                                          .arg(config.headers.size() + 1);
                config.headers.clear();
                break;
            }
            config.headers.append({header.first.toLatin1(), header.second.toUtf8()});
        }
    }
    if (!config.headersError.isEmpty())
        config.headersError += QStringLiteral("; nothing is uploaded until they are mended");

    bool numeric = false;
    const int timeout = pick(source, "OTEL_EXPORTER_OTLP_TIMEOUT", "Timeout").toInt(&numeric);
    if (numeric && timeout > 0)
        config.timeoutMs = timeout;

    QList<QPair<QString, QString>> attributes;
    if (parsePairs(pick(source, "OTEL_RESOURCE_ATTRIBUTES", "ResourceAttributes"), &attributes)) {
        for (const auto& attribute : attributes) {
            if (attribute.first == QLatin1String("service.name"))
                config.serviceName = attribute.second;
            else if (attribute.first == QLatin1String("service.version"))
                config.serviceVersion = attribute.second;
            else if (attribute.first != QLatin1String("service.instance.id"))
                config.resourceAttributes.append(attribute);
        }
    }
    const QString serviceName = pick(source, "OTEL_SERVICE_NAME", "ServiceName");
    if (!serviceName.isEmpty())
        config.serviceName = serviceName;

    parseConsent(source.setting(QStringLiteral("Consent")), &config.initialConsent);
    config.dropPending = source.setting(QStringLiteral("PendingRecords"))
                             .trimmed()
                             .compare(QLatin1String("drop"), Qt::CaseInsensitive) == 0;
    const qint64 storeMb = source.setting(QStringLiteral("MaxStoreMB")).toLongLong(&numeric);
    if (numeric && storeMb > 0)
        config.maxStoreBytes = storeMb << 20;
    const qint64 ageDays = source.setting(QStringLiteral("MaxAgeDays")).toLongLong(&numeric);
    if (numeric && ageDays > 0)
        config.maxAgeMs = ageDays * 24 * 3600 * 1000;
    return config;
}

QString Config::describe() const
{
    if (logsUrl.isEmpty())
        return QStringLiteral("none");
    QString text = QUrl(logsUrl).toString(QUrl::RemoveUserInfo);
    for (const auto& header : headers)
        text += QStringLiteral(" %1: (hidden)").arg(QString::fromLatin1(header.first));
    return text;
}

ConfigSource systemConfigSource()
{
    return {[](const char* name) { return qgetenv(name); }, &forwarderSetting};
}

} // namespace ZEM::Forwarder
