// https through the real forwarder, as an administrator configures it: a receiver behind a
// private CA, one that demands a client certificate, and the settings that must never make
// the forwarder trust a certificate it has no reason to. The CA, the receiver's and the
// clients' certificates are made by the receiver's set-up (install.sh). libcurl only: WinHTTP
// trusts the system's store.
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QMap>
#include <QtCore/QProcess>

#include <map>

#include "tests/forwarder/fixture.h"

using namespace forwardertest;

namespace {

using Environment = QMap<QByteArray, QByteArray>;

// What the settings name, by the receiver's set-up's file names; a name with a slash stands
// as it is.
QByteArray tlsPath(const char* name)
{
    return QByteArray(name).contains('/') ? QByteArray(name) : QFile::encodeName(Receiver::tlsFile(name));
}

struct Case {
    const char* what;
    Receiver::Tls receiver;
    const char* host;        // in the endpoint's URL
    Environment environment; // beside the endpoint: file settings by tlsPath's names
    bool delivered;
    const char* errorHas;      // in the last error, when not delivered (any case)
    bool receiverRefuses;      // the receiver itself refused the handshake
    const char* clientSubject; // as the receiver saw it, when delivered
};

class Tls : public EngineTest {
protected:
    // The forwarder as OTEL_EXPORTER_OTLP_* configure it, to that receiver's https port.
    void configure(const Case& c, Receiver& to)
    {
        Environment environment;
        for (auto it = c.environment.begin(); it != c.environment.end(); ++it)
            environment.insert(it.key(),
                               it.key().endsWith("INSECURE") ? it.value() : tlsPath(it.value().constData()));
        QString url = to.tlsUrl();
        url.replace(QStringLiteral("127.0.0.1"), QString::fromLatin1(c.host));
        environment.insert("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", url.toUtf8());
        config = ZEM::Forwarder::readConfig(
            {[environment](const char* name) { return environment.value(name); }, nullptr, nullptr});
        config.initialConsent = ZEM::Forwarder::Consent::Granted;
    }

    // Three records through a fresh store; what the receiver and the store show after.
    void run(const Case& c, Receiver& to)
    {
        SCOPED_TRACE(c.what);
        inspector.reset();
        dir.remove();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        configure(c, to);
        const int requestsBefore = to.requests().size();
        const int refusalsBefore = to.tlsRefusals().size();
        start();
        log(3);
        commitAndLook();
        const QStringList ids = storedIds();
        const QString error = store().meta(ZEM::Forwarder::MetaKey::LastError);
        if (c.delivered) {
            ASSERT_TRUE(to.waitRequests(requestsBefore + 1)) << error.toStdString();
            const QJsonObject request = to.requests().at(requestsBefore);
            EXPECT_TRUE(request.value(QStringLiteral("valid")).toBool());
            EXPECT_EQ(request.value(QStringLiteral("clientSubject")).toString(),
                      QString::fromLatin1(c.clientSubject));
            EXPECT_EQ(request.value(QStringLiteral("records")).toArray().size(), 3);
            clock.advance(0);
            EXPECT_EQ(counter("uploaded"), 3);
            EXPECT_TRUE(storedIds().isEmpty());
        } else {
            EXPECT_EQ(counter("retried"), 3);
            EXPECT_EQ(counter("uploaded"), 0);
            EXPECT_EQ(ids.size(), 3);
            EXPECT_TRUE(error.contains(QString::fromLatin1(c.errorHas), Qt::CaseInsensitive))
                << error.toStdString();
            clock.settle();
            to.sync();
            EXPECT_EQ(to.requests().size(), requestsBefore);
            if (c.receiverRefuses) {
                EXPECT_TRUE(to.waitTlsRefusals(refusalsBefore + 1, 5000));
            }
        }
        stop();
    }

    // One receiver of each kind, started when a case first needs it.
    Receiver& receiverFor(Receiver::Tls tls)
    {
        auto found = receivers.find(tls);
        if (found == receivers.end())
            found = receivers.emplace(tls, std::make_unique<Receiver>(Receiver::Accepts::Both, tls)).first;
        return *found->second;
    }

    std::map<Receiver::Tls, std::unique_ptr<Receiver>> receivers;
};

const char* const missing = "/nonexistent/zem-ca.pem";

} // namespace

