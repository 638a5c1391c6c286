// The WinHTTP transport against a receiver on 127.0.0.1 that answers as each case scripts it,
// with the user's and the machine's proxy settings and the user's certificate store as each
// case sets them.
#include "peers/forwarder/transport.h"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace ZEM::Forwarder;
using Clock = std::chrono::steady_clock;

namespace {

// Carried as the Authorization value by each request logsRequest() builds. Tests look for the
// fragment s3cr3t in error texts, so changing the token means changing those checks too.
const QByteArray secret = "Bearer s3cr3t-token";

// The order matters: servesMany() compares with Proxy, so a script placed before it serves one
// connection and then ends the thread, while one placed from Proxy on keeps serving.
enum class Script {
    Ok,          // 200 with a JSON body
    Unavailable, // 503 with Retry-After
    Redirect,    // 307 to elsewhere
    Reset,       // the connection reset after the request
    Hang,        // the request read, never answered
    PlainAtOnce, // an HTTP answer before anything is read, as to a TLS hello
    Closed,      // nothing listens on the port
    Full,        // a listener whose backlog is full, so a connection is never taken
    // Over and again, on each connection it is given:
    Proxy,          // 200 to every request, as a proxy that passes it on
    ProxyNegotiate, // 407 offering Negotiate and NTLM, 200 once Proxy-Authorization comes
    ProxyBasic,     // 407 offering Basic only
    Script,         // 200 with the proxy configuration script set by setScript()
};

// The test thread constructs and queries it while a thread of its own accepts and answers. mutex_
// guards request_, requests_, script_text_ and stopping_. The script, port and listener are set
// before the thread starts, and the listener is closed only after the thread is joined, so they
// are read without the lock.
class Receiver {
public:
    // When this returns the port is known and, except for Closed, already listening. A test can
    // therefore post at once without waiting for the thread.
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
        // The address was bound with port 0, which lets the system pick a free one. Reading it
        // back gives url() its port and also puts it into address, which the fillers below connect
        // to.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The port was bound a moment ago and is given up again, so its number is a real one with
        // no listener behind it. No thread is started.
        if (script_ == Script::Closed) {
            closesocket(listener_);
            listener_ = INVALID_SOCKET;
            return;
        }
        // Nothing ever accepts here: there is no thread, and the fillers' own connects use up the
        // backlog, which is asked for as zero. A later client is left waiting in its connect.
        if (script_ == Script::Full) {
            listen(listener_, 0);
            for (SOCKET& filler : fillers_) {
                filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                // A blocking connect() could itself wait on the full backlog and stall the
                // constructor. Non-blocking, it returns at once and the attempt goes on in the
                // background.
                u_long nonBlocking = 1;
                ioctlsocket(filler, FIONBIO, &nonBlocking);
                connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            }
            return;
        }
        listen(listener_, 4);
        // Started last, since serve() uses the listener and the script straight away without
        // locking.
        thread_ = std::thread([this] { serve(); });
    }

