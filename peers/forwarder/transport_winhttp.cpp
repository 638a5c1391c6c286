// The transport over WinHTTP. WinHTTP's own timeouts bound each step, not the whole request,
// and a blocked synchronous call does not return when its handle is closed under Wine. So each
// post runs on a worker thread of its own, which alone touches its handles, while the caller
// waits for the answer, the total deadline or abort() and then returns at once. The worker
// holds a reference on this module, so that it may outlive its caller and even the last
// Release of the library: it ends within the request's timeouts and lets the module go as it
// exits.
//
// With the Proxy setting "none" no proxy is used, and with a URL that proxy; by default ("system")
// the proxy is the user's, as the system's Internet options hold it: automatic detection and a
// configuration script first, then the user's fixed proxy, then the machine's WinHTTP proxy. A
// proxy that asks for credentials with Negotiate or NTLM gets the logged-in user's, once.
#include "peers/forwarder/transport.h"

#include <QtCore/QUrl>

#include <windows.h>
#include <wincrypt.h>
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

// A string WinHTTP gives out for the caller to free with GlobalFree.
struct GlobalText {
    LPWSTR value = nullptr;
    GlobalText() = default;
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    ~GlobalText()
    {
        if (value)
            GlobalFree(value);
    }
    bool isEmpty() const { return !value || !*value; }
};

struct Certificate {
    PCCERT_CONTEXT value = nullptr;
    Certificate() = default;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    ~Certificate()
    {
        if (value)
            CertFreeCertificateContext(value);
    }
};

bool isTlsFailure(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return true;
    default:
        return false;
    }
}

QString failure(const char* step, DWORD code)
{
    if (isTlsFailure(code))
        return QStringLiteral("WinHTTP %1: the TLS handshake or the server's certificate failed (error %2)")
            .arg(QLatin1String(step))
            .arg(code);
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
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        why = "the server asks for a client certificate, and none is set";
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

// The proxy chosen for one URL. Unset leaves the session's own: the machine's WinHTTP proxy.
struct ProxyChoice {
    bool set = false;
    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::wstring proxy;
    std::wstring bypass;
};

ProxyChoice named(LPCWSTR proxy, LPCWSTR bypass)
{
    ProxyChoice choice;
    choice.set = true;
    choice.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    choice.proxy = proxy;
    if (bypass)
        choice.bypass = bypass;
    return choice;
}

// The user's proxy for `url`. Automatic detection and a configuration script answer first;
// where they are not set or fail (no script found, a script that does not load or run), the
// user's fixed proxy, and without one the machine's. A failed lookup never fails the request.
// Every proxy found here is the same on each Windows since 7, and under Wine, where opening
// the session for the system's automatic proxy is accepted but has no effect.
ProxyChoice userProxy(HINTERNET session, const std::wstring& url)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user = {};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&user))
        return ProxyChoice();
    GlobalText script, proxy, bypass;
    script.value = user.lpszAutoConfigUrl;
    proxy.value = user.lpszProxy;
    bypass.value = user.lpszProxyBypass;

    if (user.fAutoDetect || !script.isEmpty()) {
        WINHTTP_AUTOPROXY_OPTIONS options = {};
        if (user.fAutoDetect) {
            options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (!script.isEmpty()) {
            options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = script.value;
        }
        WINHTTP_PROXY_INFO found = {};
        BOOL resolved = WinHttpGetProxyForUrl(session, url.c_str(), &options, &found);
        if (!resolved && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
            // A script behind a server that wants the user's logon.
            options.fAutoLogonIfChallenged = TRUE;
            resolved = WinHttpGetProxyForUrl(session, url.c_str(), &options, &found);
        }
        if (resolved) {
            GlobalText foundProxy, foundBypass;
            foundProxy.value = found.lpszProxy;
            foundBypass.value = found.lpszProxyBypass;
            if (found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !foundProxy.isEmpty())
                return named(foundProxy.value, foundBypass.value);
            ProxyChoice direct; // the script's DIRECT
            direct.set = true;
            return direct;
        }
    }
    if (!proxy.isEmpty())
        return named(proxy.value, bypass.value);
    return ProxyChoice();
}

