// BSTR: a UTF-16 string preceded by its length in bytes (four bytes) and followed by a NUL
// code unit. The pointer handed out is the first code unit; embedded NULs are kept.
#include "emulation/winapi.h"

#include <cstdlib>
#include <cstring>

#include "emulation/oletext.h"

namespace {

uint32_t* header(BSTR text)
{
    return reinterpret_cast<uint32_t*>(text) - 1;
}

} // namespace

extern "C" {

BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    if (length > (UINT32_MAX - sizeof(uint32_t) - sizeof(OLECHAR)) / sizeof(OLECHAR))
        return nullptr;
    const size_t bytes = size_t(length) * sizeof(OLECHAR);
    auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    block[0] = static_cast<uint32_t>(bytes);
    BSTR result = reinterpret_cast<BSTR>(block + 1);
    if (text)
        std::memcpy(result, text, bytes);
    else
        std::memset(result, 0, bytes);
    result[length] = 0;
    return result;
}

BSTR SysAllocString(const OLECHAR* text)
{
    if (!text)
        return nullptr;
    return SysAllocStringLen(text, UINT(ZEM::Emulation::oleLength(text)));
}

UINT SysStringByteLen(BSTR text)
{
    return text ? *header(text) : 0;
}

UINT SysStringLen(BSTR text)
{
    return text ? *header(text) / sizeof(OLECHAR) : 0;
}

void SysFreeString(BSTR text)
{
    if (text)
        std::free(header(text));
}

} // extern "C"
