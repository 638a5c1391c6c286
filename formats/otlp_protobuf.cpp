#include "formats/otlp.h"
#include "formats/utf8.h"

#include <cstring>

namespace ZEM::Formats {

namespace Protobuf {
namespace {

enum WireType { Varint = 0, Fixed64 = 1, Length = 2, Fixed32 = 5 };

constexpr char tag(int field, WireType type)
{
    return char(field << 3 | type); // every field written here is below 16
}

int varintSize(quint64 value)
{
    int size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

void writeVarint(char*& at, quint64 value)
{
    while (value >= 0x80) {
        *at++ = char(value | 0x80);
        value >>= 7;
    }
    *at++ = char(value);
}

void writeFixed64(char*& at, quint64 value)
{
    for (int i = 0; i < 8; ++i)
        *at++ = char(value >> (8 * i));
}

// UTF-8 as QString::toUtf8 writes it: a lone surrogate becomes '?'.
// Whether the four UTF-16 units at `c` are all below 0x80.
bool fourAscii(const QChar* c)
{
    quint64 units;
    std::memcpy(&units, c, sizeof units);
    return (units & 0xFF80FF80FF80FF80ull) == 0;
}

int utf8Size(const QString& text)
{
    const QChar* c = text.constData();
    const int length = text.size();
    int size = 0;
    for (int i = 0; i < length; ++i) {
        // Text is mostly ASCII: four units at a time while it is.
        while (i + 4 <= length && fourAscii(c + i)) {
            size += 4;
            i += 4;
        }
        if (i == length)
            break;
        const ushort u = c[i].unicode();
        if (u < 0x80)
            size += 1;
        else if (u < 0x800)
            size += 2;
        else if (QChar::isHighSurrogate(u) && i + 1 < length && c[i + 1].isLowSurrogate()) {
            size += 4;
            ++i;
        } else if (QChar::isSurrogate(u))
            size += 1;
        else
            size += 3;
    }
    return size;
}

void writeUtf8(char*& at, const QString& text)
{
    const QChar* c = text.constData();
    const int length = text.size();
    for (int i = 0; i < length; ++i) {
        while (i + 4 <= length && fourAscii(c + i)) {
            at[0] = char(c[i].unicode());
            at[1] = char(c[i + 1].unicode());
            at[2] = char(c[i + 2].unicode());
            at[3] = char(c[i + 3].unicode());
            at += 4;
            i += 4;
        }
        if (i == length)
            break;
        const ushort u = c[i].unicode();
        if (u < 0x80) {
            *at++ = char(u);
        } else if (u < 0x800) {
            *at++ = char(0xC0 | u >> 6);
            *at++ = char(0x80 | (u & 0x3F));
        } else if (QChar::isHighSurrogate(u) && i + 1 < length && c[i + 1].isLowSurrogate()) {
            const uint code = QChar::surrogateToUcs4(u, c[++i].unicode());
            *at++ = char(0xF0 | code >> 18);
            *at++ = char(0x80 | (code >> 12 & 0x3F));
            *at++ = char(0x80 | (code >> 6 & 0x3F));
            *at++ = char(0x80 | (code & 0x3F));
        } else if (QChar::isSurrogate(u)) {
            *at++ = '?';
        } else {
            *at++ = char(0xE0 | u >> 12);
            *at++ = char(0x80 | (u >> 6 & 0x3F));
            *at++ = char(0x80 | (u & 0x3F));
        }
    }
}

int delimited(int content)
{
    return 1 + varintSize(quint64(content)) + content;
}

void writeString(char*& at, char fieldTag, const QString& text, int size)
{
    *at++ = fieldTag;
    writeVarint(at, quint64(size));
    writeUtf8(at, text);
}

int anyValueSize(const AnyValue& value);

int keyValueSize(const KeyValue& entry)
{
    return (entry.key.isEmpty() ? 0 : delimited(utf8Size(entry.key))) + delimited(anyValueSize(entry.value));
}

int anyValueSize(const AnyValue& value)
{
    switch (value.kind) {
    case AnyValue::Empty:
        return 0;
    case AnyValue::String:
        return delimited(utf8Size(value.string));
    case AnyValue::Bool:
        return 2;
    case AnyValue::Int:
        return 1 + varintSize(quint64(value.integer));
    case AnyValue::Double:
        return 9;
    case AnyValue::Array: {
        int size = 0;
        for (const AnyValue& item : value.values)
            size += delimited(anyValueSize(item));
        return delimited(size);
    }
    case AnyValue::KvList: {
        int size = 0;
        for (const KeyValue& entry : value.entries)
            size += delimited(keyValueSize(entry));
        return delimited(size);
    }
    case AnyValue::Bytes:
        return delimited(value.bytes.size());
    }
    return 0;
}

void writeAnyValue(char*& at, const AnyValue& value);

void writeKeyValue(char*& at, const KeyValue& entry)
{
    if (!entry.key.isEmpty())
        writeString(at, tag(KeyValueField::Key, Length), entry.key, utf8Size(entry.key));
    *at++ = tag(KeyValueField::Value, Length);
    writeVarint(at, quint64(anyValueSize(entry.value)));
    writeAnyValue(at, entry.value);
}

void writeAnyValue(char*& at, const AnyValue& value)
{
    switch (value.kind) {
    case AnyValue::Empty:
        return;
    case AnyValue::String:
        writeString(at, tag(AnyValueField::StringValue, Length), value.string, utf8Size(value.string));
        return;
    case AnyValue::Bool:
        *at++ = tag(AnyValueField::BoolValue, Varint);
        *at++ = char(value.boolean ? 1 : 0);
        return;
    case AnyValue::Int:
        *at++ = tag(AnyValueField::IntValue, Varint);
        writeVarint(at, quint64(value.integer));
        return;
    case AnyValue::Double: {
        *at++ = tag(AnyValueField::DoubleValue, Fixed64);
        quint64 bits;
        std::memcpy(&bits, &value.number, sizeof bits);
        writeFixed64(at, bits);
        return;
    }
    case AnyValue::Array:
    case AnyValue::KvList: {
        const bool array = value.kind == AnyValue::Array;
        *at++ = array ? tag(AnyValueField::ArrayValue, Length) : tag(AnyValueField::KvlistValue, Length);
        int size = 0;
        if (array) {
            for (const AnyValue& item : value.values)
                size += delimited(anyValueSize(item));
        } else {
            for (const KeyValue& entry : value.entries)
                size += delimited(keyValueSize(entry));
        }
        writeVarint(at, quint64(size));
        if (array) {
            for (const AnyValue& item : value.values) {
                *at++ = tag(ArrayValueField::Values, Length);
                writeVarint(at, quint64(anyValueSize(item)));
                writeAnyValue(at, item);
            }
        } else {
            for (const KeyValue& entry : value.entries) {
                *at++ = tag(KeyValueListField::Values, Length);
                writeVarint(at, quint64(keyValueSize(entry)));
                writeKeyValue(at, entry);
            }
        }
        return;
    }
    case AnyValue::Bytes:
        *at++ = tag(AnyValueField::BytesValue, Length);
        writeVarint(at, quint64(value.bytes.size()));
        std::memcpy(at, value.bytes.constData(), size_t(value.bytes.size()));
        at += value.bytes.size();
        return;
    }
}

// Runs `write` over a buffer of exactly `size` bytes appended to `out`.
template <typename Write>
void append(QByteArray& out, int size, Write write)
{
    const int start = out.size();
    out.resize(start + size);
    char* at = out.data() + start;
    write(at);
    Q_ASSERT(at == out.data() + start + size);
}

QByteArray attributesMessage(const std::vector<KeyValue>& attributes, char fieldTag)
{
    int size = 0;
    for (const KeyValue& entry : attributes)
        size += delimited(keyValueSize(entry));
    QByteArray out;
    append(out, size, [&](char*& at) {
        for (const KeyValue& entry : attributes) {
            *at++ = fieldTag;
            writeVarint(at, quint64(keyValueSize(entry)));
            writeKeyValue(at, entry);
        }
    });
    return out;
}

} // namespace

QByteArray logRecord(const LogRecord& record)
{
    const int bodySize = anyValueSize(record.body);
    const int eventSize = utf8Size(record.eventName);
    int size = (record.timeUnixNano ? 9 : 0) + delimited(bodySize) + (record.observedTimeUnixNano ? 9 : 0) +
               (eventSize ? delimited(eventSize) : 0);
    for (const KeyValue& entry : record.attributes)
        size += delimited(keyValueSize(entry));
    QByteArray out;
    append(out, size, [&](char*& at) {
        if (record.timeUnixNano) {
            *at++ = tag(LogRecordField::TimeUnixNano, Fixed64);
            writeFixed64(at, record.timeUnixNano);
        }
        *at++ = tag(LogRecordField::Body, Length);
        writeVarint(at, quint64(bodySize));
        writeAnyValue(at, record.body);
        for (const KeyValue& entry : record.attributes) {
            *at++ = tag(LogRecordField::Attributes, Length);
            writeVarint(at, quint64(keyValueSize(entry)));
            writeKeyValue(at, entry);
        }
        if (record.observedTimeUnixNano) {
            *at++ = tag(LogRecordField::ObservedTimeUnixNano, Fixed64);
            writeFixed64(at, record.observedTimeUnixNano);
        }
        if (eventSize)
            writeString(at, tag(LogRecordField::EventName, Length), record.eventName, eventSize);
    });
    return out;
}

QByteArray resource(const std::vector<KeyValue>& attributes)
{
    return attributesMessage(attributes, tag(ResourceField::Attributes, Length));
}

QByteArray scope(const QString& name, const QString& version)
{
    const int nameSize = utf8Size(name), versionSize = utf8Size(version);
    QByteArray out;
    append(out, (nameSize ? delimited(nameSize) : 0) + (versionSize ? delimited(versionSize) : 0),
           [&](char*& at) {
               if (nameSize)
                   writeString(at, tag(InstrumentationScopeField::Name, Length), name, nameSize);
               if (versionSize)
                   writeString(at, tag(InstrumentationScopeField::Version, Length), version, versionSize);
           });
    return out;
}

int fieldOverhead(int length)
{
    return 1 + varintSize(quint64(length));
}

void openField(QByteArray& out, int field, int length)
{
    append(out, fieldOverhead(length), [&](char*& at) {
        *at++ = tag(field, Length);
        writeVarint(at, quint64(length));
    });
}

QByteArray encodeRequest(const LogsRequest& request)
{
    QByteArray out;
    for (const ResourceLogs& resourceLogs : request.resourceLogs) {
        const QByteArray resourceBytes = resource(resourceLogs.resource);
        QByteArray scopes;
        for (const ScopeLogs& scopeLogs : resourceLogs.scopeLogs) {
            const QByteArray scopeBytes = scope(scopeLogs.scopeName, scopeLogs.scopeVersion);
            QByteArray records;
            for (const LogRecord& record : scopeLogs.logRecords) {
                const QByteArray bytes = logRecord(record);
                openField(records, ScopeLogsField::LogRecords, bytes.size());
                records += bytes;
            }
            openField(scopes, ResourceLogsField::ScopeLogs,
                      fieldOverhead(scopeBytes.size()) + scopeBytes.size() + records.size());
            openField(scopes, ScopeLogsField::Scope, scopeBytes.size());
            scopes += scopeBytes + records;
        }
        openField(out, ExportLogsServiceRequestField::ResourceLogs,
                  fieldOverhead(resourceBytes.size()) + resourceBytes.size() + scopes.size());
        openField(out, ResourceLogsField::Resource, resourceBytes.size());
        out += resourceBytes + scopes;
    }
    return out;
}

namespace {

// A view of one message's bytes, read front to back; the first fault stops it.
class Reader {
public:
    Reader(const char* begin, const char* end, QString* error) : at(begin), end(end), error(error) {}

