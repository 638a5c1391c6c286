// The two OTLP/HTTP encodings as the published definitions read them: the receiver decodes
// every request with the protobufjs module generated from them, so these tests compare what
// it read, not what the forwarder's own reader reads. A batch's two encodings decode to one
// message; a structured body turns back into the payload's JSON value; and a record the
// OpenTelemetry JavaScript SDK sends with the same content decodes to the same message.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include "peers/forwarder/otlp.h"
#include "peers/forwarder/structured.h"
#include "tests/forwarder/fixture.h"

using namespace ZEM::Forwarder;
using namespace forwardertest;

namespace {

// Sends batches of made-up records through the real encoder and HTTP transport to the fixture's
// receiver, then compares what the receiver decoded. Rows built here go to both(), which has
// post() send the batch once as protobuf and once as JSON and hands back the two readings for
// comparison. The last test runs the engine itself, then replays the record it sent through the
// OpenTelemetry SDK and compares the two messages. The receiver keeps its list of requests for the
// whole test, so a reading is found by the number of requests that came before it.
StoredRecord row(qint64 n, Method method, const QString& topic, const QString& body,
                 const QString& service = QStringLiteral("estimator"))
{
    StoredRecord made;
    made.row = n;
    // The number is padded with zeros to twelve digits, so row 7 gets an id ending in 000000000007
    // and each row number gives an id of its own.
    made.record.id = QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
    // Nanoseconds of this size lie far above 2^53, so a path that put the time through a double
    // would round it. Adding n makes neighbouring rows differ by a single nanosecond, which such
    // rounding would hide.
    made.record.timeNs = 1700000000123456789 + n;
    made.record.seq = n;
    made.record.method = method;
    made.record.topic = topic;
    made.record.body = body;
    made.record.serviceName = service;
    made.record.serviceVersion = QStringLiteral("5.1");
    return made;
}

// Flattens resources, scopes and records into one array in message order. A missing level reads as
// an empty array, so a message without records gives an empty result, on which first() must not be
// called.
QJsonArray logRecords(const QJsonObject& message)
{
    QJsonArray all;
    for (const QJsonValue& resourceLogs : message.value(QStringLiteral("resourceLogs")).toArray()) {
        for (const QJsonValue& scopeLogs : resourceLogs[QStringLiteral("scopeLogs")].toArray()) {
            for (const QJsonValue& record : scopeLogs[QStringLiteral("logRecords")].toArray())
                all.append(record);
        }
    }
    return all;
}

} // namespace

class Encoding : public EngineTest {
protected:
    // Posts a batch as the uploader would (gzipped above 1 KiB) and returns what the receiver read.
    QJsonObject post(const Batch& batch)
    {
        const HttpResponse response = transport->post(buildRequest(config, batch));
        EXPECT_EQ(response.status, 200) << response.error.toStdString();
        const int before = receiver.requests().size();
        EXPECT_TRUE(receiver.waitRequests(before + 1));
        const QJsonObject read = receiver.requests().value(before);
        EXPECT_TRUE(read.value(QStringLiteral("valid")).toBool())
            << read.value(QStringLiteral("error")).toString().toStdString();
        return read;
    }
    // The batch in each encoding, as the receiver read them: {protobuf, json}.
    std::pair<QJsonObject, QJsonObject> both(const std::vector<StoredRecord>& rows, BodyForm body)
    {
        return {post(encodeBatch(rows, resource, Protocol::HttpProtobuf, body)),
                post(encodeBatch(rows, resource, Protocol::HttpJson, body))};
    }

    std::unique_ptr<Transport> transport = makeTransport();
    // The instance id and the attributes given here are looked for in the second test. The value
    // of os.type is one no system reports, which lets that test tell a configured attribute from
    // the host's own.
    Resource resource{QString(),
                      QString(),
                      QStringLiteral("install-1"),
                      {{QStringLiteral("deployment.environment"), QStringLiteral("test")},
                       {QStringLiteral("os.type"), QStringLiteral("configured")}}};
};

