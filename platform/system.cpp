#include "platform/system.h"

#include <QtCore/QFileInfo>

namespace ZEM {

QString ownLibraryDirectory()
{
    const QString path = libraryPathOf(reinterpret_cast<const void*>(&ownLibraryDirectory));
    return path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

} // namespace ZEM
