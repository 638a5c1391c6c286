#include "tools/zemctl/host.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <unistd.h>

#include "peers/collector/ZEMReferenceCollector.h"
#include "peers/comserver/comserver.h"
#include "emulation/registry.h"
#include "peers/forwarder/ZEMForwarder.h"

namespace ZEM::Zemctl {

void prepareConsole() {}

bool outputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

// The library's folder relative to this tool's: the build tree's, then the installed one's.
QStringList zemLibraryCandidates()
{
    QStringList candidates;
    const QDir tools(QCoreApplication::applicationDirPath());
    for (const char* relative : {ZEMCTL_BUILD_LIBDIR, ZEMCTL_INSTALL_LIBDIR})
        candidates << QDir::cleanPath(tools.absoluteFilePath(QString::fromUtf8(relative)) +
                                      QStringLiteral("/libZEM.so.1"));
    return candidates;
}

QString collectorFileName()
{
    return QStringLiteral("libZEMCollector.so");
}
QString forwarderFileName()
{
    return QStringLiteral("lib%1.so").arg(QLatin1String(ZEMForwarderSettings::libraryBaseName));
}

void PrivateCollector::registerFor(const Library& library, bool isolate)
{
    const QString registry = dir.path() + QStringLiteral("/registry");
    QDir().mkpath(registry);
    if (isolate) {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + QStringLiteral("/data")));
    } else {
        // Keep the machine's settings (the log rule's folder, say) visible to the library.
        for (const char* hive : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"}) {
            const QString file = ZEM::Emulation::hiveFile(QString::fromLatin1(hive));
            // A hive the stand-in would pass over is not copied (nor read: it may be a FIFO).
            if (QFileInfo::exists(file) && ZEM::Emulation::hiveProblem(file).isEmpty())
                QFile::copy(file, registry + QLatin1Char('/') + QFileInfo(file).fileName());
        }
    }
    qputenv("ZEM_REGISTRY_DIR", QFile::encodeName(registry));
    // In the user's classes, so that it stands before any machine-wide registration.
    if (!ZEM::ComServer::registerServer(CLSID_ZEMReferenceCollector, QString::fromLatin1(ZEMCollectorProgId),
                                        library.collectorPath(), ZEM::ComServer::Scope::User))
        throw Failure(QStringLiteral("cannot register the reference collector in %1").arg(registry));
}

// The private registry goes with the temporary folder.
void PrivateCollector::unregister() {}

} // namespace ZEM::Zemctl
