// Configuration, the request body, gzip and the reading of answers.
#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <zlib.h>

#include "peers/forwarder/config.h"
#include "peers/forwarder/otlp.h"

using namespace ZEM::Forwarder;

namespace {

ConfigSource source(QMap<QByteArray, QByteArray> environment, QMap<QString, QString> settings = {})
{
    return {[environment](const char* name) { return environment.value(name); },
            [settings](const QString& name) { return settings.value(name); }};
}

} // namespace

TEST(ForwarderConfig, EndpointsAreJoinedOrRefusedWithAReason)
{
    struct Case {
        QMap<QByteArray, QByteArray> environment;
        QMap<QString, QString> settings;
        const char* url;   // empty when refused
        const char* error; // part of the reason
    };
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
        {{}, {}, "", "no endpoint configured"},
    };
    for (const Case& c : cases) {
        const Config config = readConfig(source(c.environment, c.settings));
        SCOPED_TRACE(config.endpointError.toStdString());
        EXPECT_EQ(config.logsUrl, QString::fromLatin1(c.url));
        EXPECT_TRUE(config.endpointError.contains(QString::fromLatin1(c.error)));
        EXPECT_EQ(config.logsUrl.isEmpty(), !config.endpointError.isEmpty());
    }
}

TEST(ForwarderConfig, HeadersServiceAndResourceComeFromTheStandardVariables)
{
    const Config config = readConfig(source(
        {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
         {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer%20s3cret,x-tenant=a"},
         {"OTEL_EXPORTER_OTLP_TIMEOUT", "5000"},
         {"OTEL_RESOURCE_ATTRIBUTES", "service.version=9,deployment.environment=prod,service.name=ignored"},
         {"OTEL_SERVICE_NAME", "estimator"}},
        {{"Consent", "granted"}, {"MaxStoreMB", "10"}, {"Headers", "x-machine=1"}}));
    const QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", "Bearer s3cret"}, {"x-tenant", "a"}};
    EXPECT_EQ(config.headers, headers);
    EXPECT_EQ(config.timeoutMs, 5000);
    EXPECT_EQ(config.serviceName, QStringLiteral("estimator"));
    EXPECT_EQ(config.serviceVersion, QStringLiteral("9"));
    const QList<QPair<QString, QString>> attributes{
        {QStringLiteral("deployment.environment"), QStringLiteral("prod")}};
    EXPECT_EQ(config.resourceAttributes, attributes);
    EXPECT_EQ(config.initialConsent, Consent::Granted);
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
            EXPECT_EQ(config.headers.size(), 1);
            continue;
        }
        EXPECT_TRUE(config.headersError.contains(QString::fromLatin1(c.error)))
            << config.headersError.toStdString();
        EXPECT_TRUE(
            config.headersError.endsWith(QStringLiteral("nothing is uploaded until they are mended")));
        EXPECT_FALSE(config.headersError.contains(QStringLiteral("s3cret")));
        EXPECT_TRUE(config.headers.isEmpty());
    }
}

TEST(ForwarderOtlp, AnswersAreJudgedAsTheProtocolSays)
{
    struct Case {
        int status;
        QByteArray body;
        QByteArray retryAfter;
        Outcome::Kind kind;
        qint64 rejected;
        qint64 retryAfterMs;
        const char* message;
    };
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
        if (c.status == 0)
            response.error = QStringLiteral("refused");
        const Outcome outcome = judge(response, 60000);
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
}

TEST(ForwarderOtlp, BatchesKeepToTheirLimitsAndGroupByService)
{
    std::vector<StoredRecord> rows;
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
    const Batch bytes = encodeBatch(rows, resource);
    EXPECT_LE(bytes.json.size(), maxBatchBytes);
    EXPECT_GT(bytes.json.size(), maxBatchBytes - 4000);
    const QJsonObject request = QJsonDocument::fromJson(bytes.json).object();
    const QJsonArray resources = request.value(QStringLiteral("resourceLogs")).toArray();
    ASSERT_EQ(resources.size(), 2);
    int total = 0;
    for (const QJsonValue& resourceLogs : resources)
        total += resourceLogs[QStringLiteral("scopeLogs")][0][QStringLiteral("logRecords")].toArray().size();
    EXPECT_EQ(total, bytes.records);
    EXPECT_EQ(bytes.firstRow, 1);
    EXPECT_EQ(bytes.lastRow, bytes.records);

    for (auto& row : rows)
        row.record.body = QStringLiteral("small");
    const Batch count = encodeBatch(rows, resource);
    EXPECT_EQ(count.records, maxBatchRecords);
    rows.resize(1);
    rows[0].record.body = QString(2 << 20, QLatin1Char('z'));
    EXPECT_EQ(encodeBatch(rows, resource).records, 1);
}

TEST(ForwarderOtlp, GzipIsAGzipStream)
{
    const QByteArray text = QByteArray("{\"resourceLogs\":[]}").repeated(100);
    const QByteArray packed = gzip(text);
    ASSERT_GE(packed.size(), 2);
    EXPECT_EQ(uchar(packed[0]), 0x1f);
    EXPECT_EQ(uchar(packed[1]), 0x8b);
    QByteArray unpacked(text.size() * 2, '\0');
    z_stream stream{};
    ASSERT_EQ(inflateInit2(&stream, 31), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
    stream.avail_in = uInt(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(unpacked.data());
    stream.avail_out = uInt(unpacked.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    unpacked.resize(int(stream.total_out));
    inflateEnd(&stream);
    EXPECT_EQ(unpacked, text);
}

TEST(ForwarderOtlp, ABatchOverTheByteLimitHoldsOneRecordOnly)
{
    struct Case {
        QList<int> bodies; // the records' body sizes, in order
        int records;       // in the batch
    };
    const int half = maxBatchBytes / 2;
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
            row.record.id = QStringLiteral("id-%1").arg(row.row);
            row.record.body = QString(size, QLatin1Char('b'));
            rows.push_back(row);
        }
        const Batch batch = encodeBatch(rows, resource);
        EXPECT_EQ(batch.records, c.records);
        EXPECT_EQ(batch.lastRow, c.records);
        if (c.records > 1) {
            EXPECT_LE(batch.json.size(), maxBatchBytes);
        }
    }
}
