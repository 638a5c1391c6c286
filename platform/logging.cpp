#include "platform/logging.h"

namespace ZEM {

// Warnings and above would be on by default; the library only speaks at info level.
Q_LOGGING_CATEGORY(zemLog, "zem", QtWarningMsg)

} // namespace ZEM
