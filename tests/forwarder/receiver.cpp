#include "tests/forwarder/receiver.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonDocument>

#include <stdexcept>

namespace forwardertest {

Receiver::Receiver() : node(ReceiverProcess::start())
{
    listeningPort = waitEvent(QStringLiteral("listening")).value(QStringLiteral("port")).toInt();
    if (listeningPort == 0)
        throw std::runtime_error("the receiver did not start");
}

Receiver::~Receiver() = default;

QString Receiver::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/v1/logs").arg(listeningPort);
}

void Receiver::readLines(int waitMs)
{
    for (const QByteArray& line : node->readLines(waitMs)) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("request"))
            received << event;
        else
            events << event;
    }
}

QJsonObject Receiver::waitEvent(const QString& name, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    readLines(0);
    for (;;) {
        for (int i = 0; i < events.size(); ++i) {
            if (events[i].value(QStringLiteral("event")).toString() == name)
                return events.takeAt(i);
        }
        if (deadline.hasExpired() || !node->running())
            return QJsonObject();
        readLines(int(std::min<qint64>(200, deadline.remainingTime())));
    }
}

bool Receiver::waitRequests(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    readLines(0);
    for (;;) {
        if (received.size() >= count)
            return true;
        if (deadline.hasExpired() || !node->running())
            return false;
        readLines(int(std::min<qint64>(200, deadline.remainingTime())));
    }
}

bool Receiver::waitRecords(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readLines();
        if (ids().size() >= count)
            return true;
        if (deadline.hasExpired() || node.state() != QProcess::Running)
            return false;
        node.waitForReadyRead(int(std::min<qint64>(200, deadline.remainingTime())));
    }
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

void Receiver::open()
{
    node->writeLine("{\"cmd\":\"open\"}");
    waitEvent(QStringLiteral("listening"));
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
