// The OTLP encodings: every kind of value read back as written, what the readers make of bytes
// from elsewhere, the JSON writer's text, and the two encodings saying the same of a request.
#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cmath>
#include <limits>

#include "formats/otlp.h"
#include "formats/utf8.h"

using namespace ZEM::Formats;

namespace {

// Builds log requests in memory, encodes them as protobuf or JSON, decodes the result and compares
// it with what went in, and also gives both readers input they have to refuse. A test hands one
// AnyValue to requestWithBody, which wraps it in a single record, and takes it out again with
// bodyOf after decoding. requestAround puts the protobuf bytes together by hand instead, for
// values the writer would not produce. Decoding is asserted before a body is looked at, since
// bodyOf needs a record to be there.
LogsRequest requestWithBody(const AnyValue& body)
{
    LogRecord record;
    // The JSON test spells out the whole text around a body, so this 1 has to match the time
    // written there.
    record.timeUnixNano = 1;
    record.body = body;
    ScopeLogs scope;
    scope.logRecords.push_back(record);
    ResourceLogs resource;
    resource.scopeLogs.push_back(scope);
    return LogsRequest{{resource}};
}

// A value nested `depth` levels deep, arrays and lists in turn.
AnyValue nested(int depth)
{
    // Depth 1 is the leaf alone and each pass adds one container. For nested(3), i = 1 puts the
    // leaf in an array and i = 2 puts that array in a list under the key k.
    AnyValue value = AnyValue::ofString(QStringLiteral("leaf"));
    for (int i = 1; i < depth; ++i) {
        AnyValue outer;
        outer.kind = i % 2 ? AnyValue::Array : AnyValue::KvList;
        if (outer.kind == AnyValue::Array)
            outer.values.push_back(value);
        else
            outer.entries.push_back({QStringLiteral("k"), value});
        value = outer;
    }
    return value;
}

// An ExportLogsServiceRequest whose one record's body is the AnyValue `value` (its bytes).
QByteArray requestAround(const QByteArray& value)
{
    // A tag is the field number shifted left by three, with wire type 2 for length-delimited
    // content in the low bits: number 5 gives 5 << 3 | 2 = 0x2a. Tag and length take one byte each
    // here, so the number must stay below 16 and the content below 128 bytes; anything larger
    // would need a longer varint.
    const auto field = [](int number, const QByteArray& content) {
        return char(number << 3 | 2) + QByteArray(1, char(content.size())) + content;
    };
    // From the inside out these are the body, the log record, the scope's logs and the resource's
    // logs. The value 10 01 becomes 2a 02 10 01, then gets 12 04, 12 06 and 0a 08 put before it,
    // ten bytes in all.
    return field(1, field(2, field(2, field(5, value))));
}

// The reference points into the request, so the request has to outlive it.
const AnyValue& bodyOf(const LogsRequest& request)
{
    return request.resourceLogs.at(0).scopeLogs.at(0).logRecords.at(0).body;
}

} // namespace

