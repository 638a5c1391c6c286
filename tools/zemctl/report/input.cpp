#include "tools/zemctl/report/input.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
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
#include <string_view>
#include <utility>

#include "formats/jsontext.h"
#include "formats/jsontree.h"

namespace ZEM::Zemctl::report {
namespace {

// The longest line, framed message or bare request read; a longer one is a problem, and
// the rest of a line is passed over without being held.
constexpr qint64 maxMessageBytes = 64 << 20;
// The step in which streams are read. Size limits are checked between steps, so the buffer in
// readFile() can pass maxMessageBytes by up to one step.
constexpr qint64 chunkBytes = 1 << 20;

const QStringList triggers{QStringLiteral("menu"),  QStringLiteral("toolbar"),  QStringLiteral("shortcut"),
                           QStringLiteral("mouse"), QStringLiteral("keyboard"), QStringLiteral("program")};

// A stream of bytes: the file, or what a decompressor makes of another stream.
class Source {
public:
    // Decompressors are deleted through a pointer to Source.
    virtual ~Source() = default;
    // Up to `max` bytes into `buffer`; 0 at the end, -1 on a fault (with `error` set).
    virtual qint64 read(char* buffer, qint64 max) = 0;
    // A decompressor copies its inner stream's message here, so callers look only at the outermost
    // stream.
    QString error;
};

class FileSource : public Source {
public:
    // Keeps a reference: the file must be open already and outlive this object.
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
        // 15 is the largest window, and the added 32 makes zlib recognise the header, gzip's or
        // its own. A failure is left in `error`, which the first read() reports.
        if (inflateInit2(&stream, 15 + 32) != Z_OK)
            error = QStringLiteral("cannot start gzip");
    }
    ~GzipSource() override { inflateEnd(&stream); }
    qint64 read(char* buffer, qint64 max) override
    {
        // Faults stick: once `error` is set, each later read fails too.
        if (!error.isEmpty())
            return -1;
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = uInt(max);
        // Goes on until at least one byte comes out. Input may yield none, as with a header or an
        // empty member, and returning 0 then would look like the end.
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
                    // The input may end only between members. Since this flag starts out false, an
                    // end before the first member is complete is a fault as well.
                    if (!atMemberEnd) {
                        error = QStringLiteral("the gzip stream ends early");
                        return -1;
                    }
                    return 0;
                }
                stream.next_in = reinterpret_cast<Bytef*>(input.data());
                stream.avail_in = uInt(got);
            }
            // Reset only once more input is there, so the end of the last member is still known
            // when the input runs out. inflateReset() leaves next_in and avail_in alone, so the
            // next member starts at the byte after the last. Bytes that are no member fail as
            // corrupt.
            if (atMemberEnd) {
                inflateReset(&stream);
                atMemberEnd = false;
            }
            const int result = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR means only that no progress was possible with the input and room at
            // hand; the loop then fetches more.
            if (result == Z_STREAM_END) {
                atMemberEnd = true;
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                error = QStringLiteral("gzip: %1")
                            .arg(QString::fromLatin1(stream.msg ? stream.msg : "corrupt data"));
                return -1;
            }
        }
        // What was filled: with 1000 bytes asked for and 400 still free, 600 were produced.
        return max - qint64(stream.avail_out);
    }

private:
    Source& inner;
    z_stream stream{};
    // Filled anew only when avail_in is 0, because next_in points into it between reads.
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
        // As in GzipSource, 0 may be returned only at the true end, so the loop waits for output.
        while (out.pos == 0) {
            if (in.pos == in.size) {
                const qint64 got = inner.read(input.data(), input.size());
                if (got < 0) {
                    error = inner.error;
                    return -1;
                }
                if (got == 0) {
                    // The input ran out inside a frame. Between frames the same end is a normal
                    // one.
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
            // The result is 0 only when a frame is fully decoded and written out; otherwise it
            // hints at how much input comes next. Frames set one after another need no reset here,
            // as the next call starts the new one.
            pendingFrame = result != 0;
        }
        return qint64(out.pos);
    }

private:
    Source& inner;
    ZSTD_DStream* stream;
    QByteArray input{int(chunkBytes), Qt::Uninitialized};
    // Survives from one read() to the next, since a chunk of input may hold more than one buffer
    // of output.
    ZSTD_inBuffer in{nullptr, 0, 0};
    bool pendingFrame = false;
};
#endif

