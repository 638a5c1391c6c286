// The debugger output, which receives the trace line: the system debugger output on Windows, one
// write to standard error as UTF-8 elsewhere.
#pragma once

#include <QtCore/QStringView>

#include <initializer_list>

namespace ZEM {

// Writes the pieces, joined, as one text. The output shows the text up to its first NUL.
// Elsewhere than Windows, ZEM_TRACE set to "off", "0", "false" or "no" (in any case)
// silences it, and nothing is converted then.
void writeDebuggerText(std::initializer_list<QStringView> pieces);

} // namespace ZEM
