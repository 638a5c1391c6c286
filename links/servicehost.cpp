#include "links/servicehost.h"

#include <QtCore/QFileInfo>

#include "platform/system.h"

namespace ZEM {
namespace {

QString windowsName()
{
    return QString::fromLatin1(ZEMActionLog::libraryFileName);
}

} // namespace

QString serviceLibraryFileName()
{
    return QFileInfo(libraryCandidates(windowsName()).constLast()).fileName();
}

bool loadServiceLibrary(QLibrary& library)
{
    if (library.isLoaded())
        return true;
    for (const QString& candidate : libraryCandidates(windowsName())) {
        library.setFileName(candidate);
        if (library.load())
            return true;
    }
    return false;
}

GetUserActionLogServiceFn serviceFactory(QLibrary& library)
{
    return reinterpret_cast<GetUserActionLogServiceFn>(library.resolve(ZEMActionLog::factoryName));
}

} // namespace ZEM
