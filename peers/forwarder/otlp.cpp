#include "peers/forwarder/otlp.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>

#include <zlib.h>

#include <algorithm>

namespace ZEM::Forwarder {
namespace {

QJsonObject stringAttribute(const QString& key, const QString& value)
{
    return {{QStringLiteral("key"), key},
            {QStringLiteral("value"), QJsonObject{{QStringLiteral("stringValue"), value}}}};
}

QJsonObject intAttribute(const QString& key, qint64 value)
{
    // OTLP JSON carries 64-bit integers as decimal strings.
    return {{QStringLiteral("key"), key},
            {QStringLiteral("value"), QJsonObject{{QStringLiteral("intValue"), QString::number(value)}}}};
}

QByteArray logRecordJson(const Record& record)
{
    QJsonArray attributes;
    if (record.method == Method::Log)
        attributes.append(stringAttribute(QStringLiteral("zem.topic"), record.topic));
    attributes.append(stringAttribute(QStringLiteral("zem.method"), methodName(record.method)));
    attributes.append(stringAttribute(QStringLiteral("zem.record.id"), record.id));
    attributes.append(intAttribute(QStringLiteral("zem.seq"), record.seq));
    if (record.method == Method::RelayA)
        attributes.append(stringAttribute(QStringLiteral("zem.relay.name"), record.topic));
    if (record.method == Method::RelayB)
        attributes.append(intAttribute(QStringLiteral("zem.relay.kind"), record.topic.toLongLong()));
    QJsonObject object{{QStringLiteral("timeUnixNano"), QString::number(record.timeNs)},
                       {QStringLiteral("observedTimeUnixNano"), QString::number(record.timeNs)},
                       {QStringLiteral("body"), QJsonObject{{QStringLiteral("stringValue"), record.body}}},
                       {QStringLiteral("attributes"), attributes}};
    if (record.method == Method::Register)
        object.insert(QStringLiteral("eventName"), QStringLiteral("zem.register"));
    else if (record.method != Method::Log)
        object.insert(QStringLiteral("eventName"), QStringLiteral("zem.relay"));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray resourceJson(const Resource& resource, const Record& first)
{
    const QString name = !resource.serviceName.isEmpty() ? resource.serviceName
                         : !first.serviceName.isEmpty()  ? first.serviceName
                                                         : QStringLiteral("unknown_service");
    const QString version =
        !resource.serviceVersion.isEmpty() ? resource.serviceVersion : first.serviceVersion;
    QJsonArray attributes{stringAttribute(QStringLiteral("service.name"), name)};
    if (!version.isEmpty())
        attributes.append(stringAttribute(QStringLiteral("service.version"), version));
    attributes.append(stringAttribute(QStringLiteral("service.instance.id"), resource.instanceId));
    for (const auto& attribute : resource.attributes)
        attributes.append(stringAttribute(attribute.first, attribute.second));
    return QJsonDocument(QJsonObject{{QStringLiteral("attributes"), attributes}})
        .toJson(QJsonDocument::Compact);
}

const QByteArray scopeJson = R"({"name":"ZEMForwarder","version":"1.0.0"})";

// One line of at most 300 characters, for status.
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    text = text.trimmed();
    return text.size() > 300 ? text.left(300) + QStringLiteral("...") : text;
}

} // namespace

Batch encodeBatch(const std::vector<StoredRecord>& rows, const Resource& resource, int maxRecords,
                  int maxBytes)
{
    // Records of one service (the strings of one Initialize) share a ResourceLogs.
    struct Group {
        QString name, version;
        QByteArray resource;
        QByteArray records;
    };
    std::vector<Group> groups;
    Batch batch;
    qint64 size = 32;
    for (const StoredRecord& row : rows) {
        if (batch.records == maxRecords)
            break;
        const Record& record = row.record;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.name == record.serviceName && g.version == record.serviceVersion;
        });
        const QByteArray json = logRecordJson(record);
        qint64 added = json.size() + 1;
        QByteArray resourceText;
        if (group == groups.end()) {
            resourceText = resourceJson(resource, record);
            added += resourceText.size() + scopeJson.size() + 64;
        }
        if (batch.records > 0 && size + added > maxBytes)
            break;
        if (group == groups.end()) {
            groups.push_back({record.serviceName, record.serviceVersion, resourceText, QByteArray()});
            group = groups.end() - 1;
        }
        if (!group->records.isEmpty())
            group->records += ',';
        group->records += json;
        size += added;
        if (batch.records++ == 0)
            batch.firstRow = row.row;
        batch.lastRow = row.row;
        batch.ids << record.id;
    }
    QByteArray& out = batch.json;
    out.reserve(int(size));
    out += R"({"resourceLogs":[)";
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i > 0)
            out += ',';
        out += R"({"resource":)" + groups[i].resource + R"(,"scopeLogs":[{"scope":)" + scopeJson +
               R"(,"logRecords":[)" + groups[i].records + "]}]}";
    }
    out += "]}";
    return batch;
}