    // The order is stop, wake, join, close. A thread waiting in answer() is woken by the
    // notification, and one polling in readable() sees stopping_ within about 20 ms. The listener
    // is closed after the join because the thread may still be selecting on it.
    ~Receiver()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock so that a waiter cannot check its predicate, miss the
            // notification and then sleep for good.
            stopping_ = true;
        }
        changed_.notify_all();
        for (SOCKET filler : fillers_) {
            if (filler != INVALID_SOCKET)
                closesocket(filler);
        }
        if (thread_.joinable())
            thread_.join();
        if (listener_ != INVALID_SOCKET)
            closesocket(listener_);
    }

    // The scheme changes only the text of the URL. The receiver speaks plain HTTP whatever it
    // says, which is how the https cases get a failing handshake.
    QString url(const char* scheme = "http") const
    {
        return QStringLiteral("%1://127.0.0.1:%2/v1/logs").arg(QLatin1String(scheme)).arg(port_);
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    // As a proxy is named: under another name than the receiver's, since WinHTTP under Wine
    // takes a proxy on the receiver's own host name for no proxy at all.
    QString proxyAddress() const { return QStringLiteral("localhost:%1").arg(port_); }

    // The first request over all connections, or empty when none has come. Later requests do not
    // replace it; requests() has them all.
    QByteArray request()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

    // In order of arrival. A request is added before it is answered, so once post() has returned
    // with this receiver's answer, the request is already in the list.
    QList<QByteArray> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // To be called before the request that should get the script; answer() reads the text anew for
    // each one.
    void setScript(const QByteArray& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script_text_ = text;
    }

    // Waits without a time limit, so a request must be on its way. Once one has arrived it returns
    // at once, since request_ is never emptied.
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

    // Returns the header block and as much body as Content-Length announces. If the peer closes,
    // the read fails or the receiver stops, it returns what has come so far, which is empty when
    // nothing had begun.
    QByteArray readRequest(SOCKET client)
    {
        QByteArray bytes;
        char buffer[4096];
        for (;;) {
            const int end = bytes.indexOf("\r\n\r\n");
            if (end >= 0) {
                int length = 0;
                for (const QByteArray& line : bytes.left(end).split('\n')) {
                    // The prefix is 15 characters long, hence mid(15), and trimmed() also drops
                    // the carriage return that splitting at the line feed leaves. Without this
                    // header the length stays 0 and the request ends at its blank line, as for a
                    // fetch of the proxy script.
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toInt();
                }
                // The 4 is the blank line's own \r\n\r\n. With that found at 200 and the 19-byte
                // body of logsRequest(), the request is complete at 223 bytes; until then the loop
                // reads on.
                if (bytes.size() >= end + 4 + length)
                    return bytes;
            }
            // Nor a recv() on a connection WinHTTP keeps open.
            if (!readable(client))
                return bytes;
            const int got = recv(client, buffer, sizeof(buffer), 0);
            // Zero is an orderly close by the peer and a negative value an error, such as a reset
            // after an abort.
            if (got <= 0)
                return bytes;
            bytes.append(buffer, got);
        }
    }

    // Rests on the order of the enumerators in Script.
    bool servesMany() const { return script_ >= Script::Proxy; }

    // Waits until `socket` can be read or the receiver stops.
    bool readable(SOCKET socket)
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_)
                    return false;
            }
            fd_set set;
            FD_ZERO(&set);
            FD_SET(socket, &set);
            // 20 ms, the longest a stop goes unnoticed here. It is built anew on each round, as is
            // the set, which select() overwrites.
            timeval wait = {0, 20000};
            const int ready = select(0, &set, nullptr, nullptr, &wait);
            // Zero is a timeout and goes round again to look at stopping_. A negative result is an
            // error and counts as not readable. A connection the peer has closed counts as
            // readable, and recv() then tells.
            if (ready != 0)
                return ready > 0;
        }
    }

    void serve()
    {
        // Connections are served one after another, so a second client waits in the backlog until
        // the first connection is done. With a single-connection script the thread ends after the
        // first, while the listener stays open until the destructor.
        for (;;) {
            // Under Wine, closing the listener does not end an accept() blocked on it.
            if (!readable(listener_))
                return;
            const SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET)
                return;
            const bool more = serveOne(client);
            closesocket(client);
            if (!more)
                return;
        }
    }

    // One connection; whether another may come.
    bool serveOne(SOCKET client)
    {
        // Nothing is read or recorded, so request() stays empty for this script. The client's TLS
        // hello meets an HTTP status line instead of a handshake.
        if (script_ == Script::PlainAtOnce) {
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            return false;
        }
        // One round for the single-connection scripts. For the others it goes on taking requests
        // from the same connection, as a client keeping it alive sends them, until a read comes
        // back empty.
        do {
            const QByteArray request = readRequest(client);
            // Empty means that the client closed or the receiver is stopping. With a script that
            // serves many, serve() goes back to readable(), which tells the two apart.
            if (request.isEmpty())
                return servesMany();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (request_.isEmpty())
                    request_ = request;
                requests_.append(request);
            }
            // Before the answer, so that waitForRequest() wakes even under Hang, where answer()
            // does not return until the receiver stops.
            changed_.notify_all();
            answer(client, request);
        } while (servesMany());
        return false;
    }

    void answer(SOCKET client, const QByteArray& request)
    {
        // The leading line break ties the match to the start of a header line, and lower-casing
        // allows for header names in any case.
        const bool authorized = request.toLower().contains("\r\nproxy-authorization:");
        switch (script_) {
        case Script::Ok:
        case Script::Proxy:
            // The length is that of the JSON body, 21 bytes; the two must be changed together, or
            // the client would wait for more or cut the body short.
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
                            "{\"partialSuccess\":{}}");
            break;
        // Any Proxy-Authorization is accepted without a look at its content, so a handshake of
        // several steps ends at its first. The empty body leaves the connection open for the
        // repeated request, which NTLM needs because it authenticates a connection.
        case Script::ProxyNegotiate:
            if (authorized)
                sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            else
                sendAll(client,
                        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
                        "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
            break;
        // Answers 407 even if credentials come, so a client that kept trying would show up as
        // further entries in requests().
        case Script::ProxyBasic:
            sendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n");
            break;
        // The text is copied under the lock and sent after it is released, so a slow send cannot
        // hold up the test thread.
        case Script::Script: {
            QByteArray script;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                script = script_text_;
            }
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                            "Content-Length: " +
                                QByteArray::number(script.size()) + "\r\n\r\n" + script);
            break;
        }
        case Script::Unavailable:
            sendAll(client,
                    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\nContent-Length: 4\r\n\r\nbusy");
            break;
        case Script::Redirect:
            sendAll(client, "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:9/v1/logs\r\n"
                            "Content-Length: 0\r\n\r\n");
            break;
        case Script::Reset: {
            // Lingering switched on with a time of zero makes the closesocket() in serve() send a
            // reset and not an orderly close. The request has been read in full by then and no
            // answer written.
            linger abrupt = {1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abrupt), sizeof(abrupt));
            break;
        }
        // Reached by Hang alone: Closed and Full have no thread, and PlainAtOnce returns before
        // this. The connection stays open and silent until the destructor, and the wait gives up
        // the mutex so the test can still read the request.
        default: {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_; });
            break;
        }
        }
    }

    Script script_;
    SOCKET listener_ = INVALID_SOCKET;
    QList<QByteArray> requests_;
    QByteArray script_text_;
    // Used by Full only. INVALID_SOCKET marks a slot the destructor has nothing to close for.
    SOCKET fillers_[4] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
    quint16 port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    QByteArray request_;
    bool stopping_ = false;
};

