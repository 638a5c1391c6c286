// A reader of the protobuf wire format for the one message family the report takes:
// ExportLogsServiceRequest and what it holds, turned into the same object its OTLP JSON
// form gives, so that one path reads both. Written by hand: no protobuf runtime is part of
// the build, and these few messages need only varints, fixed64 and length-delimited fields.
#include <QtCore/QJsonArray>

#include <cstring>

#include "tools/zemctl/report/input.h"

namespace ZEM::Zemctl::report {
namespace {

// Deeper AnyValue nesting than this is refused rather than followed.
constexpr int maxDepth = 64;

// A cursor over borrowed bytes from `at` up to `end`; it copies nothing, so the buffer must
// outlive it. A nested message is read through a second Reader over part of the same buffer, with
// an error of its own that the caller has to carry outward.
struct Reader {
    const unsigned char* at;
    const unsigned char* end;
    QString error;

    bool failed() const { return !error.isEmpty(); }
    bool done() const { return at >= end || failed(); }

    // Keeps the first message only, and moves to the end so that the tag() loops stop. It returns
    // false so that a caller can fail and return in one expression.
    bool fail(const char* message)
    {
        if (error.isEmpty())
            error = QString::fromLatin1(message);
        at = end;
        return false;
    }

    // Seven bits a byte, lowest group first, the high bit meaning that more follow: AC 02 gives
    // 0x2c + (2 << 7) = 300.
    bool varint(quint64& value)
    {
        value = 0;
        // Shifts run 0, 7, ... 63, so ten bytes at most are taken; of the tenth only the lowest
        // bit still fits in the value.
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= end)
                return fail("truncated varint");
            const unsigned char byte = *at++;
            value |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return true;
        }
        return fail("varint longer than 10 bytes");
    }

    // Little-endian whatever the host's byte order: 01 02 00 00 gives 513. `bytes` may be 8 at
    // most, the width of `value`.
    bool fixed(int bytes, quint64& value)
    {
        if (end - at < bytes)
            return fail("truncated fixed-width field");
        value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= quint64(at[i]) << (8 * i);
        at += bytes;
        return true;
    }

    bool bytes(Reader& inner)
    {
        quint64 size = 0;
        if (!varint(size))
            return false;
        // Compared with what remains before any pointer is moved, since `at + size` with a huge
        // size would not be a valid pointer.
        if (size > quint64(end - at))
            return fail("length past the end of the message");
        inner = Reader{at, at + size, QString()};
        at += size;
        return true;
    }

    // The next field's number and wire type; false at the end or on a fault.
    bool tag(int& field, int& wire)
    {
        // The end and a fault look alike to the caller, so each loop over tag() has to be
        // followed, here or one level up, by a check of failed().
        if (done())
            return false;
        quint64 key = 0;
        if (!varint(key))
            return false;
        // The low three bits are the wire type and the rest is the field number: key 0x32 (50) is
        // field 6, wire type 2. A number too large for the int is refused just below, before it is
        // used.
        field = int(key >> 3);
        wire = int(key & 7);
        if (field == 0 || key >> 3 > 0x1fffffff)
            return fail("invalid field number");
        return true;
    }

    // Steps over a field the caller does not know, so that messages with newer fields still read.
    // Groups (wire types 3 and 4) are refused.
    bool skip(int wire)
    {
        quint64 ignored = 0;
        Reader inner{nullptr, nullptr, QString()};
        switch (wire) {
        case 0:
            return varint(ignored);
        case 1:
            return fixed(8, ignored);
        case 2:
            return bytes(inner);
        case 5:
            return fixed(4, ignored);
        default:
            return fail("unsupported wire type");
        }
    }

    // Takes everything left in `inner` without advancing it; invalid UTF-8 becomes replacement
    // characters, not a fault.
    QString string(Reader& inner)
    {
        return QString::fromUtf8(reinterpret_cast<const char*>(inner.at), int(inner.end - inner.at));
    }
};

// Meant to stand before the read in an && chain: a mismatch fails the reader, and the value is
// never read as the wrong type.
bool expect(Reader& reader, int wire, int wanted)
{
    return wire == wanted || reader.fail("field of the wrong wire type");
}

// Declared ahead because the calls are mutually recursive: anyValue to values to keyValue and
// back.
QJsonObject anyValue(Reader& reader, int depth);

