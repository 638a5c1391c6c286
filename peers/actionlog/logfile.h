// The service's log file: one JSON object a line, each line appended whole.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QMutex>
#include <QtCore/QString>

namespace actionlog {

class LogFile {
public:
    void setPath(const QString& path);
    bool isOpen() const;
    // Adds "time" (UTC, ISO 8601 with milliseconds) and appends the line in one write.
    void append(QJsonObject line);

private:
    mutable QMutex lock;
    QString path;
};

} // namespace actionlog
