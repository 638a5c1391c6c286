// Configuration, the request body, gzip and the reading of answers. The encodings themselves
// are tested with the formats (test_formats_otlp).
#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <zlib.h>

#include <algorithm>

#include "peers/forwarder/config.h"
#include "peers/forwarder/otlp.h"

using namespace ZEM::Forwarder;

namespace {

// Checks, without a network, how settings become a configuration, how records become a request
// body, and how an answer becomes an outcome. Configuration tests feed readConfig through small
// lookup functions like the two made here, so the real environment plays no part; an absent name
// gives a null value, which counts as not set. The maps are captured by copy and so outlive the
// call. The encoding tests pass rows to encodeBatch and read the bytes back, and the answer tests
// hand made-up responses to judge. Most tests run a table of cases, with SCOPED_TRACE naming the
// one that failed.
ConfigSource source(QMap<QByteArray, QByteArray> environment, QMap<QString, QString> settings = {})
{
    return {[environment](const char* name) { return environment.value(name); },
            [settings](const QString& name) { return settings.value(name); }};
}

} // namespace

// Covers the joining of the path, the precedence between settings and the refusals.
TEST(ForwarderConfig, EndpointsAreJoinedOrRefusedWithAReason)
{
    struct Case {
        QMap<QByteArray, QByteArray> environment;
        QMap<QString, QString> settings;
        const char* url;   // empty when refused
        const char* error; // part of the reason
    };
    // A general endpoint gets /v1/logs added, without doubling a slash already at its end, while a
    // logs endpoint is used exactly as given and wins over the general one. The environment wins
    // over the settings. "collector:4318" is refused because what stands before the colon reads as
    // a URL scheme, not as a host.
    const Case cases[] = {
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"}}, {}, "http://collector:4318/v1/logs", ""},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c.example/otlp/"}},
         {},
         "https://c.example/otlp/v1/logs",
         ""},
        {{{"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://c:4318/custom"},
          {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://x"}},
         {},
         "http://c:4318/custom",
         ""},
        {{}, {{"Endpoint", "http://machine:4318"}}, "http://machine:4318/v1/logs", ""},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://env:4318"}},
         {{"Endpoint", "http://machine:4318"}},
         "http://env:4318/v1/logs",
         ""},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://c:21"}}, {}, "", "must be an http:// or https:// URL"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4318"}}, {}, "", "must be an http:// or https:// URL"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http:///v1"}}, {}, "", "names no host"},
        {{}, {}, "http://localhost:4318/v1/logs", ""}, // OTLP/HTTP's default
    };
    for (const Case& c : cases) {
        const Config config = readConfig(source(c.environment, c.settings));
        SCOPED_TRACE(config.endpointError.toStdString());
        EXPECT_EQ(config.logsUrl, QString::fromLatin1(c.url));
        // contains() is true for an empty string, so this line proves nothing for the accepted
        // cases. The next one does: exactly one of the URL and the error must be filled.
        EXPECT_TRUE(config.endpointError.contains(QString::fromLatin1(c.error)));
        EXPECT_EQ(config.logsUrl.isEmpty(), !config.endpointError.isEmpty());
    }
}

