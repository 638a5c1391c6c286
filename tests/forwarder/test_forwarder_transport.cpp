// The platform's transport (libcurl here, WinHTTP under Wine) against the scripted receiver:
// what only a real socket shows. Bodies without end or of great size, redirects, a proxy's
// refusal, and the bound on a whole exchange.
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include "peers/forwarder/transport.h"
#include "tests/forwarder/receiver.h"

using namespace ZEM::Forwarder;
using forwardertest::Receiver;

TEST(ForwarderTransport, AnswersAreHeldToTheBodyCapAndTheTotalTimeAndRedirectsAreNotFollowed)
{
    struct Case {
        QJsonObject answer;
        int totalTimeoutMs;
        int status;
        int bodyAtLeast; // bytes kept
        int bodyAtMost;
        const char* location;
    };
    const Case cases[] = {
        // A body without end, and one of 64 MiB: the first 64 KiB are kept, the rest not read.
        {QJsonObject{{QStringLiteral("endless"), true}}, 20000, 200, maxResponseBody, maxResponseBody, ""},
        {QJsonObject{{QStringLiteral("huge"), 64 << 20}, {QStringLiteral("status"), 400}}, 20000, 400,
         maxResponseBody, maxResponseBody, ""},
        // A body that trickles on past the total time: the answer counts with what has come.
        {QJsonObject{{QStringLiteral("trickleMs"), 50}}, 1500, 200, 1, maxResponseBody - 1, ""},
        // No answer at all within the total time.
        {QJsonObject{{QStringLiteral("hang"), true}}, 1500, 0, 0, 0, ""},
        {QJsonObject{{QStringLiteral("status"), 301}, {QStringLiteral("location"), QStringLiteral("/moved")}},
         20000, 301, 0, maxResponseBody, "/moved"},
        {QJsonObject{{QStringLiteral("status"), 308},
                     {QStringLiteral("location"), QStringLiteral("http://127.0.0.1:1/v1/logs")}},
         20000, 308, 0, maxResponseBody, "http://127.0.0.1:1/v1/logs"},
        {QJsonObject{{QStringLiteral("status"), 407}}, 20000, 407, 0, maxResponseBody, ""},
    };
    Receiver receiver;
    QJsonArray script;
    for (const Case& c : cases)
        script.append(c.answer);
    receiver.script(script);
    const std::unique_ptr<Transport> transport = makeTransport();
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument(c.answer).toJson(QJsonDocument::Compact).toStdString());
        HttpRequest request;
        request.url = receiver.url();
        request.headers = {{"Content-Type", "application/json"}};
        request.body = R"({"resourceLogs":[]})";
        request.totalTimeoutMs = c.totalTimeoutMs;
        const HttpResponse response = transport->post(request);
        ++sent;
        EXPECT_EQ(response.status, c.status) << response.error.toStdString();
        EXPECT_EQ(response.error.isEmpty(), c.status != 0) << response.error.toStdString();
        EXPECT_GE(response.body.size(), c.bodyAtLeast);
        EXPECT_LE(response.body.size(), c.bodyAtMost);
        EXPECT_EQ(response.location, QByteArray(c.location));
        // Each request went once, and a redirect was not followed.
        ASSERT_TRUE(receiver.waitRequests(sent));
        receiver.sync();
        EXPECT_EQ(receiver.requests().size(), sent);
    }
}
