#include <dlfcn.h>
#include "peers/actionlog/widgettext.h"

namespace ZEM::ActionLog {

void* loadedFunction(const void* address, const char* name)
{
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
        return nullptr;
    // RTLD_NOLOAD: only a library already loaded. The handle is kept, so the library stays
    // as long as the function may be called.
    void* library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    return library ? dlsym(library, name) : nullptr;
}

} // namespace ZEM::ActionLog