// Any varint other than 0 is true, as protobuf reads a bool; the writer writes 1.
TEST(FormatsOtlp, AProtobufBoolIsTrueForAnyValueButZero)
{
    // A varint with a zero byte in it is built with an explicit length, since a plain literal
    // would end at that zero and the case would lose a byte.
    const struct {
        QByteArray varint;
        bool value;
    } cases[] = {
        {QByteArray(1, '\0'), false},
        {"\x01", true},
        {"\x02", true},
        {"\x7f", true},
        {"\x80\x01", true},                                 // 128, in two bytes
        {"\x80\x80\x80\x80\x10", true},                     // 2^32: nothing in the low 32 bits
        {QByteArray("\x80\x00", 2), false},                 // 0, not minimally written
        {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", true}, // all 64 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.varint.toHex().toStdString());
        LogsRequest read;
        QString error;
        // 0x10 is the tag of field 2 with wire type 0, the varint form of a bool. The longest case
        // makes the value 11 bytes, well within the one-byte lengths of requestAround.
        ASSERT_TRUE(Protobuf::decodeRequest(requestAround('\x10' + c.varint), &read, &error))
            << error.toStdString();
        ASSERT_EQ(bodyOf(read).kind, AnyValue::Bool);
        EXPECT_EQ(bodyOf(read).boolean, c.value);
        // Encoding again shows that only the truth of the varint is kept: 128 goes out as 10 01,
        // not as 10 80 01.
        const QByteArray again = Protobuf::encodeRequest(read);
        // The body, last in the record, written back as 1 or 0.
        EXPECT_TRUE(
            again.endsWith(c.value ? QByteArray("\x2a\x02\x10\x01", 4) : QByteArray("\x2a\x02\x10\x00", 4)))
            << again.toHex().toStdString();
        // A missing step on this path gives an undefined QJsonValue, which equals neither true nor
        // false, so a wrong shape fails the comparison instead of ending the test.
        const QJsonObject json = QJsonDocument::fromJson(Json::encodeRequest(read)).object();
        EXPECT_EQ(json[QStringLiteral("resourceLogs")][0][QStringLiteral("scopeLogs")][0]
                      [QStringLiteral("logRecords")][0][QStringLiteral("body")][QStringLiteral("boolValue")],
                  QJsonValue(c.value));
    }
}

// Strings come back whole from either encoding, a byte-order mark that starts one included.
TEST(FormatsOtlp, TextReadsBackWholeInEitherEncoding)
{
    // U+FEFF at the start is the delicate place, as a UTF-8 decoder may take it for a mark and
    // drop it. The null QString compares equal to an empty one, so either may come back.
    const QString texts[] = {QString(QChar(0xFEFF)) + QStringLiteral("first"), QString(QChar(0xFEFF)),
                             QStringLiteral("in") + QChar(0xFEFF) + QStringLiteral("side"),
                             QString::fromUtf8("\xe7\xb2\x98\xe8\xb4\xb4 \xf0\x9f\x98\x80"), QString()};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toUtf8().toHex().toStdString());
        LogsRequest request = requestWithBody(AnyValue::ofString(text));
        // The text also goes in as an attribute's key and value, a scope name and an event name,
        // so that fields other than the body are tried.
        request.resourceLogs[0].resource = {{text, AnyValue::ofString(text)}};
        request.resourceLogs[0].scopeLogs[0].scopeName = text;
        request.resourceLogs[0].scopeLogs[0].logRecords[0].eventName = text;
        for (const bool json : {false, true}) {
            LogsRequest read;
            QString error;
            ASSERT_TRUE(json ? Json::decodeRequest(Json::encodeRequest(request), &read, &error)
                             : Protobuf::decodeRequest(Protobuf::encodeRequest(request), &read, &error))
                << error.toStdString();
            EXPECT_EQ(bodyOf(read).string, text) << json;
            EXPECT_EQ(read.resourceLogs.at(0).resource, request.resourceLogs[0].resource) << json;
            EXPECT_EQ(read.resourceLogs[0].scopeLogs.at(0).scopeName, text) << json;
            EXPECT_EQ(read.resourceLogs[0].scopeLogs[0].logRecords.at(0).eventName, text) << json;
        }
    }
}

// The protobuf writer takes ASCII text in runs: a wide character at any place in the text, or
// around a run's end, is written as UTF-8 all the same.
TEST(FormatsOtlp, ProtobufTextIsUtf8WhereverAWideCharacterFalls)
{
    // These take two, three and four bytes in UTF-8, the third being a surrogate pair of two
    // QChars that must be encoded together. U+007F is the highest character that still takes one
    // byte, so it tests the edge of the ASCII range.
    const QString wides[] = {QStringLiteral("é"), QStringLiteral("粘"), QString::fromUtf8("\xf0\x9f\x98\x80"),
                             QString(QChar(0x7F))};
    for (const QString& wide : wides) {
        // The wide character is put before, between and after 0 to 9 letters, at == length being
        // the end. That makes 1 + 2 + ... + 10 = 55 texts for each wide character.
        for (int length = 0; length <= 9; ++length) {
            for (int at = 0; at <= length; ++at) {
                QString text(length, QLatin1Char('a'));
                text.insert(at, wide);
                SCOPED_TRACE(text.toUtf8().toHex().toStdString());
                const QByteArray bytes = Protobuf::encodeRequest(requestWithBody(AnyValue::ofString(text)));
                // Finding the UTF-8 somewhere in the message says nothing of a wrong length or
                // stray bytes beside it; decoding and comparing the whole string covers those.
                EXPECT_TRUE(bytes.contains(text.toUtf8()));
                LogsRequest read;
                QString error;
                ASSERT_TRUE(Protobuf::decodeRequest(bytes, &read, &error)) << error.toStdString();
                EXPECT_EQ(bodyOf(read).string, text);
            }
        }
    }
}

