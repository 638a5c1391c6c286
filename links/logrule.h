// Finding the action-log service's rule and log file.
#pragma once

#include <QtCore/QString>

namespace ZEM {

// What one search for the rule saw, place by place, for those that tell why a rule was or
// was not found (zemctl status).
struct LogRuleSearch {
    QString logPath;  // the log file; empty when the switch file is absent
    QString userRule; // <app data>Varnel/OSKR5_ZEM/UserActivityLogRule
    bool userRuleFound = false;
    bool folderSet = false; // the machine setting, read only when the user's rule is absent
    QString machineRule;    // <Path>/Bin/UserActivityLogRule, when the setting is there
    bool machineRuleFound = false;

    bool found() const { return userRuleFound || machineRuleFound; }
    // The rule path handed on: the machine folder's once the setting was read.
    const QString& rulePath() const { return folderSet ? machineRule : userRule; }
};

// Looks for the rule in the user's folder, then, only when it is not there, under the
// folder that the machine setting HKEY_LOCAL_MACHINE\SOFTWARE\Varnel\OSKR\5.0\ZEMLogRule
// "Path" names. The log file is taken when the switch file UserActivityLogRule.ini lies in
// the user's folder.
LogRuleSearch searchLogRule();

// The search's outcome as the service start takes it: `rulePath` is always assigned;
// `logPath` only when the switch file is there. True when the rule path exists.
bool locateLogRule(QString& rulePath, QString& logPath);

} // namespace ZEM
