// The ZEM library as the fuzz targets drive it: a private copy loaded as a host loads it,
// in a sandbox where the test collector is registered and the test action-log service
// runs, set up once for the process.
#pragma once

#include <vector>

#include "tests/support/harness.h"

namespace zemfuzz {

struct Host {
    zemtest::Sandbox sandbox;
    zemtest::ZemCopy copy;
    IZEM* zem;

    Host();
    // The collector calls since the last take, in order.
    std::vector<CollectorCall> takeCalls();
};

// Made on first use, kept for the process; the trace is switched off.
Host& host();

} // namespace zemfuzz
