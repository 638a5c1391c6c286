// The transport over libcurl's multi interface, so that abort() can wake a transfer that is
// waiting on the network at once.
#include "peers/forwarder/transport.h"

#include <QtCore/QFile>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ZEM::Forwarder {
namespace {

// Keeps the body up to maxResponseBody and then ends the transfer: what follows is not read.
size_t keepBody(char* data, size_t size, size_t count, void* target)
{
    auto* body = static_cast<QByteArray*>(target);
    const size_t room = size_t(maxResponseBody - body->size());
    body->append(data, int(std::min(room, size * count)));
    return size * count <= room ? size * count : 0;
}

size_t keepHeader(char* data, size_t size, size_t count, void* target)
{
    auto* response = static_cast<HttpResponse*>(target);
    const QByteArray line = QByteArray(data, int(size * count)).trimmed();
    const int colon = line.indexOf(':');
    if (line.startsWith("HTTP/"))
        *response = HttpResponse(); // a new answer (after 100 Continue) starts afresh
    else if (colon > 0) {
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "retry-after")
            response->retryAfter = line.mid(colon + 1).trimmed();
        else if (name == "content-type")
            response->contentType = line.mid(colon + 1).trimmed();
        else if (name == "location")
            response->location = line.mid(colon + 1).trimmed();
    }
    return size * count;
}

class CurlTransport final : public Transport {
public:
    CurlTransport()
    {
        prepareTransport();
        multi = curl_multi_init();
    }
    ~CurlTransport() override { curl_multi_cleanup(multi); }

    HttpResponse post(const HttpRequest& request) override
    {
        HttpResponse response;
        if (aborted) {
            response.error = QStringLiteral("stopped");
            return response;
        }
        CURL* easy = curl_easy_init();
        char errors[CURL_ERROR_SIZE] = {};
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        for (const auto& header : request.headers)
            headers = curl_slist_append(headers, (header.first + ": " + header.second).constData());
        const QByteArray url = request.url.toUtf8();
        QByteArray body;
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(request.connectTimeoutMs));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(request.totalTimeoutMs));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        const QByteArray caFile = QFile::encodeName(request.caFile);
        const QByteArray clientCertificate = QFile::encodeName(request.clientCertificate);
        const QByteArray clientKey = QFile::encodeName(request.clientKeyFile);
        // The bundle replaces the system's trust: without the folder libcurl was built with
        // (/etc/ssl/certs on Debian), which would otherwise still vouch beside it.
        if (!caFile.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.constData());
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }
        if (!clientCertificate.isEmpty())
            curl_easy_setopt(easy, CURLOPT_SSLCERT, clientCertificate.constData());
        if (!clientKey.isEmpty())
            curl_easy_setopt(easy, CURLOPT_SSLKEY, clientKey.constData());
        // "system" leaves libcurl's own reading of the proxy variables; "" turns them off.
        const QByteArray proxy =
            request.proxy == QLatin1String("none") ? QByteArray() : request.proxy.toUtf8();
        if (request.proxy != QLatin1String("system"))
            curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // A reused connection that dies makes libcurl send again at once, outside the backoff.
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "ZEMForwarder/1.0");

        curl_multi_add_handle(multi, easy);
        CURLcode result = CURLE_OK;
        bool done = false;
        while (!done && !aborted) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK)
                break;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (!done)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        long status = 0;
        if (done) {
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            // A proxy that refuses the tunnel (407 wanting credentials) answers for the receiver.
            long tunnel = 0;
            if (status == 0 && curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK &&
                tunnel >= 300)
                status = tunnel;
        }
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);

        // An answer counts once its status has come, with the body it has: also when the body
        // was cut at the cap, or ended early by the total time or the connection.
        if (done && status > 0) {
            response.status = int(status);
            response.body = body;
        } else {
            response = HttpResponse();
            response.error = !done       ? QStringLiteral("stopped")
                             : errors[0] ? QString::fromUtf8(errors)
                                         : QString::fromUtf8(curl_easy_strerror(result));
        }
        return response;
    }

    void abort() override
    {
        aborted = true;
        curl_multi_wakeup(multi);
    }

private:
    CURLM* multi = nullptr;
    std::atomic<bool> aborted{false};
};

} // namespace

const char* caFileUnused()
{
    return nullptr;
}

const char* clientKeyUnused()
{
    return nullptr;
}

void prepareTransport()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<Transport> makeTransport()
{
    return std::make_unique<CurlTransport>();
}

} // namespace ZEM::Forwarder
