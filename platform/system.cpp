/*
 * Cuts the file name off ownLibraryPath's answer; an empty path stays empty.
 */
#include "platform/system.h"

#include <QtCore/QFileInfo>

namespace ZEM {

QString ownLibraryDirectory()
{
    const QString path = ownLibraryPath();
    return path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

} // namespace ZEM
