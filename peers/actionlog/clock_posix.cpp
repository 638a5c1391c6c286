#include "peers/actionlog/clock.h"

#include <time.h>

namespace ZEM::ActionLog {

// The coarse clock is read without a system call and costs a few nanoseconds.
qint64 coarseMilliseconds()
{
    timespec now{};
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace ZEM::ActionLog
