#include "platform/system.h"

#include <QtCore/QFileInfo>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <climits>
#include <cstring>
#include <unistd.h>

namespace ZEM {
namespace {

// Filled as the binary loads, without a heap allocation; empty when the path does not fit.
char loadedPath[PATH_MAX];

bool takeLoadedPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&ownLibraryPath), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname)
        return false;
    const char* name = info.dli_fname;
    size_t used = 0;
    // A relative name is joined to the working folder: "/opt/app" and "libs/x.so" give used = 9
    // after the slash, then the name.
    if (*name != '/') {
        if (!getcwd(loadedPath, sizeof loadedPath))
            return false;
        used = std::strlen(loadedPath);
        loadedPath[used++] = '/';
    }
    const size_t length = std::strlen(name);
    // Using >= keeps one byte for the terminator that the copy below includes.
    if (used + length >= sizeof loadedPath) {
        loadedPath[0] = '\0';
        return false;
    }
    std::memcpy(loadedPath + used, name, length + 1);
    return true;
}

// Until this initialiser runs, pathTaken reads false, so an earlier static initialiser that calls
// ownLibraryPath gets an empty string.
const bool pathTaken = takeLoadedPath();

} // namespace

QString ownLibraryPath()
{
    return pathTaken ? QFileInfo(QFile::decodeName(loadedPath)).absoluteFilePath() : QString();
}

QString libraryPathOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname)
        return QString();
    // Unlike ownLibraryPath, a relative name is resolved against the working folder at the time of
    // the call.
    return QFileInfo(QFile::decodeName(info.dli_fname)).absoluteFilePath();
}

unsigned currentProcessor()
{
    const int processor = sched_getcpu();
    return processor < 0 ? 0 : unsigned(processor);
}

void nameThisThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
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
