#include "peers/forwarder/otlp.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>
#include <QtCore/QSysInfo>

#include <libdeflate.h>

#include <algorithm>

#include "ZEMVersion.h"
#include "peers/forwarder/structured.h"

namespace ZEM::Forwarder {
namespace {

const QString scopeName = QStringLiteral("ZEMForwarder");
const QString scopeVersion = QStringLiteral(ZEM_VERSION_STRING);

KeyValue attribute(const QString& key, const AnyValue& value)
{
    return {key, value};
}

const QByteArray scopeJson = Json::scope(scopeName, scopeVersion);

// host.arch as the semantic conventions name the architectures Qt reports.
QString hostArch()
{
    const QString cpu = QSysInfo::currentCpuArchitecture();
    if (cpu == QLatin1String("x86_64"))
        return QStringLiteral("amd64");
    if (cpu == QLatin1String("i386"))
        return QStringLiteral("x86");
    if (cpu == QLatin1String("arm"))
        return QStringLiteral("arm32");
    return cpu;
}

// One line of at most 300 characters, for status.
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    text = text.trimmed();
    return text.size() > 300 ? text.left(300) + QStringLiteral("...") : text;
}

} // namespace

// The list is built at the first call; C++ initialises a local static once even when several
// threads arrive together.
const QList<QPair<QString, QString>>& hostAttributes()
{
    // Never destroyed: the uploader may still encode a batch while the exit handlers run.
    static const auto* const attributes = new QList<QPair<QString, QString>>([] {
        const QString kernel = QSysInfo::kernelType();
        return QList<QPair<QString, QString>>{
            {QStringLiteral("telemetry.sdk.name"), scopeName},
            {QStringLiteral("telemetry.sdk.language"), QStringLiteral("cpp")},
            {QStringLiteral("telemetry.sdk.version"), scopeVersion},
            {QStringLiteral("os.type"),
             kernel == QLatin1String("winnt") ? QStringLiteral("windows") : kernel},
            {QStringLiteral("os.version"), QSysInfo::kernelVersion()},
            {QStringLiteral("os.description"), QSysInfo::prettyProductName()},
            {QStringLiteral("host.arch"), hostArch()}};
    }());
    return *attributes;
}

LogRecord logRecordFor(const Record& record, BodyForm body)
{
    LogRecord out;
    out.timeUnixNano = out.observedTimeUnixNano = quint64(record.timeNs);
    // When structuredBody() declines the text, the whole body is replaced by the plain string, so
    // nothing of a failed attempt remains in it.
    if (body != BodyForm::Structured || !structuredBody(record.body, &out.body))
        out.body = AnyValue::ofString(record.body);
    std::vector<KeyValue>& attributes = out.attributes;
    attributes.reserve(5);
    // The topic field holds something else for each method: a Log's topic, a RelayA's name, or a
    // RelayB's kind as text, where "7" goes out as the integer 7. A Register leaves it empty and
    // gets no attribute from it.
    if (record.method == Method::Log)
        attributes.push_back(attribute(QStringLiteral("zem.topic"), AnyValue::ofString(record.topic)));
    attributes.push_back(
        attribute(QStringLiteral("zem.method"), AnyValue::ofString(methodName(record.method))));
    attributes.push_back(attribute(QStringLiteral("zem.record.id"), AnyValue::ofString(record.id)));
    attributes.push_back(attribute(QStringLiteral("zem.seq"), AnyValue::ofInt(record.seq)));
    if (record.method == Method::RelayA)
        attributes.push_back(attribute(QStringLiteral("zem.relay.name"), AnyValue::ofString(record.topic)));
    if (record.method == Method::RelayB)
        attributes.push_back(
            attribute(QStringLiteral("zem.relay.kind"), AnyValue::ofInt(record.topic.toLongLong())));
    // A Log gets no event name, and logRecordJson() then leaves the field out.
    if (record.method == Method::Register)
        out.eventName = QStringLiteral("zem.register");
    else if (record.method != Method::Log)
        out.eventName = QStringLiteral("zem.relay");
    return out;
}

