#include "platform/system.h"

#include <QtCore/QFileInfo>

namespace ZEM {

namespace {

QString libraryDirectoryNow()
{
    const QString path = libraryPathOf(reinterpret_cast<const void*>(&ownLibraryDirectory));
    return path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

// Taken as the binary loads: a library loaded by a relative path is known by that path
// alone, and a host may change its working folder before it asks.
const QString loadedFrom = libraryDirectoryNow();

} // namespace

QString ownLibraryDirectory()
{
    return loadedFrom;
}

} // namespace ZEM
