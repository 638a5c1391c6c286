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
    // TLS beyond the system's defaults; verification of the receiver stays on in every case.
    // caFile: a PEM bundle that replaces the system's trust for this request (libcurl only;
    // WinHTTP trusts the system's store). clientCertificate: a PEM file with clientKeyFile
    // (libcurl), or the thumbprint or subject of a certificate with its private key in the
    // user's, else the machine's, personal store (WinHTTP).
    QString caFile;
    QString clientCertificate;
    QString clientKeyFile;
    // "system": the system's proxy (libcurl's proxy variables, WinHTTP's user and machine
    // settings); "none": no proxy at all; else a proxy's http:// or https:// URL.
    QString proxy = QStringLiteral("system");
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

// Sets up what the transports use process-wide (libcurl, and through it OpenSSL; nothing for
// WinHTTP), once for the process and on the calling thread. The engine calls it as it starts,
// before its threads, so that no library is first set up on one of them, perhaps while the
// process exits and tears it down, and so that those libraries register their own
// take-down at exit before the engine registers its own.
void prepareTransport();
std::unique_ptr<Transport> makeTransport();

// Why this platform's transport does not use the CA file or the client key settings; null
// where it uses them. Status shows it beside the setting's value.
const char* caFileUnused();
const char* clientKeyUnused();

} // namespace ZEM::Forwarder