// The two fields may come in either order; a repeated one replaces the earlier, and a missing one
// leaves its member out.
QJsonObject keyValue(Reader& reader, int depth)
{
    QJsonObject object;
    int field = 0, wire = 0;
    while (reader.tag(field, wire)) {
        Reader inner{nullptr, nullptr, QString()};
        if (field == 1 && expect(reader, wire, 2) && reader.bytes(inner)) {
            object.insert(QStringLiteral("key"), reader.string(inner));
        } else if (field == 2 && expect(reader, wire, 2) && reader.bytes(inner)) {
            const QJsonObject value = anyValue(inner, depth + 1);
            // Without this the outer loop would carry on after the nested message and the fault
            // would be lost. The same step follows each nested message below.
            if (inner.failed())
                reader.fail(qPrintable(inner.error));
            object.insert(QStringLiteral("value"), value);
        } else if (field != 1 && field != 2) {
            // A failed read of field 1 or 2 also falls through to this test, which keeps skip()
            // for unknown fields.
            reader.skip(wire);
        }
    }
    return object;
}

// The values of an ArrayValue (KeyValue false) or a KeyValueList (true).
QJsonArray values(Reader& reader, bool keyValues, int depth)
{
    QJsonArray array;
    int field = 0, wire = 0;
    while (reader.tag(field, wire)) {
        Reader inner{nullptr, nullptr, QString()};
        if (field == 1 && expect(reader, wire, 2) && reader.bytes(inner)) {
            // keyValue adds a level of its own, so a key-value list costs two levels and an array
            // one: from a body at depth 0, 64 nested arrays are accepted but only 32 nested lists.
            array.append(keyValues ? keyValue(inner, depth) : anyValue(inner, depth));
            if (inner.failed())
                reader.fail(qPrintable(inner.error));
        } else if (field != 1) {
            reader.skip(wire);
        }
    }
    return array;
}

// Each case assigns the whole object, so of several fields the last wins, as in a protobuf oneof.
// With no known field the result is an empty object.
QJsonObject anyValue(Reader& reader, int depth)
{
    QJsonObject value;
    // Checked before reading, because each level costs a few bytes of input but several stack
    // frames.
    if (depth > maxDepth) {
        reader.fail("values nested too deeply");
        return value;
    }
    int field = 0, wire = 0;
    while (reader.tag(field, wire)) {
        Reader inner{nullptr, nullptr, QString()};
        quint64 number = 0;
        switch (field) {
        case 1:
            if (expect(reader, wire, 2) && reader.bytes(inner))
                value = {{QStringLiteral("stringValue"), reader.string(inner)}};
            break;
        case 2:
            if (expect(reader, wire, 0) && reader.varint(number))
                value = {{QStringLiteral("boolValue"), number != 0}};
            break;
        case 3:
            // Written as a decimal string, as OTLP JSON does, since a JSON number held as a double
            // loses integers above 2^53. Negative values arrive as ten-byte two's complement,
            // which the cast to qint64 restores.
            if (expect(reader, wire, 0) && reader.varint(number))
                value = {{QStringLiteral("intValue"), QString::number(qint64(number))}};
            break;
        case 4:
            if (expect(reader, wire, 1) && reader.fixed(8, number)) {
                double real = 0;
                // fixed() has already put the bytes in host order, so the bit pattern is copied as
                // it is, not converted as a number.
                std::memcpy(&real, &number, sizeof real);
                value = {{QStringLiteral("doubleValue"), real}};
            }
            break;
        case 5:
        case 6:
            if (expect(reader, wire, 2) && reader.bytes(inner)) {
                const QJsonArray items = values(inner, field == 6, depth + 1);
                if (inner.failed())
                    reader.fail(qPrintable(inner.error));
                value = {{field == 5 ? QStringLiteral("arrayValue") : QStringLiteral("kvlistValue"),
                          QJsonObject{{QStringLiteral("values"), items}}}};
            }
            break;
        case 7:
            if (expect(reader, wire, 2) && reader.bytes(inner))
                value = {{QStringLiteral("bytesValue"),
                          QString::fromLatin1(
                              QByteArray(reinterpret_cast<const char*>(inner.at), int(inner.end - inner.at))
                                  .toBase64())}};
            break;
        default:
            reader.skip(wire);
        }
    }
    return value;
}

// A message whose field `attributesField` holds KeyValues: Resource (1) and LogRecord (6).
void appendAttribute(Reader& reader, QJsonArray& attributes)
{
    Reader inner{nullptr, nullptr, QString()};
    if (reader.bytes(inner)) {
        attributes.append(keyValue(inner, 0));
        if (inner.failed())
            reader.fail(qPrintable(inner.error));
    }
}

