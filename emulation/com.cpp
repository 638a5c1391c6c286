// COM: per-thread apartments, ProgID and class-id lookup in the registry stand-in, and
// creation of in-process servers: the class's InprocServer32 names a shared library that
// exports DllGetClassObject, as on Windows.
#include "emulation/winapi.h"

#include <QtCore/QDir>
#include <QtCore/QLibrary>
#include <QtCore/QString>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "emulation/registry.h"

namespace {

struct Apartment {
    int depth = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment apartment;

constexpr HRESULT moduleNotFound = ZEM_HR(0x8007007Eu); // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)

QString fromOle(LPCOLESTR text)
{
    if (!text)
        return QString();
    int length = 0;
    while (text[length])
        ++length;
    return QString(reinterpret_cast<const QChar*>(text), length);
}

QString guidText(REFGUID guid)
{
    OLECHAR buffer[39];
    StringFromGUID2(guid, buffer, 39);
    return fromOle(buffer);
}

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
bool parseGuid(const QString& text, GUID& guid)
{
    if (text.size() != 38 || text[0] != QLatin1Char('{') || text[37] != QLatin1Char('}'))
        return false;
    uint8_t bytes[16];
    int at = 1;
    for (int i = 0; i < 16; ++i) {
        if (at == 9 || at == 14 || at == 19 || at == 24) {
            if (text[at] != QLatin1Char('-'))
                return false;
            ++at;
        }
        const int high = hexValue(text[at].unicode());
        const int low = hexValue(text[at + 1].unicode());
        if (high < 0 || low < 0)
            return false;
        bytes[i] = uint8_t(high << 4 | low);
        at += 2;
    }
    guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    guid.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return true;
}

// Servers stay loaded for the life of the process, as Windows keeps them without
// CoFreeUnusedLibraries.
QLibrary* loadServer(const QString& path)
{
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

HRESULT CoInitializeEx(LPVOID, DWORD coInit)
{
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (apartment.depth > 0) {
        if (apartment.model != model)
            return RPC_E_CHANGED_MODE;
        ++apartment.depth;
        return S_FALSE;
    }
    apartment.model = model;
    apartment.depth = 1;
    return S_OK;
}

void CoUninitialize()
{
    if (apartment.depth > 0)
        --apartment.depth;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size)
{
    if (!buffer || size < 39)
        return 0;
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    for (int i = 0; i < 39; ++i)
        buffer[i] = static_cast<OLECHAR>(text[i]);
    return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid)
{
    if (!clsid)
        return E_INVALIDARG;
    return parseGuid(fromOle(text), *clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid)
{
    if (!progId || !clsid)
        return E_INVALIDARG;
    const QString name = fromOle(progId);
    if (name.isEmpty())
        return CO_E_CLASSSTRING;
    const QVariant value =
        zemwin::readRegistryValue(QStringLiteral("HKEY_CLASSES_ROOT\\%1\\CLSID").arg(name), QString());
    if (!value.isValid())
        return REGDB_E_CLASSNOTREG;
    return parseGuid(value.toString(), *clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (apartment.depth == 0)
        return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    const QString path =
        zemwin::readRegistryValue(
            QStringLiteral("HKEY_CLASSES_ROOT\\CLSID\\%1\\InprocServer32").arg(guidText(clsid)), QString())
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
    HRESULT result = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(result))
        return result;
    if (!factory)
        return E_UNEXPECTED;
    result = factory->CreateInstance(outer, riid, object);
    factory->Release();
    if (FAILED(result))
        *object = nullptr;
    return result;
}

} // extern "C"
