// The debugger output: each text goes to standard error as UTF-8 in one write, so lines
// written by several threads never interleave.
#include "emulation/winapi.h"

#include <QtCore/QByteArray>
#include <QtCore/QStringView>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" void OutputDebugStringW(LPCOLESTR text)
{
    if (!text)
        return;
    const char* trace = std::getenv("ZEM_TRACE");
    if (trace && std::strcmp(trace, "off") == 0)
        return;
    qsizetype length = 0;
    while (text[length])
        ++length;
    const QByteArray bytes = QStringView(text, length).toUtf8();
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}
