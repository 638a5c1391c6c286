#include "peers/actionlog/clock.h"

#include <windows.h>

namespace ZEM::ActionLog {

qint64 coarseMilliseconds()
{
    return qint64(GetTickCount64());
}

} // namespace ZEM::ActionLog