// Pins the exact JSON text of each value, then reads that text back. The comparison is byte for
// byte, so a change of key order, spacing or number format in the writer breaks it.
TEST(FormatsOtlp, JsonTextOfValues)
{
    AnyValue number;
    number.kind = AnyValue::Double;
    // Each call changes the one shared number but returns a copy, so every case keeps its own
    // double.
    const auto ofDouble = [&](double value) {
        number.number = value;
        return number;
    };
    AnyValue bytes;
    bytes.kind = AnyValue::Bytes;
    // 00 01 ff splits into the six-bit groups 0, 0, 7 and 63, which gives AAH/. The last group
    // tells the standard base64 alphabet from the URL one.
    bytes.bytes = QByteArray("\0\x01\xff", 3);
    AnyValue emptyList;
    emptyList.kind = AnyValue::KvList;
    const struct {
        const char* name;
        AnyValue value;
        const char* json;
    } cases[] = {
        {"escapes", AnyValue::ofString(QString::fromUtf8("\"\\/\b\f\n\r\t\x01\x1f\x7f")),
         R"({"stringValue":"\"\\/\b\f\n\r\t\u0001\u001f)"
         "\x7f"
         R"("})"},
        {"UTF-8 as it is", AnyValue::ofString(QString::fromUtf8("粘贴 \xf0\x9f\x98\x80 \xc3\xa9")),
         "{\"stringValue\":\"\xe7\xb2\x98\xe8\xb4\xb4 \xf0\x9f\x98\x80 \xc3\xa9\"}"},
        {"a byte-order mark", AnyValue::ofString(QString(QChar(0xFEFF)) + QLatin1Char('x')),
         R"({"stringValue":"\ufeffx"})"},
        {"a lone surrogate", AnyValue::ofString(QString(QChar(0xD800)) + QLatin1Char('x')),
         R"({"stringValue":"?x"})"},
        {"the lowest int", AnyValue::ofInt(std::numeric_limits<qint64>::min()),
         R"({"intValue":"-9223372036854775808"})"},
        {"zero", AnyValue::ofInt(0), R"({"intValue":"0"})"},
        {"a double", ofDouble(0.1), R"({"doubleValue":0.1})"},
        {"a whole double", ofDouble(3), R"({"doubleValue":3})"},
        {"negative zero", ofDouble(-0.0), R"({"doubleValue":-0})"},
        {"a large double", ofDouble(1e300), R"({"doubleValue":1e+300})"},
        {"NaN", ofDouble(std::nan("")), R"({"doubleValue":"NaN"})"},
        {"infinity", ofDouble(-HUGE_VAL), R"({"doubleValue":"-Infinity"})"},
        {"bytes", bytes, R"({"bytesValue":"AAH/"})"},
        {"nothing", AnyValue(), R"({})"},
        {"an empty list", emptyList, R"({"kvlistValue":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray text = Json::encodeRequest(requestWithBody(c.value));
        // Empty attributes and a zero observed time are written out, while an empty event name,
        // scope name or scope version leaves no key.
        const QByteArray expected =
            QByteArray(R"({"resourceLogs":[{"resource":{"attributes":[]},"scopeLogs":[{"scope":{},)"
                       R"("logRecords":[{"timeUnixNano":"1","observedTimeUnixNano":"0","body":)") +
            c.json + R"(,"attributes":[]}]}]}]})";
        EXPECT_EQ(text, expected);
        LogsRequest read;
        QString error;
        ASSERT_TRUE(Json::decodeRequest(text, &read, &error)) << error.toStdString();
        // The text NaN carries no bit pattern, so being some NaN is all that can be asked of the
        // value read.
        if (c.value.kind == AnyValue::Double && std::isnan(c.value.number))
            EXPECT_TRUE(std::isnan(bodyOf(read).number));
        else if (c.value.kind == AnyValue::Double && c.value.number == 0)
            EXPECT_EQ(bodyOf(read).number, 0.0); // its sign is not kept by Qt's parser
        else if (c.value.kind == AnyValue::String)
            EXPECT_EQ(bodyOf(read).string, utf8Text(c.value.string.toUtf8())); // a lone surrogate as "?"
        else
            EXPECT_EQ(bodyOf(read), c.value);
    }
}