TEST_F(Encoding, BothEncodingsOfABatchDecodeToTheSameMessageAndTheRecordsSent)
{
    // Each row strains a different part of the encoding: spaces inside JSON, an empty topic and
    // body, a length over 127 that needs a two-byte varint, control characters with a NUL, a
    // surrogate pair, and a second service. The last body is 70000 characters but 140000 bytes in
    // UTF-8, so a length counted in characters would be wrong.
    const std::vector<StoredRecord> rows{
        row(1, Method::Log, QStringLiteral("ui"), QStringLiteral(R"({"fncode": 1010, "fnname": "粘贴"})")),
        row(2, Method::Log, QString(), QString()),
        row(3, Method::Register, QStringLiteral("abc"), QString(300, QLatin1Char('r'))),
        row(4, Method::RelayA, QStringLiteral("zem.note"), QStringLiteral("tab\tnewline\nnul") + QChar(0)),
        row(5, Method::RelayB, QStringLiteral("-7"), QStringLiteral("pair \U0001F600 and \u4E2D")),
        row(6, Method::Log, QStringLiteral("ui"), QStringLiteral("other service"), QStringLiteral("viewer")),
        row(7, Method::Log, QStringLiteral("ui"), QString(70000, QChar(0x00E9))),
    };
    for (const BodyForm body : {BodyForm::Text, BodyForm::Structured}) {
        SCOPED_TRACE(body == BodyForm::Text ? "text" : "structured");
        const auto [protobuf, json] = both(rows, body);
        EXPECT_EQ(protobuf.value(QStringLiteral("message")).toObject(),
                  json.value(QStringLiteral("message")).toObject());
        // Seven rows but two services, estimator and viewer, hence two resources.
        EXPECT_EQ(protobuf.value(QStringLiteral("resources")).toArray().size(), 2);

        const QJsonArray records = protobuf.value(QStringLiteral("records")).toArray();
        // This has to stop the test on a mismatch: the loop below runs over what was read and uses
        // the same index for order, which has seven entries.
        ASSERT_EQ(records.size(), int(rows.size()));
        // Grouped by service: the viewer's record comes last.
        const int order[] = {0, 1, 2, 3, 4, 6, 5};
        for (int i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(i);
            // order maps a place in the message to a row. Row 6, at index 5, belongs to viewer, so
            // place 5 holds index 6 and place 6 holds index 5.
            const Record& sent = rows[size_t(order[i])].record;
            const QJsonObject read = records[i].toObject();
            EXPECT_EQ(read.value(QStringLiteral("id")).toString(), sent.id);
            // The 64-bit fields are compared as decimal text, because a JSON number held as a
            // double could not carry the time exactly.
            EXPECT_EQ(read.value(QStringLiteral("seq")).toString(), QString::number(sent.seq));
            EXPECT_EQ(read.value(QStringLiteral("method")).toString(), methodName(sent.method));
            EXPECT_EQ(read.value(QStringLiteral("timeUnixNano")).toString(), QString::number(sent.timeNs));
            // Only the first row's body is a JSON object, so it alone changes under the structured
            // form, losing the spaces after its colons and comma. The other bodies must arrive
            // unchanged in both forms.
            if (body == BodyForm::Structured && i == 0)
                EXPECT_EQ(read.value(QStringLiteral("bodyJson")).toString(),
                          QStringLiteral(R"({"fncode":1010,"fnname":"粘贴"})"));
            else
                EXPECT_EQ(read.value(QStringLiteral("body")).toString(), sent.body);
        }
        // Place 4 is the RelayB row, whose topic is "-7". That topic is expected under
        // zem.relay.kind with its sign kept.
        const QJsonObject attributes = records[4][QStringLiteral("attributes")].toObject();
        EXPECT_EQ(attributes.value(QStringLiteral("zem.relay.kind")).toString(), QStringLiteral("-7"));
    }
}

