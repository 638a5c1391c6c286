/*
 * Builds the user's data folder path, ending in a slash so names can be appended directly, and
 * tests whether a path exists.
 */
#include "contract/VRNCommon.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

QString getUserAppDataPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/');
}

bool fileExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path);
}
