// The WinHTTP transport against a receiver on 127.0.0.1 that answers as each case scripts it.
#include "peers/forwarder/transport.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace ZEM::Forwarder;
using Clock = std::chrono::steady_clock;

namespace {

const QByteArray secret = "Bearer s3cr3t-token";

enum class Script {
    Ok,          // 200 with a JSON body
    Unavailable, // 503 with Retry-After
    Redirect,    // 307 to elsewhere
    Reset,       // the connection reset after the request
    Hang,        // the request read, never answered
    PlainAtOnce, // an HTTP answer before anything is read, as to a TLS hello
    Closed,      // nothing listens on the port
    Full,        // a listener whose backlog is full, so a connection is never taken
};

class Receiver {
public:
    explicit Receiver(Script script) : script_(script)
    {
        // Started once for the process and never cleaned up, so no socket outlives Winsock.
        static const bool started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        EXPECT_TRUE(started);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        int length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (script_ == Script::Closed) {
            closesocket(listener_);
            listener_ = INVALID_SOCKET;
            return;
        }
        if (script_ == Script::Full) {
            listen(listener_, 0);
            for (SOCKET& filler : fillers_) {
                filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                u_long nonBlocking = 1;
                ioctlsocket(filler, FIONBIO, &nonBlocking);
                connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            }
            return;
        }
        listen(listener_, 4);
        thread_ = std::thread([this] { serve(); });
    }

    ~Receiver()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (listener_ != INVALID_SOCKET)
            closesocket(listener_);
        for (SOCKET filler : fillers_) {
            if (filler != INVALID_SOCKET)
                closesocket(filler);
        }
        if (thread_.joinable())
            thread_.join();
    }

    QString url(const char* scheme = "http") const
    {
        return QStringLiteral("%1://127.0.0.1:%2/v1/logs").arg(QLatin1String(scheme)).arg(port_);
    }

    QByteArray request()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

    void waitForRequest()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !request_.isEmpty(); });
    }

private:
    static void sendAll(SOCKET client, const QByteArray& bytes)
    {
        send(client, bytes.constData(), bytes.size(), 0);
    }

    static QByteArray readRequest(SOCKET client)
    {
        QByteArray bytes;
        char buffer[4096];
        for (;;) {
            const int end = bytes.indexOf("\r\n\r\n");
            if (end >= 0) {
                int length = 0;
                for (const QByteArray& line : bytes.left(end).split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toInt();
                }
                if (bytes.size() >= end + 4 + length)
                    return bytes;
            }
            const int got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0)
                return bytes;
            bytes.append(buffer, got);
        }
    }

    void serve()
    {
        const SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET)
            return;
        if (script_ == Script::PlainAtOnce) {
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            closesocket(client);
            return;
        }
        const QByteArray request = readRequest(client);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = request;
        }
        changed_.notify_all();
        switch (script_) {
        case Script::Ok:
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
                            "{\"partialSuccess\":{}}");
            break;
        case Script::Unavailable:
            sendAll(client,
                    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\nContent-Length: 4\r\n\r\nbusy");
            break;
        case Script::Redirect:
            sendAll(client, "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:9/v1/logs\r\n"
                            "Content-Length: 0\r\n\r\n");
            break;
        case Script::Reset: {
            linger abrupt = {1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abrupt), sizeof(abrupt));
            break;
        }
        default: {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_; });
            break;
        }
        }
        closesocket(client);
    }

    Script script_;
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET fillers_[4] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
    quint16 port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    QByteArray request_;
    bool stopping_ = false;
};

HttpRequest logsRequest(const QString& url, int totalTimeoutMs = 10000)
{
    HttpRequest request;
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", secret}};
    request.body = R"({"resourceLogs":[]})";
    request.connectTimeoutMs = 2000;
    request.totalTimeoutMs = totalTimeoutMs;
    return request;
}

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

