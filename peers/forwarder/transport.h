// The forwarder's HTTP seam: one POST at a time, bounded in time, cancellable from another
// thread. One implementation per platform (transport_curl.cpp, transport_winhttp.cpp).
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <memory>

namespace ZEM::Forwarder {

// What is kept of an answer's body: room for a partial-success answer or an error message.
// The rest is not read; the connection is closed instead.
constexpr int maxResponseBody = 64 << 10;

struct HttpRequest {
    QString url;                                  // http:// or https://, already validated
    QList<QPair<QByteArray, QByteArray>> headers; // sent as given; values may be secrets
    QByteArray body;
    int connectTimeoutMs = 10000;
    // The whole exchange, from connecting to the end of the answer's body. An answer whose
    // status has come when the time is up counts, with the body it has so far.
    int totalTimeoutMs = 30000;
};

struct HttpResponse {
    int status = 0;        // the HTTP status; 0 when no answer came (refused, reset, timeout, TLS)
    QByteArray body;       // at most maxResponseBody bytes of it
    QByteArray retryAfter; // the Retry-After header as sent, empty when absent
    QByteArray contentType;
    QByteArray location; // the Location header of a redirect, which is never followed
    QString error;       // why no answer came; never holds a header value
};

class Transport {
public:
    virtual ~Transport() = default;
    // Blocks the calling (uploader) thread until the answer, an error or a timeout.
    virtual HttpResponse post(const HttpRequest& request) = 0;
    // Called from another thread at take-down: the post in flight returns at once.
    virtual void abort() = 0;
};

std::unique_ptr<Transport> makeTransport();

} // namespace ZEM::Forwarder