    bool atEnd() const { return at == end || failed; }
    bool ok() const { return !failed; }
    bool fail(const char* what)
    {
        // The innermost fault is the one named.
        if (!failed && error && error->isEmpty())
            *error = QString::fromLatin1(what);
        failed = true;
        at = end;
        return false;
    }

    // The next field's number and wire type; false at the end or on a fault.
    bool next(int* field, int* type)
    {
        if (atEnd())
            return false;
        quint64 key = 0;
        if (!varint(&key))
            return false;
        *field = int(key >> 3);
        *type = int(key & 7);
        if (key >> 3 == 0 || key >> 3 > 0x1FFFFFFF)
            return fail("a field number out of range");
        return true;
    }
    bool varint(quint64* value)
    {
        quint64 result = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at == end)
                return fail("a varint cut short");
            const uchar byte = uchar(*at++);
            if (shift == 63 && byte > 1)
                return fail("a varint beyond 64 bits");
            result |= quint64(byte & 0x7F) << shift;
            if (!(byte & 0x80)) {
                *value = result;
                return true;
            }
        }
        return fail("a varint beyond 64 bits");
    }
    bool fixed(int bytes, quint64* value)
    {
        if (end - at < bytes)
            return fail("a fixed-width value cut short");
        quint64 result = 0;
        for (int i = 0; i < bytes; ++i)
            result |= quint64(uchar(at[i])) << (8 * i);
        at += bytes;
        *value = result;
        return true;
    }
    bool delimited(Reader* inner)
    {
        quint64 length = 0;
        if (!varint(&length))
            return false;
        if (length > quint64(end - at))
            return fail("a length beyond the message");
        *inner = Reader(at, at + length, error);
        at += length;
        return true;
    }
    bool string(QString* text)
    {
        Reader inner(nullptr, nullptr, error);
        if (!delimited(&inner))
            return false;
        *text = utf8Text(inner.at, int(inner.end - inner.at));
        return true;
    }
    bool bytes(QByteArray* data)
    {
        Reader inner(nullptr, nullptr, error);
        if (!delimited(&inner))
            return false;
        *data = QByteArray(inner.at, int(inner.end - inner.at));
        return true;
    }
    // A field of a type or number this reader does not take.
    bool skip(int type)
    {
        quint64 ignored = 0;
        switch (type) {
        case Varint:
            return varint(&ignored);
        case Fixed64:
            return fixed(8, &ignored);
        case Fixed32:
            return fixed(4, &ignored);
        case Length: {
            Reader inner(nullptr, nullptr, error);
            return delimited(&inner);
        }
        default:
            return fail("a wire type this message does not use");
        }
    }
    // A fault of an inner reader stops this one too.
    bool adopt(const Reader& inner) { return inner.ok() || fail("an inner message is unsound"); }
    // A length-delimited message read by `read` over a reader of its own; false, with this
    // reader failed, when it does not fit or is unsound.
    template <class Read>
    bool message(Read read)
    {
        Reader inner(nullptr, nullptr, nullptr);
        if (!delimited(&inner))
            return false;
        read(inner);
        return adopt(inner);
    }

private:
    const char* at;
    const char* end;
    QString* error;
    bool failed = false;
};

// Reads each element of a repeated message field `wanted` with `read`, skipping the rest.
template <typename Read>
bool readMessages(Reader& in, int wanted, Read read)
{
    int field = 0, type = 0;
    while (in.next(&field, &type)) {
        if (field != wanted || type != Length) {
            in.skip(type);
            continue;
        }
        if (!in.message(read))
            break;
    }
    return in.ok();
}

bool readAnyValue(Reader& in, AnyValue* value, int depth);

bool readKeyValue(Reader& in, KeyValue* entry, int depth)
{
    int field = 0, type = 0;
    while (in.next(&field, &type)) {
        if (field == KeyValueField::Key && type == Length) {
            in.string(&entry->key);
        } else if (field == KeyValueField::Value && type == Length) {
            in.message([&](Reader& inner) { readAnyValue(inner, &entry->value, depth); });
        } else {
            in.skip(type);
        }
    }
    return in.ok();
}

bool readAnyValue(Reader& in, AnyValue* value, int depth)
{
    if (depth > maxDepth)
        return in.fail("values nested too deeply");
    int field = 0, type = 0;
    while (in.next(&field, &type)) {
        quint64 number = 0;
        const auto become = [&](AnyValue::Kind kind) {
            if (value->kind != kind) {
                *value = AnyValue();
                value->kind = kind;
            }
        };
        if (field == AnyValueField::StringValue && type == Length) {
            become(AnyValue::String);
            in.string(&value->string);
        } else if (field == AnyValueField::BoolValue && type == Varint) {
            become(AnyValue::Bool);
            if (in.varint(&number))
                value->boolean = number != 0;
        } else if (field == AnyValueField::IntValue && type == Varint) {
            become(AnyValue::Int);
            if (in.varint(&number))
                value->integer = qint64(number);
        } else if (field == AnyValueField::DoubleValue && type == Fixed64) {
            become(AnyValue::Double);
            if (in.fixed(8, &number))
                std::memcpy(&value->number, &number, sizeof number);
        } else if ((field == AnyValueField::ArrayValue || field == AnyValueField::KvlistValue) &&
                   type == Length) {
            // A repeated list field merges into the one already read, as protobuf merges.
            const bool array = field == AnyValueField::ArrayValue;
            become(array ? AnyValue::Array : AnyValue::KvList);
            const bool read = in.message([&](Reader& list) {
                readMessages(list, ArrayValueField::Values, [&](Reader& item) {
                    if (array) {
                        value->values.emplace_back();
                        readAnyValue(item, &value->values.back(), depth + 1);
                    } else {
                        value->entries.emplace_back();
                        readKeyValue(item, &value->entries.back(), depth + 1);
                    }
                });
            });
            if (!read)
                break;
        } else if (field == AnyValueField::BytesValue && type == Length) {
            become(AnyValue::Bytes);
            in.bytes(&value->bytes);
        } else {
            in.skip(type);
        }
    }
    return in.ok();
}

bool readLogRecord(Reader& in, LogRecord* record)
{
    int field = 0, type = 0;
    while (in.next(&field, &type)) {
        quint64 number = 0;
        if (field == LogRecordField::TimeUnixNano && type == Fixed64) {
            if (in.fixed(8, &number))
                record->timeUnixNano = number;
        } else if (field == LogRecordField::ObservedTimeUnixNano && type == Fixed64) {
            if (in.fixed(8, &number))
                record->observedTimeUnixNano = number;
        } else if (field == LogRecordField::Body && type == Length) {
            in.message([&](Reader& inner) { readAnyValue(inner, &record->body, 1); });
        } else if (field == LogRecordField::Attributes && type == Length) {
            in.message([&](Reader& inner) {
                record->attributes.emplace_back();
                readKeyValue(inner, &record->attributes.back(), 1);
            });
        } else if (field == LogRecordField::EventName && type == Length) {
            in.string(&record->eventName);
        } else {
            in.skip(type);
        }
    }
    return in.ok();
}

bool readScopeLogs(Reader& in, ScopeLogs* scopeLogs)
{
    int field = 0, type = 0;
    while (in.next(&field, &type)) {
        if (field == ScopeLogsField::Scope && type == Length) {
            in.message([&](Reader& scope) {
                int scopeField = 0, scopeType = 0;
                while (scope.next(&scopeField, &scopeType)) {
                    if (scopeField == InstrumentationScopeField::Name && scopeType == Length)
                        scope.string(&scopeLogs->scopeName);
                    else if (scopeField == InstrumentationScopeField::Version && scopeType == Length)
                        scope.string(&scopeLogs->scopeVersion);
                    else
                        scope.skip(scopeType);
                }
            });
        } else if (field == ScopeLogsField::LogRecords && type == Length) {
            in.message([&](Reader& record) {
                scopeLogs->logRecords.emplace_back();
                readLogRecord(record, &scopeLogs->logRecords.back());
            });
        } else {
            in.skip(type);
        }
    }
    return in.ok();
}

bool readResourceLogs(Reader& in, ResourceLogs* resourceLogs)
{
    int field = 0, type = 0;
    while (in.next(&field, &type)) {
        if (field == ResourceLogsField::Resource && type == Length) {
            in.message([&](Reader& resource) {
                readMessages(resource, ResourceField::Attributes, [&](Reader& attribute) {
                    resourceLogs->resource.emplace_back();
                    readKeyValue(attribute, &resourceLogs->resource.back(), 1);
                });
            });
        } else if (field == ResourceLogsField::ScopeLogs && type == Length) {
            in.message([&](Reader& scope) {
                resourceLogs->scopeLogs.emplace_back();
                readScopeLogs(scope, &resourceLogs->scopeLogs.back());
            });
        } else {
            in.skip(type);
        }
    }
    return in.ok();
}

} // namespace

bool decodeRequest(const QByteArray& data, LogsRequest* request, QString* error)
{
    *request = LogsRequest();
    if (error)
        error->clear();
    Reader in(data.constData(), data.constData() + data.size(), error);
    return readMessages(in, ExportLogsServiceRequestField::ResourceLogs, [&](Reader& inner) {
        request->resourceLogs.emplace_back();
        readResourceLogs(inner, &request->resourceLogs.back());
    });
}

bool decodeResponse(const QByteArray& data, qint64* rejectedLogRecords, QString* errorMessage)
{
    *rejectedLogRecords = 0;
    errorMessage->clear();
    Reader in(data.constData(), data.constData() + data.size(), nullptr);
    return readMessages(in, ExportLogsServiceResponseField::PartialSuccess, [&](Reader& partial) {
        int field = 0, type = 0;
        while (partial.next(&field, &type)) {
            quint64 number = 0;
            if (field == ExportLogsPartialSuccessField::RejectedLogRecords && type == Varint) {
                if (partial.varint(&number))
                    *rejectedLogRecords = qint64(number);
            } else if (field == ExportLogsPartialSuccessField::ErrorMessage && type == Length) {
                partial.string(errorMessage);
            } else {
                partial.skip(type);
            }
        }
    });
}

bool decodeStatus(const QByteArray& data, QString* message)
{
    message->clear();
    Reader in(data.constData(), data.constData() + data.size(), nullptr);
    int field = 0, type = 0;
    while (in.next(&field, &type)) {
        if (field == StatusField::Message && type == Length)
            in.string(message);
        else
            in.skip(type);
    }
    return in.ok();
}

} // namespace Protobuf
} // namespace ZEM::Formats
