// OTLP JSON, written straight into bytes: the writer sits on the upload path, where building
// Qt JSON objects for each record cost more than the rest of the encoding. The reader is
// not on that path and reads through Qt's JSON parser.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>

#include <cmath>

#include "formats/otlp.h"

namespace ZEM::Formats::Json {
namespace {

// A JSON string of the text as UTF-8: the quote, the backslash, the control characters and
// U+FEFF escaped, everything else as it is, a lone surrogate as '?' (as QString::toUtf8
// writes it).
void appendString(QByteArray& out, const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    const QChar* c = text.constData();
    const int length = text.size();
    // At most 6 bytes a UTF-16 unit (\u001f), and the quotes.
    const int start = out.size();
    // The worst case is reserved at once, so the loop can write through a bare pointer without
    // checking for room: 5 units take 32 bytes. A new escape longer than 6 bytes a unit would need
    // this factor raised.
    out.resize(start + 6 * length + 2);
    // Taken after the resize, which may have moved the buffer.
    char* at = out.data() + start;
    *at++ = '"';
    for (int i = 0; i < length; ++i) {
        const ushort u = c[i].unicode();
        if (u < 0x80) {
            // DEL (0x7f) passes as it is; only units below 0x20 count as controls here.
            if (u >= 0x20 && u != '"' && u != '\\') {
                *at++ = char(u);
                continue;
            }
            *at++ = '\\';
            switch (u) {
            case '"':
            case '\\':
                *at++ = char(u);
                break;
            case '\b':
                *at++ = 'b';
                break;
            case '\f':
                *at++ = 'f';
                break;
            case '\n':
                *at++ = 'n';
                break;
            case '\r':
                *at++ = 'r';
                break;
            case '\t':
                *at++ = 't';
                break;
            // Only controls below 0x20 get here, so the first two digits are zeros and two more
            // are enough: 0x1f gives hex[1] and hex[15], "1f".
            default:
                *at++ = 'u';
                *at++ = '0';
                *at++ = '0';
                *at++ = hex[u >> 4];
                *at++ = hex[u & 0xF];
            }
        } else if (u < 0x800) {
            *at++ = char(0xC0 | u >> 6);
            *at++ = char(0x80 | (u & 0x3F));
        } else if (QChar::isHighSurrogate(u) && i + 1 < length && c[i + 1].isLowSurrogate()) {
            // The increment consumes the low half too. D83D DE00 joins to U+1F600 and is written
            // F0 9F 98 80. This branch has to stay ahead of the one for lone surrogates, which
            // would otherwise turn both halves into '?'.
            const uint code = QChar::surrogateToUcs4(u, c[++i].unicode());
            *at++ = char(0xF0 | code >> 18);
            *at++ = char(0x80 | (code >> 12 & 0x3F));
            *at++ = char(0x80 | (code >> 6 & 0x3F));
            *at++ = char(0x80 | (code & 0x3F));
        } else if (QChar::isSurrogate(u)) {
            *at++ = '?';
        } else if (u == 0xFEFF) {
            // Escaped, so that a reader that drops a byte-order mark starting its text (Qt's
            // among them) keeps this one.
            *at++ = '\\';
            *at++ = 'u';
            *at++ = 'f';
            *at++ = 'e';
            *at++ = 'f';
            *at++ = 'f';
        } else {
            *at++ = char(0xE0 | u >> 12);
            *at++ = char(0x80 | (u >> 6 & 0x3F));
            *at++ = char(0x80 | (u & 0x3F));
        }
    }
    *at++ = '"';
    // Cuts off the unused room. The length is counted from the start of the whole array, so what
    // stood there before `start` is kept.
    out.resize(int(at - out.constData()));
}

// A 64-bit integer as OTLP JSON carries it: a decimal string.
template <typename Integer>
void appendIntegerString(QByteArray& out, Integer value)
{
    // The longest texts have 20 characters: 18446744073709551615, or the sign and 19 digits of
    // -9223372036854775808.
    char digits[24];
    char* end = digits + sizeof digits;
    char* at = end;
    const bool negative = value < 0;
    // Through the unsigned type, so that the lowest value negates soundly.
    quint64 magnitude = negative ? 0 - quint64(value) : quint64(value);
    // Digits come lowest first, so they are laid down backwards from the end: 305 puts down 5,
    // then 0, then 3. The test stands at the bottom so that 0 still writes one digit.
    do {
        *--at = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (negative)
        *--at = '-';
    out += '"';
    out.append(at, int(end - at));
    out += '"';
}

// The shortest text that reads back as the same double; protobuf's JSON names for the
// values JSON has no number for.
void appendDouble(QByteArray& out, double value)
{
    // NaN and the infinities are sorted out before any number is formatted. Their quoted names are
    // the ones Reader::anyValue() compares with, so the two must change together.
    if (std::isnan(value))
        out += "\"NaN\"";
    else if (std::isinf(value))
        out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    else if (value == 0 && std::signbit(value))
        out += "-0"; // QByteArray::number drops the sign
    else
        out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// Declared ahead because it and appendKeyValues() call each other for nested lists.
void appendAnyValue(QByteArray& out, const AnyValue& value);

// Writes the brackets as well, and "[]" for no entries; a caller that wants an empty list left out
// has to test for it first, as the KvList case does.
void appendKeyValues(QByteArray& out, const std::vector<KeyValue>& entries)
{
    out += '[';
    bool first = true;
    for (const KeyValue& entry : entries) {
        // The comma is part of the opening of each entry after the first, so nothing has to be
        // trimmed at the end.
        out += first ? "{\"key\":" : ",{\"key\":";
        first = false;
        appendString(out, entry.key);
        out += ",\"value\":";
        appendAnyValue(out, entry.value);
        out += '}';
    }
    out += ']';
}

// Every case that breaks leaves its object open for the brace after the switch, so Int 5 becomes
// {"intValue":"5"}. Empty returns instead, having written both braces itself. A new kind has to
// follow one way or the other.
void appendAnyValue(QByteArray& out, const AnyValue& value)
{
    switch (value.kind) {
    case AnyValue::Empty:
        out += "{}";
        return;
    case AnyValue::String:
        out += "{\"stringValue\":";
        appendString(out, value.string);
        break;
    case AnyValue::Bool:
        out += value.boolean ? "{\"boolValue\":true" : "{\"boolValue\":false";
        break;
    case AnyValue::Int:
        out += "{\"intValue\":";
        appendIntegerString(out, value.integer);
        break;
    case AnyValue::Double:
        out += "{\"doubleValue\":";
        appendDouble(out, value.number);
        break;
    case AnyValue::Array:
        // An empty list is left out, as protobuf's JSON mapping leaves out an empty repeated field.
        if (value.values.empty()) {
            // Closes the inner object only; the outer one is closed after the switch.
            out += "{\"arrayValue\":{}";
            break;
        }
        out += "{\"arrayValue\":{\"values\":[";
        for (size_t i = 0; i < value.values.size(); ++i) {
            if (i > 0)
                out += ',';
            appendAnyValue(out, value.values[i]);
        }
        out += "]}";
        break;
    case AnyValue::KvList:
        if (value.entries.empty()) {
            out += "{\"kvlistValue\":{}";
            break;
        }
        // No bracket here, unlike the array case: appendKeyValues() brings its own.
        out += "{\"kvlistValue\":{\"values\":";
        appendKeyValues(out, value.entries);
        out += '}';
        break;
    case AnyValue::Bytes:
        out += "{\"bytesValue\":\"";
        // The base64 alphabet has no character that JSON escapes, so the text goes between plain
        // quotes without appendString().
        out += value.bytes.toBase64();
        out += '"';
        break;
    }
    out += '}';
}

// Shared by resource() and encodeRequest(), so a resource encoded alone has the same bytes as one
// inside a request.
void appendResource(QByteArray& out, const std::vector<KeyValue>& attributes)
{
    out += "{\"attributes\":";
    appendKeyValues(out, attributes);
    out += '}';
}

void appendScope(QByteArray& out, const QString& name, const QString& version)
{
    out += '{';
    if (!name.isEmpty()) {
        out += "\"name\":";
        appendString(out, name);
    }
    if (!version.isEmpty()) {
        // The comma depends on whether a name was written before it: a version "2" alone gives
        // {"version":"2"}, and with both empty the result is {}.
        out += name.isEmpty() ? "\"version\":" : ",\"version\":";
        appendString(out, version);
    }
    out += '}';
}

} // namespace

// The times, the body and the attributes are written whatever they hold, so the commas between
// them are fixed text. The event name alone may be left out; being last, it brings its own comma.
void appendLogRecord(QByteArray& out, const LogRecord& record)
{
    out += "{\"timeUnixNano\":";
    appendIntegerString(out, record.timeUnixNano);
    out += ",\"observedTimeUnixNano\":";
    appendIntegerString(out, record.observedTimeUnixNano);
    out += ",\"body\":";
    appendAnyValue(out, record.body);
    out += ",\"attributes\":";
    appendKeyValues(out, record.attributes);
    if (!record.eventName.isEmpty()) {
        out += ",\"eventName\":";
        appendString(out, record.eventName);
    }
    out += '}';
}

QByteArray logRecord(const LogRecord& record)
{
    QByteArray out;
    // Room taken up front saves regrowing the array over many small appends; a longer record still
    // grows it.
    out.reserve(512);
    appendLogRecord(out, record);
    return out;
}

QByteArray resource(const std::vector<KeyValue>& attributes)
{
    QByteArray out;
    appendResource(out, attributes);
    return out;
}

QByteArray scope(const QString& name, const QString& version)
{
    QByteArray out;
    appendScope(out, name, version);
    return out;
}

QByteArray encodeRequest(const LogsRequest& request)
{
    // With no entries the result is {"resourceLogs":[]}.
    QByteArray out = "{\"resourceLogs\":[";
    for (size_t r = 0; r < request.resourceLogs.size(); ++r) {
        const ResourceLogs& resourceLogs = request.resourceLogs[r];
        out += r > 0 ? ",{\"resource\":" : "{\"resource\":";
        appendResource(out, resourceLogs.resource);
        out += ",\"scopeLogs\":[";
        for (size_t s = 0; s < resourceLogs.scopeLogs.size(); ++s) {
            const ScopeLogs& scopeLogs = resourceLogs.scopeLogs[s];
            out += s > 0 ? ",{\"scope\":" : "{\"scope\":";
            appendScope(out, scopeLogs.scopeName, scopeLogs.scopeVersion);
            out += ",\"logRecords\":[";
            for (size_t i = 0; i < scopeLogs.logRecords.size(); ++i) {
                if (i > 0)
                    out += ',';
                appendLogRecord(out, scopeLogs.logRecords[i]);
            }
            // Closes the record list and the object of its scope. The two closings further down do
            // the same for the scope list with its resource entry, and for the outer list with the
            // request.
            out += "]}";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

namespace {

// Reads a parsed request; the first fault stops it and is the one named.
class Reader {
public:
    // `error` may be null, and then a fault is only remembered as a flag. The pointer is kept, so
    // the string must outlive the reader.
    explicit Reader(QString* error) : error(error) {}

    bool ok() const { return !failed; }
    // Always returns false, so that a caller can report and return in one expression. Reading may
    // go on for a while after a fault, and what then fails in consequence does not replace the
    // first message.
    bool fail(const QString& what)
    {
        if (!failed && error)
            *error = what;
        failed = true;
        return false;
    }

    // The members named `name` of `object` that hold an array; none when it is missing.
    QJsonArray array(const QJsonObject& object, const QString& name)
    {
        const QJsonValue value = object.value(name);
        // A missing member and a null one both count as empty, without a fault.
        if (value.isUndefined() || value.isNull())
            return {};
        if (!value.isArray())
            fail(QStringLiteral("%1 is not an array").arg(name));
        // For a value of another type Qt gives an empty array, so after the fault the caller's
        // loop makes no turn and needs no check of its own.
        return value.toArray();
    }
    QJsonObject object(const QJsonValue& value, const QString& what)
    {
        if (value.isUndefined() || value.isNull())
            return {};
        if (!value.isObject())
            fail(QStringLiteral("%1 is not an object").arg(what));
        // Empty after a fault, as in array(), so that lookups in the result simply find nothing.
        return value.toObject();
    }
    QString string(const QJsonObject& object, const QString& name)
    {
        const QJsonValue value = object.value(name);
        if (!value.isUndefined() && !value.isNull() && !value.isString())
            fail(QStringLiteral("%1 is not a string").arg(name));
        return value.toString();
    }
    // A 64-bit integer as a decimal string or as a number that holds it exactly.
    bool integer(const QJsonValue& value, const QString& name, qint64* out, bool isUnsigned = false)
    {
        if (value.isString()) {
            // An unsigned value travels through `out` bit for bit: "18446744073709551615" is
            // stored as -1, and the caller's cast to quint64 restores it.
            bool ok = false;
            const QString text = value.toString();
            *out = isUnsigned ? qint64(text.toULongLong(&ok)) : text.toLongLong(&ok);
            return ok || fail(QStringLiteral("%1 is not an integer").arg(name));
        }
        const double number = value.toDouble();
        if (value.isDouble() && std::floor(number) == number && std::fabs(number) <= 9007199254740992.0) {
            *out = qint64(number);
            return true;
        }
        return fail(QStringLiteral("%1 is not an integer").arg(name));
    }

    // `depth` is that of the values in the entries, not of the list; a caller that descends adds
    // the one itself.
    void keyValues(const QJsonArray& array, std::vector<KeyValue>* entries, int depth)
    {
        for (const QJsonValue item : array) {
            const QJsonObject member = object(item, QStringLiteral("a key-value"));
            KeyValue entry;
            entry.key = string(member, QStringLiteral("key"));
            anyValue(member.value(QStringLiteral("value")), &entry.value, depth);
            // One check covers a fault in the entry, its key or its value, and keeps a half-read
            // entry out of the list.
            if (!ok())
                return;
            entries->push_back(std::move(entry));
        }
    }

    void anyValue(const QJsonValue& json, AnyValue* value, int depth)
    {
        // Bodies and attribute values start at depth 1 and each list adds one, so a value inside
        // 99 lists is read and one inside 100 is refused. This bounds the recursion through
        // anyValue() and keyValues().
        if (depth > maxDepth) {
            fail(QStringLiteral("values nested too deeply"));
            return;
        }
        // Null, a missing value and {} all give an object without members, so the loop below makes
        // no turn and the value stays Empty.
        const QJsonObject in = object(json, QStringLiteral("a value"));
        *value = AnyValue();
        // A member with an unknown name matches no branch and is passed over. Where several known
        // ones are present, the last one visited decides the kind.
        for (auto it = in.begin(); it != in.end() && ok(); ++it) {
            const QString& name = it.key();
            const QJsonValue member = it.value();
            if (name == QLatin1String("stringValue")) {
                value->kind = AnyValue::String;
                if (!member.isString())
                    fail(QStringLiteral("stringValue is not a string"));
                value->string = member.toString();
            } else if (name == QLatin1String("boolValue")) {
                value->kind = AnyValue::Bool;
                if (!member.isBool())
                    fail(QStringLiteral("boolValue is not true or false"));
                value->boolean = member.toBool();
            } else if (name == QLatin1String("intValue")) {
                value->kind = AnyValue::Int;
                integer(member, name, &value->integer);
            } else if (name == QLatin1String("doubleValue")) {
                value->kind = AnyValue::Double;
                // Empty for anything but a string, so true or null matches none of the names and
                // ends in the fault.
                const QString text = member.toString();
                if (member.isDouble())
                    value->number = member.toDouble();
                else if (text == QLatin1String("NaN"))
                    value->number = std::nan("");
                else if (text == QLatin1String("Infinity") || text == QLatin1String("-Infinity"))
                    value->number = text.startsWith(QLatin1Char('-')) ? -HUGE_VAL : HUGE_VAL;
                else
                    fail(QStringLiteral("doubleValue is not a number"));
            } else if (name == QLatin1String("arrayValue")) {
                value->kind = AnyValue::Array;
                // The kind is set before any item is seen, so {"arrayValue":{}}, which the writer
                // makes of an empty list, reads back as an empty array and not as Empty.
                for (const QJsonValue item : array(object(member, name), QStringLiteral("values"))) {
                    // The slot is made first and filled in place. The pointer to it stays good
                    // during the call, since the recursion appends only to lists inside the new
                    // value, not to this one.
                    value->values.emplace_back();
                    anyValue(item, &value->values.back(), depth + 1);
                    if (!ok())
                        break;
                }
            } else if (name == QLatin1String("kvlistValue")) {
                value->kind = AnyValue::KvList;
                keyValues(array(object(member, name), QStringLiteral("values")), &value->entries, depth + 1);
            } else if (name == QLatin1String("bytesValue")) {
                value->kind = AnyValue::Bytes;
                // Without the abort option Qt skips characters outside the alphabet, and damaged
                // text would pass as shorter data. A member that is no string gives empty text,
                // which decodes without error, hence the separate type test.
                const auto decoded = QByteArray::fromBase64Encoding(member.toString().toLatin1(),
                                                                    QByteArray::AbortOnBase64DecodingErrors);
                if (!member.isString() || !decoded)
                    fail(QStringLiteral("bytesValue is not base64"));
                value->bytes = *decoded;
            }
        }
    }

    void logRecord(const QJsonObject& in, LogRecord* record)
    {
        qint64 number = 0;
        // An absent time leaves the record's 0. A null one is a fault, unlike elsewhere in this
        // reader, because integer() takes only strings and numbers.
        if (in.contains(QStringLiteral("timeUnixNano")) &&
            integer(in.value(QStringLiteral("timeUnixNano")), QStringLiteral("timeUnixNano"), &number, true))
            record->timeUnixNano = quint64(number);
        if (in.contains(QStringLiteral("observedTimeUnixNano")) &&
            integer(in.value(QStringLiteral("observedTimeUnixNano")), QStringLiteral("observedTimeUnixNano"),
                    &number, true))
            record->observedTimeUnixNano = quint64(number);
        if (in.contains(QStringLiteral("body")))
            anyValue(in.value(QStringLiteral("body")), &record->body, 1);
        // Read even after a fault above: the caller checks ok() once for the whole record, and
        // fail() has kept the first message.
        keyValues(array(in, QStringLiteral("attributes")), &record->attributes, 1);
        record->eventName = string(in, QStringLiteral("eventName"));
    }

    void request(const QJsonObject& in, LogsRequest* request)
    {
        for (const QJsonValue resourceValue : array(in, QStringLiteral("resourceLogs"))) {
            const QJsonObject resourceJson = object(resourceValue, QStringLiteral("a resourceLogs"));
            ResourceLogs resourceLogs;
            keyValues(
                array(object(resourceJson.value(QStringLiteral("resource")), QStringLiteral("resource")),
                      QStringLiteral("attributes")),
                &resourceLogs.resource, 1);
            for (const QJsonValue scopeValue : array(resourceJson, QStringLiteral("scopeLogs"))) {
                const QJsonObject scopeJson = object(scopeValue, QStringLiteral("a scopeLogs"));
                ScopeLogs scopeLogs;
                const QJsonObject scope =
                    object(scopeJson.value(QStringLiteral("scope")), QStringLiteral("scope"));
                scopeLogs.scopeName = string(scope, QStringLiteral("name"));
                scopeLogs.scopeVersion = string(scope, QStringLiteral("version"));
                for (const QJsonValue recordValue : array(scopeJson, QStringLiteral("logRecords"))) {
                    scopeLogs.logRecords.emplace_back();
                    logRecord(object(recordValue, QStringLiteral("a logRecord")),
                              &scopeLogs.logRecords.back());
                    // Leaves all three loops at once. A fault in the resource or the scope is also
                    // noticed here, at the first record that follows it.
                    if (!ok())
                        return;
                }
                resourceLogs.scopeLogs.push_back(std::move(scopeLogs));
            }
            // Catches faults where no record came after them. The entry in hand is dropped, so
            // `request` gets only resource entries that were read to their end.
            if (!ok())
                return;
            request->resourceLogs.push_back(std::move(resourceLogs));
        }
    }

private:
    QString* error;
    bool failed = false;
};

} // namespace

// `request` is emptied first, so nothing of an earlier call stays in it. After a false return it
// may hold the resource entries that came before the fault, and the caller should not take them
// for the whole.
bool decodeRequest(const QByteArray& data, LogsRequest* request, QString* error)
{
    *request = LogsRequest();
    // Cleared here, so that the text is empty after a successful read.
    if (error)
        error->clear();
    Reader reader(error);
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &parse);
    if (parse.error != QJsonParseError::NoError)
        return reader.fail(QStringLiteral("not JSON: %1").arg(parse.errorString()));
    // `[]` is sound JSON but stops here, while `{}` goes on and gives an empty request.
    if (!document.isObject())
        return reader.fail(QStringLiteral("the request is not an object"));
    reader.request(document.object(), request);
    // request() returns nothing; its faults show only through the reader's flag.
    return reader.ok();
}

} // namespace ZEM::Formats::Json
