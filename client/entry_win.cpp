#include "contract/ZEMCom.h"
#include "client/zemclient.h"

// The library needs no notice of threads starting and ending. At process exit Windows has
// already ended every other thread when the library is detached.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    else if (reason == DLL_PROCESS_DETACH && reserved)
        ZEM::ZEMClient::noteProcessEnding();
    return TRUE;
}