std::vector<KeyValue> resourceFor(const Resource& resource, const Record& first)
{
    const QString name = !resource.serviceName.isEmpty() ? resource.serviceName
                         : !first.serviceName.isEmpty()  ? first.serviceName
                                                         : QStringLiteral("unknown_service");
    const QString version =
        !resource.serviceVersion.isEmpty() ? resource.serviceVersion : first.serviceVersion;
    std::vector<KeyValue> attributes{attribute(QStringLiteral("service.name"), AnyValue::ofString(name))};
    if (!version.isEmpty())
        attributes.push_back(attribute(QStringLiteral("service.version"), AnyValue::ofString(version)));
    attributes.push_back(
        attribute(QStringLiteral("service.instance.id"), AnyValue::ofString(resource.instanceId)));
    for (const auto& configured : resource.attributes)
        attributes.push_back(attribute(configured.first, AnyValue::ofString(configured.second)));
    for (const auto& own : hostAttributes()) {
        const bool configured =
            std::any_of(resource.attributes.begin(), resource.attributes.end(),
                        [&](const QPair<QString, QString>& a) { return a.first == own.first; });
        if (!configured)
            attributes.push_back(attribute(own.first, AnyValue::ofString(own.second)));
    }
    if (!resource.dropped.isEmpty())
        attributes.erase(
            std::remove_if(attributes.begin(), attributes.end(),
                           [&](const KeyValue& kv) { return resource.dropped.contains(kv.key); }),
            attributes.end());
    return attributes;
}

QByteArray contentType(Protocol protocol)
{
    return protocol == Protocol::HttpJson ? QByteArrayLiteral("application/json")
                                          : QByteArrayLiteral("application/x-protobuf");
}

Batch encodeBatch(const std::vector<StoredRecord>& rows, const Resource& resource, Protocol protocol,
                  BodyForm body, int maxRecords, int maxBytes)
{
    const bool json = protocol == Protocol::HttpJson;
    // Records of one service (the strings of one Initialize) share a ResourceLogs.
    struct Group {
        QString name, version;
        QByteArray resource;
        QByteArray records;
    };
    std::vector<Group> groups;
    Batch batch;
    batch.protocol = protocol;
    const QByteArray scopeProto = json ? QByteArray() : Protobuf::scope(scopeName, scopeVersion);
    // What the body will weigh at most: the records, and per group its resource, scope and
    // the frames around them.
    qint64 size = 32;
    for (const StoredRecord& row : rows) {
        if (batch.records == maxRecords)
            break;
        const Record& record = row.record;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.name == record.serviceName && g.version == record.serviceVersion;
        });
        const LogRecord described = logRecordFor(record, body);
        QByteArray encoded = json ? Json::logRecord(described) : Protobuf::logRecord(described);
        qint64 added = encoded.size() + (json ? 1 : Protobuf::fieldOverhead(encoded.size()));
        QByteArray resourceBytes;
        if (group == groups.end()) {
            const std::vector<KeyValue> attributes = resourceFor(resource, record);
            resourceBytes = json ? Json::resource(attributes) : Protobuf::resource(attributes);
            added += resourceBytes.size() + (json ? scopeJson.size() : scopeProto.size()) + 64;
        }
        if (batch.records > 0 && size + added > maxBytes)
            break;
        if (group == groups.end()) {
            groups.push_back({record.serviceName, record.serviceVersion, resourceBytes, QByteArray()});
            group = groups.end() - 1;
        }
        if (json) {
            if (!group->records.isEmpty())
                group->records += ',';
        } else {
            Protobuf::openField(group->records, Formats::ScopeLogsField::LogRecords, encoded.size());
        }
        group->records += encoded;
        size += added;
        if (batch.records++ == 0)
            batch.firstRow = row.row;
        batch.lastRow = row.row;
        batch.ids << record.id;
    }
    QByteArray& out = batch.body;
    out.reserve(int(size));
    if (!json) {
        for (const Group& group : groups) {
            const int scopeLogs =
                Protobuf::fieldOverhead(scopeProto.size()) + scopeProto.size() + group.records.size();
            const int resourceLogs = Protobuf::fieldOverhead(group.resource.size()) + group.resource.size() +
                                     Protobuf::fieldOverhead(scopeLogs) + scopeLogs;
            Protobuf::openField(out, Formats::ExportLogsServiceRequestField::ResourceLogs, resourceLogs);
            Protobuf::openField(out, Formats::ResourceLogsField::Resource, group.resource.size());
            out += group.resource;
            Protobuf::openField(out, Formats::ResourceLogsField::ScopeLogs, scopeLogs);
            Protobuf::openField(out, Formats::ScopeLogsField::Scope, scopeProto.size());
            out += scopeProto;
            out += group.records;
        }
        return batch;
    }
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

