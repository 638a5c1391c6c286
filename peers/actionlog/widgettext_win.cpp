#include <windows.h>
#include "peers/actionlog/widgettext.h"

namespace ZEM::ActionLog {

void* loadedFunction(const void* address, const char* name)
{
    // The module that holds the address, already loaded; its count is raised once, so it
    // stays as long as the function may be called.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module) ||
        !module)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

} // namespace ZEM::ActionLog
