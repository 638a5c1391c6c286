#include "records/trace.h"

#include "peers/contract/ZEMCom.h"

namespace ZEM {

QString traceLine(const QString& topic, const QString& payload)
{
    static const QString format = QStringLiteral("### [ZEM] (%1) %2 ###\r\n");
    // The two-argument arg() fills both markers in a single pass; chaining arg(topic)
    // and then arg(payload) would let a "%1" or "%2" inside the topic take the payload.
    return format.arg(topic, payload);
}

void writeTrace(const QString& line)
{
    // utf16() is NUL-terminated, as the debugger output expects.
    OutputDebugStringW(reinterpret_cast<LPCOLESTR>(line.utf16()));
}

} // namespace ZEM