// At its fastest level: a body of records packs smaller than at zlib's fastest, in about
// two thirds of the time.
Gzip::Gzip() : compressor(libdeflate_alloc_compressor(1)) {}

Gzip::~Gzip()
{
    libdeflate_free_compressor(compressor);
}

QByteArray Gzip::pack(const QByteArray& data)
{
    if (!compressor)
        return QByteArray();
    const size_t bound = libdeflate_gzip_compress_bound(compressor, size_t(data.size()));
    QByteArray out(int(bound), Qt::Uninitialized);
    const size_t size =
        libdeflate_gzip_compress(compressor, data.constData(), size_t(data.size()), out.data(), bound);
    if (size == 0)
        return QByteArray();
    out.resize(int(size));
    return out;
}

QByteArray gzip(const QByteArray& data)
{
    return Gzip().pack(data);
}

HttpRequest buildRequest(const Config& config, const Batch& batch, Gzip* packer)
{
    HttpRequest request;
    request.url = config.logsUrl;
    request.headers = config.headers;
    request.headers.append(qMakePair(QByteArray("Content-Type"), contentType(batch.protocol)));
    request.totalTimeoutMs = std::min(config.timeoutMs, config.exportTimeoutMs);
    request.caFile = config.certificateFile;
    request.clientCertificate = config.clientCertificate;
    request.clientKeyFile = config.clientKeyFile;
    request.proxy = config.proxy;
    request.body = batch.body;
    if (config.compression == Compression::Gzip ||
        (config.compression == Compression::Large && request.body.size() > gzipAbove)) {
        request.body = packer ? packer->pack(batch.body) : gzip(batch.body);
        request.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    }
    return request;
}

// Returns the wait in milliseconds, or -1 when the header is absent or unusable; 0 means that no
// wait is asked for. "120" gives 120000 unless the cap is lower, "-5" gives -1, and a date already
// past gives 0.
qint64 retryAfterMs(const QByteArray& value, qint64 nowMs)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    bool number = false;
    const qint64 seconds = text.toLongLong(&number);
    // Held to the longest backoff: a receiver's word cannot stall delivery for longer.
    constexpr qint64 longestSeconds = maxRetryAfterMs / 1000;
    // The cap is applied before the multiplication, so a huge number of seconds cannot overflow.
    if (number)
        return seconds >= 0 ? std::min(seconds, longestSeconds) * 1000 : -1;
    // An HTTP date, e.g. "Wed, 21 Oct 2015 07:28:00 GMT".
    QDateTime when =
        QLocale::c().toDateTime(QString::fromLatin1(text), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return -1;
    // The quoted 'GMT' in the format is matched as plain text, which leaves a local time.
    // setTimeSpec relabels it as UTC without shifting the hour. The C locale above reads the
    // English day and month names whatever the user's language is.
    when.setTimeSpec(Qt::UTC);
    return std::clamp<qint64>(when.toMSecsSinceEpoch() - nowMs, 0, longestSeconds * 1000);
}