QJsonObject logRecord(Reader& reader)
{
    QJsonObject record;
    QJsonArray attributes;
    int field = 0, wire = 0;
    while (reader.tag(field, wire)) {
        Reader inner{nullptr, nullptr, QString()};
        quint64 number = 0;
        // Nanosecond times are strings for the same reason as intValue. An absent field leaves its
        // member out, while a zero one is written as "0".
        if ((field == 1 || field == 11) && expect(reader, wire, 1) && reader.fixed(8, number)) {
            record.insert(field == 1 ? QStringLiteral("timeUnixNano")
                                     : QStringLiteral("observedTimeUnixNano"),
                          QString::number(number));
        } else if (field == 5 && expect(reader, wire, 2) && reader.bytes(inner)) {
            record.insert(QStringLiteral("body"), anyValue(inner, 0));
            if (inner.failed())
                reader.fail(qPrintable(inner.error));
        } else if (field == 6 && expect(reader, wire, 2)) {
            // appendAttribute reads the length itself, so bytes() must not be called here first.
            appendAttribute(reader, attributes);
        } else if (field == 12 && expect(reader, wire, 2) && reader.bytes(inner)) {
            record.insert(QStringLiteral("eventName"), reader.string(inner));
        } else if (field != 1 && field != 11 && field != 5 && field != 6 && field != 12) {
            reader.skip(wire);
        }
    }
    // Attributes are gathered across the loop, as they may be interleaved with other fields, and
    // are written even when there are none.
    record.insert(QStringLiteral("attributes"), attributes);
    return record;
}

// Keeps only the log records (field 2); the scope's own description is skipped.
QJsonObject scopeLogs(Reader& reader)
{
    QJsonArray records;
    int field = 0, wire = 0;
    while (reader.tag(field, wire)) {
        Reader inner{nullptr, nullptr, QString()};
        if (field == 2 && expect(reader, wire, 2) && reader.bytes(inner)) {
            records.append(logRecord(inner));
            if (inner.failed())
                reader.fail(qPrintable(inner.error));
        } else if (field != 2) {
            reader.skip(wire);
        }
    }
    return {{QStringLiteral("logRecords"), records}};
}

QJsonObject resourceLogs(Reader& reader)
{
    QJsonObject object;
    QJsonArray scopes;
    int field = 0, wire = 0;
    while (reader.tag(field, wire)) {
        Reader inner{nullptr, nullptr, QString()};
        if (field == 1 && expect(reader, wire, 2) && reader.bytes(inner)) {
            QJsonArray attributes;
            int innerField = 0, innerWire = 0;
            // The Resource is read in place, so faults go to `inner` and are passed outward after
            // the loop. A second Resource replaces the first, whereas scopes accumulate.
            while (inner.tag(innerField, innerWire)) {
                if (innerField == 1 && expect(inner, innerWire, 2))
                    appendAttribute(inner, attributes);
                else if (innerField != 1)
                    inner.skip(innerWire);
            }
            if (inner.failed())
                reader.fail(qPrintable(inner.error));
            object.insert(QStringLiteral("resource"),
                          QJsonObject{{QStringLiteral("attributes"), attributes}});
        } else if (field == 2 && expect(reader, wire, 2) && reader.bytes(inner)) {
            scopes.append(scopeLogs(inner));
            if (inner.failed())
                reader.fail(qPrintable(inner.error));
        } else if (field != 1 && field != 2) {
            reader.skip(wire);
        }
    }
    object.insert(QStringLiteral("scopeLogs"), scopes);
    return object;
}

} // namespace

bool protobufRequestToJson(const QByteArray& bytes, QJsonObject& request, QString& error)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    Reader reader{data, data + bytes.size(), QString()};
    QJsonArray resources;
    int field = 0, wire = 0;
    while (reader.tag(field, wire)) {
        Reader inner{nullptr, nullptr, QString()};
        if (field == 1 && expect(reader, wire, 2) && reader.bytes(inner)) {
            resources.append(resourceLogs(inner));
            if (inner.failed())
                reader.fail(qPrintable(inner.error));
        } else if (field != 1) {
            reader.skip(wire);
        }
    }
    // All or nothing: one fault anywhere discards the whole request, including records already
    // decoded, and leaves `request` untouched. Empty input is no fault and gives an empty
    // resourceLogs array.
    if (reader.failed()) {
        error = reader.error;
        return false;
    }
    request = {{QStringLiteral("resourceLogs"), resources}};
    return true;
}

} // namespace ZEM::Zemctl::report
