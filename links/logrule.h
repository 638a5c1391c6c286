// Finding the action-log service's rule and log file.
#pragma once

#include <QtCore/QString>

namespace ZEM {

// Looks for the rule in the user's folder (<app data>Varnel/OSKR5_ZEM/UserActivityLogRule),
// then under the folder that the machine setting
// HKEY_LOCAL_MACHINE\SOFTWARE\Varnel\OSKR\5.0\ZEMLogRule "Path" names (<Path>/Bin/...).
// `rulePath` is always assigned; `logPath` only when the switch file
// UserActivityLogRule.ini lies in the user's folder. True when the rule path exists.
bool locateLogRule(QString& rulePath, QString& logPath);

} // namespace ZEM
