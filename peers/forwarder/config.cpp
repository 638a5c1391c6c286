#include "peers/forwarder/config.h"

#include <QtCore/QFile>
#include <QtCore/QUrl>

#include <type_traits>
#include <utility>

#include "peers/forwarder/otlp.h"
#include "peers/forwarder/settings.h"
#include "peers/forwarder/transport.h"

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
    // Reached for Pending, and also for a value outside the enum, so the function returns a word
    // in every case.
    return QStringLiteral("pending");
}

// Matches against consentText, so the words that are read and the words that are written cannot
// drift apart. Case and surrounding blanks do not count. On false, *consent is left as it was,
// which readConfig relies on to keep its default.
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
    // Splitting comes before decoding, so an encoded comma stays inside its value: "a=b%2Cc,d=e=f"
    // gives a = "b,c" and d = "e=f". Empty items are skipped, so an empty text succeeds with no
    // pairs.
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int equals = item.indexOf(QLatin1Char('='));
        // Refuses an item without "=" (-1) as well as one that starts with it (0). Pairs found
        // earlier are already in the list by then, so a caller must not use the list after false.
        if (equals <= 0)
            return false;
        const QString key = item.left(equals).trimmed();
        // Trimmed before decoding, so that blanks written as %20 at either end of a value survive.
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
    // The value has been percent-decoded by now, so a "%0D%0A" in the setting shows up here as a
    // real line break.
    for (const QChar c : value) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.unicode() == 0)
            return false;
    }
    return true;
}

bool isIpv4Loopback(const QString& host)
{
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        bool numeric = false;
        const int value = part.toInt(&numeric, 10);
        if (!numeric || part.isEmpty() || part.size() > 3 || value < 0 || value > 255 || part.startsWith('+'))
            return false;
    }
    return parts.first() == QLatin1String("127");
}

// ::1 in any spelling, or an IPv4 loopback address mapped into IPv6 (::ffff:127.0.0.1).
bool isIpv6Loopback(QString host)
{
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    if (!host.contains(QLatin1Char(':')) || host.count(QStringLiteral("::")) > 1)
        return false;
    QStringList groups;
    const int gap = host.indexOf(QStringLiteral("::"));
    const QStringList head = (gap < 0 ? host : host.left(gap)).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    const QStringList tail =
        gap < 0 ? QStringList() : host.mid(gap + 2).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    QString ipv4;
    QStringList last = gap < 0 ? QStringList() : tail;
    QStringList first = head;
    QStringList& ending = gap < 0 ? first : last;
    if (!ending.isEmpty() && ending.last().contains(QLatin1Char('.')))
        ipv4 = ending.takeLast();
    const int width = ipv4.isEmpty() ? 8 : 6;
    if (first.size() + last.size() > width || (gap < 0 && first.size() != width))
        return false;
    groups = first;
    while (groups.size() + last.size() < width)
        groups << QStringLiteral("0");
    groups << last;
    QList<uint> values;
    for (const QString& group : groups) {
        bool hex = false;
        const uint value = group.toUInt(&hex, 16);
        if (!hex || group.size() > 4)
            return false;
        values << value;
    }
    for (int i = 0; i < 5; ++i) {
        if (values[i] != 0)
            return false;
    }
    if (!ipv4.isEmpty())
        return values[5] == 0xffff && isIpv4Loopback(ipv4);
    return values[5] == 0 && values[6] == 0 && values[7] == 1;
}

} // namespace

bool isLoopbackHost(const QString& host)
{
    const QString name = host.toLower();
    return name == QLatin1String("localhost") || isIpv4Loopback(name) || isIpv6Loopback(name);
}

bool parseOnOff(const QString& text, bool* on)
{
    const QString word = text.trimmed().toLower();
    for (const char* yes : {"1", "true", "yes", "on"}) {
        if (word == QLatin1String(yes)) {
            *on = true;
            return true;
        }
    }
    for (const char* no : {"0", "false", "no", "off"}) {
        if (word == QLatin1String(no)) {
            *on = false;
            return true;
        }
    }
    return false;
}