TEST(FormatsOtlp, BothEncodingsOfARequestReadBackTheSame)
{
    AnyValue body;
    body.kind = AnyValue::KvList;
    AnyValue list;
    list.kind = AnyValue::Array;
    // An element with no value stands between two others and has to keep its place.
    list.values = {AnyValue::ofString(QStringLiteral("a")), AnyValue(), AnyValue::ofInt(-7)};
    AnyValue flag;
    flag.kind = AnyValue::Bool;
    flag.boolean = true;
    body.entries = {{QStringLiteral("list"), list}, {QString(), flag}, {QStringLiteral("k"), list}};
    LogsRequest request = requestWithBody(body);
    LogRecord& record = request.resourceLogs[0].scopeLogs[0].logRecords[0];
    // 2^64 - 1 fits neither a signed 64-bit integer nor, exactly, a double, so a reader that
    // passed times through either would change it.
    record.timeUnixNano = record.observedTimeUnixNano = std::numeric_limits<quint64>::max();
    record.eventName = QStringLiteral("zem.register");
    record.attributes = {{QStringLiteral("zem.seq"), AnyValue::ofInt(7)}};
    request.resourceLogs[0].resource = {
        {QStringLiteral("service.name"), AnyValue::ofString(QStringLiteral("s"))}};
    request.resourceLogs[0].scopeLogs[0].scopeName = QStringLiteral("ZEMForwarder");
    request.resourceLogs[0].scopeLogs[0].scopeVersion = QStringLiteral("1.0");
    // The copy is made after the record is filled in, so both resources carry the same data and
    // the readers have to go on past the first.
    request.resourceLogs.push_back(request.resourceLogs[0]);

    LogsRequest fromJson, fromProtobuf;
    QString error;
    ASSERT_TRUE(Json::decodeRequest(Json::encodeRequest(request), &fromJson, &error)) << error.toStdString();
    ASSERT_TRUE(Protobuf::decodeRequest(Protobuf::encodeRequest(request), &fromProtobuf, &error));
    // Requests are compared by encoding them again, which covers the whole structure at once. Both
    // decoded requests must give the original's protobuf bytes, and the one that came through
    // protobuf must give its JSON text too.
    EXPECT_EQ(Protobuf::encodeRequest(fromJson), Protobuf::encodeRequest(request));
    EXPECT_EQ(Protobuf::encodeRequest(fromProtobuf), Protobuf::encodeRequest(request));
    EXPECT_EQ(Json::encodeRequest(fromProtobuf), Json::encodeRequest(request));
}

