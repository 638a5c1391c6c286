// COM: per-thread apartments, ProgID and class-id lookup in the registry stand-in, and
// creation of in-process servers: the class's InprocServer32 names a shared library that
// exports DllGetClassObject, as on Windows.
#include "emulation/winapi.h"

#include <QtCore/QDir>
#include <QtCore/QLibrary>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "emulation/oletext.h"
#include "emulation/registry.h"
#include "emulation/zemcomrequests.h"

namespace {

// Each thread has its own copy, so one thread's set-up says nothing about another's. `depth`
// counts the successful CoInitializeEx calls not yet balanced; `model` has meaning only while
// `depth` is above zero, as the first call from zero overwrites it.
struct Apartment {
    int depth = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment apartment;

// Guards `requests`, which all threads share, unlike the per-thread apartment.
std::mutex requestsLock;
ZemComRequests requests{};

// Runs before the outcome is known, so a call refused with RPC_E_CHANGED_MODE is counted too. The
// flags kept are those of the latest call, from whichever thread.
void noteInitialize(DWORD flags)
{
    const std::lock_guard<std::mutex> guard(requestsLock);
    ++requests.initializeCalls;
    requests.initializeFlags = flags;
}

void noteCreate(DWORD context)
{
    const std::lock_guard<std::mutex> guard(requestsLock);
    ++requests.createCalls;
    requests.createContext = context;
}

constexpr HRESULT moduleNotFound = ZEM_HR(0x8007007Eu); // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)

QUuid toUuid(REFGUID guid)
{
    const auto& d = guid.Data4;
    return QUuid(guid.Data1, guid.Data2, guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", braces required, as CLSIDFromString takes it.
bool parseGuid(const QString& text, GUID& guid)
{
    // The null id is valid input, yet it is also QUuid's answer to unreadable text; comparing with
    // its written form tells the two apart.
    static const QString nullGuid = QUuid().toString(QUuid::WithBraces);
    if (text.size() != 38 || !text.startsWith(QLatin1Char('{')) || !text.endsWith(QLatin1Char('}')))
        return false;
    const QUuid id = QUuid::fromString(text);
    // QUuid gives the null id for text it cannot read.
    if (id.isNull() && text != nullGuid)
        return false;
    // Written only once the text has passed every check, so a failed parse leaves the caller's id
    // as it was.
    guid.Data1 = id.data1;
    guid.Data2 = id.data2;
    guid.Data3 = id.data3;
    std::memcpy(guid.Data4, id.data4, sizeof guid.Data4);
    return true;
}

// Servers stay loaded for the life of the process, as Windows keeps them without
// CoFreeUnusedLibraries.
QLibrary* loadServer(const QString& path)
{
    // Guards the list alone; loading runs outside it, so a slow library does not hold up other
    // threads. The list holds pointers, so a returned library stays valid when the vector grows.
    static std::mutex lock;
    static std::vector<std::unique_ptr<QLibrary>> loaded;
    auto library = std::make_unique<QLibrary>(path);
    if (!library->load())
        return nullptr;
    const std::lock_guard<std::mutex> guard(lock);
    loaded.push_back(std::move(library));
    return loaded.back().get();
}

typedef HRESULT (*DllGetClassObjectFn)(REFCLSID, REFIID, LPVOID*);

} // namespace

extern "C" {

ZemComRequests zemComRequests()
{
    const std::lock_guard<std::mutex> guard(requestsLock);
    return requests;
}

void zemResetComRequests()
{
    const std::lock_guard<std::mutex> guard(requestsLock);
    requests = ZemComRequests{};
}

HRESULT CoInitializeEx(LPVOID, DWORD coInit)
{
    noteInitialize(coInit);
    // Only the apartment bit takes part in the comparison below: flags 0x6 and 0x2 both give 0x2
    // and count as the same model.
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (apartment.depth > 0) {
        // `depth` stays unchanged here, so the caller must not balance this failure with
        // CoUninitialize.
        if (apartment.model != model)
            return RPC_E_CHANGED_MODE;
        ++apartment.depth;
        // S_FALSE is still a success and needs its own CoUninitialize.
        return S_FALSE;
    }
    apartment.model = model;
    apartment.depth = 1;
    return S_OK;
}

void CoUninitialize()
{
    // A surplus call is ignored rather than taking `depth` below zero. Once it is back at zero,
    // the thread may choose either model anew.
    if (apartment.depth > 0)
        --apartment.depth;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size)
{
    // The text takes 38 characters (32 digits, 4 hyphens, 2 braces) and its NUL makes 39; with
    // less room nothing is written.
    if (!buffer || size < 39)
        return 0;
    // QUuid writes lower-case digits, hence the conversion.
    const QString text = toUuid(guid).toString(QUuid::WithBraces).toUpper();
    std::memcpy(buffer, text.utf16(), 39 * sizeof(OLECHAR)); // with its terminating NUL
    return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid)
{
    if (!clsid)
        return E_INVALIDARG;
    return parseGuid(ZEM::Emulation::oleText(text), *clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid)
{
    if (!progId || !clsid)
        return E_INVALIDARG;
    const QString name = ZEM::Emulation::oleText(progId);
    if (name.isEmpty())
        return CO_E_CLASSSTRING;
    const QVariant value = ZEM::Emulation::readRegistryValue(
        QStringLiteral("HKEY_CLASSES_ROOT\\%1\\CLSID").arg(name), QString());
    // An absent value means the class is not registered; a value that is present but unreadable
    // gives CO_E_CLASSSTRING instead.
    if (!value.isValid())
        return REGDB_E_CLASSNOTREG;
    return parseGuid(value.toString(), *clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object)
{
    noteCreate(context);
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (apartment.depth == 0)
        return CO_E_NOTINITIALIZED;
    // A mask naming further contexts passes as long as the in-process bit is among them.
    if (!(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    // The key is spelled as StringFromGUID2 spells an id: braces and upper-case digits.
    const QString path =
        ZEM::Emulation::readRegistryValue(QStringLiteral("HKEY_CLASSES_ROOT\\CLSID\\%1\\InprocServer32")
                                              .arg(toUuid(clsid).toString(QUuid::WithBraces).toUpper()),
                                          QString())
            .toString();
    if (path.isEmpty())
        return REGDB_E_CLASSNOTREG;
    // A relative path with a folder in it would be resolved against the working directory.
    if (!QDir::isAbsolutePath(path) && path.contains(QLatin1Char('/')))
        return CO_E_DLLNOTFOUND;
    QLibrary* server = loadServer(path);
    if (!server)
        return moduleNotFound;
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(server->resolve("DllGetClassObject"));
    if (!getClassObject)
        return CO_E_ERRORINDLL;
    IClassFactory* factory = nullptr;
    // On success the factory carries one reference, owned here until the Release below.
    HRESULT result = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(result))
        return result;
    if (!factory)
        return E_UNEXPECTED;
    result = factory->CreateInstance(outer, riid, object);
    // Released whether or not creation succeeded; a created object lives on its own reference.
    factory->Release();
    if (FAILED(result))
        *object = nullptr;
    return result;
}

} // extern "C"