// The user's Internet options for connections, as the system's dialog writes them, for one
// case; what was there before comes back after it.
class UserProxy {
public:
    // Bits that may be combined: ScriptUrl | Fixed gives 6, a script together with a fixed proxy.
    enum : DWORD { Direct = 1, Fixed = 2, ScriptUrl = 4, AutoDetect = 8 };

    // Saves the present value, then writes one built from the arguments. It must live until the
    // post under test has returned, as the destructor puts the old value back.
    UserProxy(DWORD flags, const QString& proxy, const QString& bypass = QString(),
              const QString& script = QString())
    {
        // Creates the key if the user has none yet. The handle is kept open because the destructor
        // needs it to restore or delete the value.
        RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                        &key_, nullptr);
        DWORD size = 0;
        // The first query asks only for the size, the second fetches the bytes. had_ becomes true
        // only if both succeed; otherwise the destructor deletes the value instead of restoring
        // it.
        if (RegQueryValueExW(key_, valueName, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            saved_.resize(int(size));
            had_ = RegQueryValueExW(key_, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_.data()),
                                    &size) == ERROR_SUCCESS;
        }
        QByteArray blob;
        // Appends the four bytes as they lie in memory, which on Windows is little-endian: 4
        // becomes 04 00 00 00.
        const auto number = [&](DWORD value) { blob.append(reinterpret_cast<const char*>(&value), 4); };
        // A length and then the characters, without a terminator: localhost:8080 is written as 14
        // and its 14 bytes, and an empty string as a bare 0. The fields have no other separator,
        // so their order must stay as it is.
        const auto text = [&](const QString& value) {
            number(DWORD(value.toLatin1().size()));
            blob.append(value.toLatin1());
        };
        number(0x46);
        // Counts the instances in this process, so two cases with equal settings still write
        // different values.
        number(++counter_);
        number(flags);
        text(proxy);
        text(bypass);
        text(script);
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(RegSetValueExW(key_, valueName, 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(blob.constData()), DWORD(blob.size())),
                  ERROR_SUCCESS);
    }

    ~UserProxy()
    {
        if (had_)
            RegSetValueExW(key_, valueName, 0, REG_BINARY, reinterpret_cast<const BYTE*>(saved_.constData()),
                           DWORD(saved_.size()));
        else
            RegDeleteValueW(key_, valueName);
        RegCloseKey(key_);
    }

