// What the COM stand-in was asked for, so that tests can check the flags a caller passed.
#pragma once

#include "emulation/winapi.h"

struct ZemComRequests {
    int initializeCalls;   // CoInitializeEx calls since the last reset
    DWORD initializeFlags; // the flags of the last one
    int createCalls;       // CoCreateInstance calls since the last reset
    DWORD createContext;   // the class context of the last one
};

extern "C" {
ZEMWINAPI ZemComRequests zemComRequests();
ZEMWINAPI void zemResetComRequests();
}