TEST_F(Encoding, TheResourceDescribesTheSdkAndTheHostAndConfiguredAttributesWin)
{
    // One record means one service and so one resource, which is why first() is enough below.
    const auto [protobuf, json] =
        both({row(1, Method::Log, QStringLiteral("ui"), QStringLiteral("x"))}, BodyForm::Text);
    const QJsonObject resource = protobuf.value(QStringLiteral("resources")).toArray().first().toObject();
    EXPECT_EQ(resource, json.value(QStringLiteral("resources")).toArray().first().toObject());
    EXPECT_EQ(resource.value(QStringLiteral("service.name")).toString(), QStringLiteral("estimator"));
    EXPECT_EQ(resource.value(QStringLiteral("service.instance.id")).toString(), QStringLiteral("install-1"));
    EXPECT_EQ(resource.value(QStringLiteral("deployment.environment")).toString(), QStringLiteral("test"));
    EXPECT_EQ(resource.value(QStringLiteral("telemetry.sdk.name")).toString(),
              QStringLiteral("ZEMForwarder"));
    EXPECT_EQ(resource.value(QStringLiteral("telemetry.sdk.language")).toString(), QStringLiteral("cpp"));
    // Only its presence is checked here; the comparison with the SDK further down checks the exact
    // version.
    EXPECT_FALSE(resource.value(QStringLiteral("telemetry.sdk.version")).toString().isEmpty());
#ifdef _WIN32
    EXPECT_EQ(resource.value(QStringLiteral("host.arch")).toString(), QStringLiteral("amd64"));
#else
    // These values depend on the machine that runs the test, so they can only be required to be
    // there.
    EXPECT_FALSE(resource.value(QStringLiteral("os.version")).toString().isEmpty());
    EXPECT_FALSE(resource.value(QStringLiteral("os.description")).toString().isEmpty());
    EXPECT_FALSE(resource.value(QStringLiteral("host.arch")).toString().isEmpty());
#endif
    // Configured, and so not the host's own; and only once.
    EXPECT_EQ(resource.value(QStringLiteral("os.type")).toString(), QStringLiteral("configured"));
    // The count is taken from the raw message. The flattened resource above is a JSON object,
    // which holds one value per key, so an os.type sent twice would not show in it.
    const QJsonArray attributes = protobuf[QStringLiteral("message")][QStringLiteral("resourceLogs")][0]
                                          [QStringLiteral("resource")][QStringLiteral("attributes")]
                                              .toArray();
    int osType = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const QJsonValue& attribute : attributes)
        osType += attribute[QStringLiteral("key")].toString() == QLatin1String("os.type");
    EXPECT_EQ(osType, 1);
}