// A signal-specific endpoint is used as it stands, while a general one is a base to which v1/logs
// is added. On failure *error is set and *url is not touched, so a caller that starts with an
// empty URL still has an empty one.
bool logsUrlFor(const QString& endpoint, bool signalSpecific, QString* url, QString* error)
{
    const QUrl parsed(endpoint.trimmed(), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    // The error texts leave out user name and password, since they may end up in front of a
    // reader.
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

namespace {

// A value with where it came from.
struct Picked {
    QString value;
    QString origin; // empty when nothing set it
    // 0 machine policy, 1 user policy, 2 environment, 3 machine setting, 4 user setting, 5 default
    int level = 5;
    bool logsForm = false;
};

constexpr int environmentLevel = 2;
constexpr int userSettingLevel = 4;
constexpr int defaultLevel = 5;

// What one setting's reading leaves for a later one.
struct ReadState {
    int headersLevel = defaultLevel;
    QString headersOrigin;
};

} // namespace

struct SettingReading {
    const SettingDefinition& setting;
    const Picked& picked;
    Config& config;
    ReadState& state;

    bool set() const { return !picked.origin.isEmpty(); }
    QString from() const { return set() ? picked.origin : QStringLiteral("default"); }
    QString shown() const { return picked.value.trimmed().left(40); }
    QString word() const { return picked.value.trimmed().toLower(); }
    void inForce(const QString& value) const
    {
        config.inForce.append({QString::fromLatin1(setting.label), value, from()});
    }
    void problem(const QString& text) const { config.problems << text; }
};

namespace {

using Read = std::function<QString(const QString&)>;

// The first level that holds the setting, in the order levels win: the machine's policy, the
// user's policy, the environment, the machine's setting, the user's. Within a level the logs
// signal's own form wins over the exporter's, so that a level wins over the levels below it
// whichever form it uses.
Picked pick(const ConfigSource& source, const SettingDefinition& setting)
{
    const QStringList names = setting.registryNames();
    const std::pair<const char*, const Read*> levels[] = {{"machine policy", &source.machinePolicy},
                                                          {"user policy", &source.userPolicy},
                                                          {"environment", nullptr},
                                                          {"machine setting", &source.machine},
                                                          {"user setting", &source.user}};
    for (int level = 0; level < defaultLevel; ++level) {
        if (level == environmentLevel) {
            for (const QByteArray& variable : setting.variables()) {
                const QByteArray value =
                    source.environment ? source.environment(variable.constData()) : QByteArray();
                if (!value.trimmed().isEmpty())
                    return {QString::fromUtf8(value),
                            QStringLiteral("environment %1").arg(QLatin1String(variable)), level,
                            variable.contains("_LOGS_")};
            }
            continue;
        }
        const Read& read = *levels[level].second;
        if (!read)
            continue;
        for (const QString& name : names) {
            const QString value = read(name);
            if (!value.trimmed().isEmpty())
                return {value, QStringLiteral("%1 %2").arg(QLatin1String(levels[level].first), name), level,
                        setting.logsForm && name != QLatin1String(setting.name)};
        }
    }
    return {};
}

// A whole number in [Low, High] (in units of Unit) in place of the field's default.
template <auto Field, qint64 Low, qint64 High, qint64 Unit = 1>
void numberSetting(SettingReading& r)
{
    auto& target = r.config.*Field;
    qint64 value = qint64(target) / Unit;
    if (r.set()) {
        bool numeric = false;
        const qint64 read = r.picked.value.trimmed().toLongLong(&numeric);
        if (numeric && read >= Low && read <= High)
            value = read;
        else
            r.problem(QStringLiteral("%1 \"%2\" is not a whole number from %3 to %4 (from %5); %6 is used")
                          .arg(QLatin1String(r.setting.label), r.shown())
                          .arg(Low)
                          .arg(High)
                          .arg(r.from())
                          .arg(value));
    }
    target = std::remove_reference_t<decltype(target)>(value * Unit);
    r.inForce(QString::number(value));
}

template <auto Field>
void onOffSetting(SettingReading& r)
{
    bool& target = r.config.*Field;
    if (r.set() && !parseOnOff(r.picked.value, &target))
        r.problem(
            QStringLiteral("%1 \"%2\" is not on or off (1 or 0, true or false, yes or no, on or off; from "
                           "%3); %4 is used")
                .arg(QLatin1String(r.setting.label), r.shown(), r.from(),
                     target ? QStringLiteral("on") : QStringLiteral("off")));
    r.inForce(target ? QStringLiteral("true") : QStringLiteral("false"));
}

// Comma-separated, each item trimmed, a repeat taken once.
template <auto Field>
void listSetting(SettingReading& r)
{
    QStringList& target = r.config.*Field;
    for (const QString& item : r.picked.value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString trimmed = item.trimmed();
        if (!trimmed.isEmpty() && !target.contains(trimmed))
            target << trimmed;
    }
    r.inForce(target.isEmpty() ? QStringLiteral("none") : target.join(QLatin1Char(',')));
}

void disabledSetting(SettingReading& r)
{
    onOffSetting<&Config::disabled>(r);
    if (r.config.disabled)
        r.config.disabledBy = r.from();
}

void endpointSetting(SettingReading& r)
{
    Config& config = r.config;
    const QString endpoint = r.set() ? r.picked.value : r.setting.defaultValue;
    if (!logsUrlFor(endpoint, r.picked.logsForm, &config.logsUrl, &config.endpointError))
        config.endpointError += QStringLiteral(" (from %1)").arg(r.from());
    r.inForce(config.logsUrl.isEmpty() ? QStringLiteral("none")
                                       : QUrl(config.logsUrl).toString(QUrl::RemoveUserInfo));
}

// Headers from `text` into the config; config.headersError says why when they are refused.
void takeHeaders(Config& config, const QString& text, const QString& what)
{
    config.headers.clear();
    config.headersError.clear();
    QList<QPair<QString, QString>> headers;
    if (!parsePairs(text, &headers)) {
        config.headersError = QStringLiteral("%1 refused: not a list of name=value pairs").arg(what);
    } else {
        for (const auto& header : headers) {
            if (!isHeaderName(header.first) || !isHeaderValue(header.second)) {
                // Named by position only: the value may be a secret, and so may a name mistyped from one.
                config.headersError = QStringLiteral("%1 refused: header %2 is not a valid HTTP header")
                                          .arg(what)
                                          .arg(config.headers.size() + 1);
                config.headers.clear();
                break;
            }
            config.headers.append({header.first.toLatin1(), header.second.toUtf8()});
        }
    }
    if (!config.headersError.isEmpty())
        config.headersError += QStringLiteral("; nothing is uploaded until they are mended");
}

QString headerNames(const Config& config)
{
    QStringList names;
    for (const auto& header : config.headers)
        names << QStringLiteral("%1: (hidden)").arg(QString::fromLatin1(header.first));
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
}

void headersSetting(SettingReading& r)
{
    r.state.headersLevel = r.picked.level;
    r.state.headersOrigin = r.picked.origin;
    takeHeaders(r.config, r.picked.value, QStringLiteral("headers"));
    r.inForce(headerNames(r.config));
}

// A file of headers, name=value pairs separated by commas or lines, read at each configuration.
// It takes the place of Headers from the same level or a lower one.
void headersFileSetting(SettingReading& r)
{
    const QString path = r.picked.value.trimmed();
    if (!r.set()) {
        r.inForce(QStringLiteral("none"));
        return;
    }
    if (r.picked.level > r.state.headersLevel) {
        r.inForce(QStringLiteral("%1, not used: headers come from %2").arg(path, r.state.headersOrigin));
        return;
    }
    r.inForce(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20)) {
        r.config.headers.clear();
        r.config.headersError = QStringLiteral("headers file \"%1\" cannot be read (from %2); nothing is "
                                               "uploaded until it is mended")
                                    .arg(path, r.from());
    } else {
        QString text = QString::fromUtf8(file.readAll());
        text.replace(QLatin1String("\r\n"), QLatin1String(",")).replace(QLatin1Char('\n'), QLatin1Char(','));
        takeHeaders(r.config, text, QStringLiteral("headers in file \"%1\"").arg(path));
    }
    r.state.headersLevel = r.picked.level;
    r.state.headersOrigin = r.picked.origin;
    for (SettingInForce& shown : r.config.inForce) {
        if (shown.name == QLatin1String("headers")) {
            shown.value = headerNames(r.config);
            shown.origin = r.from();
        }
    }
}

void compressionSetting(SettingReading& r)
{
    Config& config = r.config;
    if (r.word() == QLatin1String("gzip"))
        config.compression = Compression::Gzip;
    else if (r.word() == QLatin1String("none"))
        config.compression = Compression::None;
    else if (r.set())
        r.problem(QStringLiteral(
                      "compression \"%1\" is not gzip or none (from %2); bodies over %3 bytes go gzipped")
                      .arg(r.shown(), r.from())
                      .arg(gzipAbove));
    r.inForce(config.compression == Compression::Gzip ? QStringLiteral("gzip")
              : config.compression == Compression::None
                  ? QStringLiteral("none")
                  : QStringLiteral("gzip over %1 bytes").arg(gzipAbove));
}

void protocolSetting(SettingReading& r)
{
    Config& config = r.config;
    const QString word = r.word();
    if (word == QLatin1String("http/json")) {
        config.protocol = Protocol::HttpJson;
    } else if (r.set() && word != QLatin1String("http/protobuf")) {
        config.protocolError =
            word == QLatin1String("grpc")
                ? QStringLiteral(
                      "protocol \"%1\" refused: OTLP goes over HTTP only, as http/protobuf or http/json")
                      .arg(r.shown())
                : QStringLiteral("protocol \"%1\" refused: not http/protobuf or http/json").arg(r.shown());
        config.protocolError +=
            QStringLiteral(" (from %1); nothing is uploaded until it is mended").arg(r.from());
    }
    r.inForce(protocolName(config.protocol));
}

// A file's name; `unused` says why the platform does not use it, when it does not.
void fileSetting(SettingReading& r, QString* target, const QString& none, const char* unused)
{
    *target = r.picked.value.trimmed();
    if (target->isEmpty())
        r.inForce(none);
    else
        r.inForce(unused ? QStringLiteral("%1, not used on Windows: %2").arg(*target, QLatin1String(unused))
                         : *target);
}

void certificateSetting(SettingReading& r)
{
    fileSetting(r, &r.config.certificateFile, QStringLiteral("the system's"), caFileUnused());
}

void clientCertificateSetting(SettingReading& r)
{
    fileSetting(r, &r.config.clientCertificate, QStringLiteral("none"), nullptr);
}

void clientKeySetting(SettingReading& r)
{
    fileSetting(r, &r.config.clientKeyFile, QStringLiteral("none"), clientKeyUnused());
}

void proxySetting(SettingReading& r)
{
    const QString word = r.word();
    if (word == QLatin1String("system") || word == QLatin1String("none")) {
        r.config.proxy = word;
    } else if (r.set()) {
        const QUrl url(r.picked.value.trimmed(), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (url.isValid() && !url.host().isEmpty() &&
            (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
            r.config.proxy = url.toString(QUrl::FullyEncoded);
        else
            r.problem(
                QStringLiteral("proxy \"%1\" is not system, none or a proxy's http:// or https:// URL (from "
                               "%2); the system's proxy is used")
                    .arg(url.toString(QUrl::RemoveUserInfo).left(40), r.from()));
    }
    // A proxy's URL may hold a user and a password: never shown.
    r.inForce(r.config.proxy.contains(QLatin1Char(':')) ? QUrl(r.config.proxy).toString(QUrl::RemoveUserInfo)
                                                        : r.config.proxy);
}

void bodySetting(SettingReading& r)
{
    if (r.word() == QLatin1String("structured"))
        r.config.body = BodyForm::Structured;
    else if (r.set() && r.word() != QLatin1String("text"))
        r.config.bodyError =
            QStringLiteral("setting Body \"%1\" is not text or structured; bodies go as text").arg(r.shown());
    r.inForce(r.config.body == BodyForm::Structured ? QStringLiteral("structured") : QStringLiteral("text"));
}

void resourceAttributesSetting(SettingReading& r)
{
    Config& config = r.config;
    QList<QPair<QString, QString>> attributes;
    if (parsePairs(r.picked.value, &attributes)) {
        for (const auto& attribute : attributes) {
            if (attribute.first == QLatin1String("service.name"))
                config.serviceName = attribute.second;
            else if (attribute.first == QLatin1String("service.version"))
                config.serviceVersion = attribute.second;
            else if (attribute.first != QLatin1String("service.instance.id"))
                config.resourceAttributes.append(attribute);
        }
    } else {
        r.problem(
            QStringLiteral("resource attributes are not a list of key=value pairs (from %1); none is used")
                .arg(r.from()));
    }
    r.inForce(r.set() ? r.picked.value.trimmed() : QStringLiteral("none"));
}

void serviceNameSetting(SettingReading& r)
{
    if (r.set())
        r.config.serviceName = r.picked.value;
    r.inForce(r.config.serviceName.isEmpty() ? QStringLiteral("the host's") : r.config.serviceName);
}

void queueSizeSetting(SettingReading& r)
{
    numberSetting<&Config::maxQueueRecords, 1, 1000000>(r);
    r.config.maxQueueRecordsSet = r.set();
}

// A policy fixes the state of every store in its scope; a setting gives a new store's.
void consentSetting(SettingReading& r)
{
    Config& config = r.config;
    if (r.set() && !parseConsent(r.picked.value, &config.initialConsent)) {
        r.problem(
            QStringLiteral("setting Consent \"%1\" is not pending, granted or revoked; a new store starts "
                           "pending")
                .arg(r.shown()));
    } else if (r.set() && r.picked.level < environmentLevel) {
        config.consentPolicy = r.from();
        config.policyConsent = config.initialConsent;
    }
    r.inForce(consentText(config.initialConsent));
    if (!config.consentPolicy.isEmpty())
        config.inForce.last().name = QStringLiteral("consent of every store");
}

void pendingRecordsSetting(SettingReading& r)
{
    r.config.dropPending = r.word() == QLatin1String("drop");
    if (r.set() && !r.config.dropPending && r.word() != QLatin1String("keep"))
        r.problem(QStringLiteral("setting PendingRecords \"%1\" is not keep or drop; they are kept")
                      .arg(r.shown()));
    r.inForce(r.config.dropPending ? QStringLiteral("drop") : QStringLiteral("keep"));
}

constexpr qint64 dayMs = 24ll * 3600 * 1000;

// The warnings about where headers go and where they are kept, once every setting is read.
// The purge mark is taken at the writer's open, from each of its places (purgemark.cpp); here it
// is only shown. A user's own setting purges nothing.
void purgeMarkSetting(SettingReading& r)
{
    if (!r.set())
        r.inForce(QStringLiteral("none"));
    else if (r.picked.level == userSettingLevel)
        r.inForce(QStringLiteral("%1 (a user's own mark purges nothing)").arg(r.shown()));
    else
        r.inForce(r.shown());
}

void finish(Config& config, const ReadState& state)
{
    const QUrl url(config.logsUrl);
    if (!config.headers.isEmpty() && url.scheme() == QLatin1String("http") && !isLoopbackHost(url.host()))
        config.plainTextWarning =
            QStringLiteral(
                "headers go unencrypted over http:// to %1: a token among them can be read on the way; "
                "use an https:// endpoint")
                .arg(url.host());
    if (!config.headers.isEmpty() && state.headersOrigin.startsWith(QLatin1String("machine ")) &&
        !state.headersOrigin.endsWith(QLatin1String("HeadersFile")))
        config.headersWarning =
            QStringLiteral(
                "headers come from the %1, which every user of this machine can read: give a token by "
                "user policy or in a HeadersFile that only its users can read")
                .arg(state.headersOrigin);
}

} // namespace

QString settingTypeName(SettingType type)
{
    switch (type) {
    case SettingType::Number:
        return QStringLiteral("number");
    case SettingType::OnOff:
        return QStringLiteral("onoff");
    case SettingType::List:
        return QStringLiteral("list");
    case SettingType::Enum:
        return QStringLiteral("enum");
    case SettingType::String:
        break;
    }
    return QStringLiteral("string");
}

QStringList SettingDefinition::registryNames() const
{
    const QString general = QString::fromLatin1(name);
    return logsForm ? QStringList{QStringLiteral("Logs") + general, general} : QStringList{general};
}

QList<QByteArray> SettingDefinition::variables() const
{
    if (!variable)
        return {};
    const QByteArray general(variable);
    const QByteArray prefix("OTEL_EXPORTER_OTLP_");
    if (!logsForm || !general.startsWith(prefix))
        return {general};
    return {prefix + "LOGS_" + general.mid(prefix.size()), general};
}

const QList<SettingDefinition>& settingTable()
{
    using T = SettingType;
    const auto words = [](std::initializer_list<const char*> list) {
        QStringList values;
        for (const char* word : list)
            values << QString::fromLatin1(word);
        return values;
    };
    // A number's or an on/off value's default is Config's own; others are written here, once.
    static const QList<SettingDefinition> table{
        {"Endpoint",
         "OTEL_EXPORTER_OTLP_ENDPOINT",
         true,
         "endpoint",
         T::String,
         {},
         QStringLiteral("http://localhost:4318"),
         endpointSetting},
        {"Headers", "OTEL_EXPORTER_OTLP_HEADERS", true, "headers", T::String, {}, {}, headersSetting},
        {"HeadersFile", nullptr, false, "headers file", T::String, {}, {}, headersFileSetting},
        {"Timeout",
         "OTEL_EXPORTER_OTLP_TIMEOUT",
         true,
         "timeout",
         T::Number,
         {},
         {},
         numberSetting<&Config::timeoutMs, 1, 3600000>},
        {"Compression",
         "OTEL_EXPORTER_OTLP_COMPRESSION",
         true,
         "compression",
         T::Enum,
         words({"gzip", "none"}),
         {},
         compressionSetting},
        {"Protocol", "OTEL_EXPORTER_OTLP_PROTOCOL", true, "protocol", T::Enum,
         words({"http/protobuf", "http/json"}), QStringLiteral("http/protobuf"), protocolSetting},
        {"Certificate",
         "OTEL_EXPORTER_OTLP_CERTIFICATE",
         true,
         "certificate",
         T::String,
         {},
         {},
         certificateSetting},
        {"ClientCertificate",
         "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE",
         true,
         "client certificate",
         T::String,
         {},
         {},
         clientCertificateSetting},
        {"ClientKey",
         "OTEL_EXPORTER_OTLP_CLIENT_KEY",
         true,
         "client key",
         T::String,
         {},
         {},
         clientKeySetting},
        {"Proxy", nullptr, false, "proxy", T::String, {}, QStringLiteral("system"), proxySetting},
        {"Disabled", "OTEL_SDK_DISABLED", false, "disabled", T::OnOff, {}, {}, disabledSetting},
        {"ResourceAttributes",
         "OTEL_RESOURCE_ATTRIBUTES",
         false,
         "resource attributes",
         T::List,
         {},
         {},
         resourceAttributesSetting},
        // After the attributes: OTEL_SERVICE_NAME wins over their service.name.
        {"ServiceName", "OTEL_SERVICE_NAME", false, "service name", T::String, {}, {}, serviceNameSetting},
        {"Body", nullptr, false, "body", T::Enum, words({"text", "structured"}), QStringLiteral("text"),
         bodySetting},
        {"MaxExportBatchSize",
         "OTEL_BLRP_MAX_EXPORT_BATCH_SIZE",
         false,
         "batch size",
         T::Number,
         {},
         {},
         numberSetting<&Config::maxBatchRecords, 1, maxBatchRecords>},
        {"ScheduleDelay",
         "OTEL_BLRP_SCHEDULE_DELAY",
         false,
         "schedule delay",
         T::Number,
         {},
         {},
         numberSetting<&Config::scheduleDelayMs, 0, 86400000>},
        {"MaxQueueSize",
         "OTEL_BLRP_MAX_QUEUE_SIZE",
         false,
         "queue size",
         T::Number,
         {},
         {},
         queueSizeSetting},
        {"ExportTimeout",
         "OTEL_BLRP_EXPORT_TIMEOUT",
         false,
         "export timeout",
         T::Number,
         {},
         {},
         numberSetting<&Config::exportTimeoutMs, 1, 3600000>},
        {"Consent", nullptr, false, "consent of a new store", T::Enum,
         words({"pending", "granted", "revoked"}), QStringLiteral("pending"), consentSetting},
        {"MaxStoreMB",
         nullptr,
         false,
         "store cap (MB)",
         T::Number,
         {},
         {},
         numberSetting<&Config::maxStoreBytes, 1, 1 << 20, 1 << 20>},
        {"MaxAgeDays",
         nullptr,
         false,
         "age cap (days)",
         T::Number,
         {},
         {},
         numberSetting<&Config::maxAgeMs, 1, 36500, dayMs>},
        {"PendingRecords", nullptr, false, "records while pending", T::Enum, words({"keep", "drop"}),
         QStringLiteral("keep"), pendingRecordsSetting},
        {"DropKeys", nullptr, false, "dropped keys", T::List, {}, {}, listSetting<&Config::dropKeys>},
        {"HashKeys", nullptr, false, "hashed keys", T::List, {}, {}, listSetting<&Config::hashKeys>},
        {"DropResource",
         nullptr,
         false,
         "dropped resource",
         T::List,
         {},
         {},
         listSetting<&Config::dropResource>},
        {"SentLogDays",
         nullptr,
         false,
         "sent log (days)",
         T::Number,
         {},
         {},
         numberSetting<&Config::sentLogDays, 1, 3650>},
        {"SentLogRecords",
         nullptr,
         false,
         "sent log (records)",
         T::Number,
         {},
         {},
         numberSetting<&Config::sentLogRecords, 0, 1000000>},
        {"SentLogValues",
         nullptr,
         false,
         "sent log values",
         T::OnOff,
         {},
         {},
         onOffSetting<&Config::sentLogValues>},
        {"PurgeMark", nullptr, false, "purge mark", T::String, {}, {}, purgeMarkSetting},
    };
    return table;
}

Config readConfig(const ConfigSource& source)
{
    Config config;
    ReadState state;
    for (const SettingDefinition& setting : settingTable()) {
        const Picked picked = pick(source, setting);
        SettingReading reading{setting, picked, config, state};
        setting.apply(reading);
    }
    finish(config, state);
    return config;
}

const QStringList& settingNames()
{
    static const QStringList names = [] {
        QStringList all;
        for (const SettingDefinition& setting : settingTable()) {
            const QStringList forms = setting.registryNames();
            all << forms.last();
            if (forms.size() > 1)
                all << forms.first();
        }
        return all;
    }();
    return names;
}

const SettingDefinition* findSetting(const QString& registryName)
{
    for (const SettingDefinition& setting : settingTable()) {
        for (const QString& name : setting.registryNames()) {
            if (name.compare(registryName, Qt::CaseInsensitive) == 0)
                return &setting;
        }
    }
    return nullptr;
}

QString settingRefusal(const QString& registryName, const QString& value)
{
    const SettingDefinition* setting = findSetting(registryName);
    if (!setting)
        return QStringLiteral("\"%1\" is not a forwarder setting").arg(registryName);
    if (value.trimmed().isEmpty())
        return QString();
    const bool logsForm =
        setting->logsForm && registryName.compare(QLatin1String(setting->name), Qt::CaseInsensitive) != 0;
    const Picked picked{value, QStringLiteral("setting %1").arg(registryName), userSettingLevel, logsForm};
    Config config;
    ReadState state;
    SettingReading reading{*setting, picked, config, state};
    setting->apply(reading);
    const QStringList errors = config.problems + QStringList{config.endpointError, config.headersError,
                                                             config.protocolError, config.bodyError};
    for (const QString& error : errors) {
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

QString fixingPolicy(const ConfigSource& source, const QString& registryName)
{
    const SettingDefinition* setting = findSetting(registryName);
    if (!setting)
        return QString();
    for (const auto& [level, read] :
         {std::pair("machine policy", &source.machinePolicy), std::pair("user policy", &source.userPolicy)}) {
        if (!*read)
            continue;
        for (const QString& name : setting->registryNames()) {
            if (!(*read)(name).trimmed().isEmpty())
                return QStringLiteral("%1 %2").arg(QLatin1String(level), name);
        }
    }
    return QString();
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
            [](const QString& name) { return forwarderSetting(SettingScope::User, name); },
            [](const QString& name) { return forwarderPolicy(SettingScope::Machine, name); },
            [](const QString& name) { return forwarderPolicy(SettingScope::User, name); }};
}

} // namespace ZEM::Forwarder
