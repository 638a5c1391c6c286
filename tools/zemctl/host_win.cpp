/*
 * Registers the reference collector with Windows for the life of a PrivateCollector and puts back
 * what stood there before. registerFor() notes each scope's former state in `replaced` before
 * overwriting it, and unregister() walks that list, so only scopes that were tried are touched
 * again. The rest names the DLLs and prepares the console.
 */
#include "tools/zemctl/host.h"

#include <QtCore/QCoreApplication>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "peers/collector/ZEMReferenceCollector.h"
#include "peers/comserver/comserver.h"
#include "peers/forwarder/ZEMForwarder.h"

namespace ZEM::Zemctl {
namespace {

const QString progId = QString::fromLatin1(ZEMCollectorProgId);

// Asks without naming a scope, so it tells what a lookup of the ProgID finds, not what was just
// written to one scope.
bool resolvesToReference()
{
    return ZEM::ComServer::classOfProgId(progId) == ZEM::ComServer::guidText(CLSID_ZEMReferenceCollector);
}

} // namespace

void prepareConsole()
{
    // In text mode the C runtime would write each "\n" as "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool outputIsTerminal()
{
    return _isatty(_fileno(stdout)) != 0;
}

// DLLs lie beside the executables, in the build tree and installed alike.
QStringList zemLibraryCandidates()
{
    return {QCoreApplication::applicationDirPath() + QStringLiteral("/ZEM.dll")};
}
QString collectorFileName()
{
    return QStringLiteral("ZEMCollector.dll");
}
QString forwarderFileName()
{
    return QStringLiteral("%1.dll").arg(QLatin1String(ZEMForwarderSettings::libraryBaseName));
}

void PrivateCollector::registerFor(const Library& library, bool)
{
    for (ZEM::ComServer::Scope scope : {ZEM::ComServer::Scope::User, ZEM::ComServer::Scope::Machine}) {
        const QString clsid = ZEM::ComServer::registeredClass(progId, scope);
        // Noted before registering, after which the lookup would find the reference collector
        // itself.
        replaced.append({int(scope), clsid,
                         clsid.isEmpty() ? QString() : ZEM::ComServer::registeredServer(clsid, scope)});
        if (!ZEM::ComServer::registerServer(CLSID_ZEMReferenceCollector, progId, library.collectorPath(),
                                            scope))
            throw Failure(QStringLiteral("cannot register the reference collector"));
        // The machine's scope is tried only when the user's registration is not the one found.
        if (resolvesToReference())
            return;
    }
    throw Failure(QStringLiteral("the reference collector's registration does not take effect"));
}

void PrivateCollector::unregister()
{
    const QString ours = ZEM::ComServer::guidText(CLSID_ZEMReferenceCollector);
    for (const Previous& previous : replaced) {
        const auto scope = ZEM::ComServer::Scope(previous.scope);
        if (previous.clsid.compare(ours, Qt::CaseInsensitive) == 0)
            continue; // it was registered before this run, and stays
        // Removed before the old server is put back, because both registrations use the same
        // ProgID.
        ZEM::ComServer::unregisterServer(CLSID_ZEMReferenceCollector, progId, scope);
        if (!previous.server.isEmpty())
            ZEM::ComServer::registerServer(previous.clsid, progId, previous.server, scope);
    }
}

} // namespace ZEM::Zemctl