TEST(TransportWinHttp, PostsTheRequestAsGivenAndReadsTheAnswer)
{
    Receiver receiver(Script::Ok);
    const HttpResponse response = makeTransport()->post(logsRequest(receiver.url()));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, QByteArray(R"({"partialSuccess":{}})"));
    EXPECT_EQ(response.contentType, QByteArray("application/json"));
    EXPECT_TRUE(response.error.isEmpty()) << response.error.toStdString();
    const QByteArray request = receiver.request();
    EXPECT_TRUE(request.startsWith("POST /v1/logs HTTP/1.1\r\n")) << request.constData();
    EXPECT_TRUE(request.contains("\r\nAuthorization: " + secret + "\r\n")) << request.constData();
    EXPECT_TRUE(request.endsWith("\r\n\r\n"
                                 R"({"resourceLogs":[]})"))
        << request.constData();
}

TEST(TransportWinHttp, EachAnswerOrFailureIsReportedWithoutHeaderValues)
{
    struct Case {
        const char* name;
        Script script;
        const char* scheme;
        int status;
        QByteArray body;
        QByteArray retryAfter;
    };
    const Case cases[] = {
        {"503 with Retry-After", Script::Unavailable, "http", 503, "busy", "7"},
        {"a redirect is not followed", Script::Redirect, "http", 307, "", ""},
        {"connection refused", Script::Closed, "http", 0, "", ""},
        {"connection reset", Script::Reset, "http", 0, "", ""},
        {"https never takes a plain answer", Script::PlainAtOnce, "https", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver(c.script);
        const HttpResponse response = makeTransport()->post(logsRequest(receiver.url(c.scheme)));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.retryAfter, c.retryAfter);
        EXPECT_EQ(response.error.isEmpty(), c.status != 0) << response.error.toStdString();
        EXPECT_FALSE(response.error.contains(QLatin1String("s3cr3t")));
    }
}

TEST(TransportWinHttp, HeaderWithLineBreakIsRefusedBeforeSending)
{
    Receiver receiver(Script::Ok);
    HttpRequest request = logsRequest(receiver.url());
    request.headers.append(qMakePair(QByteArray("X-Scope"), QByteArray("s3cr3t\r\nX-Injected: 1")));
    const HttpResponse response = makeTransport()->post(request);

    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error.isEmpty());
    EXPECT_FALSE(response.error.contains(QLatin1String("s3cr3t")));
    EXPECT_TRUE(receiver.request().isEmpty());
}

TEST(TransportWinHttp, HangIsEndedByTheTotalTimeout)
{
    Receiver receiver(Script::Hang);
    const auto start = Clock::now();
    const HttpResponse response = makeTransport()->post(logsRequest(receiver.url(), 500));
    const long long elapsed = millisecondsSince(start);

    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error.isEmpty());
    EXPECT_FALSE(receiver.request().isEmpty());
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 5000);
}

TEST(TransportWinHttp, ConnectionNeverTakenIsEndedByTheConnectTimeout)
{
    Receiver receiver(Script::Full);
    HttpRequest request = logsRequest(receiver.url(), 60000);
    request.connectTimeoutMs = 300;
    const auto start = Clock::now();
    const HttpResponse response = makeTransport()->post(request);
    const long long elapsed = millisecondsSince(start);

    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error.isEmpty());
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 5000);
}

TEST(TransportWinHttp, AbortEndsThePostInFlightAndLaterOnes)
{
    Receiver receiver(Script::Hang);
    const std::unique_ptr<Transport> transport = makeTransport();
    HttpResponse response;
    std::thread uploader([&] { response = transport->post(logsRequest(receiver.url(), 120000)); });
    receiver.waitForRequest();
    const auto aborted = Clock::now();
    transport->abort();
    uploader.join();

    EXPECT_LT(millisecondsSince(aborted), 2000);
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error.isEmpty());

    const auto again = Clock::now();
    const HttpResponse later = transport->post(logsRequest(receiver.url(), 120000));
    EXPECT_EQ(later.status, 0);
    EXPECT_FALSE(later.error.isEmpty());
    EXPECT_LT(millisecondsSince(again), 2000);
}
