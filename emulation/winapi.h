// The part of the Windows binary contract that ZEM's peers rely on, for systems other than
// Windows: HRESULT codes, GUIDs, IUnknown and IClassFactory, BSTR, per-thread apartments,
// ProgID lookup and in-process class creation through the registry stand-in. Only what ZEM
// and its peers use is declared; there is no marshalling and no out-of-process server.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(ZEMWINAPI_BUILD)
// Building the library defines ZEMWINAPI_BUILD, which keeps these symbols exported even under
// hidden default visibility; for users of the header the macro is empty.
#  define ZEMWINAPI __attribute__((visibility("default")))
#else
#  define ZEMWINAPI
#endif

typedef int32_t HRESULT;
typedef uint32_t ULONG;
// Fixed 32-bit width matters here: plain long is 64 bits on common 64-bit Unix systems, which
// would change the signatures shared with peers.
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef void* LPVOID;
// OLECHAR is a UTF-16 code unit, as on Windows (wchar_t is 32 bits here).
typedef char16_t OLECHAR;
// To the compiler this is the same type as LPOLESTR, so passing an ordinary string where a BSTR is
// expected compiles without complaint; callers must keep the two apart themselves.
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* LPOLESTR;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b)
{
    // A bytewise comparison is exact because the fields leave no padding: 4 + 2 + 2 + 8 = 16
    // bytes.
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define STDAPI extern "C" HRESULT

// The code passes through uint32_t and ends as a signed 32-bit value, so codes with the top bit
// set become negative: 0x80004005 turns into -2147467259. SUCCEEDED and FAILED rely on that sign.
#define ZEM_HR(code) (static_cast<HRESULT>(static_cast<uint32_t>(code)))
#define S_OK ZEM_HR(0x00000000u)
// Not negative, so SUCCEEDED holds for it as well as for S_OK; comparing a result with S_OK alone
// treats it differently.
#define S_FALSE ZEM_HR(0x00000001u)
#define E_NOTIMPL ZEM_HR(0x80004001u)
#define E_NOINTERFACE ZEM_HR(0x80004002u)
#define E_POINTER ZEM_HR(0x80004003u)
#define E_FAIL ZEM_HR(0x80004005u)
#define E_UNEXPECTED ZEM_HR(0x8000FFFFu)
#define E_OUTOFMEMORY ZEM_HR(0x8007000Eu)
#define E_INVALIDARG ZEM_HR(0x80070057u)
#define CLASS_E_NOAGGREGATION ZEM_HR(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ZEM_HR(0x80040111u)
#define REGDB_E_CLASSNOTREG ZEM_HR(0x80040154u)
#define CO_E_NOTINITIALIZED ZEM_HR(0x800401F0u)
#define CO_E_CLASSSTRING ZEM_HR(0x800401F3u)
#define CO_E_DLLNOTFOUND ZEM_HR(0x800401F8u)
#define CO_E_ERRORINDLL ZEM_HR(0x800401F9u)
#define RPC_E_CHANGED_MODE ZEM_HR(0x80010106u)
#define SELFREG_E_CLASS ZEM_HR(0x80040201u)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

enum COINIT : DWORD { COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2 };
enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    // The union of the four contexts above: 0x1 + 0x2 + 0x4 + 0x10 = 0x17.
    CLSCTX_ALL = 0x17
};

// The declaration order of the virtual methods fixes their vtable slots, so it is part of the
// binary contract and must not change. The destructor is protected and not virtual: it adds no
// slots, and nobody can delete an object through the interface, only call Release().
class IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};

// Its two methods follow the three inherited ones in the vtable, so CreateInstance is the fourth
// slot and LockServer the fifth.
class IClassFactory : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// {00000000-0000-0000-C000-000000000046} and {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// Inline gives every source that includes the header one shared definition.
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

extern "C" {
ZEMWINAPI HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
ZEMWINAPI void CoUninitialize();
ZEMWINAPI HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
ZEMWINAPI HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
ZEMWINAPI int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size);
ZEMWINAPI HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                   LPVOID* object);

ZEMWINAPI BSTR SysAllocString(const OLECHAR* text);
ZEMWINAPI BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
ZEMWINAPI UINT SysStringLen(BSTR text);
ZEMWINAPI UINT SysStringByteLen(BSTR text);
ZEMWINAPI void SysFreeString(BSTR text);
}
