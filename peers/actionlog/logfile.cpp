#include "peers/actionlog/logfile.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

namespace actionlog {

void LogFile::setPath(const QString& file)
{
    QMutexLocker guard(&lock);
    path = file;
}

bool LogFile::isOpen() const
{
    QMutexLocker guard(&lock);
    return !path.isEmpty();
}

void LogFile::append(QJsonObject line)
{
    line.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    QMutexLocker guard(&lock);
    if (path.isEmpty())
        return;
    // Opened for each line, in append mode and unbuffered: the line goes to the end of the
    // file in one write, also when another process appends to it or it was rotated.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        file.write(bytes);
}

} // namespace actionlog