// The Proxy setting's own choice: none, or the proxy it names; unset for the system's.
ProxyChoice configuredProxy(const QString& setting)
{
    if (setting == QLatin1String("none")) {
        ProxyChoice direct;
        direct.set = true;
        return direct;
    }
    if (setting.isEmpty() || setting == QLatin1String("system"))
        return ProxyChoice();
    const QUrl url(setting);
    const QString host =
        url.host().contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(url.host()) : url.host();
    // As WinHTTP names a proxy, host and port: it speaks plain HTTP to every proxy.
    const std::wstring proxy = QStringLiteral("%1:%2")
                                   .arg(host)
                                   .arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80))
                                   .toStdWString();
    return named(proxy.c_str(), nullptr);
}

// A thumbprint as Windows shows it, in hex with spaces or colons, perhaps behind the invisible
// direction mark that copying it out of the certificate dialog brings along; empty when `name`
// is not one.
QByteArray thumbprint(const QString& name)
{
    QString hex;
    for (const QChar c : name) {
        if (c != QLatin1Char(' ') && c != QLatin1Char(':') && c != QChar(0x200E) && c != QChar(0x200F) &&
            c != QChar(0xFEFF))
            hex += c;
    }
    if (hex.size() != 40)
        return QByteArray();
    for (const QChar c : hex) {
        if (!isxdigit(c.unicode() < 128 ? c.toLatin1() : 'x'))
            return QByteArray();
    }
    return QByteArray::fromHex(hex.toLatin1());
}

bool hasPrivateKey(PCCERT_CONTEXT certificate)
{
    DWORD size = 0;
    return CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
           CertGetCertificateContextProperty(certificate, CERT_KEY_CONTEXT_PROP_ID, nullptr, &size);
}

// The certificate named by thumbprint or by a part of its subject, with its private key, from
// the user's personal store, else the machine's; one valid today before one that is not.
// `error` names what was not found.
PCCERT_CONTEXT findClientCertificate(const QString& name, QString* error)
{
    const QByteArray hash = thumbprint(name);
    const std::wstring subject = wide(name.trimmed());
    bool withoutKey = false;
    const DWORD locations[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};
    for (const DWORD location : locations) {
        const HCERTSTORE store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                          location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"MY");
        if (!store)
            continue;
        CRYPT_HASH_BLOB blob = {DWORD(hash.size()),
                                reinterpret_cast<BYTE*>(const_cast<char*>(hash.constData()))};
        PCCERT_CONTEXT chosen = nullptr;
        PCCERT_CONTEXT candidate = nullptr;
        while ((candidate = CertFindCertificateInStore(
                    store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                    hash.isEmpty() ? CERT_FIND_SUBJECT_STR_W : CERT_FIND_SHA1_HASH,
                    hash.isEmpty() ? static_cast<const void*>(subject.c_str()) : &blob, candidate))) {
            if (!hasPrivateKey(candidate)) {
                withoutKey = true;
                continue;
            }
            const bool current = CertVerifyTimeValidity(nullptr, candidate->pCertInfo) == 0;
            if (!chosen || current) {
                if (chosen)
                    CertFreeCertificateContext(chosen);
                chosen = CertDuplicateCertificateContext(candidate);
            }
            if (current) {
                CertFreeCertificateContext(candidate);
                break;
            }
        }
        CertCloseStore(store, 0);
        if (chosen)
            return chosen;
    }
    *error = QStringLiteral("the client certificate %1 \"%2\" is %3 in the user's or the machine's personal "
                            "store; nothing was sent")
                 .arg(hash.isEmpty() ? QStringLiteral("with a subject holding")
                                     : QStringLiteral("with thumbprint"),
                      hash.isEmpty() ? name.trimmed().left(200) : QString::fromLatin1(hash.toHex()),
                      withoutKey ? QStringLiteral("there only without its private key")
                                 : QStringLiteral("not found"));
    return nullptr;
}

DWORD remainingMs(const Job& job)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - Clock::now()).count();
    return left > 1 ? DWORD(left) : 1;
}

// Sets the logged-in user's credentials for a proxy's 407 that offers Negotiate or NTLM. The
// automatic logon policy is lowered for this request alone, once its proxy has asked, so that
// WinHTTP may send them to a proxy it does not count as on the intranet. Credentials are only
// ever set for the proxy; a server's own 401 is the answer as it came.
bool answerProxy(HINTERNET request)
{
    DWORD offered = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(request, &offered, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY)
        return false;
    const DWORD scheme = (offered & WINHTTP_AUTH_SCHEME_NEGOTIATE) ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                         : (offered & WINHTTP_AUTH_SCHEME_NTLM)    ? WINHTTP_AUTH_SCHEME_NTLM
                                                                   : 0;
    if (!scheme)
        return false;
    DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof(policy));
    return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr);
}