private:
    static constexpr const wchar_t* keyPath =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* valueName = L"DefaultConnectionSettings";
    static inline DWORD counter_ = 0;
    HKEY key_ = nullptr;
    QByteArray saved_;
    // Tells a value that was absent from one that was there but empty.
    bool had_ = false;
};

// The machine's WinHTTP proxy (what `netsh winhttp set proxy` sets) for one case.
class MachineProxy {
public:
    // Needs the right to change machine-wide settings, so without elevation the expectation fails
    // and shows the error code. The bypass list is left null, so no host is exempt from the proxy.
    explicit MachineProxy(const QString& proxy)
    {
        WINHTTP_PROXY_INFO info = {};
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        // A local copy because lpszProxy points to writable characters; it has to last until the
        // call below is done.
        std::wstring name = proxy.toStdWString();
        info.lpszProxy = &name[0];
        EXPECT_TRUE(WinHttpSetDefaultProxyConfiguration(&info)) << GetLastError();
    }

    ~MachineProxy()
    {
        WINHTTP_PROXY_INFO info = {};
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        WinHttpSetDefaultProxyConfiguration(&info);
    }
};

// A self-signed certificate in the user's personal store for one case, with its private key
// or without; taken out again after it.
class StoredCertificate {
public:
    // Makes a key pair in a named container, signs a certificate with it and puts that into the
    // store. Only the store entry differs between the two kinds: the container exists in both, but
    // without the key the entry holds no reference to it.
    StoredCertificate(const wchar_t* subject, bool withKey)
    {
        std::wstring container = L"zem-test-";
        container += subject;
        container_ = container;
        BYTE encoded[512];
        CERT_NAME_BLOB name = {sizeof(encoded), encoded};
        // name.cbData goes in as the size of the buffer and comes out as the length of the encoded
        // name, which the signing below relies on.
        EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, encoded,
                                   &name.cbData, nullptr));
        // Names the container the key lives in. The certificate made below carries this as a
        // property, through which a user of the store later finds the private key.
        CRYPT_KEY_PROV_INFO key = {};
        key.pwszContainerName = &container_[0];
        key.dwProvType = PROV_RSA_FULL;
        key.dwKeySpec = AT_KEYEXCHANGE;
        HCRYPTPROV provider = 0;
        // Removes a container left by a run that ended before its destructor, since
        // CRYPT_NEWKEYSET fails if the name exists. The result is not checked, as there is usually
        // nothing to delete.
        CryptAcquireContextW(&provider, container_.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        EXPECT_TRUE(
            CryptAcquireContextW(&provider, container_.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
            << GetLastError();
        HCRYPTKEY generated = 0;
        // The upper 16 bits of the flags hold the key length in bits, here 2048. Destroying the
        // handle afterwards leaves the pair itself in the container.
        EXPECT_TRUE(CryptGenKey(provider, AT_KEYEXCHANGE, CRYPT_EXPORTABLE | (2048u << 16), &generated));
        CryptDestroyKey(generated);
        const PCCERT_CONTEXT made =
            CertCreateSelfSignCertificate(provider, &name, 0, &key, nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(made) << GetLastError();
        CryptReleaseContext(provider, 0);
        // store_ and stored_ are still null here, which the destructor allows for; it then only
        // deletes the container.
        if (!made)
            return;
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        // Adding the context copies its properties too, the key reference among them. Adding just
        // the encoded bytes stores the certificate without that reference. Either way stored_ is
        // the store's own entry, which the destructor deletes.
        if (withKey)
            EXPECT_TRUE(
                CertAddCertificateContextToStore(store_, made, CERT_STORE_ADD_REPLACE_EXISTING, &stored_));
        else
            EXPECT_TRUE(CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, made->pbCertEncoded,
                                                         made->cbCertEncoded, CERT_STORE_ADD_REPLACE_EXISTING,
                                                         &stored_));
        // Written through at once, as Windows does and Wine does only when told.
        CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        // A SHA-1 hash has 20 bytes, so the thumbprint becomes 40 hex digits.
        BYTE hash[20];
        DWORD size = sizeof(hash);
        CertGetCertificateContextProperty(made, CERT_SHA1_HASH_PROP_ID, hash, &size);
        thumbprint_ = QByteArray(reinterpret_cast<const char*>(hash), int(size)).toHex();
        CertFreeCertificateContext(made);
    }

    ~StoredCertificate()
    {
        if (stored_)
            CertDeleteCertificateFromStore(stored_); // frees it
        if (store_) {
            // Commits the removal as the constructor committed the addition, so the certificate
            // does not stay behind for the next case.
            CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
            CertCloseStore(store_, 0);
        }
        // Deleting a key set yields no handle, so there is nothing to release afterwards.
        HCRYPTPROV provider = 0;
        CryptAcquireContextW(&provider, container_.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }

    // Lower-case hex, as QByteArray::toHex writes it.
    QByteArray thumbprint() const { return thumbprint_; }

private:
    std::wstring container_;
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT stored_ = nullptr;
    QByteArray thumbprint_;
};

// The connect timeout is 2 seconds and the total one 10 unless given. Tests of one limit move the
// other well out of its way, so that the elapsed time shows which of them acted.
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

// On the steady clock, so a change of the system time during a test does not disturb the bounds.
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
    // The body must follow the blank line directly and end the request, so chunked framing or
    // stray bytes after it would fail here.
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
        // 0 stands for no HTTP answer at all. The loop derives from it whether an error text is
        // expected.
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
        // An HTTP status, even 503 or 307, comes with an empty error; a failure before an answer
        // comes with status 0 and a text.
        EXPECT_EQ(response.error.isEmpty(), c.status != 0) << response.error.toStdString();
        EXPECT_FALSE(response.error.contains(QLatin1String("s3cr3t")));
    }
}

