#include "links/logrule.h"

#include <QtCore/QVariant>

#include "peers/contract/IUserActionLogService.h"
#include "peers/vrncommon/VRNCommon.h"
#include "platform/system.h"

namespace ZEM {
namespace {

// All parts go in by one substitution, so a folder holding "%1" or "%2" stays as it is.
// No separator is added or folded beyond the form's own.
QString inFolder(const QString& folder, const char* fileName)
{
    return QStringLiteral("%1/%2").arg(folder, QLatin1String(fileName));
}

} // namespace

bool locateLogRule(QString& rulePath, QString& logPath)
{
    using namespace ZEMActionLog;
    const QString userFolder = getUserAppDataPath() + QLatin1String(userRuleFolder);

    if (fileExists(inFolder(userFolder, switchFileName)))
        logPath = inFolder(userFolder, logFileName);

    rulePath = inFolder(userFolder, ruleFileName);
    if (fileExists(rulePath))
        return true;

    const QVariant folder = machineSetting(QLatin1String(ruleFolderKey), QLatin1String(ruleFolderValue));
    // Present but empty still counts: only an absent value ends the search here.
    if (!folder.isValid())
        return false;
    rulePath = QStringLiteral("%1/%2/%3")
                   .arg(folder.toString(), QLatin1String(machineRuleFolder), QLatin1String(ruleFileName));
    return fileExists(rulePath);
}

} // namespace ZEM