bool isGzip(const QByteArray& head)
{
    // Converted to quint8 because char may be signed, and 0x8b would then compare as a negative
    // number. The size test comes first, so a short or empty head is simply not gzip.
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
    // Serves the bytes already in memory through the same interface. The count shrinks to 0 once
    // all are handed out, which is the end a Source signals. It refers to the data without copying
    // it.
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
    // Callers pass only data that isGzip() or isZstd() accepted, so no source here means zstd
    // without its library.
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
        // Tested before appending, so a small message that expands enormously is given up early
        // and `plain` never holds more than the limit.
        if (plain.size() + got > maxMessageBytes) {
            error = QStringLiteral("more than %1 bytes once decompressed").arg(maxMessageBytes);
            return false;
        }
        plain.append(chunk.constData(), int(got));
    }
}

using Formats::JsonTree;

// A value of the tree, named by the tree and its place in it.
struct Json {
    const JsonTree& tree;
    int node;

    Json operator[](QStringView key) const { return {tree, tree.member(node, key)}; }
    // OTLP JSON writes names in lower camel case; protobuf's JSON mapping also allows the
    // field's own snake-case name.
    Json field(QStringView camel, QStringView snake) const
    {
        const int found = tree.member(node, camel);
        return {tree, found >= 0 ? found : tree.member(node, snake)};
    }
    bool isObject() const { return tree.isObject(node); }
    bool isArray() const { return tree.isArray(node); }
    bool isString() const { return tree.isString(node); }
    bool isNumber() const { return tree.isNumber(node); }
    QString string() const { return tree.string(node); }

    // An array's items; nothing for any other value.
    template <class Each>
    void items(Each&& each) const
    {
        if (!isArray())
            return;
        for (int item = tree.first(node); item >= 0; item = tree.after(node, item))
            each(Json{tree, item});
    }
};

// A number of a whole count of units (nanoseconds, a code) within 64 bits, written as a JSON
// number or, as protobuf's JSON mapping writes a 64-bit integer, as a string; 0 for anything
// else. A double beyond 64 bits is refused before it is turned into an integer.
qint64 wholeNumber(const Json& value)
{
    qint64 whole = 0;
    if (value.isString()) {
        bool ok = false;
        whole = value.string().toLongLong(&ok);
        return ok ? whole : 0;
    }
    if (value.tree.toInteger(value.node, whole))
        return whole;
    double number = 0;
    if (!value.tree.toDouble(value.node, number) || !(std::fabs(number) < 9.2e18))
        return 0;
    return qint64(number);
}

// An OTLP AnyValue, written as the plain JSON value it stands for.
void writePlain(const Json& any, QString& out)
{
    const JsonTree& tree = any.tree;
    if (const Json text = any[u"stringValue"]; text.node >= 0) {
        tree.writeCompact(text.node, out);
    } else if (const Json integer = any[u"intValue"]; integer.node >= 0) {
        if (integer.isString()) {
            bool ok = false;
            const qint64 value = integer.string().toLongLong(&ok);
            out += ok ? QString::number(value) : QStringLiteral("0");
        } else {
            tree.writeCompact(integer.node, out);
        }
    } else if (const Json number = any[u"doubleValue"]; number.node >= 0) {
        tree.writeCompact(number.node, out);
    } else if (const Json boolean = any[u"boolValue"]; boolean.node >= 0) {
        tree.writeCompact(boolean.node, out);
    } else if (const Json bytes = any[u"bytesValue"]; bytes.node >= 0) {
        tree.writeCompact(bytes.node, out);
    } else if (const Json array = any.field(u"arrayValue", u"array_value"); array.isObject()) {
        out += QLatin1Char('[');
        bool first = true;
        array[u"values"].items([&](const Json& item) {
            if (!std::exchange(first, false))
                out += QLatin1Char(',');
            writePlain(item, out);
        });
        out += QLatin1Char(']');
    } else if (const Json list = any.field(u"kvlistValue", u"kvlist_value"); list.isObject()) {
        out += QLatin1Char('{');
        bool first = true;
        list[u"values"].items([&](const Json& item) {
            if (!std::exchange(first, false))
                out += QLatin1Char(',');
            Formats::appendJsonString(out, item[u"key"].string());
            out += QLatin1Char(':');
            writePlain(item[u"value"], out);
        });
        out += QLatin1Char('}');
    } else {
        out += QLatin1String("null");
    }
}

