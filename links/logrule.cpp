#include "links/logrule.h"

#include <QtCore/QVariant>

#include "contract/IUserActionLogService.h"
#include "contract/VRNCommon.h"
#include "platform/registry.h"

namespace ZEM {
namespace {

// All parts go in by one substitution, so a folder holding "%1" or "%2" stays as it is.
// No separator is added or folded beyond the form's own.
QString inFolder(const QString& folder, const char* fileName)
{
    return QStringLiteral("%1/%2").arg(folder, QLatin1String(fileName));
}

} // namespace

LogRuleSearch searchLogRule()
{
    using namespace ZEMActionLog;
    LogRuleSearch search;
    const QString userFolder = getUserAppDataPath() + QLatin1String(userRuleFolder);

    if (fileExists(inFolder(userFolder, switchFileName)))
        search.logPath = inFolder(userFolder, logFileName);

    search.userRule = inFolder(userFolder, ruleFileName);
    search.userRuleFound = fileExists(search.userRule);
    if (search.userRuleFound)
        return search;

    const QVariant folder = readRegistryValue(QLatin1String(ruleFolderKey), QLatin1String(ruleFolderValue));
    // Present but empty still counts: only an absent value ends the search here.
    search.folderSet = folder.isValid();
    if (!search.folderSet)
        return search;
    search.machineRule =
        QStringLiteral("%1/%2/%3")
            .arg(folder.toString(), QLatin1String(machineRuleFolder), QLatin1String(ruleFileName));
    search.machineRuleFound = fileExists(search.machineRule);
    return search;
}

bool locateLogRule(QString& rulePath, QString& logPath)
{
    const LogRuleSearch search = searchLogRule();
    if (!search.logPath.isEmpty())
        logPath = search.logPath;
    rulePath = search.rulePath();
    return search.found();
}

} // namespace ZEM