TEST_F(Tls, APrivateCaIsTrustedOnlyThroughTheCertificateSetting)
{
    const Environment ca{{"OTEL_EXPORTER_OTLP_CERTIFICATE", "ca-cert.pem"}};
    const Environment logsCa{{"OTEL_EXPORTER_OTLP_LOGS_CERTIFICATE", "ca-cert.pem"}};
    const Environment otherCa{{"OTEL_EXPORTER_OTLP_CERTIFICATE", "other-ca-cert.pem"}};
    const Environment noFile{{"OTEL_EXPORTER_OTLP_CERTIFICATE", missing}};
    // Nothing turns checking off: not the gRPC exporter's switch, nor a CA and a client
    // certificate that have nothing to do with the receiver's.
    const Environment everything{{"OTEL_EXPORTER_OTLP_INSECURE", "true"},
                                 {"OTEL_EXPORTER_OTLP_LOGS_INSECURE", "true"},
                                 {"OTEL_EXPORTER_OTLP_CERTIFICATE", "ca-cert.pem"},
                                 {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "client-cert.pem"},
                                 {"OTEL_EXPORTER_OTLP_CLIENT_KEY", "client-key.pem"}};
    const auto privateCa = Receiver::Tls::PrivateCa;
    const Case cases[] = {
        {"the system's trust", privateCa, "127.0.0.1", {}, false, "certificate", false, ""},
        {"the CA in the setting", privateCa, "127.0.0.1", ca, true, "", false, ""},
        {"the CA in the logs setting", privateCa, "127.0.0.1", logsCa, true, "", false, ""},
        {"another CA in the setting", privateCa, "127.0.0.1", otherCa, false, "certificate", false, ""},
        // No file is no trust, not the system's.
        {"a CA file that is not there", privateCa, "127.0.0.1", noFile, false, missing, false, ""},
        // The CA vouches for 127.0.0.1, not for the name the endpoint uses.
        {"the CA, but another host name", privateCa, "localhost", ca, false, "localhost", false, ""},
        {"a self-signed receiver with every setting", Receiver::Tls::SelfSigned, "127.0.0.1", everything,
         false, "certificate", false, ""},
    };
    for (const Case& c : cases)
        run(c, receiverFor(c.receiver));
}

TEST_F(Tls, AReceiverThatDemandsAClientCertificateTakesOnlyOneItsCaIssued)
{
    const Environment ca{{"OTEL_EXPORTER_OTLP_CERTIFICATE", "ca-cert.pem"}};
    Environment client = ca;
    client.insert("OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "client-cert.pem");
    client.insert("OTEL_EXPORTER_OTLP_CLIENT_KEY", "client-key.pem");
    Environment logsClient = ca;
    logsClient.insert("OTEL_EXPORTER_OTLP_LOGS_CLIENT_CERTIFICATE", "client-cert.pem");
    logsClient.insert("OTEL_EXPORTER_OTLP_LOGS_CLIENT_KEY", "client-key.pem");
    Environment combined = ca;
    combined.insert("OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "client.pem");
    Environment stranger = ca;
    stranger.insert("OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "other-client-cert.pem");
    stranger.insert("OTEL_EXPORTER_OTLP_CLIENT_KEY", "other-client-key.pem");
    Environment wrongKey = client;
    wrongKey.insert("OTEL_EXPORTER_OTLP_CLIENT_KEY", "other-client-key.pem");
    Environment untrustedServer = client;
    untrustedServer.remove("OTEL_EXPORTER_OTLP_CERTIFICATE");
    const auto mutual = Receiver::Tls::ClientCertificate;
    const char* const subject = "zem test client";
    const Case cases[] = {
        {"no client certificate", mutual, "127.0.0.1", ca, false, "certificate", true, ""},
        {"the client certificate and its key", mutual, "127.0.0.1", client, true, "", false, subject},
        {"the same in the logs settings", mutual, "127.0.0.1", logsClient, true, "", false, subject},
        {"the certificate with its key in one file", mutual, "127.0.0.1", combined, true, "", false, subject},
        {"a client certificate another CA issued", mutual, "127.0.0.1", stranger, false, "", true, ""},
        {"a key that is not the certificate's", mutual, "127.0.0.1", wrongKey, false, "key", false, ""},
        // A client certificate does not make the receiver's own certificate trusted.
        {"the client certificate, the system's trust", mutual, "127.0.0.1", untrustedServer, false,
         "certificate", false, ""},
    };
    for (const Case& c : cases)
        run(c, receiverFor(c.receiver));
}

// The certificate setting replaces the system's trust, it does not add to it. Shown in a
// mount namespace of this test's own, where /etc/ssl/certs holds the private CA alone: there
// the system trusts the receiver, and another CA in the setting still refuses it. Skipped
// where unprivileged namespaces are not allowed.
TEST_F(Tls, TheCertificateSettingReplacesTheSystemsTrust)
{
    if (!qEnvironmentVariableIsSet("ZEM_TEST_TRUST_MOUNTED")) {
        const QStringList unshare{QStringLiteral("--user"), QStringLiteral("--map-root-user"),
                                  QStringLiteral("--mount")};
        if (QProcess::execute(QStringLiteral("unshare"), unshare + QStringList{QStringLiteral("true")}) != 0)
            GTEST_SKIP() << "this machine allows no namespace of a user's own";
        const QString script =
            QStringLiteral("mount --bind \"$1\" /etc/ssl/certs && ZEM_TEST_TRUST_MOUNTED=1 exec \"$2\" "
                           "--gtest_filter=Tls.TheCertificateSettingReplacesTheSystemsTrust");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QStringLiteral("unshare"),
                    unshare + QStringList{QStringLiteral("sh"), QStringLiteral("-c"), script,
                                          QStringLiteral("sh"), Receiver::tlsFile("system"),
                                          QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()});
        ASSERT_TRUE(child.waitForFinished(120000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        return;
    }
    const Environment otherCa{{"OTEL_EXPORTER_OTLP_CERTIFICATE", "other-ca-cert.pem"}};
    const auto privateCa = Receiver::Tls::PrivateCa;
    const Case cases[] = {
        {"the system's trust (here the private CA)", privateCa, "127.0.0.1", {}, true, "", false, ""},
        {"another CA in the setting", privateCa, "127.0.0.1", otherCa, false, "certificate", false, ""},
    };
    for (const Case& c : cases)
        run(c, receiverFor(c.receiver));
}
