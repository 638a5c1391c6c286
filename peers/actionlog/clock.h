// The service's clock: coarse, and cheap enough to read for each input.
#pragma once

#include <QtCore/QtGlobal>

namespace ZEM::ActionLog {

// Milliseconds of a monotonic clock, good to a tick of the system's (at most about 16 ms).
qint64 coarseMilliseconds();

} // namespace ZEM::ActionLog