// Where a request goes, from its URL.
struct Target {
    std::wstring url;
    std::wstring host;
    std::wstring path; // with the query
    INTERNET_PORT port = 0;
    bool secure = false;
};

// False when the URL is not an http or https URL with a host.
bool crack(const QString& text, Target* target)
{
    target->url = wide(text);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = DWORD(-1);
    parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(target->url.c_str(), DWORD(target->url.size()), 0, &parts) ||
        parts.dwHostNameLength == 0 ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
        return false;
    target->host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target->path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target->path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target->path.empty())
        target->path = L"/";
    target->port = parts.nPort;
    target->secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return true;
}

// The configured headers as WinHTTP takes them. False when one holds a line break, which
// would let a configured value add headers or end the request early, or a NUL.
bool headerLines(const HttpRequest& request, std::wstring* lines)
{
    for (const auto& header : request.headers) {
        for (const QByteArray* part : {&header.first, &header.second}) {
            if (part->contains('\r') || part->contains('\n') || part->contains('\0'))
                return false;
        }
        *lines += wide(QString::fromLatin1(header.first + ": " + header.second + "\r\n"));
    }
    return true;
}

// One request's handles, closed in the reverse order of their making: the client certificate
// outlives the request that holds it.
struct Exchange {
    Handle session;
    Handle connection;
    Certificate clientCertificate;
    Handle request;
};

// The session, its timeouts, and redirects never followed (a redirect would carry the
// headers, tokens included, to another place). The proxy is chosen first, on a session of its
// own, since WinHTTP under Wine takes a proxy only when the session is opened. False when it
// cannot be opened (the reason in `response`) or the job was abandoned meanwhile.
bool openSession(Job& job, const Target& target, Handle* session, HttpResponse& response)
{
    const int connectMs = job.request.connectTimeoutMs > 0 ? job.request.connectTimeoutMs : 1;
    // WinHTTP speaks plain HTTP to every proxy: an https:// proxy is not used in the clear.
    if (job.request.proxy.startsWith(QLatin1String("https:"), Qt::CaseInsensitive)) {
        response.error = QStringLiteral("the proxy %1 is https://, which WinHTTP cannot speak to; name it as "
                                        "http:// if it also takes plain HTTP")
                             .arg(QUrl(job.request.proxy).toString(QUrl::RemoveUserInfo));
        return false;
    }
    ProxyChoice proxy = configuredProxy(job.request.proxy);
    if (!proxy.set) {
        Handle lookup;
        lookup.value = WinHttpOpen(L"ZEMForwarder/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
        if (lookup.value) {
            const int stepMs = int(remainingMs(job));
            WinHttpSetTimeouts(lookup.value, connectMs, connectMs, stepMs, stepMs);
            proxy = userProxy(lookup.value, target.url);
        }
    }
    if (job.isAbandoned())
        return false;
    session->value =
        proxy.set ? WinHttpOpen(L"ZEMForwarder/1.0", proxy.accessType,
                                proxy.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.proxy.c_str()
                                                                                    : WINHTTP_NO_PROXY_NAME,
                                proxy.bypass.empty() || proxy.accessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY
                                    ? WINHTTP_NO_PROXY_BYPASS
                                    : proxy.bypass.c_str(),
                                0)
                  : WinHttpOpen(L"ZEMForwarder/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session->value) {
        response.error = failure("open", GetLastError());
        return false;
    }
    const int stepMs = int(remainingMs(job));
    WinHttpSetTimeouts(session->value, connectMs, connectMs, stepMs, stepMs);
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session->value, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof(redirects));
    return true;
}