TEST_F(Encoding, AStructuredBodyTurnsBackIntoTheSameJsonValueAndAnythingElseStaysAString)
{
    // Builds exactly maxStructuredDepth nested objects: one less than that many wrappers around an
    // innermost {}. With a limit of 3 it would be {"a":{"a":{}}}. One more wrapper makes tooDeep,
    // the first depth that must stay a string.
    const QString deepest = QStringLiteral("{\"a\":").repeated(maxStructuredDepth - 1) +
                            QStringLiteral("{}") + QString(maxStructuredDepth - 1, QLatin1Char('}'));
    const QString tooDeep = QStringLiteral("{\"a\":") + deepest + QLatin1Char('}');
    struct Case {
        QString payload;
        QString turnsBackTo; // empty: the body stays the payload, a string
    };
    // The upper cases become structured: key order and duplicate keys survive, whitespace goes,
    // numbers take their shortest form (-0.5e1 becomes -5, 1E2 becomes 100), and escapes are kept
    // only where JSON needs them. The lower ones stay strings: an object one level too deep, an
    // integer one above the signed 64-bit maximum, 1e400 which no double can hold, JSON whose top
    // level is not an object, and text that breaks the grammar, such as 01, a trailing comma or a
    // raw line break inside a string.
    const Case cases[] = {
        {QStringLiteral(
             R"({"fncode":1010,"pcode":"QAF","n":{"b":[1,2.5,"x",true,false,null],"a":{},"e":[]}})"),
         QStringLiteral(
             R"({"fncode":1010,"pcode":"QAF","n":{"b":[1,2.5,"x",true,false,null],"a":{},"e":[]}})")},
        {QStringLiteral(" {\n\t\"z\" : 1 ,\r\n \"a\" : -0.5e1 , \"d\": 1.0, \"h\": 1E2, \"t\": 0.1 } \n"),
         QStringLiteral(R"({"z":1,"a":-5,"d":1,"h":100,"t":0.1})")},
        {QStringLiteral(R"({"k":1,"k":"again"})"), QStringLiteral(R"({"k":1,"k":"again"})")},
        {QStringLiteral(R"({"max":9223372036854775807,"min":-9223372036854775808})"),
         QStringLiteral(R"({"max":9223372036854775807,"min":-9223372036854775808})")},
        {QStringLiteral(R"({"s":"q\"b\\s\/\u00e9\ud83d\ude00\n\t\u0001"})"),
         QStringLiteral("{\"s\":\"q\\\"b\\\\s/é\U0001F600\\n\\t\\u0001\"}")},
        {QStringLiteral(R"({"":"empty key"})"), QStringLiteral(R"({"":"empty key"})")},
        {deepest, deepest},
        {tooDeep, QString()},
        {QStringLiteral(R"({"n":9223372036854775808})"), QString()},
        {QStringLiteral(R"({"n":1e400})"), QString()},
        {QStringLiteral(R"([{"a":1}])"), QString()},
        {QStringLiteral(R"("text")"), QString()},
        {QStringLiteral("42"), QString()},
        {QStringLiteral("plain words"), QString()},
        {QString(), QString()},
        {QStringLiteral(R"({"a":1} trailing)"), QString()},
        {QStringLiteral(R"({"a":01})"), QString()},
        {QStringLiteral(R"({"a":1,})"), QString()},
        {QStringLiteral(R"({'a':1})"), QString()},
        {QStringLiteral(R"({"a":.5})"), QString()},
        {QStringLiteral(R"({"a":"raw)") + QChar(0x0A) + QStringLiteral(R"(line"})"), QString()},
        {QStringLiteral(R"({"a":"\x"})"), QString()},
        {QStringLiteral(R"({"a":nul})"), QString()},
        {QStringLiteral(R"({"a":1)"), QString()},
    };
    std::vector<StoredRecord> rows;
    // Rows are numbered from 1 and share one service, so grouping cannot reorder them and record i
    // answers case i.
    for (const Case& c : cases)
        rows.push_back(row(qint64(rows.size()) + 1, Method::Log, QStringLiteral("ui"), c.payload));
    const auto [protobuf, json] = both(rows, BodyForm::Structured);
    EXPECT_EQ(protobuf.value(QStringLiteral("message")).toObject(),
              json.value(QStringLiteral("message")).toObject());
    const QJsonArray records = protobuf.value(QStringLiteral("records")).toArray();
    ASSERT_EQ(records.size(), int(rows.size()));
    for (int i = 0; i < records.size(); ++i) {
        const Case& c = cases[i];
        // Cut to 80 characters because the nested payloads can be long.
        SCOPED_TRACE(c.payload.left(80).toStdString());
        const QJsonObject read = records[i].toObject();
        if (c.turnsBackTo.isEmpty()) {
            // The receiver must see no structured value at all, and the string must be the payload
            // to the character, whitespace and faults included.
            EXPECT_FALSE(read.contains(QStringLiteral("bodyJson")));
            EXPECT_EQ(read.value(QStringLiteral("body")).toString(), c.payload);
        } else {
            // Compared as text, since parsing both sides into QJsonObject would sort the keys and
            // merge duplicates, hiding the very differences the cases look for.
            EXPECT_EQ(read.value(QStringLiteral("bodyJson")).toString(), c.turnsBackTo);
        }
    }
}

