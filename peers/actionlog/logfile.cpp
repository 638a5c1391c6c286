#include "peers/actionlog/logfile.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>

namespace ZEM::ActionLog {

void LogFile::setPath(const QString& file)
{
    QMutexLocker guard(&lock);
    path = file;
    hasPath = !file.isEmpty();
    failing = false;
}

bool LogFile::isOpen() const
{
    return hasPath;
}

void LogFile::append(QJsonObject line)
{
    line.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    appendBytes(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

void LogFile::appendBytes(const QByteArray& bytes)
{
    QMutexLocker guard(&lock);
    if (path.isEmpty())
        return;
    const QString fault = appendWhole(path, bytes);
    // Told once until a line is written again: a full disk must not cost a message per action.
    if (!fault.isEmpty() && !failing)
        qCInfo(actionLogCategory, "log file %s not written: %s", qUtf8Printable(path), qUtf8Printable(fault));
    failing = !fault.isEmpty();
}

} // namespace ZEM::ActionLog
