// The trace line every dispatched record writes to the debugger output.
#pragma once

#include <QtCore/QString>

namespace ZEM {

// "### [ZEM] (<topic>) <payload> ###\r\n". Both go in by one substitution, so a topic or
// payload holding "%1" or "%2" stands as itself.
QString traceLine(const QString& topic, const QString& payload);

// Hands the line to the debugger output, which shows it up to its first NUL.
void writeTrace(const QString& line);

} // namespace ZEM