qint64 backoffMs(int attempt, double jitter)
{
    const qint64 limit = longestBackoffMs;
    const qint64 base = std::min<qint64>(limit, shortestBackoffMs << std::min(attempt, 10));
    return std::min<qint64>(limit, base + qint64(double(base) * 0.25 * jitter));
}

qint64 retryWaitMs(qint64 retryAfter, int attempt, double jitter)
{
    if (retryAfter < 0)
        return backoffMs(attempt, jitter);
    // "Retry-After: 0" from a busy receiver would otherwise be a request every few ms.
    const qint64 base = std::max(retryAfter, shortestBackoffMs);
    return base + qint64(double(base) * 0.25 * jitter);
}

// Sorts an answer by its status. A status that no branch names, such as 400 or 500, keeps the kind
// that Outcome starts with and still gets a message.
Outcome judge(const HttpResponse& response, qint64 nowMs, Protocol sent)
{
    Outcome outcome;
    const int status = response.status;
    // Parameters are cut off, so "application/json; charset=utf-8" compares as "application/json".
    // Without a type, the answer is taken to be in the protocol that was sent. Other types are
    // tried as JSON, and a page of HTML then gives an empty object.
    const QByteArray type = response.contentType.split(';').first().trimmed().toLower();
    const bool protobuf =
        type == "application/x-protobuf" || (type.isEmpty() && sent == Protocol::HttpProtobuf);
    const QJsonObject answer = protobuf ? QJsonObject() : QJsonDocument::fromJson(response.body).object();
    if (status >= 200 && status < 300) {
        outcome.kind = Outcome::Delivered;
        QString message;
        if (protobuf) {
            // An answer that does not decode rejects nothing.
            if (!Protobuf::decodeResponse(response.body, &outcome.rejected, &message))
                outcome.rejected = 0;
        } else {
            const QJsonObject partial = answer.value(QStringLiteral("partialSuccess")).toObject();
            // A 64-bit count may arrive as the string "3" or as the number 3, and both are read. A
            // missing partialSuccess gives 0. Rejected records do not change the kind: the batch
            // counts as delivered.
            const QJsonValue rejected = partial.value(QStringLiteral("rejectedLogRecords"));
            outcome.rejected =
                rejected.isString() ? rejected.toString().toLongLong() : qint64(rejected.toDouble());
            message = partial.value(QStringLiteral("errorMessage")).toString();
        }
        outcome.message = oneLine(message);
        return outcome;
    }
    // Status 0 carries no HTTP answer to read, so the message comes from the transport's error
    // text.
    if (status == 0) {
        outcome.kind = Outcome::Retry;
        outcome.message = oneLine(response.error);
        return outcome;
    }
    QString said;
    if (protobuf) {
        // A google.rpc.Status; its bytes are not shown when it does not decode.
        Protobuf::decodeStatus(response.body, &said);
    } else {
        said = answer.contains(QStringLiteral("message")) ? answer.value(QStringLiteral("message")).toString()
                                                          : QString::fromUtf8(response.body);
    }
    // The receiver's text is filled in last, so that a "%1" inside it is not taken for a
    // placeholder.
    outcome.message = oneLine(QStringLiteral("HTTP %1%2")
                                  .arg(status)
                                  .arg(said.trimmed().isEmpty() ? QString() : QStringLiteral(": ") + said));
    // Only these four statuses have their Retry-After read.
    if (status == 429 || status == 502 || status == 503 || status == 504) {
        outcome.kind = Outcome::Retry;
        outcome.retryAfterMs = retryAfterMs(response.retryAfter, nowMs);
    } else if (status == 413) {
        // The same body would be too large again, so this asks for a split rather than a plain
        // retry.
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
