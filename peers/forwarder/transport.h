// The forwarder's HTTP seam: one POST at a time, bounded in time, cancellable from another
// thread. One implementation per platform (transport_curl.cpp, transport_winhttp.cpp).
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <memory>

namespace ZEM::Forwarder {

struct HttpRequest {
    QString url;                                  // http:// or https://, already validated
    QList<QPair<QByteArray, QByteArray>> headers; // sent as given; values may be secrets
    QByteArray body;
    int connectTimeoutMs = 10000;
    int totalTimeoutMs = 30000;
};

struct HttpResponse {
    int status = 0; // the HTTP status; 0 when no answer came (refused, reset, timeout, TLS)
    QByteArray body;
    QByteArray retryAfter; // the Retry-After header as sent, empty when absent
    QByteArray contentType;
    QString error; // why no answer came; never holds a header value
};

class Transport {
public:
    virtual ~Transport() = default;
    // Blocks the calling (uploader) thread until the answer, an error or a timeout.
    virtual HttpResponse post(const HttpRequest& request) = 0;
    // Called from another thread at take-down: the post in flight returns at once.
    virtual void abort() = 0;
};

// Sets up what the transports use process-wide (libcurl, and through it OpenSSL; nothing for
// WinHTTP), once for the process and on the calling thread. The engine calls it as it starts,
// before its threads, so that no library is first set up on one of them, perhaps while the
// process exits and tears it down, and so that those libraries register their own
// take-down at exit before the engine registers its own.
void prepareTransport();
std::unique_ptr<Transport> makeTransport();

} // namespace ZEM::Forwarder
