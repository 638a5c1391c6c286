#include "client/zemclient.h"

extern "C" ZEM_ENTRY IZEM* zem()
{
    // Constructed by the first call, once even under concurrent first calls; a construction
    // that throws leaves the next call to try again. Destroyed when the library unloads.
    static ZEM::ZEMClient client;
    return &client;
}
