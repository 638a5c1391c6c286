// The library's diagnostic category "zem": why a collector or service was not taken, and
// how the client was taken down. Silent unless enabled, e.g. QT_LOGGING_RULES=zem.info=true;
// the trace line stays the library's only default output.
#pragma once

#include <QtCore/QLoggingCategory>

namespace ZEM {

Q_DECLARE_LOGGING_CATEGORY(zemLog)

} // namespace ZEM
