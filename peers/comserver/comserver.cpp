/*
 * Registers in-process COM servers, looks them up and tests whether they work. A program id leads
 * to a class id, and the class id to a library under InprocServer32, in the user's or the
 * machine's part of the registry. The overloads taking a class id as text parse it first and then
 * call those taking a CLSID. serverProblem() tests a given library directly, collectorProblem()
 * goes through COM as a client would, and both return an empty string when they find no fault.
 */
#include "peers/comserver/comserver.h"

#include <QtCore/QDir>
#include <QtCore/QLibrary>
#include <QtCore/QUuid>

#include "platform/com.h"
#include "platform/registry.h"

namespace ZEM::ComServer {
namespace {

typedef HRESULT (*DllGetClassObjectFn)(REFCLSID, REFIID, LPVOID*);

bool toClsid(const QString& text, CLSID& clsid)
{
    return SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(text.utf16()), &clsid));
}

// Where the classes of `scope` are registered.
QString classesKey(Scope scope)
{
    // Names the hive itself instead of the merged HKEY_CLASSES_ROOT, so reads and removals concern
    // the chosen scope only.
    return scope == Scope::User ? QStringLiteral("HKEY_CURRENT_USER\\Software\\Classes\\")
                                : QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Classes\\");
}

} // namespace

bool registerServer(REFCLSID clsid, const QString& progId, const QString& library, Scope scope)
{
    const QString root = classesKey(scope);
    const QString id = guidText(clsid);
    const QString server = root + QStringLiteral("CLSID\\%1\\InprocServer32").arg(id);
    // "Both": the object is made in the caller's own apartment and called without marshalling.
    return ZEM::writeRegistryValue(root + progId + QStringLiteral("\\CLSID"), QString(), id) &&
           ZEM::writeRegistryValue(server, QString(), QDir::toNativeSeparators(library)) &&
           ZEM::writeRegistryValue(server, QStringLiteral("ThreadingModel"), QStringLiteral("Both"));
}

bool unregisterServer(REFCLSID clsid, const QString& progId, Scope scope)
{
    const QString root = classesKey(scope);
    // Kept in a variable so that the class key is removed even if this removal fails; the result
    // is true only when both succeed.
    const bool progIdGone = ZEM::removeRegistryKey(root + progId);
    return ZEM::removeRegistryKey(root + QStringLiteral("CLSID\\") + guidText(clsid)) && progIdGone;
}

QString registeredServer(const QString& classId, Scope scope)
{
    // The id goes into the key as given, so it must have the braced form that registerServer()
    // wrote; readClassId() produces it.
    return ZEM::readRegistryValue(
               classesKey(scope) + QStringLiteral("CLSID\\%1\\InprocServer32").arg(classId), QString())
        .toString();
}

QString registeredClass(const QString& progId, Scope scope)
{
    return ZEM::readRegistryValue(classesKey(scope) + progId + QStringLiteral("\\CLSID"), QString())
        .toString();
}

QString guidText(REFGUID guid)
{
    // QUuid writes lower-case digits, hence toUpper(): the reference collector's class gives
    // {3B8F5A7C-2D41-4E6B-9C0A-7E5D1F2A8B64}.
    return ZEM::uuidOf(guid).toString(QUuid::WithBraces).toUpper();
}

bool registerServer(const QString& classId, const QString& progId, const QString& library, Scope scope)
{
    CLSID clsid{};
    // Text that is no class id gives false before the registry is touched.
    return toClsid(classId, clsid) && registerServer(clsid, progId, library, scope);
}

bool unregisterServer(const QString& classId, const QString& progId, Scope scope)
{
    CLSID clsid{};
    return toClsid(classId, clsid) && unregisterServer(clsid, progId, scope);
}

bool readClassId(const QString& text, QString& canonical)
{
    CLSID clsid{};
    // On failure `canonical` keeps its old value.
    if (!toClsid(text, clsid))
        return false;
    canonical = guidText(clsid);
    return true;
}

QString classOfProgId(const QString& progId)
{
    CLSID clsid{};
    // Asks COM, so the answer is not tied to one scope as that of registeredClass() is.
    return SUCCEEDED(CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(progId.utf16()), &clsid)) ? guidText(clsid)
                                                                                           : QString();
}

QString serverProblem(const QString& path, const QString& classId, bool makeCollector)
{
    CLSID clsid{};
    if (!toClsid(classId, clsid))
        return QStringLiteral("\"%1\" is not a class id").arg(classId);
    if (path.isEmpty())
        return QStringLiteral("no InprocServer32 library is registered for the class");
    // QLibrary's destructor does not unload, so a library that passes this step stays in the
    // process after the check.
    QLibrary server(path);
    if (!server.load())
        return QStringLiteral("%1 does not load: %2").arg(path, server.errorString());
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(server.resolve("DllGetClassObject"));
    if (!getClassObject)
        return QStringLiteral("%1 has no DllGetClassObject").arg(path);
    IClassFactory* factory = nullptr;
    // Called on the library itself, so this tests the file at `path` even if the registry names
    // another one for the class.
    HRESULT result = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(result) || !factory)
        return QStringLiteral("%1 does not serve the class %2 (%3)")
            .arg(path, guidText(clsid), ZEM::hresultText(result));
    // Stays null unless `makeCollector` is set; without it the check ends at the class factory.
    IUnknown* object = nullptr;
    if (makeCollector)
        result = factory->CreateInstance(nullptr, IID_IZEMCollector, reinterpret_cast<LPVOID*>(&object));
    // The object holds its own reference, so the factory can go first. Both are released before
    // the result is judged, so no return below leaks them.
    factory->Release();
    if (object)
        object->Release();
    if (makeCollector && (FAILED(result) || !object))
        return QStringLiteral("%1 makes no object with the collector interface (%2)")
            .arg(path, ZEM::hresultText(result));
    return QString();
}

QString collectorProblem(const QString& progId)
{
    // Fails if the thread already belongs to another kind of apartment; the check then goes on in
    // that one.
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CLSID clsid{};
    HRESULT result = CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(progId.utf16()), &clsid);
    QString problem;
    if (FAILED(result)) {
        problem =
            QStringLiteral("no class is registered under %1 (%2)").arg(progId, ZEM::hresultText(result));
    } else {
        IUnknown* object = nullptr;
        result = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IZEMCollector,
                                  reinterpret_cast<LPVOID*>(&object));
        if (FAILED(result) || !object)
            problem = QStringLiteral("%1 cannot be made (%2)").arg(guidText(clsid), ZEM::hresultText(result));
        if (object)
            object->Release();
    }
    // Only a successful entry is balanced, S_FALSE for an already initialized thread included.
    // This comes after the object's release, which still needs COM.
    if (SUCCEEDED(entered))
        CoUninitialize();
    return problem;
}

} // namespace ZEM::ComServer