// The connection and the POST with its client certificate and headers. Certificate checks
// stay as WinHTTP has them: on. No security flag is ever lowered.
bool openRequest(const HttpRequest& request, const Target& target, const std::wstring& headers,
                 Exchange& handles, HttpResponse& response)
{
    handles.connection.value = WinHttpConnect(handles.session.value, target.host.c_str(), target.port, 0);
    if (!handles.connection.value) {
        response.error = failure("connect", GetLastError());
        return false;
    }
    handles.request.value = WinHttpOpenRequest(handles.connection.value, L"POST", target.path.c_str(),
                                               nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!handles.request.value) {
        response.error = failure("request", GetLastError());
        return false;
    }
    if (target.secure && !request.clientCertificate.trimmed().isEmpty()) {
        handles.clientCertificate.value = findClientCertificate(request.clientCertificate, &response.error);
        if (!handles.clientCertificate.value)
            return false;
        if (!WinHttpSetOption(handles.request.value, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                              const_cast<CERT_CONTEXT*>(handles.clientCertificate.value),
                              sizeof(CERT_CONTEXT))) {
            response.error = failure("client certificate", GetLastError());
            return false;
        }
    }
    if (!headers.empty() && !WinHttpAddRequestHeaders(handles.request.value, headers.c_str(),
                                                      DWORD(headers.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
        response.error = failure("headers", GetLastError());
        return false;
    }
    return true;
}

// Sends the body and waits for the answer's status. A proxy that asks for credentials by
// Negotiate or NTLM gets the logged-in user's, and the request goes once more; one that asks
// otherwise, or again, leaves its 407 as the answer. False when the job was abandoned or a
// step failed (the reason in `response`, WinHTTP's code in `failed`).
bool send(Job& job, HINTERNET handle, HttpResponse& response, DWORD* failed)
{
    const HttpRequest& request = job.request;
    const DWORD length = DWORD(request.body.size());
    DWORD status = 0;
    for (bool answeredProxy = false;;) {
        if (job.isAbandoned())
            return false;
        if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                length ? const_cast<char*>(request.body.constData())
                                       : WINHTTP_NO_REQUEST_DATA,
                                length, length, 0)) {
            *failed = GetLastError();
            response.error = failure("send", *failed);
            return false;
        }
        if (job.isAbandoned())
            return false;
        if (!WinHttpReceiveResponse(handle, nullptr)) {
            *failed = GetLastError();
            response.error = failure("answer", *failed);
            return false;
        }
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            *failed = GetLastError();
            response.error = failure("status", *failed);
            return false;
        }
        if (status != HTTP_STATUS_PROXY_AUTH_REQ || answeredProxy || !answerProxy(handle))
            break;
        answeredProxy = true;
    }
    response.status = int(status);
    return true;
}

// The body up to maxResponseBody; the rest is not read, and closing the request drops it.
// A body that fails or runs past the total time leaves the answer with what has come.
void readBody(Job& job, HINTERNET handle, HttpResponse& response)
{
    char chunk[8192];
    while (response.body.size() < maxResponseBody) {
        if (job.isAbandoned() || Clock::now() >= job.deadline)
            break;
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(handle, &available) || available == 0)
            break;
        const DWORD wanted =
            std::min<DWORD>({available, DWORD(sizeof(chunk)), DWORD(maxResponseBody - response.body.size())});
        DWORD read = 0;
        if (!WinHttpReadData(handle, chunk, wanted, &read) || read == 0)
            break;
        response.body.append(chunk, int(read));
        std::lock_guard<std::mutex> lock(job.mutex);
        job.partial.body = response.body;
    }
}

// The whole exchange, on the worker thread. The caller has returned when the job is abandoned;
// the worker then stops at its next step.
HttpResponse exchange(Job& job)
{
    HttpResponse response;
    const HttpRequest& request = job.request;
    Target target;
    if (!crack(request.url, &target)) {
        response.error = QStringLiteral("WinHTTP: the URL is not an http or https URL with a host");
        return response;
    }
    std::wstring headers;
    if (!headerLines(request, &headers)) {
        response.error = QStringLiteral("a request header holds a line break or a NUL; nothing was sent");
        return response;
    }
    Exchange handles;
    if (!openSession(job, target, &handles.session, response) ||
        !openRequest(request, target, headers, handles, response))
        return response;
    DWORD failed = 0;
    if (!send(job, handles.request.value, response, &failed)) {
        if (!response.error.isEmpty() && !request.caFile.isEmpty() && isTlsFailure(failed))
            response.error += QStringLiteral("; the CA file setting is not used on Windows, where the "
                                             "system's certificate store decides");
        return response;
    }
    response.retryAfter = queryHeader(handles.request.value, WINHTTP_QUERY_RETRY_AFTER);
    response.contentType = queryHeader(handles.request.value, WINHTTP_QUERY_CONTENT_TYPE);
    response.location = queryHeader(handles.request.value, WINHTTP_QUERY_LOCATION);
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.partial = response;
        job.answered = true;
    }
    readBody(job, handles.request.value, response);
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

// WinHTTP trusts the system's certificate store alone, and the key is the one the store keeps
// with the client certificate.
const char* caFileUnused()
{
    return "the system's certificate store decides";
}

const char* clientKeyUnused()
{
    return "the key is the certificate store's";
}

std::unique_ptr<Transport> makeTransport()
{
    return std::make_unique<WinHttpTransport>();
}

} // namespace ZEM::Forwarder
