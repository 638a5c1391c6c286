// The trace line every dispatched record writes to the debugger output.
#pragma once

#include <QtCore/QString>

namespace ZEM {

// "### [ZEM] (<topic>) <payload> ###\r\n", topic and payload as they stand: a "%1" or "%2"
// in either is not a place marker. Built and converted in one pass, with no QString made.
void writeTrace(const QString& topic, const QString& payload);

} // namespace ZEM
