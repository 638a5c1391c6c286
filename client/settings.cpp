#include "client/settings.h"

#include <algorithm>
#include <thread>

#include "platform/system.h"

namespace ZEM {

SettingsStore::SettingsStore() : current(new ClientSettings) {}

SettingsStore::Reading::Reading(SettingsStore* owner, std::atomic<unsigned>* count,
                                const ClientSettings* taken)
    : store(owner), counter(count), settings(taken)
{
}

SettingsStore::Reading::Reading(Reading&& other) noexcept
    : store(std::exchange(other.store, nullptr)), counter(std::exchange(other.counter, nullptr)),
      settings(std::exchange(other.settings, nullptr))
{
}

SettingsStore::Reading::~Reading()
{
    if (counter)
        store->leave(*counter);
}

SettingsStore::Reading SettingsStore::read()
{
    // Counted in before the load: a writer that then sees the counter at zero knows this
    // reader will load a snapshot published after its own.
    const unsigned set = epoch.load() & 1;
    std::atomic<unsigned>& counter = stripes[currentProcessor() % stripeCount].inside[set];
    counter.fetch_add(1);
    if (readerPause)
        readerPause(readerPauseContext);
    const ClientSettings* settings = current.load();
    if (!settings) {
        leave(counter);
        return Reading();
    }
    return Reading(this, &counter, settings);
}

void SettingsStore::leave(std::atomic<unsigned>& counter)
{
    counter.fetch_sub(1);
    // Either the writer's scan saw this reader gone, or this load sees its notice.
    if (pending.load())
        reclaimNow();
}

SettingsStore::Writing::Writing(SettingsStore& owner) : store(owner)
{
    store.writers.fetch_add(1);
    entered = !store.closed.load();
    if (!entered)
        store.writers.fetch_sub(1);
}

SettingsStore::Writing::~Writing()
{
    if (entered)
        store.writers.fetch_sub(1);
}

bool SettingsStore::idle(unsigned set) const
{
    return std::all_of(std::begin(stripes), std::end(stripes),
                       [set](const Stripe& stripe) { return stripe.inside[set].load() == 0; });
}

void SettingsStore::setCollector(ComRef<IZEMCollector> fresh)
{
    std::unique_lock<std::mutex> lock(writeLock);
    const ClientSettings* now = current.load(std::memory_order_relaxed);
    if (!now)
        return; // closed: `fresh` is released on the way out
    auto settings = std::make_unique<ClientSettings>(*now);
    settings->collector = fresh.get();
    ComRef<IZEMCollector> replaced = std::exchange(collector, std::move(fresh));
    publishLocked(std::move(lock), settings.release(), std::move(replaced));
}

void SettingsStore::publishLocked(std::unique_lock<std::mutex> lock, const ClientSettings* fresh,
                                  ComRef<IZEMCollector> replaced)
{
    // Never closed here: close clears the current snapshot under this lock, and the writers
    // return when they find none.
    std::vector<Retired> freeable;
    const ClientSettings* old = current.exchange(fresh);
    retired.push_back({old, ++generation, std::move(replaced)});
    pending.store(true);
    reclaimLocked(freeable);
    lock.unlock();
    free(freeable);
}

void SettingsStore::reclaimLocked(std::vector<Retired>& freeable)
{
    // Once the store is closing, close() frees everything itself, on its own thread: the
    // take-down, at exit among them, is over only when the collector has been released.
    if (abandoned || closed.load() || retired.empty()) {
        pending.store(false);
        return;
    }
    for (unsigned set : {0u, 1u}) {
        if (idle(set))
            drainedAt[set] = generation;
    }
    const unsigned active = epoch.load() & 1;
    if (drainedAt[active] != generation && drainedAt[active ^ 1] == generation)
        epoch.fetch_add(1);
    const std::uint64_t safe = std::min(drainedAt[0], drainedAt[1]);
    const auto kept = std::stable_partition(retired.begin(), retired.end(),
                                            [safe](const Retired& r) { return r.generation > safe; });
    for (auto it = kept; it != retired.end(); ++it)
        freeable.push_back(std::move(*it));
    retired.erase(kept, retired.end());
    pending.store(!retired.empty());
}

void SettingsStore::reclaimNow()
{
    std::vector<Retired> freeable;
    {
        const std::lock_guard<std::mutex> lock(writeLock);
        reclaimLocked(freeable);
        if (freeable.empty())
            return;
        freeing.fetch_add(1);
    }
    free(freeable);
    freeing.fetch_sub(1);
}

void SettingsStore::free(std::vector<Retired>& freeable)
{
    // Outside the lock: releasing a collector calls out of the library.
    for (Retired& r : freeable) {
        delete r.settings;
        r.collector.reset();
    }
}

bool SettingsStore::close(std::chrono::milliseconds bound)
{
    {
        const std::lock_guard<std::mutex> lock(writeLock);
        if (closed.exchange(true))
            return true;
        retired.push_back({current.exchange(nullptr), ++generation, std::move(collector)});
        pending.store(false);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool drained;
    while (!(drained = writers.load() == 0 && idle(0) && idle(1) && freeing.load() == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<Retired> freeable;
    {
        const std::lock_guard<std::mutex> lock(writeLock);
        if (drained) {
            for (Retired& r : retired)
                freeable.push_back(std::move(r));
            // Nothing of the store's stays on the heap once the library is unloaded.
            std::vector<Retired>().swap(retired);
        } else {
            abandoned = true;
        }
        pending.store(false);
    }
    free(freeable);
    return drained;
}

void SettingsStore::abandon()
{
    closed.store(true);
    current.store(nullptr);
}

} // namespace ZEM