TEST(ForwarderConfig, HeadersServiceAndResourceComeFromTheStandardVariables)
{
    // The same things are set in several places to show which wins: OTEL_SERVICE_NAME over
    // service.name in the attributes, and the environment's headers over the machine's.
    const Config config = readConfig(source(
        {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
         {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer%20s3cret,x-tenant=a"},
         {"OTEL_EXPORTER_OTLP_TIMEOUT", "5000"},
         {"OTEL_RESOURCE_ATTRIBUTES", "service.version=9,deployment.environment=prod,service.name=ignored"},
         {"OTEL_SERVICE_NAME", "estimator"}},
        {{"Consent", "granted"}, {"MaxStoreMB", "10"}, {"Headers", "x-machine=1"}}));
    // The value is percent-decoded, %20 becoming a space. The machine's x-machine header is absent
    // because the winning list replaces the other one and is not merged with it.
    const QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", "Bearer s3cret"}, {"x-tenant", "a"}};
    EXPECT_EQ(config.headers, headers);
    EXPECT_EQ(config.timeoutMs, 5000);
    EXPECT_EQ(config.serviceName, QStringLiteral("estimator"));
    EXPECT_EQ(config.serviceVersion, QStringLiteral("9"));
    // service.name and service.version have fields of their own and are taken out of the list, so
    // a resource cannot name them twice. Only deployment.environment is left.
    const QList<QPair<QString, QString>> attributes{
        {QStringLiteral("deployment.environment"), QStringLiteral("prod")}};
    EXPECT_EQ(config.resourceAttributes, attributes);
    EXPECT_EQ(config.initialConsent, Consent::Granted);
    // The setting counts in units of 2^20 bytes, so 10 gives 10485760.
    EXPECT_EQ(config.maxStoreBytes, 10ll << 20);
    // Status names the headers and never shows their values.
    EXPECT_EQ(config.describe(),
              QStringLiteral("http://c:4318/v1/logs Authorization: (hidden) x-tenant: (hidden)"));
}

TEST(ForwarderConfig, HeadersThatAreNotHttpHeadersAreRefusedWithoutShowingThem)
{
    struct Case {
        const char* headers;
        const char* error; // empty when taken
    };
    // Values are checked after percent-decoding, so %0D%0A and %00 are refused as the line break
    // and NUL they stand for. Names are not decoded: auth%20orization is accepted because a
    // percent sign is legal in a header name, while a real space or a colon is not. Headers are
    // counted from 1 in the message, which gives the position in place of the content.
    const Case cases[] = {
        {"authorization=Bearer%20s3cret", ""},
        {"authorization=s3cret,x-tenant", "not a list of name=value pairs"},
        {"x-tenant=t,authorization=s3cret%0D%0AX-Evil: 1", "header 2 is not a valid HTTP header"},
        {"authorization=s3cret%00", "header 1 is not a valid HTTP header"},
        {"auth%20orization=s3cret", ""},
        {"auth orization=s3cret", "header 1 is not a valid HTTP header"},
        {"auth:orization=s3cret", "header 1 is not a valid HTTP header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        const Config config = readConfig(source(
            {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_EXPORTER_OTLP_HEADERS", c.headers}}));
        if (*c.error == 0) {
            EXPECT_TRUE(config.headersError.isEmpty()) << config.headersError.toStdString();
            // Each accepted case holds a single pair.
            EXPECT_EQ(config.headers.size(), 1);
            continue;
        }
        EXPECT_TRUE(config.headersError.contains(QString::fromLatin1(c.error)))
            << config.headersError.toStdString();
        EXPECT_TRUE(
            config.headersError.endsWith(QStringLiteral("nothing is uploaded until they are mended")));
        // The reason may be shown to a user, so it must not contain the value, whichever header
        // was at fault.
        EXPECT_FALSE(config.headersError.contains(QStringLiteral("s3cret")));
        // One bad header empties the whole list. In the third case x-tenant alone would be valid,
        // but it is dropped as well.
        EXPECT_TRUE(config.headers.isEmpty());
    }
}

TEST(ForwarderOtlp, AnswersAreJudgedAsTheProtocolSays)
{
    // A retryAfterMs of -1 means that the answer gave no usable delay; rejected is the number of
    // records the server says it did not take.
    struct Case {
        int status;
        QByteArray body;
        QByteArray retryAfter;
        Outcome::Kind kind;
        qint64 rejected;
        qint64 retryAfterMs;
        const char* message;
    };
    // Of the error statuses, 429, 502, 503 and 504 are retried, as is status 0, where no answer
    // came. 413 asks for a smaller batch; 401, 404 and a redirect pause the upload; 400, 405 and
    // 500 refuse the batch. A delay is given in seconds or as a date and is capped at 600000 ms,
    // so 600 and 601 seconds come out alike and an enormous number does not overflow. The line
    // break in the 400 message becomes a space, keeping the message on one line.
    const Case cases[] = {
        {200, "{}", "", Outcome::Delivered, 0, -1, ""},
        {204, "", "", Outcome::Delivered, 0, -1, ""},
        {200, R"({"partialSuccess":{"rejectedLogRecords":"3","errorMessage":"old"}})", "", Outcome::Delivered,
         3, -1, "old"},
        {429, "", "12", Outcome::Retry, 0, 12000, "HTTP 429"},
        {503, "", "Thu, 01 Jan 1970 00:01:40 GMT", Outcome::Retry, 0, 40000, "HTTP 503"},
        {502, "", "soon", Outcome::Retry, 0, -1, "HTTP 502"},
        {503, "", "99999999999999999", Outcome::Retry, 0, 600000, "HTTP 503"},
        {503, "", "Fri, 31 Dec 9999 23:59:59 GMT", Outcome::Retry, 0, 600000, "HTTP 503"},
        {503, "", "600", Outcome::Retry, 0, 600000, "HTTP 503"},
        {503, "", "601", Outcome::Retry, 0, 600000, "HTTP 503"},
        {504, "", "", Outcome::Retry, 0, -1, "HTTP 504"},
        {0, "", "", Outcome::Retry, 0, -1, "refused"},
        {413, "", "", Outcome::Split, 0, -1, "HTTP 413"},
        {400, R"({"code":3,"message":"bad\nbody"})", "", Outcome::Refused, 0, -1, "HTTP 400: bad body"},
        {401, "no", "", Outcome::Paused, 0, -1, "HTTP 401: no"},
        {404, "", "", Outcome::Paused, 0, -1, "HTTP 404"},
        {302, "", "", Outcome::Paused, 0, -1, "HTTP 302"},
        {405, "", "", Outcome::Refused, 0, -1, "HTTP 405"},
        {500, "", "", Outcome::Refused, 0, -1, "HTTP 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        HttpResponse response;
        response.status = c.status;
        response.body = c.body;
        response.retryAfter = c.retryAfter;
        // Without a status the message has to come from the transport's own error text.
        if (c.status == 0)
            response.error = QStringLiteral("refused");
        // The second argument is the current time in milliseconds. The date in the table, 00:01:40
        // on the first day of 1970, is 100000 ms, so from 60000 there are 40000 ms left to wait.
        const Outcome outcome = judge(response, 60000, Protocol::HttpJson);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.rejected, c.rejected);
        EXPECT_EQ(outcome.retryAfterMs, c.retryAfterMs);
        EXPECT_EQ(outcome.message, QString::fromLatin1(c.message));
    }
}

TEST(ForwarderOtlp, BackoffDoublesFromFiveSecondsToTenMinutesWithJitterAbove)
{
    const qint64 expected[] = {5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000};
    for (int attempt = 0; attempt < 9; ++attempt) {
        EXPECT_EQ(backoffMs(attempt, 0), expected[attempt]);
        EXPECT_LE(backoffMs(attempt, 0.999), std::min<qint64>(600000, expected[attempt] * 5 / 4));
    }
    EXPECT_EQ(backoffMs(60, 0.5), 600000);
    // The jitter spreads the wait over the quarter above.
    EXPECT_EQ(backoffMs(0, 0.5), 5625);
    EXPECT_EQ(backoffMs(2, 0.2), 21000);
}

TEST(ForwarderOtlp, ARetryWaitsWhatTheReceiverAsksButNeverUnderTheShortestBackoffAndWithJitter)
{
    struct Case {
        qint64 retryAfterMs; // -1: the answer gave none
        int attempt;
        double jitter;
        qint64 waitMs;
    };
    const Case cases[] = {
        {0, 0, 0.0, 5000},        // "Retry-After: 0"
        {1000, 3, 0.0, 5000},     // under the floor, whatever the attempt
        {5000, 0, 0.0, 5000},     // a fleet told 5 s ...
        {5000, 0, 0.5, 5625},     // ... spreads over the quarter above
        {5000, 0, 0.999, 6248},   //
        {600000, 0, 0.4, 660000}, // the longest a receiver may ask, spread too
        {-1, 0, 0.5, 5625},       // none: the backoff
        {-1, 4, 0.0, 80000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.retryAfterMs << " " << c.attempt << " " << c.jitter);
        EXPECT_EQ(retryWaitMs(c.retryAfterMs, c.attempt, c.jitter), c.waitMs);
    }
}

TEST(ForwarderOtlp, BatchesKeepToTheirLimitsAndGroupByServiceInEitherEncoding)
{
    // The limits concern the encoded size, which differs between the encodings, so each one is
    // tried.
    for (const Protocol protocol : {Protocol::HttpJson, Protocol::HttpProtobuf}) {
        SCOPED_TRACE(protocolName(protocol).toStdString());
        std::vector<StoredRecord> rows;
        // 700 records of about 3000 bytes come to some 2.1 million bytes, enough for the byte
        // limit to end the batch before the record limit does. The first three belong to service a
        // and the rest to b.
        for (int i = 0; i < 700; ++i) {
            StoredRecord row;
            row.row = i + 1;
            row.record.id = QStringLiteral("id-%1").arg(i);
            row.record.seq = i + 1;
            row.record.topic = QStringLiteral("ui");
            row.record.body = QString(i == 0 ? 4000 : 3000, QLatin1Char('y'));
            row.record.serviceName = i < 3 ? QStringLiteral("a") : QStringLiteral("b");
            rows.push_back(row);
        }
        const Resource resource{QString(), QString(), QStringLiteral("install"), {}};
        const Batch bytes = encodeBatch(rows, resource, protocol, BodyForm::Text);
        EXPECT_LE(bytes.body.size(), maxBatchBytes);
        // The batch must also be well filled. Had it stopped 4000 bytes or more below the limit,
        // another record of 3000 characters could still have gone in.
        EXPECT_GT(bytes.body.size(), maxBatchBytes - 4000);
        // Records per resource, as the body says.
        QList<int> groups;
        // The JSON body is read with Qt's parser, the protobuf one with the project's own decoder.
        if (protocol == Protocol::HttpJson) {
            const QJsonObject request = QJsonDocument::fromJson(bytes.body).object();
            for (const QJsonValue& resourceLogs : request.value(QStringLiteral("resourceLogs")).toArray())
                groups << resourceLogs[QStringLiteral("scopeLogs")][0][QStringLiteral("logRecords")]
                              .toArray()
                              .size();
        } else {
            LogsRequest request;
            ASSERT_TRUE(Protobuf::decodeRequest(bytes.body, &request));
            for (const ResourceLogs& resourceLogs : request.resourceLogs)
                groups << int(resourceLogs.scopeLogs.at(0).logRecords.size());
        }
        ASSERT_EQ(groups.size(), 2);
        EXPECT_EQ(groups[0], 3);
        // The count the batch reports must equal the records actually in the body; a difference
        // would make the caller count records that were never sent, or send some twice.
        EXPECT_EQ(groups[0] + groups[1], bytes.records);
        EXPECT_EQ(bytes.firstRow, 1);
        // Rows are numbered from 1 and a batch takes them from the front without gaps, so the last
        // row's number equals the count.
        EXPECT_EQ(bytes.lastRow, bytes.records);

        // With short bodies the bytes no longer matter and 700 rows run into the record limit
        // instead.
        for (auto& row : rows)
            row.record.body = QStringLiteral("small");
        const Batch count = encodeBatch(rows, resource, protocol, BodyForm::Text);
        EXPECT_EQ(count.records, maxBatchRecords);
        rows.resize(1);
        // One record of 2097152 characters is over the byte limit by itself. It must still make a
        // batch of one, since an empty batch would leave it at the head of the queue for good.
        rows[0].record.body = QString(2 << 20, QLatin1Char('z'));
        EXPECT_EQ(encodeBatch(rows, resource, protocol, BodyForm::Text).records, 1);
    }
}

// Unpacks the result with zlib directly, so the check does not lean on any reader of the project's
// own.
TEST(ForwarderOtlp, GzipIsAGzipStream)
{
    const QByteArray text = QByteArray("{\"resourceLogs\":[]}").repeated(100);
    const QByteArray packed = gzip(text);
    ASSERT_GE(packed.size(), 2);
    // The two bytes that open every gzip stream. A plain zlib or raw deflate stream would not
    // start with them.
    EXPECT_EQ(uchar(packed[0]), 0x1f);
    EXPECT_EQ(uchar(packed[1]), 0x8b);
    // Twice the text's length leaves room to spare, so a single inflate call can finish the
    // stream.
    QByteArray unpacked(text.size() * 2, '\0');
    z_stream stream{};
    // 31 is the largest window, 15, plus 16, which tells zlib to accept the gzip wrapper only. It
    // then checks the length and checksum at the end as well.
    ASSERT_EQ(inflateInit2(&stream, 31), Z_OK);
    // zlib declares its input pointer without const but does not write through it, hence the cast.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
    stream.avail_in = uInt(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(unpacked.data());
    stream.avail_out = uInt(unpacked.size());
    // Z_STREAM_END comes only after the trailer has been read and found to match; a stream cut
    // short would give another result.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cut to what was really written, or the comparison would include the unused zero bytes.
    unpacked.resize(int(stream.total_out));
    inflateEnd(&stream);
    EXPECT_EQ(unpacked, text);
}

TEST(ForwarderConfig, TheProtocolAndTheBodyFormAreChosenOrRefusedByName)
{
    struct Case {
        QMap<QByteArray, QByteArray> environment;
        QMap<QString, QString> settings;
        Protocol protocol;
        const char* error; // the protocolError; empty when taken
    };
    // Names are trimmed and compared without regard to case. The logs variable wins over the
    // general one, and the environment over the machine's setting. A refused name is not passed
    // over for the next source: with grpc in the logs variable, the valid http/json in the general
    // one is not used. The protocol then holds its default, and the error text names the value and
    // where it came from.
    const Case cases[] = {
        {{}, {}, Protocol::HttpProtobuf, ""},
        {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}}, {}, Protocol::HttpJson, ""},
        {{{"OTEL_EXPORTER_OTLP_PROTOCOL", " HTTP/JSON "}}, {}, Protocol::HttpJson, ""},
        {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
          {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/protobuf"}},
         {},
         Protocol::HttpProtobuf,
         ""},
        {{}, {{"Protocol", "http/json"}}, Protocol::HttpJson, ""},
        {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
         {{"Protocol", "http/json"}},
         Protocol::HttpProtobuf,
         ""},
        {{{"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}},
         {},
         Protocol::HttpProtobuf,
         "protocol \"grpc\" refused: OTLP goes over HTTP only, as http/protobuf or http/json (from "
         "environment OTEL_EXPORTER_OTLP_LOGS_PROTOCOL); nothing is uploaded until it is mended"},
        {{},
         {{"Protocol", "json"}},
         Protocol::HttpProtobuf,
         "protocol \"json\" refused: not http/protobuf or http/json (from machine setting Protocol); nothing is uploaded "
         "until it is mended"},
    };
    for (const Case& c : cases) {
        const Config config = readConfig(source(c.environment, c.settings));
        SCOPED_TRACE(config.protocolError.toStdString());
        // Checked for refused names too, so the field holds a defined value even when there is an
        // error.
        EXPECT_EQ(config.protocol, c.protocol);
        if (*c.error == 0) {
            EXPECT_TRUE(config.protocolError.isEmpty());
            continue;
        }
        EXPECT_EQ(config.protocolError, QString::fromLatin1(c.error));
    }

    // A null setting means that Body is not set at all.
    struct BodyCase {
        const char* setting;
        BodyForm body;
        bool error;
    };
    // An unknown name falls back to text and leaves an error, so a caller sees both a usable form
    // and the reason.
    const BodyCase bodies[] = {{nullptr, BodyForm::Text, false},
                               {"text", BodyForm::Text, false},
                               {"Structured", BodyForm::Structured, false},
                               {"kvlist", BodyForm::Text, true}};
    for (const BodyCase& c : bodies) {
        SCOPED_TRACE(c.setting ? c.setting : "none");
        QMap<QString, QString> settings;
        if (c.setting)
            settings.insert(QStringLiteral("Body"), QString::fromLatin1(c.setting));
        const Config config = readConfig(source({}, settings));
        EXPECT_EQ(config.body, c.body);
        EXPECT_EQ(config.bodyError.isEmpty(), !c.error) << config.bodyError.toStdString();
    }
}

TEST(ForwarderOtlp, AnswersAreReadInTheEncodingTheyCameIn)
{
    // A protobuf partial success that the cases expect to read as 3 rejected records with the
    // message "old". The length is given explicitly, as it is for the other byte strings here.
    const QByteArray partial("\x0a\x07\x08\x03\x12\x03old", 9);
    // The literal is split because a hex escape takes in every hex digit that follows: written
    // together, the letters of "bad" would become part of the escape. The same holds for "cut"
    // further down.
    const QByteArray status("\x08\x03\x12\x03"
                            "bad",
                            7);
    struct Case {
        Protocol sent;
        QByteArray contentType;
        int status;
        QByteArray body;
        Outcome::Kind kind;
        qint64 rejected;
        const char* message;
    };
    // The answer's content type decides how it is read, whatever its letter case or parameters;
    // the encoding that was sent counts only when the type is empty. A body that cannot be decoded
    // never changes the verdict: a 200 is still delivered with nothing rejected, and a 400 is
    // still refused with the bare status as its message. An answer in neither encoding, such as an
    // HTML page from a gateway, is quoted as text.
    const Case cases[] = {
        {Protocol::HttpProtobuf, "application/x-protobuf", 200, partial, Outcome::Delivered, 3, "old"},
        {Protocol::HttpProtobuf, "", 200, partial, Outcome::Delivered, 3, "old"},
        {Protocol::HttpJson, "Application/X-Protobuf; charset=binary", 200, partial, Outcome::Delivered, 3,
         "old"},
        {Protocol::HttpProtobuf, "application/json", 200,
         R"({"partialSuccess":{"rejectedLogRecords":"2","errorMessage":"j"}})", Outcome::Delivered, 2, "j"},
        {Protocol::HttpProtobuf, "application/x-protobuf", 200, QByteArray("\x0a\xff", 2), Outcome::Delivered,
         0, ""},
        {Protocol::HttpProtobuf, "application/x-protobuf", 200, "", Outcome::Delivered, 0, ""},
        {Protocol::HttpProtobuf, "application/x-protobuf", 400, status, Outcome::Refused, 0, "HTTP 400: bad"},
        {Protocol::HttpProtobuf, "", 503, status, Outcome::Retry, 0, "HTTP 503: bad"},
        {Protocol::HttpProtobuf, "application/x-protobuf", 400,
         QByteArray("\x12\x09"
                    "cut",
                    5),
         Outcome::Refused, 0, "HTTP 400"},
        {Protocol::HttpProtobuf, "text/html", 502, "<p>gateway</p>", Outcome::Retry, 0,
         "HTTP 502: <p>gateway</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toHex().toStdString());
        HttpResponse response;
        response.status = c.status;
        response.body = c.body;
        response.contentType = c.contentType;
        // The time may be 0 because no case sets a Retry-After.
        const Outcome outcome = judge(response, 0, c.sent);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.rejected, c.rejected);
        EXPECT_EQ(outcome.message, QString::fromLatin1(c.message));
    }
}

// Each OTLP exporter setting in its logs and its general form, at each level: the environment
// over the machine's settings over the user's, the logs form first within a level.
TEST(ForwarderConfig, EachSettingIsTakenFromTheLevelThatWinsAndSaysWhere)
{
    using Values = QMap<QString, QString>;
    struct Case {
        QMap<QByteArray, QByteArray> environment;
        Values machine, user;
        const char* name;   // as status shows it
        const char* value;  // in force
        const char* origin; // where it came from
    };
    const Case cases[] = {
        {{}, {}, {}, "endpoint", "http://localhost:4318/v1/logs", "default"},
        {{},
         {},
         {{"Endpoint", "http://user:4318"}},
         "endpoint",
         "http://user:4318/v1/logs",
         "user setting Endpoint"},
        {{},
         {{"Endpoint", "http://machine:4318"}},
         {{"LogsEndpoint", "http://user:9/logs"}},
         "endpoint",
         "http://machine:4318/v1/logs",
         "machine setting Endpoint"},
        {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://env:4318"}},
         {{"LogsEndpoint", "http://machine:9/logs"}},
         {},
         "endpoint",
         "http://env:4318/v1/logs",
         "environment OTEL_EXPORTER_OTLP_ENDPOINT"},
        {{{"OTEL_EXPORTER_OTLP_LOGS_HEADERS", "a=1"}, {"OTEL_EXPORTER_OTLP_HEADERS", "b=2"}},
         {},
         {},
         "headers",
         "a: (hidden)",
         "environment OTEL_EXPORTER_OTLP_LOGS_HEADERS"},
        {{},
         {{"LogsTimeout", "7000"}, {"Timeout", "9000"}},
         {},
         "timeout",
         "7000",
         "machine setting LogsTimeout"},
        {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "nine"}},
         {},
         {},
         "timeout",
         "30000",
         "environment OTEL_EXPORTER_OTLP_TIMEOUT"},
        {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "none"}},
         {},
         {},
         "compression",
         "none",
         "environment OTEL_EXPORTER_OTLP_COMPRESSION"},
        {{}, {}, {{"LogsCompression", "GZIP"}}, "compression", "gzip", "user setting LogsCompression"},
        {{{"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/json"},
          {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
         {},
         {},
         "protocol",
         "http/json",
         "environment OTEL_EXPORTER_OTLP_LOGS_PROTOCOL"},
        {{{"OTEL_EXPORTER_OTLP_CERTIFICATE", "/etc/ca.pem"}},
         {},
         {},
         "certificate",
         "/etc/ca.pem",
         "environment OTEL_EXPORTER_OTLP_CERTIFICATE"},
        {{{"OTEL_EXPORTER_OTLP_LOGS_CLIENT_CERTIFICATE", "/c.pem"},
          {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "/x"}},
         {},
         {},
         "client certificate",
         "/c.pem",
         "environment OTEL_EXPORTER_OTLP_LOGS_CLIENT_CERTIFICATE"},
        {{}, {{"ClientKey", "/k.pem"}}, {}, "client key", "/k.pem", "machine setting ClientKey"},
        {{{"OTEL_SDK_DISABLED", "TRUE"}}, {}, {}, "disabled", "true", "environment OTEL_SDK_DISABLED"},
        {{{"OTEL_SDK_DISABLED", "yes"}}, {}, {}, "disabled", "true", "environment OTEL_SDK_DISABLED"},
        {{{"OTEL_BLRP_MAX_EXPORT_BATCH_SIZE", "64"}},
         {},
         {},
         "batch size",
         "64",
         "environment OTEL_BLRP_MAX_EXPORT_BATCH_SIZE"},
        {{{"OTEL_BLRP_MAX_EXPORT_BATCH_SIZE", "5000"}},
         {},
         {},
         "batch size",
         "500",
         "environment OTEL_BLRP_MAX_EXPORT_BATCH_SIZE"},
        {{}, {}, {{"ScheduleDelay", "1000"}}, "schedule delay", "1000", "user setting ScheduleDelay"},
        {{{"OTEL_BLRP_MAX_QUEUE_SIZE", "2048"}},
         {},
         {},
         "queue size",
         "2048",
         "environment OTEL_BLRP_MAX_QUEUE_SIZE"},
        {{{"OTEL_BLRP_EXPORT_TIMEOUT", "5000"}},
         {},
         {},
         "export timeout",
         "5000",
         "environment OTEL_BLRP_EXPORT_TIMEOUT"},
        {{{"OTEL_SERVICE_NAME", "estimator"}},
         {},
         {},
         "service name",
         "estimator",
         "environment OTEL_SERVICE_NAME"},
        {{}, {}, {{"ServiceName", "quote"}}, "service name", "quote", "user setting ServiceName"},
        {{},
         {{"ResourceAttributes", "deployment.environment=test"}},
         {},
         "resource attributes",
         "deployment.environment=test",
         "machine setting ResourceAttributes"},
        {{}, {}, {{"Body", "Structured"}}, "body", "structured", "user setting Body"},
        {{},
         {{"Consent", "granted"}},
         {{"Consent", "revoked"}},
         "consent of a new store",
         "granted",
         "machine setting Consent"},
        {{}, {}, {{"MaxStoreMB", "10"}}, "store cap (MB)", "10", "user setting MaxStoreMB"},
        {{}, {}, {{"MaxAgeDays", "0"}}, "age cap (days)", "30", "user setting MaxAgeDays"},
    };
    for (const Case& c : cases) {
        const ConfigSource source{[&](const char* name) { return c.environment.value(name); },
                                  [&](const QString& name) { return c.machine.value(name); },
                                  [&](const QString& name) { return c.user.value(name); }};
        const Config config = readConfig(source);
        SCOPED_TRACE(std::string(c.name) + " " + c.origin);
        const auto found =
            std::find_if(config.inForce.begin(), config.inForce.end(),
                         [&](const SettingInForce& s) { return s.name == QLatin1String(c.name); });
        ASSERT_NE(found, config.inForce.end());
        // Windows says after the CA file and the client key that it does not use them.
        const QString value =
            found->value.section(QStringLiteral(", not used on Windows"), 0, 0, QString::SectionSkipEmpty);
        EXPECT_EQ(value, QString::fromUtf8(c.value));
        EXPECT_EQ(found->origin, QString::fromLatin1(c.origin));
    }
}

// What a setting asks for reaches the engine's numbers and the request.
TEST(ForwarderConfig, SettingsShapeTheRequestAndTheBatches)
{
    // Only the environment lookup is given here, so readConfig must also cope with a source that
    // has no machine or user settings.
    const auto config = [](QMap<QByteArray, QByteArray> environment) {
        return readConfig({[environment](const char* name) { return environment.value(name); }});
    };
    // Two bodies on either side of the size from which compression is used by default: 2 bytes and
    // 4096.
    Batch small;
    small.body = "{}";
    Batch large;
    large.body = QByteArray(4096, 'x');
    const auto gzipped = [](const HttpRequest& request) {
        return request.headers.contains(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    };
    // With nothing set, size decides. An explicit gzip compresses even the two-byte body, and none
    // leaves even the large one plain.
    EXPECT_FALSE(gzipped(buildRequest(config({}), small)));
    EXPECT_TRUE(gzipped(buildRequest(config({}), large)));
    EXPECT_TRUE(gzipped(buildRequest(config({{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}), small)));
    EXPECT_FALSE(gzipped(buildRequest(config({{"OTEL_EXPORTER_OTLP_COMPRESSION", "none"}}), large)));
    const Config unknown = config({{"OTEL_EXPORTER_OTLP_COMPRESSION", "brotli"}});
    // Stops before the first entry is read. An unknown compression name is noted as a problem that
    // quotes the value.
    ASSERT_EQ(unknown.problems.size(), 1);
    EXPECT_TRUE(unknown.problems[0].contains(QStringLiteral("\"brotli\" is not gzip or none")));

    // The request's bound is the shorter of the exporter's timeout and the export timeout.
    EXPECT_EQ(buildRequest(config({{"OTEL_EXPORTER_OTLP_TIMEOUT", "9000"}}), small).totalTimeoutMs, 9000);
    EXPECT_EQ(
        buildRequest(config({{"OTEL_EXPORTER_OTLP_TIMEOUT", "9000"}, {"OTEL_BLRP_EXPORT_TIMEOUT", "4000"}}),
                     small)
            .totalTimeoutMs,
        4000);
    // The CA file comes from the logs form and the client's files from the general one, so each
    // setting is resolved by itself.
    const HttpRequest tls = buildRequest(config({{"OTEL_EXPORTER_OTLP_LOGS_CERTIFICATE", "/ca.pem"},
                                                 {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "/client.pem"},
                                                 {"OTEL_EXPORTER_OTLP_CLIENT_KEY", "/client.key"}}),
                                         small);
    EXPECT_EQ(tls.caFile, QStringLiteral("/ca.pem"));
    EXPECT_EQ(tls.clientCertificate, QStringLiteral("/client.pem"));
    EXPECT_EQ(tls.clientKeyFile, QStringLiteral("/client.key"));

    const Config batches = config({{"OTEL_BLRP_MAX_EXPORT_BATCH_SIZE", "64"},
                                   {"OTEL_BLRP_SCHEDULE_DELAY", "1000"},
                                   {"OTEL_BLRP_MAX_QUEUE_SIZE", "2048"}});
    EXPECT_EQ(batches.maxBatchRecords, 64);
    EXPECT_EQ(batches.scheduleDelayMs, 1000);
    EXPECT_EQ(batches.maxQueueRecords, 2048);
    // The flag tells a queue size somebody set from the default, which the number alone could not
    // show.
    EXPECT_TRUE(batches.maxQueueRecordsSet);
    EXPECT_FALSE(config({}).maxQueueRecordsSet);
}

// Headers, which may carry a token, going unencrypted to another machine are warned of.
TEST(ForwarderConfig, HeadersOverPlainHttpToAnotherMachineAreWarnedOf)
{
    struct Case {
        const char* endpoint;
        const char* headers;
        bool warned;
    };
    // A warning needs all three: plain http, a host that is not this machine, and headers to send.
    // The loopback host counts as local in each spelling: by name, as IPv4 and as bracketed IPv6.
    const Case cases[] = {
        {"http://collector.example:4318", "authorization=Bearer%20t", true},
        {"https://collector.example:4318", "authorization=Bearer%20t", false},
        {"http://127.0.0.1:4318", "authorization=Bearer%20t", false},
        {"http://localhost:4318", "authorization=Bearer%20t", false},
        {"http://[::1]:4318", "authorization=Bearer%20t", false},
        {"http://collector.example:4318", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // Answers for the two variables of the case and gives an empty value for any other name.
        const Config config = readConfig({[&](const char* name) {
            return QByteArray(name) == "OTEL_EXPORTER_OTLP_ENDPOINT"  ? QByteArray(c.endpoint)
                   : QByteArray(name) == "OTEL_EXPORTER_OTLP_HEADERS" ? QByteArray(c.headers)
                                                                      : QByteArray();
        }});
        EXPECT_EQ(!config.plainTextWarning.isEmpty(), c.warned) << config.plainTextWarning.toStdString();
        // The warning is about a value that might leak, so it must not repeat that value itself.
        EXPECT_FALSE(config.plainTextWarning.contains(QStringLiteral("Bearer")));
    }
}

TEST(ForwarderOtlp, ABatchOverTheByteLimitHoldsOneRecordOnly)
{
    struct Case {
        QList<int> bodies; // the records' body sizes, in order
        int records;       // in the batch
    };
    // Sizes are worked out from the limit, so the cases keep their meaning if the limit changes.
    const int half = maxBatchBytes / 2;
    // In the first case the two bodies together exceed the limit by about 2000 bytes. In the last,
    // the first two stay 2000 below it, which leaves room for their other fields, and the 3000 of
    // the third would go over. In the second, the small record goes alone and the large one waits
    // for a later batch.
    const Case cases[] = {
        {{half + 1000, half + 1000}, 1}, // two that each fit, not together
        {{10, 2 * maxBatchBytes}, 1},    // a small one, then one that alone is over
        {{2 * maxBatchBytes, 10}, 1},    // one that alone is over goes alone
        {{half - 1000, half - 1000, 3000}, 2},
    };
    const Resource resource{QString(), QString(), QStringLiteral("install"), {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>(c.bodies.begin(), c.bodies.end())));
        std::vector<StoredRecord> rows;
        for (int size : c.bodies) {
            StoredRecord row;
            row.row = qint64(rows.size()) + 1;
            // The other fields are left at their defaults, so the body makes up nearly all of a
            // record's size.
            row.record.id = QStringLiteral("id-%1").arg(row.row);
            row.record.body = QString(size, QLatin1Char('b'));
            rows.push_back(row);
        }
        const Batch batch = encodeBatch(rows, resource, Protocol::HttpJson, BodyForm::Text);
        EXPECT_EQ(batch.records, c.records);
        // A batch takes rows from the front, so its last row's number equals its count, and the
        // next batch can start right after it.
        EXPECT_EQ(batch.lastRow, c.records);
        // The limit binds only when a batch holds more than one record; a single one may be over
        // it.
        if (c.records > 1) {
            EXPECT_LE(batch.body.size(), maxBatchBytes);
        }
    }
}

TEST(ForwarderConfig, TlsFilesInForceSayWhereTheyAreNotUsed)
{
#ifdef Q_OS_WIN
    const bool windows = true;
#else
    const bool windows = false;
#endif
    // The client certificate is given here as a name instead of a path.
    const Config config = readConfig(source({{"OTEL_EXPORTER_OTLP_CERTIFICATE", "C:/pki/ca.pem"},
                                             {"OTEL_EXPORTER_OTLP_CLIENT_KEY", "C:/pki/client.key"},
                                             {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "ZEM Forwarder"}}));
    // Gathered by name so that each shown value can be looked up directly.
    QMap<QString, QString> shown;
    for (const SettingInForce& setting : config.inForce)
        shown.insert(setting.name, setting.value);
    // Only the start is compared, because on Windows a remark follows the path.
    EXPECT_TRUE(shown.value(QStringLiteral("certificate")).startsWith(QLatin1String("C:/pki/ca.pem")));
    // Compared with the flag in both directions: the remark must be there on Windows and must be
    // absent elsewhere.
    EXPECT_EQ(shown.value(QStringLiteral("certificate")).contains(QLatin1String("not used on Windows")),
              windows);
    EXPECT_TRUE(shown.value(QStringLiteral("client key")).startsWith(QLatin1String("C:/pki/client.key")));
    EXPECT_EQ(shown.value(QStringLiteral("client key")).contains(QLatin1String("not used on Windows")),
              windows);
    // Shown exactly as set on either system, with no remark, unlike the other two.
    EXPECT_EQ(shown.value(QStringLiteral("client certificate")), QStringLiteral("ZEM Forwarder"));
    // What the engine is given stays as set, for the transport to judge.
    EXPECT_EQ(config.certificateFile, QStringLiteral("C:/pki/ca.pem"));
}
