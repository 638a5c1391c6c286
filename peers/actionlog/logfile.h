// The service's log file: one JSON object a line, each line appended whole.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <atomic>

// The service's logging category, "zem.actionlog": silent unless enabled.
Q_DECLARE_LOGGING_CATEGORY(actionLogCategory)

namespace ZEM::ActionLog {

class LogFile {
public:
    void setPath(const QString& path);
    bool isOpen() const;
    // Adds "time" (UTC, ISO 8601 with milliseconds) and appends the line in one write.
    void append(QJsonObject line);
    // Appends `bytes`, one or more whole lines, as they are.
    void appendBytes(const QByteArray& bytes);

private:
    mutable QMutex lock;
    QString path;
    std::atomic<bool> hasPath{false}; // read without the lock for each action
    bool failing = false;             // a fault was reported since the path was set or last written
};

// Puts `bytes` at the end of the regular file `path` in one step, whatever other processes
// append meanwhile; the fault, or empty (logfile_posix.cpp, logfile_win.cpp).
QString appendWhole(const QString& path, const QByteArray& bytes);
// The fault given for a path that is not a regular file.
inline QString notRegularFault()
{
    return QStringLiteral("not a regular file");
}

} // namespace ZEM::ActionLog
