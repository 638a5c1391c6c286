// How many heap allocations loading the library and its first zem() make, in a host that
// already uses Qt, beside loading an empty Qt-linked library. Counts, not timings: every
// allocation in the process goes through the counting functions below, which hand it on to
// the C library's own allocator.
#include <QtCore/QString>

#include <cstddef>
#include <cstdio>
#include <dlfcn.h>

#include "IZEM.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

bool counting = false;
long allocations = 0;

void* counted(void* block)
{
    if (counting)
        ++allocations;
    return block;
}

// Allocations made by `step`.
template <class Step>
long allocationsOf(Step step)
{
    allocations = 0;
    counting = true;
    step();
    counting = false;
    return allocations;
}

} // namespace

extern "C" {
void* malloc(size_t size)
{
    return counted(__libc_malloc(size));
}
void* calloc(size_t count, size_t size)
{
    return counted(__libc_calloc(count, size));
}
void* realloc(void* block, size_t size)
{
    return counted(__libc_realloc(block, size));
}
void* memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** block, size_t alignment, size_t size)
{
    *block = counted(__libc_memalign(alignment, size));
    return *block ? 0 : 12; // ENOMEM
}
void free(void* block)
{
    __libc_free(block);
}
}

int main()
{
    // The host has Qt in use before it loads anything.
    const QString warm = QString::number(42) + QStringLiteral(" warm");

    void* empty = nullptr;
    const long emptyLoad =
        allocationsOf([&] { empty = dlopen(ZEM_BENCH_EMPTY_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
    void* library = nullptr;
    const long load = allocationsOf([&] { library = dlopen(ZEM_BENCH_LIBRARY, RTLD_NOW | RTLD_LOCAL); });
    if (!empty || !library) {
        std::fprintf(stderr, "cannot load: %s\n", dlerror());
        return 1;
    }
    const auto entry = reinterpret_cast<ZemEntryPoint>(dlsym(library, "zem"));
    if (!entry)
        return 1;
    const long first = allocationsOf([&] { entry(); });
    const long later = allocationsOf([&] { entry(); });
    std::printf("heap allocations\n"
                "  dlopen of the library:          %ld (an empty Qt-linked library: %ld)\n"
                "  first zem():                    %ld\n"
                "  later zem():                    %ld\n",
                load, emptyLoad, first, later);
    return 0;
}
