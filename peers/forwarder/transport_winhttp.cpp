// The transport over WinHTTP. WinHTTP's own timeouts bound each step, not the whole request,
// and a blocked synchronous call does not return when its handle is closed under Wine. So each
// post runs on a worker thread of its own, which alone touches its handles, while the caller
// waits for the answer, the total deadline or abort() and then returns at once. The worker
// holds a reference on this module, so that it may outlive its caller and even the last
// Release of the library: it ends within the request's timeouts and lets the module go as it
// exits.
#include "peers/forwarder/transport.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace ZEM::Forwarder {
namespace {

using Clock = std::chrono::steady_clock;

struct Job {
    HttpRequest request;
    Clock::time_point deadline;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool abandoned = false;
    HttpResponse response;
    // The answer as far as it has come, once its status has: what the caller takes when the
    // total time runs out during the body.
    bool answered = false;
    HttpResponse partial;

    bool isAbandoned()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return abandoned;
    }
};

struct Handle {
    HINTERNET value = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (value)
            WinHttpCloseHandle(value);
    }
};

QString failure(const char* step, DWORD code)
{
    const char* why = "";
    switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
        why = "could not connect";
        break;
    case ERROR_WINHTTP_TIMEOUT:
        why = "timed out";
        break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
        why = "the connection was reset";
        break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        why = "the host name was not resolved";
        break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        why = "the answer was not HTTP";
        break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        why = "the TLS handshake or the server's certificate failed";
        break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
        why = "the URL is not valid";
        break;
    default:
        why = "failed";
        break;
    }
    return QStringLiteral("WinHTTP %1: %2 (error %3)").arg(QLatin1String(step), QLatin1String(why)).arg(code);
}

std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

QByteArray queryHeader(HINTERNET request, DWORD which)
{
    DWORD size = 0;
    WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return QByteArray();
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, &buffer[0], &size,
                             WINHTTP_NO_HEADER_INDEX))
        return QByteArray();
    return QString::fromWCharArray(buffer.data(), int(size / sizeof(wchar_t))).toLatin1();
}

DWORD remainingMs(const Job& job)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - Clock::now()).count();
    return left > 1 ? DWORD(left) : 1;
}

// The whole exchange, on the worker thread. The caller has returned when the job is abandoned;
// the worker then stops at its next step.
HttpResponse exchange(Job& job)
{
    HttpResponse response;
    const HttpRequest& request = job.request;
    const std::wstring url = wide(request.url);

    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = DWORD(-1);
    parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts) || parts.dwHostNameLength == 0 ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        response.error = QStringLiteral("WinHTTP: the URL is not an http or https URL with a host");
        return response;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty())
        path = L"/";

    std::wstring headers;
    for (const auto& header : request.headers) {
        // A line break would let a configured value add headers or end the request early.
        for (const QByteArray* part : {&header.first, &header.second}) {
            if (part->contains('\r') || part->contains('\n') || part->contains('\0')) {
                response.error =
                    QStringLiteral("a request header holds a line break or a NUL; nothing was sent");
                return response;
            }
        }
        headers += wide(QString::fromLatin1(header.first + ": " + header.second + "\r\n"));
    }

    Handle session;
    session.value = WinHttpOpen(L"ZEMForwarder/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.value) {
        response.error = failure("open", GetLastError());
        return response;
    }
    const int connectMs = request.connectTimeoutMs > 0 ? request.connectTimeoutMs : 1;
    const int stepMs = int(remainingMs(job));
    WinHttpSetTimeouts(session.value, connectMs, connectMs, stepMs, stepMs);
    // A redirect would carry the headers, tokens included, to another place.
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session.value, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof(redirects));

    Handle connection;
    connection.value = WinHttpConnect(session.value, host.c_str(), parts.nPort, 0);
    if (!connection.value) {
        response.error = failure("connect", GetLastError());
        return response;
    }
    // Certificate checks stay as WinHTTP has them: on. No security flag is ever lowered.
    Handle handle;
    handle.value = WinHttpOpenRequest(connection.value, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!handle.value) {
        response.error = failure("request", GetLastError());
        return response;
    }
    if (!headers.empty() && !WinHttpAddRequestHeaders(handle.value, headers.c_str(), DWORD(headers.size()),
                                                      WINHTTP_ADDREQ_FLAG_ADD)) {
        response.error = failure("headers", GetLastError());
        return response;
    }
    if (job.isAbandoned())
        return response;
    const DWORD length = DWORD(request.body.size());
    if (!WinHttpSendRequest(handle.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            length ? const_cast<char*>(request.body.constData()) : WINHTTP_NO_REQUEST_DATA,
                            length, length, 0)) {
        response.error = failure("send", GetLastError());
        return response;
    }
    if (job.isAbandoned())
        return response;
    if (!WinHttpReceiveResponse(handle.value, nullptr)) {
        response.error = failure("answer", GetLastError());
        return response;
    }

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(handle.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        response.error = failure("status", GetLastError());
        return response;
    }
    response.status = int(status);
    response.retryAfter = queryHeader(handle.value, WINHTTP_QUERY_RETRY_AFTER);
    response.contentType = queryHeader(handle.value, WINHTTP_QUERY_CONTENT_TYPE);
    response.location = queryHeader(handle.value, WINHTTP_QUERY_LOCATION);
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.partial = response;
        job.answered = true;
    }

    // The body up to maxResponseBody; the rest is not read, and closing the request drops it.
    // A body that fails or runs past the total time leaves the answer with what has come.
    char chunk[8192];
    while (response.body.size() < maxResponseBody) {
        if (job.isAbandoned() || Clock::now() >= job.deadline)
            break;
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(handle.value, &available) || available == 0)
            break;
        const DWORD wanted =
            std::min<DWORD>({available, DWORD(sizeof(chunk)), DWORD(maxResponseBody - response.body.size())});
        DWORD read = 0;
        if (!WinHttpReadData(handle.value, chunk, wanted, &read) || read == 0)
            break;
        response.body.append(chunk, int(read));
        std::lock_guard<std::mutex> lock(job.mutex);
        job.partial.body = response.body;
    }
    return response;
}

