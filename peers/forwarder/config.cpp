#include "peers/forwarder/config.h"

#include <QtCore/QUrl>

#include <type_traits>
#include <utility>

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

QString protocolName(Protocol protocol)
{
    return protocol == Protocol::HttpJson ? QStringLiteral("http/json") : QStringLiteral("http/protobuf");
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

// A value with where it came from.
struct Picked {
    QString value;
    QString origin; // empty when nothing set it
};

// The first of the names that is set: each environment variable in turn, then each setting
// on the machine, then each of the user's. The names go from the most particular to the
// most general (the logs signal's own before the exporter's), so that a level wins over the
// levels below it whichever form it uses.
Picked pickFirst(const ConfigSource& source, std::initializer_list<const char*> variables,
                 std::initializer_list<const char*> settings)
{
    for (const char* variable : variables) {
        const QByteArray value = source.environment ? source.environment(variable) : QByteArray();
        if (!value.isEmpty())
            return {QString::fromUtf8(value), QStringLiteral("environment %1").arg(QLatin1String(variable))};
    }
    for (const auto& [level, read] :
         {std::pair("machine", &source.machine), std::pair("user", &source.user)}) {
        if (!*read)
            continue;
        for (const char* setting : settings) {
            const QString value = (*read)(QString::fromLatin1(setting));
            if (!value.isEmpty())
                return {value,
                        QStringLiteral("%1 setting %2").arg(QLatin1String(level), QLatin1String(setting))};
        }
    }
    return {};
}

// An OTLP exporter option in its logs form and its general form, e.g. "TIMEOUT" with the
// setting "Timeout": OTEL_EXPORTER_OTLP_LOGS_TIMEOUT, OTEL_EXPORTER_OTLP_TIMEOUT, LogsTimeout,
// Timeout.
Picked pickOption(const ConfigSource& source, const char* option, const char* setting,
                  bool* logsForm = nullptr)
{
    const QByteArray logsVariable = QByteArray("OTEL_EXPORTER_OTLP_LOGS_") + option;
    const QByteArray variable = QByteArray("OTEL_EXPORTER_OTLP_") + option;
    const QByteArray logsSetting = QByteArray("Logs") + setting;
    const Picked picked = pickFirst(source, {logsVariable.constData(), variable.constData()},
                                    {logsSetting.constData(), setting});
    if (logsForm)
        *logsForm = picked.origin.endsWith(QLatin1String(logsVariable)) ||
                    picked.origin.endsWith(QLatin1String(logsSetting));
    return picked;
}

bool isLoopback(const QString& host)
{
    const QString name = host.toLower();
    return name == QLatin1String("localhost") || name.startsWith(QLatin1String("127.")) ||
           name == QLatin1String("::1") || name == QLatin1String("[::1]");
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

QString ConfigSource::setting(const QString& name) const
{
    const QString value = machine ? machine(name) : QString();
    return !value.isNull() || !user ? value : user(name);
}

Config readConfig(const ConfigSource& source)
{
    Config config;
    const auto inForce = [&](const char* name, const QString& value, const Picked& picked) {
        config.inForce.append({QString::fromLatin1(name), value,
                               picked.origin.isEmpty() ? QStringLiteral("default") : picked.origin});
    };
    // A whole number in [low, high] in place of `*target`, or a problem named.
    const auto number = [&](const char* name, const Picked& picked, qint64 low, qint64 high, auto* target) {
        if (!picked.origin.isEmpty()) {
            bool numeric = false;
            const qint64 value = picked.value.trimmed().toLongLong(&numeric);
            if (numeric && value >= low && value <= high)
                *target = std::remove_pointer_t<decltype(target)>(value);
            else
                config.problems << QStringLiteral(
                                       "%1 \"%2\" is not a whole number from %3 to %4 (from %5); %6 "
                                       "is used")
                                       .arg(QLatin1String(name), picked.value.trimmed().left(40))
                                       .arg(low)
                                       .arg(high)
                                       .arg(picked.origin)
                                       .arg(qint64(*target));
        }
        inForce(name, QString::number(qint64(*target)), picked);
    };

    const Picked disabled = pickFirst(source, {"OTEL_SDK_DISABLED"}, {"Disabled"});
    config.disabled = disabled.value.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    inForce("disabled", config.disabled ? QStringLiteral("true") : QStringLiteral("false"), disabled);

    bool signalSpecific = false;
    Picked endpoint = pickOption(source, "ENDPOINT", "Endpoint", &signalSpecific);
    if (endpoint.origin.isEmpty())
        endpoint.value = QStringLiteral("http://localhost:4318"); // OTLP/HTTP's own default
    if (!logsUrlFor(endpoint.value, signalSpecific, &config.logsUrl, &config.endpointError))
        config.endpointError +=
            QStringLiteral(" (from %1)")
                .arg(endpoint.origin.isEmpty() ? QStringLiteral("default") : endpoint.origin);
    inForce("endpoint",
            config.logsUrl.isEmpty() ? QStringLiteral("none")
                                     : QUrl(config.logsUrl).toString(QUrl::RemoveUserInfo),
            endpoint);

    const Picked headerText = pickOption(source, "HEADERS", "Headers");
    QList<QPair<QString, QString>> headers;
    if (!parsePairs(headerText.value, &headers)) {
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
    QStringList headerNames;
    for (const auto& header : config.headers)
        headerNames << QStringLiteral("%1: (hidden)").arg(QString::fromLatin1(header.first));
    inForce("headers",
            headerNames.isEmpty() ? QStringLiteral("none") : headerNames.join(QStringLiteral(", ")),
            headerText);
    const QUrl url(config.logsUrl);
    if (!config.headers.isEmpty() && url.scheme() == QLatin1String("http") && !isLoopback(url.host()))
        config.plainTextWarning =
            QStringLiteral(
                "headers go unencrypted over http:// to %1: a token among them can be read on the way; "
                "use an https:// endpoint")
                .arg(url.host());

    number("timeout", pickOption(source, "TIMEOUT", "Timeout"), 1, 3600000, &config.timeoutMs);

    const Picked compression = pickOption(source, "COMPRESSION", "Compression");
    const QString compressionWord = compression.value.trimmed().toLower();
    if (compressionWord == QLatin1String("gzip"))
        config.compression = Compression::Gzip;
    else if (compressionWord == QLatin1String("none"))
        config.compression = Compression::None;
    else if (!compression.origin.isEmpty())
        config.problems << QStringLiteral(
                               "compression \"%1\" is not gzip or none (from %2); bodies over %3 bytes "
                               "go gzipped")
                               .arg(compression.value.trimmed().left(40), compression.origin)
                               .arg(1024);
    inForce("compression",
            config.compression == Compression::Gzip   ? QStringLiteral("gzip")
            : config.compression == Compression::None ? QStringLiteral("none")
                                                      : QStringLiteral("gzip over 1024 bytes"),
            compression);

    const Picked protocol = pickOption(source, "PROTOCOL", "Protocol");
    const QString protocolWord = protocol.value.trimmed().toLower();
    if (protocolWord == QLatin1String("http/json")) {
        config.protocol = Protocol::HttpJson;
    } else if (!protocolWord.isEmpty() && protocolWord != QLatin1String("http/protobuf")) {
        const QString shown = protocol.value.trimmed().left(40);
        config.protocolError =
            protocolWord == QLatin1String("grpc")
                ? QStringLiteral("protocol \"%1\" refused: OTLP goes over HTTP only, as http/protobuf or "
                                 "http/json")
                      .arg(shown)
                : QStringLiteral("protocol \"%1\" refused: not http/protobuf or http/json").arg(shown);
        config.protocolError +=
            QStringLiteral(" (from %1); nothing is uploaded until it is mended").arg(protocol.origin);
    }
    inForce("protocol", protocolName(config.protocol), protocol);

    const Picked certificate = pickOption(source, "CERTIFICATE", "Certificate");
    config.certificateFile = certificate.value.trimmed();
#ifdef Q_OS_WIN
    // WinHTTP trusts the system's certificate store alone.
    inForce("certificate",
            config.certificateFile.isEmpty()
                ? QStringLiteral("the system's")
                : QStringLiteral("%1, not used on Windows: the system's certificate store decides")
                      .arg(config.certificateFile),
            certificate);
#else
    inForce("certificate",
            config.certificateFile.isEmpty() ? QStringLiteral("the system's") : config.certificateFile,
            certificate);
#endif
    const Picked clientCertificate = pickOption(source, "CLIENT_CERTIFICATE", "ClientCertificate");
    config.clientCertificate = clientCertificate.value.trimmed();
    inForce("client certificate",
            config.clientCertificate.isEmpty() ? QStringLiteral("none") : config.clientCertificate,
            clientCertificate);
    const Picked clientKey = pickOption(source, "CLIENT_KEY", "ClientKey");
    config.clientKeyFile = clientKey.value.trimmed();
#ifdef Q_OS_WIN
    // The key is the one the certificate store keeps with the client certificate.
    inForce("client key",
            config.clientKeyFile.isEmpty()
                ? QStringLiteral("none")
                : QStringLiteral("%1, not used on Windows: the key is the certificate store's")
                      .arg(config.clientKeyFile),
            clientKey);
#else
    inForce("client key", config.clientKeyFile.isEmpty() ? QStringLiteral("none") : config.clientKeyFile,
            clientKey);
#endif

    const Picked body = pickFirst(source, {}, {"Body"});
    const QString bodyWord = body.value.trimmed().toLower();
    if (bodyWord == QLatin1String("structured"))
        config.body = BodyForm::Structured;
    else if (!bodyWord.isEmpty() && bodyWord != QLatin1String("text"))
        config.bodyError = QStringLiteral("setting Body \"%1\" is not text or structured; bodies go as text")
                               .arg(body.value.trimmed().left(40));
    inForce("body",
            config.body == BodyForm::Structured ? QStringLiteral("structured") : QStringLiteral("text"),
            body);

    const Picked attributeText = pickFirst(source, {"OTEL_RESOURCE_ATTRIBUTES"}, {"ResourceAttributes"});
    QList<QPair<QString, QString>> attributes;
    if (parsePairs(attributeText.value, &attributes)) {
        for (const auto& attribute : attributes) {
            if (attribute.first == QLatin1String("service.name"))
                config.serviceName = attribute.second;
            else if (attribute.first == QLatin1String("service.version"))
                config.serviceVersion = attribute.second;
            else if (attribute.first != QLatin1String("service.instance.id"))
                config.resourceAttributes.append(attribute);
        }
    } else {
        config.problems << QStringLiteral(
                               "resource attributes are not a list of key=value pairs (from %1); none is "
                               "used")
                               .arg(attributeText.origin);
    }
    inForce("resource attributes",
            attributeText.value.isEmpty() ? QStringLiteral("none") : attributeText.value.trimmed(),
            attributeText);
    const Picked serviceName = pickFirst(source, {"OTEL_SERVICE_NAME"}, {"ServiceName"});
    if (!serviceName.value.isEmpty())
        config.serviceName = serviceName.value;
    inForce("service name", config.serviceName.isEmpty() ? QStringLiteral("the host's") : config.serviceName,
            serviceName);

    number("batch size", pickFirst(source, {"OTEL_BLRP_MAX_EXPORT_BATCH_SIZE"}, {"MaxExportBatchSize"}), 1,
           500, &config.maxBatchRecords);
    number("schedule delay", pickFirst(source, {"OTEL_BLRP_SCHEDULE_DELAY"}, {"ScheduleDelay"}), 0, 86400000,
           &config.scheduleDelayMs);
    const Picked queueSize = pickFirst(source, {"OTEL_BLRP_MAX_QUEUE_SIZE"}, {"MaxQueueSize"});
    number("queue size", queueSize, 1, 1000000, &config.maxQueueRecords);
    config.maxQueueRecordsSet = !queueSize.origin.isEmpty();
    number("export timeout", pickFirst(source, {"OTEL_BLRP_EXPORT_TIMEOUT"}, {"ExportTimeout"}), 1, 3600000,
           &config.exportTimeoutMs);

    const Picked consent = pickFirst(source, {}, {"Consent"});
    if (!consent.origin.isEmpty() && !parseConsent(consent.value, &config.initialConsent))
        config.problems << QStringLiteral(
                               "setting Consent \"%1\" is not pending, granted or revoked; a new store "
                               "starts pending")
                               .arg(consent.value.trimmed().left(40));
    inForce("consent of a new store", consentText(config.initialConsent), consent);
    qint64 storeMb = config.maxStoreBytes >> 20;
    number("store cap (MB)", pickFirst(source, {}, {"MaxStoreMB"}), 1, 1 << 20, &storeMb);
    config.maxStoreBytes = storeMb << 20;
    qint64 ageDays = config.maxAgeMs / (24 * 3600 * 1000);
    number("age cap (days)", pickFirst(source, {}, {"MaxAgeDays"}), 1, 36500, &ageDays);
    config.maxAgeMs = ageDays * 24 * 3600 * 1000;
    const Picked pending = pickFirst(source, {}, {"PendingRecords"});
    const QString pendingWord = pending.value.trimmed().toLower();
    config.dropPending = pendingWord == QLatin1String("drop");
    if (!pendingWord.isEmpty() && pendingWord != QLatin1String("drop") &&
        pendingWord != QLatin1String("keep"))
        config.problems << QStringLiteral("setting PendingRecords \"%1\" is not keep or drop; they are kept")
                               .arg(pending.value.trimmed().left(40));
    inForce("records while pending", config.dropPending ? QStringLiteral("drop") : QStringLiteral("keep"),
            pending);

    const auto keyList = [&](const char* name, const char* setting, QStringList* target) {
        const Picked picked = pickFirst(source, {}, {setting});
        for (const QString& key : picked.value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString trimmed = key.trimmed();
            if (!trimmed.isEmpty() && !target->contains(trimmed))
                target->append(trimmed);
        }
        inForce(name, target->isEmpty() ? QStringLiteral("none") : target->join(QLatin1Char(',')), picked);
    };
    keyList("dropped keys", "DropKeys", &config.dropKeys);
    keyList("hashed keys", "HashKeys", &config.hashKeys);
    keyList("dropped resource", "DropResource", &config.dropResource);
    number("sent log (days)", pickFirst(source, {}, {"SentLogDays"}), 1, 36500, &config.sentLogDays);
    number("sent log (records)", pickFirst(source, {}, {"SentLogRecords"}), 0, 1000000,
           &config.sentLogRecords);
    const Picked values = pickFirst(source, {}, {"SentLogValues"});
    const QString valuesWord = values.value.trimmed().toLower();
    if (QStringList{QStringLiteral("off"), QStringLiteral("false"), QStringLiteral("0"), QStringLiteral("no")}
            .contains(valuesWord))
        config.sentLogValues = false;
    else if (!valuesWord.isEmpty() && !QStringList{QStringLiteral("on"), QStringLiteral("true"),
                                                   QStringLiteral("1"), QStringLiteral("yes")}
                                           .contains(valuesWord))
        config.problems << QStringLiteral("setting SentLogValues \"%1\" is not on or off; values are kept")
                               .arg(values.value.trimmed().left(40));
    inForce("sent log values", config.sentLogValues ? QStringLiteral("on") : QStringLiteral("off: keys only"),
            values);
    return config;
}

const QStringList& settingNames()
{
    static const QStringList names{QStringLiteral("Endpoint"),
                                   QStringLiteral("LogsEndpoint"),
                                   QStringLiteral("Headers"),
                                   QStringLiteral("LogsHeaders"),
                                   QStringLiteral("Timeout"),
                                   QStringLiteral("LogsTimeout"),
                                   QStringLiteral("Compression"),
                                   QStringLiteral("LogsCompression"),
                                   QStringLiteral("Protocol"),
                                   QStringLiteral("LogsProtocol"),
                                   QStringLiteral("Certificate"),
                                   QStringLiteral("LogsCertificate"),
                                   QStringLiteral("ClientCertificate"),
                                   QStringLiteral("LogsClientCertificate"),
                                   QStringLiteral("ClientKey"),
                                   QStringLiteral("LogsClientKey"),
                                   QStringLiteral("Disabled"),
                                   QStringLiteral("ServiceName"),
                                   QStringLiteral("ResourceAttributes"),
                                   QStringLiteral("Body"),
                                   QStringLiteral("MaxExportBatchSize"),
                                   QStringLiteral("ScheduleDelay"),
                                   QStringLiteral("MaxQueueSize"),
                                   QStringLiteral("ExportTimeout"),
                                   QStringLiteral("Consent"),
                                   QStringLiteral("MaxStoreMB"),
                                   QStringLiteral("MaxAgeDays"),
                                   QStringLiteral("PendingRecords"),
                                   QStringLiteral("DropKeys"),
                                   QStringLiteral("HashKeys"),
                                   QStringLiteral("DropResource"),
                                   QStringLiteral("SentLogDays"),
                                   QStringLiteral("SentLogRecords"),
                                   QStringLiteral("SentLogValues")};
    return names;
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
    return {[](const char* name) { return qgetenv(name); },
            [](const QString& name) { return forwarderSetting(SettingScope::Machine, name); },
            [](const QString& name) { return forwarderSetting(SettingScope::User, name); }};
}

} // namespace ZEM::Forwarder