// The text of an attribute's value: a string as it is, an integer in decimal.
QString attributeText(const Json& any)
{
    if (const Json text = any[u"stringValue"]; text.node >= 0)
        return text.string();
    for (const QStringView key : {QStringView(u"intValue"), QStringView(u"doubleValue")}) {
        if (const Json number = any[key]; number.node >= 0)
            return QString::number(wholeNumber(number));
    }
    return QString();
}

// The text of the attribute named `key` in an OTLP attribute list.
QString stringAttribute(const Json& attributes, QStringView key)
{
    QString found;
    bool seen = false;
    attributes.items([&](const Json& attribute) {
        if (!seen && attribute.tree.equals(attribute[u"key"].node, key)) {
            found = attributeText(attribute[u"value"]);
            seen = true;
        }
    });
    return found;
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

// What reading a payload keeps from one record to the next: the room of its compact text,
// and the texts that most records repeat, shared with the next that has them rather than made
// again.
struct PayloadKept {
    QString compact;
    QString module, version;
};

// The known trigger that `value` names, shared rather than copied; none for any other value.
const QString* knownTrigger(const Json& value)
{
    for (const QString& known : triggers) {
        if (value.tree.equals(value.node, known))
            return &known;
    }
    return nullptr;
}

// The action fields of a payload; false with `why` when it has no usable fncode.
bool fromPayload(const Json& payload, Action& action, QString& why, PayloadKept& kept)
{
    const Json code = payload[u"fncode"];
    double number = 0;
    bool numeric = code.tree.toDouble(code.node, number);
    if (code.isString())
        number = code.string().toDouble(&numeric);
    if (!numeric || !actionCode(number, action.code)) {
        why = code.node < 0 ? QStringLiteral("the record has no fncode")
              : numeric && number >= 1 && number == std::floor(number)
                  ? QStringLiteral("the record's fncode is beyond any action code")
                  : QStringLiteral("the record's fncode is not a whole number");
        return false;
    }
    const auto text = [&](QStringView key) {
        const Json value = payload[key];
        double n = 0;
        if (value.tree.toDouble(value.node, n))
            return QString::number(n, 'g', 17);
        return value.string();
    };
    const auto repeated = [&](QStringView key, QString& last) {
        const Json value = payload[key];
        if (last.isNull() || !value.tree.equals(value.node, last))
            last = text(key);
        return last;
    };
    action.module = repeated(u"pcode", kept.module);
    action.version = repeated(u"ver", kept.version);
    action.session = text(u"sessionid");
    const QString* trigger = knownTrigger(payload[u"trigger"]);
    if (!trigger)
        trigger = knownTrigger(payload[u"via"]);
    action.trigger = trigger ? *trigger : QString();
    QString& compact = kept.compact;
    compact.resize(0); // its room kept
    payload.tree.writeCompact(payload.node, compact);
    action.payload = compact.toUtf8();
    return true;
}

// A record's payload given as JSON text (a body's string, a collector line's payload), read
// into `tree`; false where it is not a JSON object.
bool readPayload(const QString& text, JsonTree& tree)
{
    QString ignored;
    return tree.read(text, &ignored) && tree.isObject(JsonTree::root);
}

struct Context {
    const std::function<void(Action&&)>& action;
    const std::function<void(const Problem&)>& problem;
    FileCounts& counts;
    // Kept from one line and one record to the next, with the room they grew to.
    JsonTree lineTree;
    JsonTree payloadTree;
    QString body; // a record's body as JSON text
    PayloadKept kept;
    QString lastMethod, lastTopic;

    // Counts and reports, but stops nothing; the caller decides what to pass over. `line` is a
    // message's number in a framed file and 1 for a lone protobuf request. `record` counts from 1
    // within a request, and 0 stands for the whole line or message.
    void fault(qint64 line, int record, const QString& message)
    {
        ++counts.problems;
        problem({line, record, message});
    }
};

// One log record of a request, the `position`th.
void readLogRecord(const Json& record, const QString& install, qint64 line, int position, Context& context)
{
    // The attributes the report reads, in one walk over the list.
    QString method;
    Action action;
    const QStringView names[] = {u"zem.method", u"zem.record.id", u"zem.topic"};
    QString* const values[] = {&method, &action.id, &action.topic};
    // The method and the topic are those of the record before, most of the time.
    QString* const last[] = {&context.lastMethod, nullptr, &context.lastTopic};
    bool seen[3] = {false, false, false};
    record[u"attributes"].items([&](const Json& attribute) {
        const Json key = attribute[u"key"];
        for (int i = 0; i < 3; ++i) {
            if (!seen[i] && key.tree.equals(key.node, names[i])) {
                const Json value = attribute[u"value"];
                if (!last[i]) {
                    *values[i] = attributeText(value);
                } else {
                    const Json text = value[u"stringValue"];
                    if (last[i]->isNull() || !text.tree.equals(text.node, *last[i]))
                        *last[i] = attributeText(value);
                    *values[i] = *last[i];
                }
                seen[i] = true;
                return;
            }
        }
    });
    const Json eventName = record.field(u"eventName", u"event_name");
    if ((!method.isEmpty() && method != QLatin1String("Log")) || !eventName.string().isEmpty()) {
        ++context.counts.skipped;
        return;
    }
    if (action.id.isEmpty()) {
        context.fault(line, position, QStringLiteral("no zem.record.id"));
        return;
    }
    action.timeNs = wholeNumber(record.field(u"timeUnixNano", u"time_unix_nano"));
    if (action.timeNs <= 0)
        action.timeNs = wholeNumber(record.field(u"observedTimeUnixNano", u"observed_time_unix_nano"));
    if (action.timeNs <= 0) {
        context.fault(line, position, QStringLiteral("no time"));
        return;
    }
    // A body is the record's JSON text as a string, or the record itself as a key-value list.
    const Json body = record[u"body"];
    QString& text = context.body;
    text.resize(0); // its room kept
    if (const Json string = body[u"stringValue"]; string.isString())
        string.tree.appendString(string.node, text);
    else if (body.field(u"kvlistValue", u"kvlist_value").isObject())
        writePlain(body, text);
    JsonTree& payload = context.payloadTree;
    if (text.isEmpty() || !readPayload(text, payload)) {
        context.fault(line, position, QStringLiteral("the body is not a JSON record"));
        return;
    }
    QString why;
    if (!fromPayload(Json{payload, JsonTree::root}, action, why, context.kept)) {
        context.fault(line, position, why);
        return;
    }
    action.install = install;
    ++context.counts.records;
    context.action(std::move(action));
}

void readRequest(const Json& request, qint64 line, Context& context)
{
    const Json resources = request.field(u"resourceLogs", u"resource_logs");
    if (!resources.isArray()) {
        context.fault(line, 0, QStringLiteral("not an ExportLogsServiceRequest (no resourceLogs)"));
        return;
    }
    int position = 0;
    resources.items([&](const Json& resource) {
        const QString install = stringAttribute(resource[u"resource"][u"attributes"], u"service.instance.id");
        resource.field(u"scopeLogs", u"scope_logs").items([&](const Json& scope) {
            scope.field(u"logRecords", u"log_records").items([&](const Json& record) {
                readLogRecord(record, install, line, ++position, context);
            });
        });
    });
}

// One line of the reference collector: {"time", "method", "topic", "payload"}.
void readCollectorLine(const Json& object, std::string_view text, qint64 line, Context& context)
{
    if (object[u"method"].string() != QLatin1String("Log")) {
        ++context.counts.skipped;
        return;
    }
    const QDateTime time = QDateTime::fromString(object[u"time"].string(), Qt::ISODateWithMs);
    if (!time.isValid()) {
        context.fault(line, 0, QStringLiteral("no time"));
        return;
    }
    JsonTree& payload = context.payloadTree;
    QString& payloadText = context.body;
    payloadText.resize(0); // its room kept
    object.tree.appendString(object[u"payload"].node, payloadText);
    if (!readPayload(payloadText, payload)) {
        context.fault(line, 0, QStringLiteral("the payload is not a JSON record"));
        return;
    }
    Action action;
    QString why;
    if (!fromPayload(Json{payload, JsonTree::root}, action, why, context.kept)) {
        context.fault(line, 0, why);
        return;
    }
    // The collector's lines carry no record id: the line itself tells a record apart, so
    // the same file read twice, or a copy of it, adds nothing.
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(text.data(), int(text.size()));
    action.id = QStringLiteral("line:") + QString::fromLatin1(hash.result().toHex());
    action.timeNs = time.toMSecsSinceEpoch() * 1000000;
    action.topic = object[u"topic"].string();
    ++context.counts.records;
    context.action(std::move(action));
}

// One JSON text: a request, or a line of the reference collector.
void readJsonText(const QString& text, std::string_view bytes, qint64 line, Context& context)
{
    JsonTree& tree = context.lineTree;
    QString error;
    if (!tree.read(text, &error)) {
        context.fault(line, 0, QStringLiteral("bad JSON ") + error);
        return;
    }
    const Json top{tree, JsonTree::root};
    if (!top.isObject()) {
        context.fault(line, 0, QStringLiteral("not a JSON object"));
        return;
    }
    if (top[u"payload"].node >= 0 && top[u"method"].node >= 0)
        readCollectorLine(top, bytes, line, context);
    else
        readRequest(top, line, context);
}

void readJsonBytes(std::string_view bytes, qint64 line, Context& context)
{
    readJsonText(QString::fromUtf8(bytes.data(), int(bytes.size())), bytes, line, context);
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
        readJsonBytes(std::string_view(trimmed.constData(), size_t(trimmed.size())), number, context);
        return;
    }
    QJsonObject request;
    QString error;
    if (!protobufRequestToJson(message, request, error)) {
        context.fault(number, 0, QStringLiteral("the request does not decode: %1").arg(error));
        return;
    }
    // The protobuf reader gives the request in its JSON mapping, read as any other.
    const QString text = QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
    JsonTree tree;
    if (!tree.read(text, &error)) {
        context.fault(number, 0, QStringLiteral("the request does not decode: %1").arg(error));
        return;
    }
    readRequest(Json{tree, JsonTree::root}, number, context);
}