struct WorkerStart {
    std::shared_ptr<Job> job;
    HMODULE module;
};

DWORD WINAPI workerMain(void* parameter)
{
    auto* start = static_cast<WorkerStart*>(parameter);
    const HMODULE module = start->module;
    {
        std::shared_ptr<Job> job = std::move(start->job);
        delete start;
        HttpResponse response = exchange(*job);
        std::lock_guard<std::mutex> lock(job->mutex);
        job->response = std::move(response);
        job->done = true;
        job->changed.notify_all();
    }
    FreeLibraryAndExitThread(module, 0);
}

class WinHttpTransport final : public Transport {
public:
    HttpResponse post(const HttpRequest& request) override
    {
        const auto begun = Clock::now();
        auto job = std::make_shared<Job>();
        job->request = request;
        job->deadline =
            begun + std::chrono::milliseconds(request.totalTimeoutMs > 0 ? request.totalTimeoutMs : 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (aborted_)
                return abortedResponse();
            current_ = job;
        }

        HMODULE module = nullptr;
        HANDLE thread = nullptr;
        DWORD code = 0;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&workerMain),
                               &module)) {
            auto* start = new WorkerStart{job, module};
            thread = CreateThread(nullptr, 0, workerMain, start, 0, nullptr);
            if (!thread) {
                code = GetLastError();
                delete start;
                FreeLibrary(module);
            }
        } else {
            code = GetLastError();
        }
        if (!thread) {
            finish();
            HttpResponse response;
            response.error = QStringLiteral("could not start the request's thread (error %1)").arg(code);
            return response;
        }
        CloseHandle(thread);

        HttpResponse response;
        {
            std::unique_lock<std::mutex> lock(job->mutex);
            job->changed.wait_until(lock, job->deadline, [&] { return job->done || job->abandoned; });
            if (job->done) {
                response = std::move(job->response);
            } else {
                const bool wasAborted = job->abandoned;
                job->abandoned = true;
                if (wasAborted)
                    response = abortedResponse();
                else if (job->answered)
                    response = job->partial; // the body ran past the total time
                else
                    response.error = QStringLiteral("no answer within %1 ms").arg(request.totalTimeoutMs);
            }
        }
        finish();
        return response;
    }

    void abort() override
    {
        std::shared_ptr<Job> job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            aborted_ = true;
            job = current_;
        }
        if (job) {
            std::lock_guard<std::mutex> lock(job->mutex);
            job->abandoned = true;
            job->changed.notify_all();
        }
    }

private:
    static HttpResponse abortedResponse()
    {
        HttpResponse response;
        response.error = QStringLiteral("the request was cancelled");
        return response;
    }

    void finish()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_.reset();
    }

    std::mutex mutex_;
    bool aborted_ = false;
    std::shared_ptr<Job> current_;
};

} // namespace

// WinHTTP has no process-wide set-up: each transport opens its own session.
void prepareTransport() {}

std::unique_ptr<Transport> makeTransport()
{
    return std::make_unique<WinHttpTransport>();
}

} // namespace ZEM::Forwarder
