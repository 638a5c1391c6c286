// What an in-process COM server of the product family needs here: a class factory, its
// registration under a ProgID, and the path of its own library.
#pragma once

#include <QtCore/QString>

#include <atomic>

#include "contract/IZEMCollector.h"
#include "platform/system.h"

namespace ZEM::ComServer {

// A COM object serving `Interface` (and IUnknown) with an atomic reference count. It starts
// with the one reference its creator owns and deletes itself when the last is released.
template <class Interface, const IID& interfaceId>
class ComObject : public Interface {
public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (riid == IID_IUnknown || (riid == interfaceId && servesInterface())) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --references;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;
    // Whether QueryInterface hands out `Interface`; IUnknown is always served.
    virtual bool servesInterface() const { return true; }

private:
    std::atomic<ULONG> references{1};
};

// A factory for objects of T, which start with one reference owned by the caller of
// CreateInstance. The factory itself is static and not reference-counted.
template <class T>
class ClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        const HRESULT refusal = T::canCreate();
        if (FAILED(refusal))
            return refusal;
        T* created = new T;
        const HRESULT result = created->QueryInterface(riid, object);
        created->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

enum class Scope { User, Machine };

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as Windows writes class ids.
QString guidText(REFGUID guid);

// HKEY_<scope>\Software\Classes\<progId>\CLSID = {clsid} and
// ...\CLSID\{clsid}\InprocServer32 = library. False when the settings cannot be written.
bool registerServer(REFCLSID clsid, const QString& progId, const QString& library, Scope scope);
// Removes both keys again.
bool unregisterServer(REFCLSID clsid, const QString& progId, Scope scope);
// The class id registered for `progId` in `scope` alone, as text; empty when none.
QString registeredClass(const QString& progId, Scope scope);
// The library registered for the class `classId` (InprocServer32) in `scope` alone; empty
// when none.
QString registeredServer(const QString& classId, Scope scope);

// The same for tools that keep class ids as text ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
// false also when `classId` is not one.
bool registerServer(const QString& classId, const QString& progId, const QString& library, Scope scope);
bool unregisterServer(const QString& classId, const QString& progId, Scope scope);

// Whether `text` is a class id in braces; `canonical` gets it in upper case.
bool readClassId(const QString& text, QString& canonical);

// The class that `progId` names as COM looks it up (the user's registration before the
// machine's); empty when none.
QString classOfProgId(const QString& progId);

// Why the server library `path` cannot serve the class `classId`: it does not load, exports
// no DllGetClassObject, refuses the class or, with `makeCollector`, makes no object with the
// collector interface. Empty when it can.
QString serverProblem(const QString& path, const QString& classId, bool makeCollector);

// Why COM cannot make a collector from the registration of `progId` on this thread, as ZEM
// does; empty when it can.
QString collectorProblem(const QString& progId);

// The four plain exports of a collector library that serves `clsid` through `factory`, and
// registers itself for the machine as "ZEM.ZEMClient.2" (what regsvr32 calls). The library
// stays loaded for the life of the process.
#define ZEM_COLLECTOR_SERVER_EXPORTS(clsid, factory)                                                         \
  ZEM_PEER_EXPORT HRESULT DllGetClassObject(REFCLSID requested, REFIID riid, LPVOID* object)                 \
  {                                                                                                          \
    if (!object)                                                                                             \
      return E_POINTER;                                                                                      \
    if (requested != (clsid)) {                                                                              \
      *object = nullptr;                                                                                     \
      return CLASS_E_CLASSNOTAVAILABLE;                                                                      \
    }                                                                                                        \
    return (factory).QueryInterface(riid, object);                                                           \
  }                                                                                                          \
  ZEM_PEER_EXPORT HRESULT DllCanUnloadNow()                                                                  \
  {                                                                                                          \
    return S_FALSE;                                                                                          \
  }                                                                                                          \
  ZEM_PEER_EXPORT HRESULT DllRegisterServer()                                                                \
  {                                                                                                          \
    return ZEM::ComServer::registerServer(                                                                   \
               (clsid), QString::fromLatin1(ZEMCollectorProgId),                                             \
               ZEM::libraryPathOf(reinterpret_cast<const void*>(&DllGetClassObject)),                        \
               ZEM::ComServer::Scope::Machine)                                                               \
               ? S_OK                                                                                        \
               : SELFREG_E_CLASS;                                                                            \
  }                                                                                                          \
  ZEM_PEER_EXPORT HRESULT DllUnregisterServer()                                                              \
  {                                                                                                          \
    return ZEM::ComServer::unregisterServer((clsid), QString::fromLatin1(ZEMCollectorProgId),                \
                                            ZEM::ComServer::Scope::Machine)                                  \
               ? S_OK                                                                                        \
               : SELFREG_E_CLASS;                                                                            \
  }

} // namespace ZEM::ComServer