TEST(TransportWinHttp, HeaderWithLineBreakIsRefusedBeforeSending)
{
    Receiver receiver(Script::Ok);
    HttpRequest request = logsRequest(receiver.url());
    // Sent as it is, the value would end its line and add X-Injected as a header of its own. It
    // holds s3cr3t so that an error quoting it is caught below.
    request.headers.append(qMakePair(QByteArray("X-Scope"), QByteArray("s3cr3t\r\nX-Injected: 1")));
    const HttpResponse response = makeTransport()->post(request);

    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error.isEmpty());
    EXPECT_FALSE(response.error.contains(QLatin1String("s3cr3t")));
    // The refusal must come before anything is sent: the receiver would have recorded a request
    // before answering it.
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
    // Shows that the request had arrived, so the time ran out while waiting for the answer and not
    // while connecting.
    EXPECT_FALSE(receiver.request().isEmpty());
    // A little under the 500 ms limit to allow for timer granularity. The upper bound is generous
    // to a slow machine yet below the default total of 10 seconds, so a limit that was ignored
    // would show.
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 5000);
}

TEST(TransportWinHttp, ConnectionNeverTakenIsEndedByTheConnectTimeout)
{
    Receiver receiver(Script::Full);
    // With 60 seconds in total, only the connect timeout of 300 ms can end the post inside the
    // bounds checked below.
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
    // One transport for both posts, since the test is also about what abort() leaves behind in it.
    const std::unique_ptr<Transport> transport = makeTransport();
    HttpResponse response;
    std::thread uploader([&] { response = transport->post(logsRequest(receiver.url(), 120000)); });
    // Without this wait, abort() could run before the post had begun, and the test would not cover
    // a request in flight.
    receiver.waitForRequest();
    const auto aborted = Clock::now();
    transport->abort();
    // The response is written by the other thread, so it may be read only after the join.
    uploader.join();

    EXPECT_LT(millisecondsSince(aborted), 2000);
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error.isEmpty());

    const auto again = Clock::now();
    // The same transport must refuse at once: its total timeout is two minutes, so ending within
    // two seconds comes from the earlier abort.
    const HttpResponse later = transport->post(logsRequest(receiver.url(), 120000));
    EXPECT_EQ(later.status, 0);
    EXPECT_FALSE(later.error.isEmpty());
    EXPECT_LT(millisecondsSince(again), 2000);
}