QByteArray gzip(const QByteArray& data)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

HttpRequest buildRequest(const Config& config, const Batch& batch)
{
    HttpRequest request;
    request.url = config.logsUrl;
    request.headers = config.headers;
    request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    request.totalTimeoutMs = config.timeoutMs;
    request.body = batch.json;
    if (request.body.size() > gzipAbove) {
        request.body = gzip(batch.json);
        request.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    }
    return request;
}

qint64 retryAfterMs(const QByteArray& value, qint64 nowMs)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    bool number = false;
    const qint64 seconds = text.toLongLong(&number);
    // Held to the longest backoff: a receiver's word cannot stall delivery for longer.
    constexpr qint64 longestSeconds = maxRetryAfterMs / 1000;
    if (number)
        return seconds >= 0 ? std::min(seconds, longestSeconds) * 1000 : -1;
    // An HTTP date, e.g. "Wed, 21 Oct 2015 07:28:00 GMT".
    QDateTime when =
        QLocale::c().toDateTime(QString::fromLatin1(text), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return -1;
    when.setTimeSpec(Qt::UTC);
    return std::clamp<qint64>(when.toMSecsSinceEpoch() - nowMs, 0, longestSeconds * 1000);
}

qint64 backoffMs(int attempt, double jitter)
{
    const qint64 limit = longestBackoffMs;
    const qint64 base = std::min<qint64>(limit, 5000ll << std::min(attempt, 10));
    return std::min<qint64>(limit, base + qint64(double(base) * 0.25 * jitter));
}

Outcome judge(const HttpResponse& response, qint64 nowMs)
{
    Outcome outcome;
    const int status = response.status;
    const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
    if (status >= 200 && status < 300) {
        outcome.kind = Outcome::Delivered;
        const QJsonObject partial = answer.value(QStringLiteral("partialSuccess")).toObject();
        const QJsonValue rejected = partial.value(QStringLiteral("rejectedLogRecords"));
        outcome.rejected =
            rejected.isString() ? rejected.toString().toLongLong() : qint64(rejected.toDouble());
        outcome.message = oneLine(partial.value(QStringLiteral("errorMessage")).toString());
        return outcome;
    }
    if (status == 0) {
        outcome.kind = Outcome::Retry;
        outcome.message = oneLine(response.error);
        return outcome;
    }
    const QString said = answer.contains(QStringLiteral("message"))
                             ? answer.value(QStringLiteral("message")).toString()
                             : QString::fromUtf8(response.body);
    outcome.message = oneLine(QStringLiteral("HTTP %1%2")
                                  .arg(status)
                                  .arg(said.trimmed().isEmpty() ? QString() : QStringLiteral(": ") + said));
    if (status == 429 || status == 502 || status == 503 || status == 504) {
        outcome.kind = Outcome::Retry;
        outcome.retryAfterMs = retryAfterMs(response.retryAfter, nowMs);
    } else if (status == 413) {
        outcome.kind = Outcome::Split;
    } else if (status >= 300 && status < 400) {
        outcome.kind = Outcome::Paused;
        const QString location = oneLine(QString::fromLatin1(response.location));
        outcome.advice = location.isEmpty()
                             ? QStringLiteral("the receiver redirects (not followed): check the endpoint")
                             : QStringLiteral("the receiver redirects to %1 (not followed): set the endpoint "
                                              "to that location if it is to be trusted")
                                   .arg(location);
    } else if (status == 401 || status == 403 || status == 404 || status == 407) {
        outcome.kind = Outcome::Paused;
        outcome.advice =
            status == 401 ? QStringLiteral("the receiver did not take the credentials: check the token in "
                                           "the headers (OTEL_EXPORTER_OTLP_HEADERS or Headers)")
            : status == 403
                ? QStringLiteral("the credentials may not send here: check the token in the headers "
                                 "(OTEL_EXPORTER_OTLP_HEADERS or Headers) and what it allows")
            : status == 404 ? QStringLiteral("no such path at the receiver: check the endpoint's path (a "
                                             "base endpoint gets /v1/logs added, a logs endpoint does not)")
                            : QStringLiteral("a proxy wants credentials: check the proxy setting and its "
                                             "credentials");
    }
    return outcome;
}

} // namespace ZEM::Forwarder
