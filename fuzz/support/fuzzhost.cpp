#include "fuzz/support/fuzzhost.h"

namespace zemfuzz {

Host::Host()
    : copy(sandbox.path() + QStringLiteral("/zem"), zemtest::libraryPath("testservice")), zem(copy.client())
{
    qputenv("ZEM_TRACE", "off");
    sandbox.registerCollector();
    sandbox.writeFile(zemtest::inFolder(sandbox.userFolder(), ZEMActionLog::ruleFileName));
    zem->initialize(QStringLiteral("fuzz"), QStringLiteral("1"));
    takeCalls();
}

std::vector<CollectorCall> Host::takeCalls()
{
    return sandbox.collector().takeCalls();
}

Host& host()
{
    // Never destroyed: the service may hold the client until the process ends.
    static Host* const instance = new Host;
    return *instance;
}

} // namespace zemfuzz