TEST(TransportWinHttp, TheProxyIsTheUsersThenTheMachines)
{
    enum class Via { UserProxy, MachineProxy, Direct };
    // Unreachable gives the URL of a port where nobody listens, so loading the script fails. With
    // None no script URL is set.
    enum class Pac { None, Proxy, Direct, Unreachable };
    struct Case {
        const char* name;
        DWORD flags;
        bool userProxy;
        const char* bypass;
        Pac pac;
        bool machineProxy;
        Via via;
    };
    const Case cases[] = {
        {"the user's fixed proxy, before the machine's", UserProxy::Fixed, true, "", Pac::None, true,
         Via::UserProxy},
        {"the user's bypass list", UserProxy::Fixed, true, "127.0.0.1;<local>", Pac::None, true, Via::Direct},
        {"the user's configuration script", UserProxy::ScriptUrl, false, "", Pac::Proxy, true,
         Via::UserProxy},
        {"a script's DIRECT, before the machine's proxy", UserProxy::ScriptUrl, false, "", Pac::Direct, true,
         Via::Direct},
        {"a script that cannot be loaded, then the user's fixed proxy",
         UserProxy::ScriptUrl | UserProxy::Fixed, true, "", Pac::Unreachable, true, Via::UserProxy},
        {"a script that cannot be loaded and no fixed proxy, then the machine's", UserProxy::ScriptUrl, false,
         "", Pac::Unreachable, true, Via::MachineProxy},
        {"nothing of the user's, then the machine's", UserProxy::Direct, false, "", Pac::None, true,
         Via::MachineProxy},
        {"nothing anywhere", UserProxy::Direct, false, "", Pac::None, false, Via::Direct},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver target(Script::Ok);
        Receiver userProxy(Script::Proxy);
        Receiver machineProxy(Script::Proxy);
        Receiver pac(Script::Script);
        Receiver closed(Script::Closed);
        // The script ignores its arguments and gives one answer for each URL, such as PROXY
        // localhost:5000. It is set in each case, but only Proxy and Direct point the user's
        // settings at it.
        pac.setScript(c.pac == Pac::Direct
                          ? QByteArray("function FindProxyForURL(url, host) { return \"DIRECT\"; }")
                          : "function FindProxyForURL(url, host) { return \"PROXY " +
                                userProxy.proxyAddress().toLatin1() + "\"; }");
        const QString script = c.pac == Pac::None ? QString()
                               : c.pac == Pac::Unreachable
                                   ? QStringLiteral("http://%1/proxy.pac").arg(closed.address())
                                   : QStringLiteral("http://%1/proxy.pac").arg(pac.address());
        // Declared after the receivers, so the settings are put back before the receivers they
        // name go away.
        UserProxy user(c.flags, c.userProxy ? userProxy.proxyAddress() : QString(),
                       QString::fromLatin1(c.bypass), script);
        std::unique_ptr<MachineProxy> machine;
        if (c.machineProxy)
            machine = std::make_unique<MachineProxy>(machineProxy.proxyAddress());

        const HttpResponse response = makeTransport()->post(logsRequest(target.url()));
        EXPECT_EQ(response.status, 200) << response.error.toStdString();
        Receiver& expected = c.via == Via::UserProxy      ? userProxy
                             : c.via == Via::MachineProxy ? machineProxy
                                                          : target;
        // Joined into one text so that a failure shows at a glance where the request went and not
        // just that one count was wrong.
        const auto counts = [&](int direct, int byUser, int byMachine) {
            return QStringLiteral("direct %1, user's proxy %2, machine's proxy %3")
                .arg(direct)
                .arg(byUser)
                .arg(byMachine)
                .toStdString();
        };
        // The comparisons turn into 0 or 1, so exactly one receiver must have had exactly one
        // request. For Direct the text is: direct 1, user's proxy 0, machine's proxy 0. Fetches of
        // the script go to pac and are not counted.
        EXPECT_EQ(
            counts(target.requests().size(), userProxy.requests().size(), machineProxy.requests().size()),
            counts(c.via == Via::Direct, c.via == Via::UserProxy, c.via == Via::MachineProxy));
        // Through a proxy the request names the whole URL.
        const QByteArray line = expected.request().left(expected.request().indexOf("\r\n"));
        EXPECT_EQ(line.toStdString(), c.via == Via::Direct
                                          ? std::string("POST /v1/logs HTTP/1.1")
                                          : "POST " + target.url().toStdString() + " HTTP/1.1");
    }
}

