// The scripted OTLP receiver (receiver/receiver.js under Node.js) as a test drives it.
#pragma once

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

namespace forwardertest {

class Receiver {
public:
    Receiver();
    ~Receiver();

    int port() const { return listeningPort; }
    QString url() const;
    // Answers for the next requests, in order; 200 after them.
    void script(const QJsonArray& answers);
    void close();
    void open();

    // Waits (up to `timeoutMs` of real time) until `count` requests have arrived.
    bool waitRequests(int count, int timeoutMs = 30000);
    // Waits until `count` records have arrived in all.
    bool waitRecords(int count, int timeoutMs = 30000);
    const QList<QJsonObject>& requests() const { return received; }
    // Every record id that arrived, in order of arrival.
    QStringList ids() const;

private:
    QJsonObject waitEvent(const QString& name, int timeoutMs = 30000);
    void readLines();

    QProcess node;
    int listeningPort = 0;
    QList<QJsonObject> received;
    QList<QJsonObject> events;
};

} // namespace forwardertest
