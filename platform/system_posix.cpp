#include "platform/system.h"

#include <QtCore/QFileInfo>

#include <dlfcn.h>
#include <sched.h>

namespace ZEM {

QString libraryPathOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname)
        return QString();
    return QFileInfo(QFile::decodeName(info.dli_fname)).absoluteFilePath();
}

unsigned currentProcessor()
{
    const int processor = sched_getcpu();
    return processor < 0 ? 0 : unsigned(processor);
}

QStringList libraryCandidates(const QString& windowsFileName, const QString& zemFolder)
{
    QString base = windowsFileName;
    if (base.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive))
        base.chop(4);
    const QString fileName = QStringLiteral("lib%1.so").arg(base);
    QStringList candidates;
    if (!zemFolder.isEmpty())
        candidates << zemFolder + QLatin1Char('/') + fileName;
    // A bare name goes to the dynamic loader's own search, which leaves out the
    // current directory.
    candidates << fileName;
    return candidates;
}

} // namespace ZEM