// The Proxy setting's own choice wins over the user's and the machine's: its proxy, or none.
// An https:// proxy is refused by name: WinHTTP would speak to it in plain HTTP.
TEST(TransportWinHttp, TheProxySettingWinsOverTheSystemsProxies)
{
    enum class Via { Configured, Direct, Nothing };
    const std::pair<const char*, Via> cases[] = {
        {"http://", Via::Configured}, {"none", Via::Direct}, {"https://", Via::Nothing}};
    for (const auto& [setting, via] : cases) {
        SCOPED_TRACE(setting);
        Receiver target(Script::Ok);
        Receiver userProxy(Script::Proxy);
        Receiver machineProxy(Script::Proxy);
        Receiver configured(Script::Proxy);
        // Both system proxies are set in each case, so falling back to either would show in its
        // requests, even where nothing should be sent.
        UserProxy user(UserProxy::Fixed, userProxy.proxyAddress());
        MachineProxy machine(machineProxy.proxyAddress());
        HttpRequest request = logsRequest(target.url());
        request.proxy = QString::fromLatin1(setting);
        if (request.proxy.endsWith(QLatin1String("://")))
            request.proxy += configured.proxyAddress();

        const HttpResponse response = makeTransport()->post(request);
        EXPECT_EQ(response.status, via == Via::Nothing ? 0 : 200) << response.error.toStdString();
        EXPECT_EQ(userProxy.requests().size() + machineProxy.requests().size(), 0);
        EXPECT_EQ(target.requests().size(), via == Via::Direct ? 1 : 0);
        EXPECT_EQ(configured.requests().size(), via == Via::Configured ? 1 : 0);
        if (via == Via::Nothing) {
            EXPECT_TRUE(response.error.contains(QStringLiteral("which WinHTTP cannot speak to")))
                << response.error.toStdString();
        }
    }
}

