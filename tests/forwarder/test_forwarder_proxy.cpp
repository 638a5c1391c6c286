// Proxies through the real forwarder: the Proxy setting's, or by default as libcurl takes them from the
// environment (http_proxy, HTTPS_PROXY, NO_PROXY; never HTTP_PROXY). A second receiver stands as the proxy:
// it answers a request in absolute form itself and tunnels a CONNECT to loopback, or refuses it with 407.
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QUrl>

#include "tests/forwarder/fixture.h"

using namespace forwardertest;

namespace {

const char* const proxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The proxy variables as a case sets them, the process's own put back after.
class ProxyEnvironment {
public:
    ProxyEnvironment()
    {
        for (const char* name : proxyVariables) {
            if (qEnvironmentVariableIsSet(name))
                saved.append({name, qgetenv(name)});
            qunsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        for (const char* name : proxyVariables)
            qunsetenv(name);
        for (const auto& [name, value] : saved)
            qputenv(name, value);
    }

private:
    QList<QPair<const char*, QByteArray>> saved;
};

enum class Endpoint {
    Nowhere, // http:// to a port where nothing listens: only a proxy can answer
    Direct,  // http:// to the fixture's receiver
    Tls,     // https:// to a receiver behind the private CA, with that CA set
};
enum class Expect {
    ByProxy,      // the proxy answered the request itself
    Direct,       // the receiver got it, not through the proxy
    Tunnel,       // the proxy tunnelled it to the https receiver
    ProxyRefuses, // the proxy answered the CONNECT with 407: the records stay
};

} // namespace

class Proxy : public EngineTest {
protected:
    Receiver proxy;
    Receiver tls{Receiver::Accepts::Both, Receiver::Tls::PrivateCa};
};

TEST_F(Proxy, TheSettingOrElseTheEnvironmentsProxyVariablesAreHonouredAndHttpProxyIsNot)
{
    struct Case {
        const char* what;
        QList<QPair<const char*, const char*>> variables; // "proxy" stands for the proxy's URL
        Endpoint endpoint;
        QJsonArray proxyAnswers;
        Expect expect;
        const char* setting = "system"; // the Proxy setting; "proxy" stands for the proxy's URL
    };
    const QJsonArray refuse{QJsonObject{{QStringLiteral("status"), 407}}};
    const Case cases[] = {
        {"http_proxy", {{"http_proxy", "proxy"}}, Endpoint::Nowhere, {}, Expect::ByProxy},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", "proxy"}}, Endpoint::Direct, {}, Expect::Direct},
        {"NO_PROXY names the host",
         {{"http_proxy", "proxy"}, {"NO_PROXY", "127.0.0.1"}},
         Endpoint::Direct,
         {},
         Expect::Direct},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "proxy"}}, Endpoint::Tls, {}, Expect::Tunnel},
        {"a proxy that wants credentials",
         {{"HTTPS_PROXY", "proxy"}},
         Endpoint::Tls,
         refuse,
         Expect::ProxyRefuses},
        {"the Proxy setting names one", {}, Endpoint::Nowhere, {}, Expect::ByProxy, "proxy"},
        {"the Proxy setting tunnels https", {}, Endpoint::Tls, {}, Expect::Tunnel, "proxy"},
        {"Proxy none wins over the variables",
         {{"http_proxy", "proxy"}},
         Endpoint::Direct,
         {},
         Expect::Direct,
         "none"},
    };
    const QByteArray proxyUrl = QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()).toUtf8();
    const QString nowhere = QStringLiteral("http://127.0.0.1:9/v1/logs");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inspector.reset();
        dir.remove();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        config.logsUrl = c.endpoint == Endpoint::Nowhere  ? nowhere
                         : c.endpoint == Endpoint::Direct ? receiver.url()
                                                          : tls.tlsUrl();
        config.certificateFile = c.endpoint == Endpoint::Tls ? Receiver::tlsFile("ca-cert.pem") : QString();
        config.proxy =
            QByteArray(c.setting) == "proxy" ? QString::fromUtf8(proxyUrl) : QString::fromLatin1(c.setting);
        proxy.script(c.proxyAnswers);
        const int proxied = proxy.requests().size();
        const int direct = receiver.requests().size();
        const int tunnelled = tls.requests().size();
        const int tunnels = proxy.tunnels().size();
        const ProxyEnvironment environment;
        for (const auto& [name, value] : c.variables)
            qputenv(name, QByteArray(value) == "proxy" ? proxyUrl : QByteArray(value));
        start();
        log(3);
        commitAndLook();
        const auto lastError = [this] {
            return store().meta(ZEM::Forwarder::MetaKey::LastError).toStdString();
        };
        switch (c.expect) {
        case Expect::ByProxy:
            ASSERT_TRUE(proxy.waitRequests(proxied + 1)) << lastError();
            EXPECT_EQ(proxy.requests().last().value(QStringLiteral("path")).toString(), nowhere);
            break;
        case Expect::Direct:
            ASSERT_TRUE(receiver.waitRequests(direct + 1)) << lastError();
            EXPECT_EQ(receiver.requests().last().value(QStringLiteral("path")).toString(),
                      QStringLiteral("/v1/logs"));
            EXPECT_EQ(proxy.requests().size(), proxied);
            break;
        case Expect::Tunnel:
            ASSERT_TRUE(tls.waitRequests(tunnelled + 1)) << lastError();
            ASSERT_TRUE(proxy.waitTunnels(tunnels + 1));
            EXPECT_EQ(proxy.tunnels().last(),
                      qMakePair(QStringLiteral("127.0.0.1:%1").arg(QUrl(tls.tlsUrl()).port()), 200));
            break;
        case Expect::ProxyRefuses:
            ASSERT_TRUE(proxy.waitTunnels(tunnels + 1));
            clock.advance(0);
            EXPECT_EQ(proxy.tunnels().last().second, 407);
            EXPECT_EQ(counter("paused"), 3);
            EXPECT_TRUE(
                store().meta(ZEM::Forwarder::MetaKey::LastError).startsWith(QStringLiteral("HTTP 407")))
                << lastError();
            EXPECT_EQ(storedIds().size(), 3);
            EXPECT_EQ(tls.requests().size(), tunnelled);
            stop();
            continue;
        }
        clock.advance(0);
        EXPECT_EQ(counter("uploaded"), 3) << lastError();
        EXPECT_TRUE(storedIds().isEmpty());
        stop();
    }
}
