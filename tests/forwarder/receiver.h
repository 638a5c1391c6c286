// The scripted OTLP receiver (receiver/receiver.js under Node.js) as a test drives it.
#pragma once

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QPair>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace forwardertest {

// The receiver process and its line channel: its standard input and output here; on Windows a
// loopback connection, since a test under Wine cannot hand Linux's Node.js its pipes. One
// source file per platform.
class ReceiverProcess {
public:
    virtual ~ReceiverProcess() = default;
    // Starts Node.js on the receiver script with `options` (receiver.js lists them); throws
    // when it cannot.
    static std::unique_ptr<ReceiverProcess> start(const QStringList& options);
    virtual void writeLine(const QByteArray& line) = 0;
    // The complete lines that have come, after waiting up to `waitMs` for one when none has.
    virtual QList<QByteArray> readLines(int waitMs) = 0;
    virtual bool running() const = 0;
};

class Receiver {
public:
    // Speaking only that encoding, or both.
    enum class Accepts { Both, Protobuf, Json };
    // What its https port serves: a self-signed certificate; one for 127.0.0.1 from the test's
    // private CA; that one, demanding a client certificate from the same CA.
    enum class Tls { SelfSigned, PrivateCa, ClientCertificate };
    explicit Receiver(Accepts accepts = Accepts::Both, Tls tls = Tls::SelfSigned);
    ~Receiver();

    int port() const { return listeningPort; }
    QString url() const;
    // The same receiver over https, with the certificate `Tls` says.
    QString tlsUrl() const;
    // Over https with a self-signed certificate (Tls::SelfSigned).
    QString untrustedTlsUrl() const;
    // A file the receiver's set-up made in tls/: "ca-cert.pem" (the private CA),
    // "client-cert.pem" and "client-key.pem" (a client it issued; "client.pem" holds both),
    // "other-ca-cert.pem" (a CA that issued neither), "other-client-cert.pem" and
    // "other-client-key.pem" (a client that one issued), "system" (a stand-in for
    // /etc/ssl/certs that trusts the private CA alone).
    static QString tlsFile(const char* name);
    // As a proxy: each CONNECT that came, its target ("127.0.0.1:PORT") and the status it got.
    bool waitTunnels(int count, int timeoutMs = 30000);
    const QList<QPair<QString, int>>& tunnels() const { return connects; }
    // Waits until the receiver has refused `count` TLS handshakes in all.
    bool waitTlsRefusals(int count, int timeoutMs = 30000);
    // OpenSSL's reason for each handshake the receiver refused, in order.
    const QStringList& tlsRefusals() const { return refusals; }

    // An https URL whose port takes connections and never answers, not even the handshake.
    QString silentTlsUrl() const;
    // Answers for the next requests, in order; 200 after them.
    void script(const QJsonArray& answers);
    void close();
    void open();
    // Returns once the receiver has told of everything it did before this call: each request
    // it answered before then is in requests().
    void sync();
    // Has the OpenTelemetry JavaScript SDK send one log record here (sdk_sender.js describes
    // `command`); throws with the SDK's error when it fails.
    void sendWithSdk(const QJsonObject& command);

    // Waits (up to `timeoutMs` of real time) until `count` requests have arrived.
    bool waitRequests(int count, int timeoutMs = 30000);
    // Waits until `count` records have arrived in all.
    bool waitRecords(int count, int timeoutMs = 30000);
    // Waits until `count` connections have been made to the silent port in all.
    bool waitSilentConnections(int count, int timeoutMs = 30000);
    const QList<QJsonObject>& requests() const { return received; }
    // Every record id that arrived, in order of arrival.
    QStringList ids() const;

private:
    QJsonObject waitEvent(const QString& name, int timeoutMs = 30000);
    // Reads the receiver's lines until `done` holds, the time is up or the receiver has ended.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);
    void readLines(int waitMs);

    std::unique_ptr<ReceiverProcess> node;
    int listeningPort = 0;
    int tlsPort = 0;
    int silentPort = 0;
    int silentConnections = 0;
    QList<QJsonObject> received;
    QStringList refusals;
    QList<QPair<QString, int>> connects;
    QList<QJsonObject> events;
};

} // namespace forwardertest