// The file's bytes as they come, decompressed where it is gzip or zstd, in chunks into
// `pending`.
class Input {
public:
    Input(QFile& file, const QString& name) : plain(file), name(name) {}

    // Picks the decompressor by the file's first bytes; false with `error` where this build
    // cannot read it.
    bool open(QFile& file, QString& error)
    {
        const QByteArray magic = file.peek(4);
        if (isGzip(magic)) {
            decompressor.reset(new GzipSource(plain));
        } else if (isZstd(magic)) {
#ifdef ZEM_REPORT_ZSTD
            decompressor.reset(new ZstdSource(plain));
            Q_UNUSED(error);
#else
            error = QStringLiteral("%1 is zstd-compressed, and this zemctl was built without zstd").arg(name);
            return false;
#endif
        }
        return true;
    }

    // One more chunk onto `pending`; false with `error` on a fault. `ended` once no more comes.
    bool fill(QString& error)
    {
        Source& source = decompressor ? *decompressor : plain;
        const qint64 got = source.read(chunk.data(), chunk.size());
        if (got < 0) {
            error = QStringLiteral("cannot read %1: %2").arg(name, source.error);
            return false;
        }
        ended = got == 0;
        pending.append(chunk.constData(), int(got));
        return true;
    }
    // Fills until `pending` holds `size` bytes or the input ends.
    bool fillTo(qint64 size, QString& error)
    {
        while (!ended && pending.size() < size) {
            if (!fill(error))
                return false;
        }
        return true;
    }

