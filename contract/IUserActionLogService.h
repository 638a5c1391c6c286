// The action-log service: a library of the host product ("KPWUserActionLog.dll" on
// Windows, libKPWUserActionLog.so elsewhere) that ZEM loads in initialize.
//
// The library exports the factory under the plain name "getUserActionLogService". ZEM calls
// the operations at positions 2, 10, 11 and 12 only; their positions are binding. ZEM never
// releases, stops or deletes the service.
#pragma once

#include <QtCore/QString>

#include "contract/ZEMPeerExport.h"

// Where ZEM finds the service and its rule, in the product family's names.
namespace ZEMActionLog {

// The service library by its Windows file name; elsewhere the platform's own form of it
// (libKPWUserActionLog.so).
inline constexpr char libraryFileName[] = "KPWUserActionLog.dll";
inline constexpr char factoryName[] = "getUserActionLogService";
inline constexpr char factoryVersion[] = "1.0";

// The rule is looked for in <user data><userRuleFolder>/, then in <Path>/<machineRuleFolder>/
// where Path is the value `ruleFolderValue` of the machine setting `ruleFolderKey`. The switch
// file beside the user's rule turns the log file on.
inline constexpr char userRuleFolder[] = "Varnel/OSKR5_ZEM";
inline constexpr char ruleFolderKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\OSKR\\5.0\\ZEMLogRule";
inline constexpr char ruleFolderValue[] = "Path";
inline constexpr char machineRuleFolder[] = "Bin";
inline constexpr char ruleFileName[] = "UserActivityLogRule";
inline constexpr char switchFileName[] = "UserActivityLogRule.ini";
inline constexpr char logFileName[] = "UserActivityLogRule.log";

} // namespace ZEMActionLog

class IZEMClientImplLogAction;

class IUserActionLogService {
public:
    virtual QString version() const = 0;                     // 1
    virtual void setRulePath(const QString& rulePath) = 0;   // 2
    virtual void start() = 0;                                // 3
    virtual void stop() = 0;                                 // 4
    virtual bool isRunning() const = 0;                      // 5
    virtual void setUserName(const QString& user) = 0;       // 6
    virtual void setProjectName(const QString& project) = 0; // 7
    virtual void flush() = 0;                                // 8
    virtual void reloadRule() = 0;                           // 9
    virtual void setJoinPlan(bool join) = 0;                 // 10
    virtual void setLogFile(const QString& logPath) = 0;     // 11
    virtual void setServiceOption(int option) = 0;           // 12

protected:
    ~IUserActionLogService() = default;
};

// `callback` lives as long as the ZEM client; `version` is "1.0". May return null.
typedef IUserActionLogService* (*GetUserActionLogServiceFn)(IZEMClientImplLogAction* callback,
                                                            QString version);
