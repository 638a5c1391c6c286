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

// Reads ZEM_TRACE again. It is read once when the binary holding this code loads, and
// again by this call (the client's initialize makes it); a change of the environment in
// between goes unseen. Nothing to read on Windows.
void readTraceSwitch();

} // namespace ZEM
