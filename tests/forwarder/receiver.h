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
    // Starts Node.js on the receiver script; throws when it cannot.
    static std::unique_ptr<ReceiverProcess> start();
    virtual void writeLine(const QByteArray& line) = 0;
    // The complete lines that have come, after waiting up to `waitMs` for one when none has.
    virtual QList<QByteArray> readLines(int waitMs) = 0;
    virtual bool running() const = 0;
};

class Receiver {
public:
    Receiver();
    ~Receiver();

    int port() const { return listeningPort; }
    QString url() const;
    // The same receiver over https with a self-signed certificate.
    QString untrustedTlsUrl() const;
    // An https URL whose port takes connections and never answers, not even the handshake.
    QString silentTlsUrl() const;
    // Answers for the next requests, in order; 200 after them.
    void script(const QJsonArray& answers);
    void close();
    void open();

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
    QList<QJsonObject> events;
};

} // namespace forwardertest
