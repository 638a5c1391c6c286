#include "links/logrule.h"

#include <QtCore/QVariant>

#include "peers/vrncommon/VRNCommon.h"
#include "platform/system.h"

namespace ZEM {
namespace {

const char ruleName[] = "UserActivityLogRule";

// Both parts go in by one substitution, so a folder holding "%1" or "%2" stays as it is.
// No separator is added or folded beyond the form's own.
QString joinPath(const char* form, const QString& folder)
{
    return QString::fromLatin1(form).arg(folder, QLatin1String(ruleName));
}

} // namespace

bool locateLogRule(QString& rulePath, QString& logPath)
{
    const QString userFolder = getUserAppDataPath() + QLatin1String("Varnel/OSKR5_ZEM");

    if (fileExists(joinPath("%1/%2.ini", userFolder)))
        logPath = joinPath("%1/%2.log", userFolder);

    rulePath = joinPath("%1/%2", userFolder);
    if (fileExists(rulePath))
        return true;

    const QVariant folder =
        machineSetting(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\OSKR\\5.0\\ZEMLogRule"),
                       QStringLiteral("Path"));
    // Present but empty still counts: only an absent value ends the search here.
    if (!folder.isValid())
        return false;
    rulePath = joinPath("%1/Bin/%2", folder.toString());
    return fileExists(rulePath);
}

} // namespace ZEM