TEST(FormatsOtlp, JsonThatIsNoRequestIsRefusedWithAReason)
{
    // An unknown key is skipped whatever it holds, and a 64-bit integer is read from a JSON number
    // as well as from a string.
    const struct {
        const char* json;
        const char* error; // empty when read
    } cases[] = {
        {R"({})", ""},
        {R"({"resourceLogs":[],"unknown":{"deep":[1]}})", ""},
        {R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":12,"body":{"intValue":5}}]}]}]})",
         ""},
        {R"([])", "the request is not an object"},
        {R"({"resourceLogs":)", "not JSON"},
        {R"({"resourceLogs":{}})", "resourceLogs is not an array"},
        {R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":"soon"}]}]}]})",
         "timeUnixNano is not an integer"},
        {R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"intValue":1.5}}]}]}]})",
         "intValue is not an integer"},
        {R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"boolValue":1}}]}]}]})",
         "boolValue is not true or false"},
        {R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"bytesValue":"#"}}]}]}]})",
         "bytesValue is not base64"},
        {R"({"resourceLogs":[{"resource":{"attributes":[{"key":1}]}}]})", "key is not a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        LogsRequest read;
        QString error;
        // An empty reason marks a text that must be read, so *c.error == 0 is the result expected
        // of the reader.
        EXPECT_EQ(Json::decodeRequest(c.json, &read, &error), *c.error == 0);
        // Only the start is compared, which leaves room for detail after the reason.
        if (*c.error)
            EXPECT_TRUE(error.startsWith(QLatin1String(c.error))) << error.toStdString();
        else
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    }

    // Deeper than the readers go, in both encodings.
    AnyValue value = AnyValue::ofInt(1);
    // maxDepth + 1 arrays around the integer make maxDepth + 2 levels as nested counts them, one
    // more than the first depth refused. The exact limit is tried in the protobuf test at the end.
    for (int i = 0; i <= maxDepth; ++i) {
        AnyValue outer;
        outer.kind = AnyValue::Array;
        outer.values.push_back(value);
        value = outer;
    }
    LogsRequest read;
    QString error;
    EXPECT_FALSE(Json::decodeRequest(Json::encodeRequest(requestWithBody(value)), &read, &error));
    EXPECT_EQ(error, QStringLiteral("values nested too deeply"));
    EXPECT_FALSE(Protobuf::decodeRequest(Protobuf::encodeRequest(requestWithBody(value)), &read, &error));
    EXPECT_EQ(error, QStringLiteral("values nested too deeply"));
}

TEST(FormatsProtobuf, EveryKindOfValueReadsBackAsWritten)
{
    AnyValue body;
    body.kind = AnyValue::KvList;
    // The value is passed by copy, so number can be changed and added again without touching the
    // entry already made.
    const auto add = [&](const char* key, AnyValue value) {
        body.entries.push_back({QString::fromLatin1(key), value});
    };
    // Key and value are both empty, yet the entry has to come back as a string and not as a value
    // of no kind.
    add("", AnyValue::ofString(QString()));
    // A negative int64 takes the full ten bytes as a varint, the largest positive one nine.
    add("int", AnyValue::ofInt(-1));
    add("max", AnyValue::ofInt(std::numeric_limits<qint64>::max()));
    AnyValue number;
    number.kind = AnyValue::Double;
    number.number = -0.0;
    add("double", number);
    number.number = std::numeric_limits<double>::quiet_NaN();
    add("nan", number);
    AnyValue flag;
    flag.kind = AnyValue::Bool;
    add("false", flag);
    AnyValue bytes;
    bytes.kind = AnyValue::Bytes;
    bytes.bytes = QByteArray("\0\x01\xff", 3);
    add("bytes", bytes);
    add("empty", AnyValue());
    AnyValue list;
    list.kind = AnyValue::Array;
    add("empty list", list);
    // The body list adds a level around these ten, so this test needs maxDepth to be at least 11.
    add("nested", nested(10));
    // The text is 12 bytes of mixed characters and spaces and 200 letters, 212 bytes in all. That
    // is above 127, so its length takes two bytes, d4 01.
    add("text",
        AnyValue::ofString(QString::fromUtf8("中文 \xf0\x9f\x98\x80 ") + QString(200, QLatin1Char('x'))));

    LogsRequest request = requestWithBody(body);
    LogRecord& record = request.resourceLogs[0].scopeLogs[0].logRecords[0];
    record.timeUnixNano = record.observedTimeUnixNano = std::numeric_limits<quint64>::max();
    record.eventName = QStringLiteral("zem.register");
    record.attributes = {{QStringLiteral("zem.seq"), AnyValue::ofInt(7)}};
    request.resourceLogs[0].resource = {
        {QStringLiteral("service.name"), AnyValue::ofString(QStringLiteral("s"))}};
    request.resourceLogs[0].scopeLogs[0].scopeName = QStringLiteral("ZEMForwarder");
    request.resourceLogs.push_back(request.resourceLogs[0]);

    LogsRequest read;
    QString error;
    ASSERT_TRUE(Protobuf::decodeRequest(Protobuf::encodeRequest(request), &read, &error))
        << error.toStdString();
    // Asserted because the second resource is indexed next; reading that one back shows that the
    // reader went past the first.
    ASSERT_EQ(read.resourceLogs.size(), 2u);
    const LogRecord& back = read.resourceLogs[1].scopeLogs.at(0).logRecords.at(0);
    // The body holds a NaN, so this needs AnyValue's comparison to count it as equal to itself,
    // which == on doubles does not.
    EXPECT_EQ(back.body, record.body);
    EXPECT_EQ(back.attributes, record.attributes);
    EXPECT_EQ(back.timeUnixNano, record.timeUnixNano);
    EXPECT_EQ(back.observedTimeUnixNano, record.observedTimeUnixNano);
    EXPECT_EQ(back.eventName, record.eventName);
    EXPECT_EQ(read.resourceLogs[1].resource, request.resourceLogs[0].resource);
    EXPECT_EQ(read.resourceLogs[1].scopeLogs[0].scopeName, QStringLiteral("ZEMForwarder"));
}

