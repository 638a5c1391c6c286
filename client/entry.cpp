#include <new>

#include "client/zemclient.h"

namespace {

// The client is taken down when the library unloads, but its storage outlives that: a
// service thread that calls back during exit must meet a closed client, not a destroyed
// object.
class ClientHolder {
public:
    ClientHolder() : client(new (storage) ZEM::ZEMClient) {}
    ~ClientHolder() { client->takeDown(); }
    ClientHolder(const ClientHolder&) = delete;
    ClientHolder& operator=(const ClientHolder&) = delete;

private:
    alignas(ZEM::ZEMClient) unsigned char storage[sizeof(ZEM::ZEMClient)];

public:
    ZEM::ZEMClient* const client;
};

} // namespace

extern "C" ZEM_ENTRY IZEM* zem()
{
    // Constructed by the first call, once even under concurrent first calls; a construction
    // that throws leaves the next call to try again.
    static ClientHolder holder;
    return holder.client;
}
