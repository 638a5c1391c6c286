/*
 * Drives a child process over a channel of text lines: commands go out as one JSON object per
 * line, and the events that come back are sorted by name into requests, TLS refusals, tunnels, a
 * count of silent connections and a queue for the rest. The sorting is done only inside a wait, so
 * a test sees new requests after a wait or a sync() and not merely because time has passed. A
 * command method writes its line and then waits for the event that answers it, which keeps
 * commands and replies in step.
 */
#include "tests/forwarder/receiver.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonDocument>

#include <stdexcept>

namespace forwardertest {

namespace {

// The defaults, Both and SelfSigned, add no switch, so a default Receiver starts the script with
// an empty list, while Json with PrivateCa gives "--accept=json" and "--tls=private".
QStringList receiverOptions(Receiver::Accepts accepts, Receiver::Tls tls)
{
    QStringList options;
    switch (accepts) {
    case Receiver::Accepts::Protobuf:
        options << QStringLiteral("--accept=protobuf");
        break;
    case Receiver::Accepts::Json:
        options << QStringLiteral("--accept=json");
        break;
    case Receiver::Accepts::Both:
        break;
    }
    switch (tls) {
    case Receiver::Tls::PrivateCa:
        options << QStringLiteral("--tls=private");
        break;
    case Receiver::Tls::ClientCertificate:
        options << QStringLiteral("--tls=mutual");
        break;
    case Receiver::Tls::SelfSigned:
        break;
    }
    return options;
}

} // namespace

Receiver::Receiver(Accepts accepts, Tls tls) : node(ReceiverProcess::start(receiverOptions(accepts, tls)))
{
    // The child reports which ports it listens on, so no URL can be built before this event. If it
    // never comes, the object is empty and the port reads as 0, which is how a failed start is
    // told below.
    const QJsonObject listening = waitEvent(QStringLiteral("listening"));
    listeningPort = listening.value(QStringLiteral("port")).toInt();
    // May stay 0 without failing the start; only a test that asks for tlsUrl() is stopped by that.
    tlsPort = listening.value(QStringLiteral("tlsPort")).toInt();
    silentPort = listening.value(QStringLiteral("silentPort")).toInt();
    if (listeningPort == 0)
        throw std::runtime_error("the receiver did not start");
}

Receiver::~Receiver() = default;

QString Receiver::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/v1/logs").arg(listeningPort);
}

QString Receiver::tlsUrl() const
{
    if (tlsPort == 0)
        throw std::runtime_error("the receiver has no certificate (openssl missing at its set-up?)");
    return QStringLiteral("https://127.0.0.1:%1/v1/logs").arg(tlsPort);
}

QString Receiver::untrustedTlsUrl() const
{
    return tlsUrl();
}

QString Receiver::tlsFile(const char* name)
{
    const QString receiverScript = QStringLiteral(ZEM_TEST_RECEIVER);
    // Cuts the script's path at its last slash: a script at "/r/receiver.js" and the name
    // "ca-cert.pem" give "/r/tls/ca-cert.pem".
    return receiverScript.left(receiverScript.lastIndexOf(QLatin1Char('/'))) + QStringLiteral("/tls/") +
           QString::fromLatin1(name);
}

bool Receiver::waitTunnels(int count, int timeoutMs)
{
    return waitUntil([&] { return connects.size() >= count; }, timeoutMs);
}

bool Receiver::waitTlsRefusals(int count, int timeoutMs)
{
    return waitUntil([&] { return refusals.size() >= count; }, timeoutMs);
}

QString Receiver::silentTlsUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1/v1/logs").arg(silentPort);
}

void Receiver::readLines(int waitMs)
{
    for (const QByteArray& line : node->readLines(waitMs)) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        const QString name = event.value(QStringLiteral("event")).toString();
        if (name == QLatin1String("request"))
            received << event;
        else if (name == QLatin1String("tlsRefused"))
            refusals << event.value(QStringLiteral("error")).toString();
        else if (name == QLatin1String("connect"))
            connects.append({event.value(QStringLiteral("target")).toString(),
                             event.value(QStringLiteral("status")).toInt()});

        else if (name == QLatin1String("silentConnection"))
            ++silentConnections;
        else
            events << event;
    }
}

bool Receiver::waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    // One read without waiting and one test of the condition come before the deadline is looked
    // at, so what has already arrived counts even with a timeout of 0.
    QDeadlineTimer deadline(timeoutMs);
    readLines(0);
    for (;;) {
        if (done())
            return true;
        if (deadline.hasExpired() || !node->running())
            return false;
        // Waits at most 200 ms a turn, so that a receiver that has ended is noticed long before a
        // 30 s timeout.
        readLines(int(std::min<qint64>(200, deadline.remainingTime())));
    }
}

QJsonObject Receiver::waitEvent(const QString& name, int timeoutMs)
{
    QJsonObject found;
    waitUntil(
        [&] {
            for (int i = 0; i < events.size(); ++i) {
                if (events[i].value(QStringLiteral("event")).toString() == name) {
                    // Taken out of the queue, so that one event answers one wait: the "listening"
                    // that open() waits for cannot be the one the constructor used. Events of
                    // other names stay queued.
                    found = events.takeAt(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    // Empty when the time ran out or the receiver ended.
    return found;
}

bool Receiver::waitRequests(int count, int timeoutMs)
{
    return waitUntil([&] { return received.size() >= count; }, timeoutMs);
}

bool Receiver::waitRecords(int count, int timeoutMs)
{
    // Counts arrivals, not distinct records: a batch of 10 sent twice counts as 20.
    return waitUntil([&] { return ids().size() >= count; }, timeoutMs);
}

bool Receiver::waitSilentConnections(int count, int timeoutMs)
{
    return waitUntil([&] { return silentConnections >= count; }, timeoutMs);
}

void Receiver::script(const QJsonArray& answers)
{
    node->writeLine(QJsonDocument(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("script")},
                                              {QStringLiteral("answers"), answers}})
                        .toJson(QJsonDocument::Compact));
    waitEvent(QStringLiteral("scripted"));
}

void Receiver::close()
{
    node->writeLine("{\"cmd\":\"close\"}");
    waitEvent(QStringLiteral("closed"));
}

void Receiver::sync()
{
    // Lines are sorted in the order they come, so once the pong is found, each event written
    // before it is already in its list.
    node->writeLine("{\"cmd\":\"ping\"}");
    waitEvent(QStringLiteral("pong"));
}

void Receiver::open()
{
    // The ports in this event are not stored; url() goes on giving the port learnt at the start.
    node->writeLine("{\"cmd\":\"open\"}");
    waitEvent(QStringLiteral("listening"));
}

void Receiver::sendWithSdk(const QJsonObject& command)
{
    // Works on a copy, and the insert replaces a "cmd" the caller may have put in.
    QJsonObject line = command;
    line.insert(QStringLiteral("cmd"), QStringLiteral("sdk"));
    node->writeLine(QJsonDocument(line).toJson(QJsonDocument::Compact));
    const QJsonObject sent = waitEvent(QStringLiteral("sent"));
    if (sent.isEmpty())
        throw std::runtime_error("the SDK sender did not answer");
    if (sent.contains(QStringLiteral("error")))
        throw std::runtime_error("the SDK sender failed: " +
                                 sent.value(QStringLiteral("error")).toString().toStdString());
}

QStringList Receiver::ids() const
{
    QStringList all;
    for (const QJsonObject& request : received) {
        for (const QJsonValue& record : request.value(QStringLiteral("records")).toArray())
            all << record.toObject().value(QStringLiteral("id")).toString();
    }
    return all;
}

} // namespace forwardertest
