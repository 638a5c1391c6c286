/*
 * Keeps COM class registrations in the emulated registry. Registering, removing and looking up
 * share one layout: classesKey picks the hive for the scope, and the ProgID and CLSID keys hang
 * below it. No lookup falls back from one scope to the other.
 */
#include "peers/comserver/comserver.h"

#include "emulation/registry.h"

namespace zemcom {
namespace {

QString classesKey(Scope scope)
{
    return scope == Scope::User ? QStringLiteral("HKEY_CURRENT_USER\\Software\\Classes\\")
                                : QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Classes\\");
}

} // namespace

bool registerServer(REFCLSID clsid, const QString& progId, const QString& library, Scope scope)
{
    const QString root = classesKey(scope);
    const QString id = guidText(clsid);
    const QString server = root + QStringLiteral("CLSID\\%1\\InprocServer32").arg(id);
    // The writes run in this order and stop at the first that fails; values written before it stay
    // in place.
    return zemwin::writeRegistryValue(root + progId + QStringLiteral("\\CLSID"), QString(), id) &&
           zemwin::writeRegistryValue(server, QString(), library) &&
           zemwin::writeRegistryValue(server, QStringLiteral("ThreadingModel"), QStringLiteral("Both"));
}

bool unregisterServer(REFCLSID clsid, const QString& progId, Scope scope)
{
    const QString root = classesKey(scope);
    // Kept in a variable so that the CLSID key is still removed when this removal fails.
    const bool progIdGone = zemwin::removeRegistryKey(root + progId);
    return zemwin::removeRegistryKey(root + QStringLiteral("CLSID\\") + guidText(clsid)) && progIdGone;
}

QString registeredServer(const QString& classId, Scope scope)
{
    return zemwin::readRegistryValue(
               classesKey(scope) + QStringLiteral("CLSID\\%1\\InprocServer32").arg(classId), QString())
        .toString();
}

QString registeredClass(const QString& progId, Scope scope)
{
    return zemwin::readRegistryValue(classesKey(scope) + progId + QStringLiteral("\\CLSID"), QString())
        .toString();
}

} // namespace zemcom