    QByteArray pending;
    bool ended = false;

private:
    FileSource plain;
    std::unique_ptr<Source> decompressor;
    const QString& name;
    QByteArray chunk{int(chunkBytes), Qt::Uninitialized};
};

enum class Framing { LengthPrefixed, Protobuf, Lines };

// A framed file's first byte is the high byte of a length, 0 for any message under 16 MiB,
// which neither JSON nor a request's first tag starts with. A request in protobuf starts with
// its first field's tag (0x0a) and holds control bytes (lengths, timestamps) that no line of
// JSON does.
Framing framingOf(const QByteArray& head)
{
    if (!head.isEmpty() && head[0] == '\0')
        return Framing::LengthPrefixed;
    if (head.isEmpty() || head[0] != '\x0a')
        return Framing::Lines;
    const int looked = std::min(head.size(), 65536);
    const bool text = std::none_of(head.constData(), head.constData() + looked, [](char byte) {
        return uchar(byte) < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
    });
    return text ? Framing::Lines : Framing::Protobuf;
}

// Each message after a 4-byte big-endian length.
bool readFramed(Input& input, Context& context, QString& error)
{
    qint64 number = 0;
    for (;;) {
        if (!input.fillTo(4, error))
            return false;
        QByteArray& pending = input.pending;
        if (pending.isEmpty())
            return true;
        ++number;
        if (pending.size() < 4) {
            context.fault(number, 0, QStringLiteral("a truncated length at the end of the file"));
            return true;
        }
        const auto* head = reinterpret_cast<const uchar*>(pending.constData());
        const qint64 size = qint64(head[0]) << 24 | qint64(head[1]) << 16 | qint64(head[2]) << 8 | head[3];
        if (size > maxMessageBytes) {
            context.fault(
                number, 0,
                QStringLiteral("a message of %1 bytes, more than %2; the rest of the file is not read")
                    .arg(size)
                    .arg(maxMessageBytes));
            return true;
        }
        if (!input.fillTo(4 + size, error))
            return false;
        if (pending.size() < 4 + size) {
            context.fault(number, 0, QStringLiteral("the last message is truncated"));
            return true;
        }
        readMessage(pending.mid(4, int(size)), number, context);
        pending.remove(0, int(4 + size));
    }
}

