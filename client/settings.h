// The client's settings as one immutable snapshot that records read without a lock.
#pragma once

#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "contract/IZEMCollector.h"
#include "platform/com.h"
#include "records/enrichment.h"

namespace ZEM {

struct ClientSettings {
    RecordContext context;              // mode, value provider, code index
    IZEMCollector* collector = nullptr; // borrowed: the store holds the one reference
};

// Writers (the setters, initialize, shutdown) publish a whole new snapshot; a reader takes
// the current one with one load and counts itself in while it uses it. A reader counts on
// the stripe of the processor it runs on, and leaves on the stripe it entered, so readers
// running side by side write to no shared cache line. (Stripes handed out per thread
// collide as threads come and go: two busy threads on one stripe pass its line back and
// forth on every record.)
// A replaced snapshot is freed once every counter has been seen at zero after the
// replacement. Readers count in one of two sets; when the set in use stays busy, new
// readers are sent to the other, so the busy one drains.
// The store holds the collector's one reference; snapshots only borrow it, so a change of
// the other settings makes no call on the collector. A replaced collector is released with
// the last snapshot that lent it out.
class SettingsStore {
public:
    SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    class Reading {
    public:
        Reading() = default;
        Reading(Reading&& other) noexcept;
        Reading& operator=(Reading&&) = delete;
        ~Reading();
        explicit operator bool() const { return settings != nullptr; }
        const ClientSettings& operator*() const { return *settings; }
        const ClientSettings* operator->() const { return settings; }

    private:
        friend class SettingsStore;
        Reading(SettingsStore* store, std::atomic<unsigned>* counter, const ClientSettings* settings);
        SettingsStore* store = nullptr;
        std::atomic<unsigned>* counter = nullptr;
        const ClientSettings* settings = nullptr;
    };

    // The current settings; empty once the store is closed.
    Reading read();

    // Held by every setter and set-up step while it runs; false once the store is closed,
    // and the caller then does nothing.
    class Writing {
    public:
        explicit Writing(SettingsStore& store);
        ~Writing();
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;
        explicit operator bool() const { return entered; }

    private:
        SettingsStore& store;
        bool entered;
    };

    // Publishes a copy of the current settings with `change` applied. `change` leaves the
    // collector as it is: that is setCollector's.
    template <class Change>
    void update(Change change)
    {
        std::unique_lock<std::mutex> lock(writeLock);
        const ClientSettings* now = current.load(std::memory_order_relaxed);
        if (!now)
            return;
        auto fresh = std::make_unique<ClientSettings>(*now);
        change(*fresh);
        fresh->collector = now->collector;
        publishLocked(std::move(lock), fresh.release(), ComRef<IZEMCollector>());
    }

    // Publishes the current settings with `collector` (null for none), whose reference the
    // store takes over. The one held before is released once no reader can still use it.
    void setCollector(ComRef<IZEMCollector> collector);

    // For tests: called by every reader between counting itself in and taking the current
    // snapshot. Set while no reader runs.
    void setReaderPause(void (*pause)(void*), void* context)
    {
        readerPause = pause;
        readerPauseContext = context;
    }

    // Closes the store: later reads and writes find nothing. Waits up to `bound` for the
    // readers and writers inside, and for a reader still releasing a replaced collector,
    // then frees every snapshot here, releasing the collector held.
    // When calls are still inside after the bound, what they may use is left in place and
    // the result is false.
    bool close(std::chrono::milliseconds bound);

    // Closes the store and leaves everything as it is, taking no lock: for the end of a
    // process whose other threads are already gone, perhaps in the middle of a call.
    void abandon();

private:
    static constexpr int stripeCount = 64;
    // Two lines a stripe: some processors fetch lines in pairs.
    struct alignas(128) Stripe {
        std::atomic<unsigned> inside[2] = {};
    };
    // A replaced snapshot, and the collector whose last snapshot it was.
    struct Retired {
        const ClientSettings* settings;
        std::uint64_t generation;
        ComRef<IZEMCollector> collector;
    };

    // Publishes `fresh`; `replaced` is the collector it no longer lends out, if any.
    void publishLocked(std::unique_lock<std::mutex> lock, const ClientSettings* fresh,
                       ComRef<IZEMCollector> replaced);
    void leave(std::atomic<unsigned>& counter);
    bool idle(unsigned set) const;
    void reclaimLocked(std::vector<Retired>& freeable);
    void reclaimNow();
    static void free(std::vector<Retired>& freeable);

    // Read by every record, written rarely.
    alignas(128) std::atomic<const ClientSettings*> current;
    std::atomic<unsigned> epoch{0};
    std::atomic<bool> pending{false};
    std::atomic<bool> closed{false};
    std::atomic<unsigned> writers{0};
    void (*readerPause)(void*) = nullptr;
    void* readerPauseContext = nullptr;
    std::atomic<unsigned> freeing{0}; // readers freeing replaced snapshots, outside the lock

    // Writers only, under the lock.
    alignas(128) std::mutex writeLock;
    std::vector<Retired> retired;
    ComRef<IZEMCollector> collector; // the one the current snapshot lends out
    std::uint64_t generation = 0;
    std::uint64_t drainedAt[2] = {0, 0};
    bool abandoned = false;

    Stripe stripes[stripeCount];
};

} // namespace ZEM
