/*
 * Joins the pieces into one NUL-terminated buffer and hands it to the debugger in a single call.
 */
#include "platform/debugout.h"

#include <windows.h>

#include <cstring>
#include <memory>

namespace ZEM {

void readTraceSwitch() {}

void writeDebuggerText(std::initializer_list<QStringView> pieces)
{
    // Starts at one for the closing NUL: 2047 units of text still fit the local buffer, 2048 go to
    // the heap.
    size_t units = 1;
    for (QStringView piece : pieces)
        units += size_t(piece.size());
    wchar_t local[2048];
    std::unique_ptr<wchar_t[]> large;
    wchar_t* buffer = local;
    if (units > sizeof local / sizeof *local) {
        large.reset(new wchar_t[units]);
        buffer = large.get();
    }
    wchar_t* out = buffer;
    for (QStringView piece : pieces) {
        std::memcpy(out, piece.utf16(), size_t(piece.size()) * sizeof *out);
        out += piece.size();
    }
    *out = L'\0';
    OutputDebugStringW(buffer);
}

} // namespace ZEM
