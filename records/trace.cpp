/*
 * Hands five text pieces to the debugger writer in one call.
 */
#include "records/trace.h"

#include "platform/debugout.h"

namespace ZEM {

void writeTrace(const QString& topic, const QString& payload)
{
    writeDebuggerText({u"### [ZEM] (", topic, u") ", payload, u" ###\r\n"});
}

} // namespace ZEM
