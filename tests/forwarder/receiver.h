// The scripted OTLP receiver (receiver/receiver.js under Node.js) as a test drives it.
#pragma once

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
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
    explicit Receiver(Accepts accepts = Accepts::Both);
    ~Receiver();

    int port() const { return listeningPort; }
    QString url() const;
    // The same receiver over https with a self-signed certificate.
    QString untrustedTlsUrl() const;
    // Answers for the next requests, in order; 200 after them.
    void script(const QJsonArray& answers);
    void close();
    void open();
    // Has the OpenTelemetry JavaScript SDK send one log record here (sdk_sender.js describes
    // `command`); throws with the SDK's error when it fails.
    void sendWithSdk(const QJsonObject& command);

    // Waits (up to `timeoutMs` of real time) until `count` requests have arrived.
    bool waitRequests(int count, int timeoutMs = 30000);
    // Waits until `count` records have arrived in all.
    bool waitRecords(int count, int timeoutMs = 30000);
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
    QList<QJsonObject> received;
    QList<QJsonObject> events;
};

} // namespace forwardertest
