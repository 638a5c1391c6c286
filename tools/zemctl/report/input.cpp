#include "tools/zemctl/report/input.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <zlib.h>
#ifdef ZEM_REPORT_ZSTD
#  include <zstd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace ZEM::Zemctl::report {
namespace {

// The longest line, framed message or bare request read; a longer one is a problem, and
// the rest of a line is passed over without being held.
constexpr qint64 maxMessageBytes = 64 << 20;
constexpr qint64 chunkBytes = 1 << 20;

const QStringList triggers{QStringLiteral("menu"),  QStringLiteral("toolbar"),  QStringLiteral("shortcut"),
                           QStringLiteral("mouse"), QStringLiteral("keyboard"), QStringLiteral("program")};

// A stream of bytes: the file, or what a decompressor makes of another stream.
class Source {
public:
    virtual ~Source() = default;
    // Up to `max` bytes into `buffer`; 0 at the end, -1 on a fault (with `error` set).
    virtual qint64 read(char* buffer, qint64 max) = 0;
    QString error;
};

class FileSource : public Source {
public:
    explicit FileSource(QFile& f) : file(f) {}
    qint64 read(char* buffer, qint64 max) override
    {
        const qint64 got = file.read(buffer, max);
        if (got < 0)
            error = file.errorString();
        return got;
    }

private:
    QFile& file;
};

// Gzip members one after another, as `cat a.gz b.gz` leaves them.
class GzipSource : public Source {
public:
    explicit GzipSource(Source& from) : inner(from)
    {
        if (inflateInit2(&stream, 15 + 32) != Z_OK)
            error = QStringLiteral("cannot start gzip");
    }
    ~GzipSource() override { inflateEnd(&stream); }
    qint64 read(char* buffer, qint64 max) override
    {
        if (!error.isEmpty())
            return -1;
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = uInt(max);
        while (stream.avail_out == uInt(max)) {
            if (stream.avail_in == 0) {
                if (ended)
                    return 0;
                const qint64 got = inner.read(input.data(), input.size());
                if (got < 0) {
                    error = inner.error;
                    return -1;
                }
                if (got == 0) {
                    ended = true;
                    if (!atMemberEnd) {
                        error = QStringLiteral("the gzip stream ends early");
                        return -1;
                    }
                    return 0;
                }
                stream.next_in = reinterpret_cast<Bytef*>(input.data());
                stream.avail_in = uInt(got);
            }
            if (atMemberEnd) {
                inflateReset(&stream);
                atMemberEnd = false;
            }
            const int result = inflate(&stream, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                atMemberEnd = true;
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                error = QStringLiteral("gzip: %1")
                            .arg(QString::fromLatin1(stream.msg ? stream.msg : "corrupt data"));
                return -1;
            }
        }
        return max - qint64(stream.avail_out);
    }

private:
    Source& inner;
    z_stream stream{};
    QByteArray input{int(chunkBytes), Qt::Uninitialized};
    bool ended = false;
    bool atMemberEnd = false;
};

#ifdef ZEM_REPORT_ZSTD
class ZstdSource : public Source {
public:
    explicit ZstdSource(Source& from) : inner(from), stream(ZSTD_createDStream()) {}
    ~ZstdSource() override { ZSTD_freeDStream(stream); }
    qint64 read(char* buffer, qint64 max) override
    {
        ZSTD_outBuffer out{buffer, size_t(max), 0};
        while (out.pos == 0) {
            if (in.pos == in.size) {
                const qint64 got = inner.read(input.data(), input.size());
                if (got < 0) {
                    error = inner.error;
                    return -1;
                }
                if (got == 0) {
                    if (pendingFrame) {
                        error = QStringLiteral("the zstd stream ends early");
                        return -1;
                    }
                    return 0;
                }
                in = ZSTD_inBuffer{input.constData(), size_t(got), 0};
            }
            const size_t result = ZSTD_decompressStream(stream, &out, &in);
            if (ZSTD_isError(result)) {
                error = QStringLiteral("zstd: %1").arg(QString::fromLatin1(ZSTD_getErrorName(result)));
                return -1;
            }
            pendingFrame = result != 0;
        }
        return qint64(out.pos);
    }

private:
    Source& inner;
    ZSTD_DStream* stream;
    QByteArray input{int(chunkBytes), Qt::Uninitialized};
    ZSTD_inBuffer in{nullptr, 0, 0};
    bool pendingFrame = false;
};
#endif

bool isGzip(const QByteArray& head)
{
    return head.size() >= 2 && quint8(head[0]) == 0x1f && quint8(head[1]) == 0x8b;
}

bool isZstd(const QByteArray& head)
{
    return head.size() >= 4 && quint8(head[0]) == 0x28 && quint8(head[1]) == 0xb5 &&
           quint8(head[2]) == 0x2f && quint8(head[3]) == 0xfd;
}

// A whole compressed message, decompressed (at most maxMessageBytes).
bool decompress(const QByteArray& data, QByteArray& plain, QString& error)
{
    class Memory : public Source {
    public:
        explicit Memory(const QByteArray& d) : bytes(d) {}
        qint64 read(char* buffer, qint64 max) override
        {
            const qint64 n = std::min<qint64>(max, bytes.size() - at);
            std::memcpy(buffer, bytes.constData() + at, size_t(n));
            at += n;
            return n;
        }
        const QByteArray& bytes;
        qint64 at = 0;
    } memory(data);
    std::unique_ptr<Source> source;
    if (isGzip(data))
        source.reset(new GzipSource(memory));
#ifdef ZEM_REPORT_ZSTD
    else if (isZstd(data))
        source.reset(new ZstdSource(memory));
#endif
    if (!source) {
        error = QStringLiteral("zstd-compressed, and this zemctl was built without zstd");
        return false;
    }
    plain.clear();
    QByteArray chunk(int(chunkBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 got = source->read(chunk.data(), chunk.size());
        if (got < 0) {
            error = source->error;
            return false;
        }
        if (got == 0)
            return true;
        if (plain.size() + got > maxMessageBytes) {
            error = QStringLiteral("more than %1 bytes once decompressed").arg(maxMessageBytes);
            return false;
        }
        plain.append(chunk.constData(), int(got));
    }
}

QJsonValue member(const QJsonObject& object, const char* camel, const char* snake)
{
    const QJsonValue value = object.value(QLatin1String(camel));
    return value.isUndefined() ? object.value(QLatin1String(snake)) : value;
}

// An OTLP AnyValue as the JSON value it stands for.
QJsonValue plainValue(const QJsonObject& any)
{
    if (any.contains(QLatin1String("stringValue")))
        return any.value(QLatin1String("stringValue"));
    if (any.contains(QLatin1String("intValue"))) {
        const QJsonValue value = any.value(QLatin1String("intValue"));
        return value.isString() ? QJsonValue(value.toString().toDouble()) : value;
    }
    if (any.contains(QLatin1String("doubleValue")) || any.contains(QLatin1String("boolValue")))
        return any.contains(QLatin1String("doubleValue")) ? any.value(QLatin1String("doubleValue"))
                                                          : any.value(QLatin1String("boolValue"));
    if (any.contains(QLatin1String("bytesValue")))
        return any.value(QLatin1String("bytesValue"));
    const QJsonValue array = member(any, "arrayValue", "array_value");
    if (array.isObject()) {
        QJsonArray out;
        for (const QJsonValue item : array.toObject().value(QLatin1String("values")).toArray())
            out.append(plainValue(item.toObject()));
        return out;
    }
    const QJsonValue list = member(any, "kvlistValue", "kvlist_value");
    if (list.isObject()) {
        QJsonObject out;
        for (const QJsonValue item : list.toObject().value(QLatin1String("values")).toArray())
            out.insert(item.toObject().value(QLatin1String("key")).toString(),
                       plainValue(item.toObject().value(QLatin1String("value")).toObject()));
        return out;
    }
    return QJsonValue();
}

QString stringAttribute(const QJsonArray& attributes, QLatin1String key)
{
    for (const QJsonValue attribute : attributes) {
        const QJsonObject object = attribute.toObject();
        if (object.value(QLatin1String("key")).toString() == key) {
            const QJsonValue value = plainValue(object.value(QLatin1String("value")).toObject());
            return value.isDouble() ? QString::number(qint64(value.toDouble())) : value.toString();
        }
    }
    return QString();
}

qint64 nanoseconds(const QJsonValue& value)
{
    return value.isString() ? value.toString().toLongLong() : qint64(value.toDouble());
}

// A catalogue code is a whole number from 0 to the largest int; the range is checked before
// the conversion, which is undefined for a double beyond it (1e400 read as infinity, 9.2e18).
bool actionCode(double number, int& code)
{
    if (!(number >= 0 && number <= double(std::numeric_limits<int>::max())) || number != std::floor(number))
        return false;
    code = int(number);
    return true;
}

// The action fields of a payload; false with `why` when it has no usable fncode.
bool fromPayload(const QJsonObject& payload, Action& action, QString& why)
{
    const QJsonValue code = payload.value(QLatin1String("fncode"));
    bool numeric = code.isDouble();
    double number = code.toDouble();
    if (code.isString())
        number = code.toString().toDouble(&numeric);
    if (!numeric || !actionCode(number, action.code)) {
        why = code.isUndefined() ? QStringLiteral("the record has no fncode")
              : numeric && number >= 1 && number == std::floor(number)
                  ? QStringLiteral("the record's fncode is beyond any action code")
                  : QStringLiteral("the record's fncode is not a whole number");
        return false;
    }
    const auto text = [&](const char* key) {
        const QJsonValue value = payload.value(QLatin1String(key));
        return value.isDouble() ? QString::number(value.toDouble(), 'g', 17) : value.toString();
    };
    action.module = text("pcode");
    action.version = text("ver");
    action.session = text("sessionid");
    QString trigger = text("trigger");
    if (!triggers.contains(trigger))
        trigger = text("via");
    action.trigger = triggers.contains(trigger) ? trigger : QString();
    action.payload = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    return true;
}

struct Context {
    const std::function<void(Action&&)>& action;
    const std::function<void(const Problem&)>& problem;
    FileCounts& counts;

    void fault(qint64 line, int record, const QString& message)
    {
        ++counts.problems;
        problem({line, record, message});
    }
};

void readRequest(const QJsonObject& request, qint64 line, Context& context)
{
    const QJsonValue resources = member(request, "resourceLogs", "resource_logs");
    if (!resources.isArray()) {
        context.fault(line, 0, QStringLiteral("not an ExportLogsServiceRequest (no resourceLogs)"));
        return;
    }
    int position = 0;
    for (const QJsonValue resourceValue : resources.toArray()) {
        const QJsonObject resource = resourceValue.toObject();
        const QJsonArray resourceAttributes =
            resource.value(QLatin1String("resource")).toObject().value(QLatin1String("attributes")).toArray();
        const QString install = stringAttribute(resourceAttributes, QLatin1String("service.instance.id"));
        for (const QJsonValue scope : member(resource, "scopeLogs", "scope_logs").toArray()) {
            for (const QJsonValue recordValue :
                 member(scope.toObject(), "logRecords", "log_records").toArray()) {
                ++position;
                const QJsonObject record = recordValue.toObject();
                const QJsonArray attributes = record.value(QLatin1String("attributes")).toArray();
                const QString method = stringAttribute(attributes, QLatin1String("zem.method"));
                const QString eventName = member(record, "eventName", "event_name").toString();
                if ((!method.isEmpty() && method != QLatin1String("Log")) || !eventName.isEmpty()) {
                    ++context.counts.skipped;
                    continue;
                }
                Action action;
                action.id = stringAttribute(attributes, QLatin1String("zem.record.id"));
                if (action.id.isEmpty()) {
                    context.fault(line, position, QStringLiteral("no zem.record.id"));
                    continue;
                }
                action.timeNs = nanoseconds(member(record, "timeUnixNano", "time_unix_nano"));
                if (action.timeNs <= 0)
                    action.timeNs =
                        nanoseconds(member(record, "observedTimeUnixNano", "observed_time_unix_nano"));
                if (action.timeNs <= 0) {
                    context.fault(line, position, QStringLiteral("no time"));
                    continue;
                }
                const QJsonValue body = plainValue(record.value(QLatin1String("body")).toObject());
                QJsonObject payload;
                if (body.isObject()) {
                    payload = body.toObject();
                } else {
                    QJsonParseError parsed{};
                    const QJsonDocument document = QJsonDocument::fromJson(body.toString().toUtf8(), &parsed);
                    if (!body.isString() || !document.isObject()) {
                        context.fault(line, position, QStringLiteral("the body is not a JSON record"));
                        continue;
                    }
                    payload = document.object();
                }
                QString why;
                if (!fromPayload(payload, action, why)) {
                    context.fault(line, position, why);
                    continue;
                }
                action.install = install;
                action.topic = stringAttribute(attributes, QLatin1String("zem.topic"));
                ++context.counts.records;
                context.action(std::move(action));
            }
        }
    }
}

// One line of the reference collector: {"time", "method", "topic", "payload"}.
void readCollectorLine(const QJsonObject& object, const QByteArray& text, qint64 line, Context& context)
{
    if (object.value(QLatin1String("method")).toString() != QLatin1String("Log")) {
        ++context.counts.skipped;
        return;
    }
    const QDateTime time =
        QDateTime::fromString(object.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    if (!time.isValid()) {
        context.fault(line, 0, QStringLiteral("no time"));
        return;
    }
    const QJsonDocument payload =
        QJsonDocument::fromJson(object.value(QLatin1String("payload")).toString().toUtf8());
    if (!payload.isObject()) {
        context.fault(line, 0, QStringLiteral("the payload is not a JSON record"));
        return;
    }
    Action action;
    QString why;
    if (!fromPayload(payload.object(), action, why)) {
        context.fault(line, 0, why);
        return;
    }
    // The collector's lines carry no record id: the line itself tells a record apart, so
    // the same file read twice, or a copy of it, adds nothing.
    action.id = QStringLiteral("line:") +
                QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex());
    action.timeNs = time.toMSecsSinceEpoch() * 1000000;
    action.topic = object.value(QLatin1String("topic")).toString();
    ++context.counts.records;
    context.action(std::move(action));
}

void readJsonText(const QByteArray& text, qint64 line, Context& context)
{
    QJsonParseError parsed{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
        context.fault(
            line, 0,
            parsed.error != QJsonParseError::NoError
                ? QStringLiteral("bad JSON at offset %1: %2").arg(parsed.offset).arg(parsed.errorString())
                : QStringLiteral("not a JSON object"));
        return;
    }
    const QJsonObject object = document.object();
    if (object.contains(QLatin1String("payload")) && object.contains(QLatin1String("method")))
        readCollectorLine(object, text, line, context);
    else
        readRequest(object, line, context);
}

void readMessage(const QByteArray& message, qint64 number, Context& context)
{
    if (isGzip(message) || isZstd(message)) {
        QByteArray plain;
        QString error;
        if (!decompress(message, plain, error)) {
            context.fault(number, 0, error);
            return;
        }
        readMessage(plain, number, context);
        return;
    }
    const QByteArray trimmed = message.trimmed();
    if (trimmed.startsWith('{')) {
        readJsonText(trimmed, number, context);
        return;
    }
    QJsonObject request;
    QString error;
    if (!protobufRequestToJson(message, request, error)) {
        context.fault(number, 0, QStringLiteral("the request does not decode: %1").arg(error));
        return;
    }
    readRequest(request, number, context);
}

} // namespace

bool readsZstd()
{
#ifdef ZEM_REPORT_ZSTD
    return true;
#else
    return false;
#endif
}

bool readFile(const QString& fileName, const std::function<void(Action&&)>& action,
              const std::function<void(const Problem&)>& problem, FileCounts& counts, QString& error)
{
    QFile file(fileName);
    if (!QFileInfo(fileName).isFile()) {
        error = QStringLiteral("%1 is not a regular file").arg(fileName);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(fileName, file.errorString());
        return false;
    }
    Context context{action, problem, counts};
    FileSource plain(file);
    const QByteArray magic = file.peek(4);
    std::unique_ptr<Source> decompressor;
    if (isGzip(magic)) {
        decompressor.reset(new GzipSource(plain));
    } else if (isZstd(magic)) {
#ifdef ZEM_REPORT_ZSTD
        decompressor.reset(new ZstdSource(plain));
#else
        error = QStringLiteral("%1 is zstd-compressed, and this zemctl was built without zstd").arg(fileName);
        return false;
#endif
    }
    Source& source = decompressor ? *decompressor : plain;

    QByteArray pending;
    QByteArray chunk(int(chunkBytes), Qt::Uninitialized);
    bool ended = false;
    const auto fill = [&]() {
        const qint64 got = source.read(chunk.data(), chunk.size());
        if (got < 0) {
            error = QStringLiteral("cannot read %1: %2").arg(fileName, source.error);
            return false;
        }
        ended = got == 0;
        pending.append(chunk.constData(), int(got));
        return true;
    };
    if (!fill())
        return false;
    // Framed: each message after a 4-byte big-endian length (its first byte is 0 for any
    // message under 16 MiB, which neither JSON nor a request's first tag starts with).
    if (!pending.isEmpty() && pending[0] == '\0') {
        qint64 number = 0;
        for (;;) {
            while (!ended && pending.size() < 4 && fill()) {
            }
            if (!error.isEmpty())
                return false;
            if (pending.isEmpty())
                return true;
            ++number;
            if (pending.size() < 4) {
                context.fault(number, 0, QStringLiteral("a truncated length at the end of the file"));
                return true;
            }
            const auto* head = reinterpret_cast<const uchar*>(pending.constData());
            const qint64 size =
                qint64(head[0]) << 24 | qint64(head[1]) << 16 | qint64(head[2]) << 8 | head[3];
            if (size > maxMessageBytes) {
                context.fault(
                    number, 0,
                    QStringLiteral("a message of %1 bytes, more than %2; the rest of the file is not read")
                        .arg(size)
                        .arg(maxMessageBytes));
                return true;
            }
            while (!ended && pending.size() < 4 + size && fill()) {
            }
            if (!error.isEmpty())
                return false;
            if (pending.size() < 4 + size) {
                context.fault(number, 0, QStringLiteral("the last message is truncated"));
                return true;
            }
            readMessage(pending.mid(4, int(size)), number, context);
            pending.remove(0, int(4 + size));
        }
    }
    // A request in protobuf starts with its first field's tag (0x0a) and holds control
    // bytes (lengths, timestamps) that no line of JSON does.
    bool isText = pending.isEmpty() || pending[0] != '\x0a';
    if (!isText) {
        const int head = std::min(pending.size(), 65536);
        isText = std::none_of(pending.constData(), pending.constData() + head, [](char byte) {
            return uchar(byte) < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
        });
    }
    if (!isText) {
        // One request in protobuf, the file whole.
        while (!ended && pending.size() <= maxMessageBytes && fill()) {
        }
        if (!error.isEmpty())
            return false;
        if (pending.size() > maxMessageBytes)
            context.fault(1, 0, QStringLiteral("a request of more than %1 bytes").arg(maxMessageBytes));
        else
            readMessage(pending, 1, context);
        return true;
    }
    if (pending.startsWith("\xEF\xBB\xBF"))
        pending.remove(0, 3);
    qint64 line = 0;
    bool skipping = false; // within a line too long to hold
    int searched = 0;      // no line ends in pending before this: a long line is searched once
    for (;;) {
        int start = 0;
        for (int end = pending.indexOf('\n', searched); end >= 0; end = pending.indexOf('\n', start)) {
            ++line;
            if (!skipping) {
                const QByteArray text = pending.mid(start, end - start).trimmed();
                if (!text.isEmpty())
                    readJsonText(text, line, context);
            }
            skipping = false;
            start = end + 1;
        }
        pending.remove(0, start);
        if (pending.size() > maxMessageBytes) {
            if (!skipping)
                context.fault(line + 1, 0,
                              QStringLiteral("a line longer than %1 bytes").arg(maxMessageBytes));
            skipping = true;
            pending.clear();
        }
        searched = pending.size();
        if (ended)
            break;
        if (!fill())
            return false;
    }
    if (!skipping && !pending.trimmed().isEmpty())
        readJsonText(pending.trimmed(), ++line, context);
    return true;
}

} // namespace ZEM::Zemctl::report
