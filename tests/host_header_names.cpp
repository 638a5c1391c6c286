// A host's own S_OK, HRESULT, GUID, DWORD and IUnknown beside the host header.
#include <IZEM.h>

#if defined(S_OK) || defined(S_FALSE) || defined(E_FAIL) || defined(FAILED) || defined(SUCCEEDED) ||         \
    defined(STDAPI) || defined(STDMETHODCALLTYPE) || defined(WINAPI)
#  error "the host header defines a COM macro"
#endif

// Each of these would clash with a declaration of the same name in the host header.
enum HostStatus { S_OK, S_FALSE, E_FAIL };
typedef HostStatus HRESULT;
#ifndef _WIN32 // Qt Core declares GUID itself on Windows
struct GUID {
    int host;
};
#endif
typedef char DWORD;
class IUnknown;

int hostStatusOk()
{
    const HRESULT status = S_OK;
    return status;
}