// One request in protobuf, the file whole.
bool readWholeRequest(Input& input, Context& context, QString& error)
{
    if (!input.fillTo(maxMessageBytes + 1, error))
        return false;
    if (input.pending.size() > maxMessageBytes)
        context.fault(1, 0, QStringLiteral("a request of more than %1 bytes").arg(maxMessageBytes));
    else
        readMessage(input.pending, 1, context);
    return true;
}

// A line's text without the spaces around it.
std::string_view trimmedLine(const char* from, const char* to)
{
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (from != to && space(*from))
        ++from;
    while (to != from && space(to[-1]))
        --to;
    return std::string_view(from, size_t(to - from));
}

// JSON text, one a line. A line longer than the longest held is a fault, and is passed over
// without being held.
bool readLines(Input& input, Context& context, QString& error)
{
    QByteArray& pending = input.pending;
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
                const std::string_view text =
                    trimmedLine(pending.constData() + start, pending.constData() + end);
                if (!text.empty())
                    readJsonBytes(text, line, context);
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
        if (input.ended)
            break;
        if (!input.fill(error))
            return false;
    }
    const std::string_view last = trimmedLine(pending.constData(), pending.constData() + pending.size());
    if (!skipping && !last.empty())
        readJsonBytes(last, ++line, context);
    return true;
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
    Input input(file, fileName);
    if (!input.open(file, error) || !input.fill(error))
        return false;
    Context context{action, problem, counts, {}, {}, {}, {}, {}, {}};
    switch (framingOf(input.pending)) {
    case Framing::LengthPrefixed:
        return readFramed(input, context, error);
    case Framing::Protobuf:
        return readWholeRequest(input, context, error);
    case Framing::Lines:
        break;
    }
    return readLines(input, context, error);
}

} // namespace ZEM::Zemctl::report