// The fields the two senders fill differently by nature, taken out of both messages: the
// resource's telemetry.sdk.name, .language and .version, which name the sender. Everything
// else (times, ids, scope, attributes and their order, body, defaults) must be equal, so the
// SDK is given the forwarder's record id, time, scope and resource.
TEST_F(Encoding, ARecordDecodesToTheSameMessageAsTheOpenTelemetrySdkSendsForTheSameContent)
{
    // Written without spaces and with numbers in their shortest form, so the same string serves as
    // the text body and as the JSON value of the structured one. It holds an integer, a fraction,
    // a boolean, a null, a list and an empty object.
    const QString payload = QStringLiteral(R"({"fncode":1010,"fnname":"粘贴","pcode":"QAF","ratio":0.25,)"
                                           R"("list":[true,null,"x",-3],"empty":{}})");
    struct Case {
        Protocol protocol;
        BodyForm body;
    };
    const Case cases[] = {{Protocol::HttpProtobuf, BodyForm::Text},
                          {Protocol::HttpProtobuf, BodyForm::Structured},
                          {Protocol::HttpJson, BodyForm::Text},
                          {Protocol::HttpJson, BodyForm::Structured}};
    for (const Case& c : cases) {
        SCOPED_TRACE(protocolName(c.protocol).toStdString() +
                     (c.body == BodyForm::Text ? " text" : " structured"));
        config.protocol = c.protocol;
        config.body = c.body;
        // Requests pile up over the four cases. Within a case the engine's request is at before
        // and the SDK's at before + 1.
        const int before = receiver.requests().size();
        start();
        engine->take(Method::Log, QStringLiteral("ui"), payload, QStringLiteral("estimator"),
                     QStringLiteral("5.1"));
        commitAndLook();
        ASSERT_TRUE(receiver.waitRequests(before + 1));
        // The engine is stopped before the SDK sends, which leaves the next place in the
        // receiver's list to the SDK's request.
        stop();
        const QJsonObject ours = receiver.requests().at(before);
        ASSERT_TRUE(ours.value(QStringLiteral("valid")).toBool())
            << ours.value(QStringLiteral("error")).toString().toStdString();
        const QJsonObject read = ours.value(QStringLiteral("message")).toObject();
        const QJsonObject resourceLogs = read[QStringLiteral("resourceLogs")][0].toObject();
        // A copy to be changed: the sender's names are taken out of it later, while the scope, the
        // resource and the record given to the SDK come from the message as read.
        QJsonObject message = read;
        const QJsonObject scope =
            resourceLogs[QStringLiteral("scopeLogs")][0][QStringLiteral("scope")].toObject();
        const QJsonObject record = logRecords(message).first().toObject();

        const auto pairs = [](const QJsonArray& attributes) {
            // Attributes become an array of [key, value] pairs instead of an object, because an
            // object would sort the keys and the order is part of what is compared. An integer
            // arrives as decimal text and is turned into a number, exact up to 2^53. Integers and
            // strings are the only kinds handled.
            QJsonArray out;
            for (const QJsonValue& attribute : attributes) {
                const QJsonObject value = attribute[QStringLiteral("value")].toObject();
                out.append(
                    QJsonArray{attribute[QStringLiteral("key")],
                               value.contains(QStringLiteral("intValue"))
                                   ? QJsonValue(value.value(QStringLiteral("intValue")).toString().toDouble())
                                   : value.value(QStringLiteral("stringValue"))});
            }
            return out;
        };
        // The record's id travels among the attributes, and the time is passed on as the decimal
        // text that was read, so neither is made anew by the SDK.
        QJsonObject sdkRecord{
            {QStringLiteral("attributes"), pairs(record.value(QStringLiteral("attributes")).toArray())},
            {QStringLiteral("timeUnixNano"), record.value(QStringLiteral("timeUnixNano"))}};
        if (c.body == BodyForm::Structured)
            sdkRecord.insert(QStringLiteral("bodyJson"), payload);
        else
            sdkRecord.insert(QStringLiteral("body"), payload);
        // The resource is handed over with the forwarder's own telemetry.sdk entries still in it,
        // yet the SDK's message is expected below to carry the SDK's names.
        receiver.sendWithSdk(
            {{QStringLiteral("encoding"),
              c.protocol == Protocol::HttpJson ? QStringLiteral("json") : QStringLiteral("protobuf")},
             {QStringLiteral("url"), receiver.url()},
             {QStringLiteral("resource"),
              pairs(resourceLogs[QStringLiteral("resource")][QStringLiteral("attributes")].toArray())},
             {QStringLiteral("scope"), scope},
             {QStringLiteral("record"), sdkRecord}});
        ASSERT_TRUE(receiver.waitRequests(before + 2));
        const QJsonObject theirs = receiver.requests().at(before + 1);
        ASSERT_TRUE(theirs.value(QStringLiteral("valid")).toBool())
            << theirs.value(QStringLiteral("error")).toString().toStdString();
        EXPECT_EQ(theirs.value(QStringLiteral("contentType")).toString(),
                  QString::fromLatin1(contentType(c.protocol)));

        // The listed fields out of both, each checked for what it says.
        const auto withoutSdkNames = [](QJsonObject whole, QStringList* names) {
            // Qt's JSON values are copies, so changing a nested one leaves its parent as it was.
            // Each level is therefore taken out, changed and put back from the inside outwards;
            // without the inserts and the replace the filtered list would be lost. Only the first
            // resource is treated, which is enough for one record.
            QJsonArray resources = whole.value(QStringLiteral("resourceLogs")).toArray();
            QJsonObject first = resources.first().toObject();
            QJsonObject resource = first.value(QStringLiteral("resource")).toObject();
            QJsonArray kept;
            for (const QJsonValue& attribute : resource.value(QStringLiteral("attributes")).toArray()) {
                if (attribute[QStringLiteral("key")].toString().startsWith(QLatin1String("telemetry.sdk.")))
                    *names << attribute[QStringLiteral("value")][QStringLiteral("stringValue")].toString();
                else
                    kept.append(attribute);
            }
            resource.insert(QStringLiteral("attributes"), kept);
            first.insert(QStringLiteral("resource"), resource);
            resources.replace(0, first);
            whole.insert(QStringLiteral("resourceLogs"), resources);
            return whole;
        };
        // The names are gathered in message order, so the lists below also check that name,
        // language and version follow each other in that order.
        QStringList ourNames, theirNames;
        message = withoutSdkNames(message, &ourNames);
        const QJsonObject theirMessage =
            withoutSdkNames(theirs.value(QStringLiteral("message")).toObject(), &theirNames);
        EXPECT_EQ(ourNames, (QStringList{QStringLiteral("ZEMForwarder"), QStringLiteral("cpp"),
                                         QStringLiteral(ZEM_TEST_VERSION)}));
        // The third entry is left out because it is the version of whichever SDK is installed.
        EXPECT_EQ(theirNames.mid(0, 2),
                  (QStringList{QStringLiteral("opentelemetry"), QStringLiteral("nodejs")}));
        // Object equality ignores key order but array equality does not, so attributes in a
        // different order would fail here.
        EXPECT_EQ(message, theirMessage)
            << QJsonDocument(message).toJson(QJsonDocument::Compact).toStdString() << "\n"
            << QJsonDocument(theirMessage).toJson(QJsonDocument::Compact).toStdString();
    }
}