TEST(FormatsProtobuf, UnsoundBytesAreRefusedAndUnknownFieldsSkipped)
{
    const QByteArray sound =
        Protobuf::encodeRequest(requestWithBody(AnyValue::ofString(QStringLiteral("b"))));
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* error; // empty when read
    };
    // The unknown fields are numbers 2 to 5 of the request: 10 05 is a varint, 19 a fixed64 of
    // eight bytes, 25 a fixed32 of four and 2a 01 a length of one. Each must be skipped by exactly
    // its size for the sound bytes to be found. In the last case the lengths 10, 8 and 6 all agree
    // with the bytes present, so the only fault is the time under tag 09, with five bytes of its
    // eight.
    const Case cases[] = {
        {"sound", sound, ""},
        {"unknown fields of every wire type first",
         QByteArray("\x10\x05\x19", 3) + QByteArray(8, '\0') + QByteArray("\x25\0\0\0\0\x2a\x01x", 8) + sound,
         ""},
        {"nothing", QByteArray(), ""},
        {"a tag alone", "\x0a", "a varint cut short"},
        {"a length beyond the end", "\x0a\x05\x01", "a length beyond the message"},
        {"a varint of eleven bytes", QByteArray(10, '\xff') + '\x01', "a varint beyond 64 bits"},
        {"a group", "\x0b", "a wire type this message does not use"},
        {"field number 0", QByteArray("\x00\x00", 2), "a field number out of range"},
        {"cut inside a record", sound.left(sound.size() - 1), "a length beyond the message"},
        {"a fixed64 cut short", QByteArray("\x0a\x0a\x12\x08\x12\x06\x09\x01\x02\x03\x04\x05", 12),
         "a fixed-width value cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogsRequest read;
        QString error;
        EXPECT_EQ(Protobuf::decodeRequest(c.bytes, &read, &error), *c.error == 0);
        // The whole reason is compared here, and bytes that are read must leave it empty.
        EXPECT_EQ(error, QString::fromLatin1(c.error));
    }
    // The limit is inclusive: maxDepth levels are read and one more is refused.
    for (const int depth : {maxDepth, maxDepth + 1}) {
        SCOPED_TRACE(depth);
        LogsRequest read;
        QString error;
        EXPECT_EQ(
            Protobuf::decodeRequest(Protobuf::encodeRequest(requestWithBody(nested(depth))), &read, &error),
            depth == maxDepth);
    }
}