TEST(TransportWinHttp, AProxyAskingForCredentialsGetsTheUsersOnceOrItsAnswerStands)
{
    struct Case {
        const char* name;
        Script script;
        // Whether the proxy should see the request more than once.
        bool resent;
    };
    const Case cases[] = {
        {"Negotiate or NTLM: the logged-in user's, and the request again", Script::ProxyNegotiate, true},
        {"Basic: nothing to answer with", Script::ProxyBasic, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver target(Script::Ok);
        Receiver proxy(c.script);
        UserProxy user(UserProxy::Fixed, proxy.proxyAddress());

        const HttpResponse response = makeTransport()->post(logsRequest(target.url()));
        const QList<QByteArray> requests = proxy.requests();
        // ASSERT here, because first() and last() below must not be called on an empty list.
        ASSERT_FALSE(requests.isEmpty());
        // Credentials must not be offered before the proxy has asked for them.
        EXPECT_FALSE(requests.first().toLower().contains("proxy-authorization:"));
        EXPECT_EQ(requests.size() > 1, c.resent);
        // The proxy lets the request on once it has the user's answer; else its 407 stands.
        const bool authorized = requests.last().toLower().contains("\r\nproxy-authorization:");
        // The expected status follows from what the proxy received, by the same rule answer()
        // uses. Under Negotiate both outcomes pass: 200 if credentials were sent, 407 if none
        // could be.
        EXPECT_EQ(response.status, authorized ? 200 : 407) << response.error.toStdString();
        if (!authorized) { // sent again once only
            EXPECT_EQ(requests.size(), c.resent ? 2 : 1);
        }
        EXPECT_TRUE(response.error.isEmpty()) << response.error.toStdString();
        // The proxy answers by itself and passes nothing on, so a request at the target would mean
        // the proxy had been bypassed.
        EXPECT_TRUE(target.requests().isEmpty());
        // The repeated request must carry the body again, not just the headers.
        EXPECT_TRUE(requests.last().endsWith(R"({"resourceLogs":[]})"));
    }
}

TEST(TransportWinHttp, TheClientCertificateIsTakenFromTheStoreByThumbprintOrSubject)
{
    // Both certificates stay in the store for all the cases, so each lookup has to pick the right
    // one or tell that its key is missing.
    const StoredCertificate withKey(L"CN=zem-client-test, O=ZEM Tests", true);
    const StoredCertificate withoutKey(L"CN=zem-keyless-test", false);
    const QByteArray thumbprint = withKey.thumbprint().toUpper();
    QByteArray spaced;
    // Puts a space and a colon by turns after each pair: AB12CD34 becomes AB 12:CD 34:. The last
    // pair of a 40-digit thumbprint starts at 38, so a colon ends the text, and trimmed() leaves
    // it there.
    for (int i = 0; i < thumbprint.size(); i += 2)
        spaced += thumbprint.mid(i, 2) + (i % 4 ? ":" : " ");
    struct Case {
        const char* name;
        QString certificate;
        const char* errorNames; // the part of the error that names what was not found; null when found
    };
    const Case cases[] = {
        {"by thumbprint, with spaces, colons and the direction mark a copy brings",
         QChar(0x200E) + QString::fromLatin1(spaced.trimmed()), nullptr},
        {"by a part of the subject", QStringLiteral("zem-client-test"), nullptr},
        {"an unknown thumbprint",
         QStringLiteral("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00 11 22 33"),
         "with thumbprint \"00112233445566778899aabbccddeeff00112233\" is not found"},
        {"an unknown subject", QStringLiteral("CN=nobody here"),
         "with a subject holding \"CN=nobody here\" is not found"},
        {"a certificate without its private key", QString::fromLatin1(withoutKey.thumbprint()),
         "there only without its private key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The post fails in each case, so no server certificate is needed. What tells a
        // certificate that was found from one that was not is the wording of the error.
        Receiver receiver(Script::PlainAtOnce);
        HttpRequest request = logsRequest(receiver.url("https"));
        request.clientCertificate = c.certificate;
        const HttpResponse response = makeTransport()->post(request);
        EXPECT_EQ(response.status, 0);
        if (c.errorNames) {
            EXPECT_TRUE(response.error.contains(QLatin1String(c.errorNames))) << response.error.toStdString();
        } else {
            // Found, the request goes, and the plain answer fails the TLS handshake.
            EXPECT_FALSE(response.error.contains(QLatin1String("client certificate")))
                << response.error.toStdString();
            EXPECT_FALSE(response.error.isEmpty());
        }
    }
}

TEST(TransportWinHttp, AFailedHandshakeSaysThatTheCaFileIsNotUsed)
{
    // The handshake fails the same way in both rounds, so only the setting can account for a
    // difference in the error.
    for (const bool withCaFile : {true, false}) {
        SCOPED_TRACE(withCaFile ? "a CA file set" : "none set");
        Receiver receiver(Script::PlainAtOnce);
        HttpRequest request = logsRequest(receiver.url("https"));
        if (withCaFile)
            request.caFile = QStringLiteral("C:\\ZEM\\private-ca.pem");
        const HttpResponse response = makeTransport()->post(request);
        EXPECT_EQ(response.status, 0);
        EXPECT_TRUE(response.error.contains(QLatin1String("TLS"))) << response.error.toStdString();
        // Compared with withCaFile, so the hint must be there when a file is set and must be
        // absent when none is.
        EXPECT_EQ(response.error.contains(QLatin1String("the CA file setting is not used on Windows")),
                  withCaFile)
            << response.error.toStdString();
    }
}
