// Time as the forwarder sees it: the wall clock for record times and ages, and waits that a
// test can drive. A thread that waits registers its wake-up with the clock, so a test clock
// that is moved wakes every waiter to look at the new time.
#pragma once

#include <QtCore/QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ZEM::Forwarder {

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds since the Unix epoch.
    virtual qint64 nowNs() const = 0;
    qint64 nowMs() const { return nowNs() / 1000000; }
    // Waits on `wake` until notified or until the clock reads `untilMs`.
    virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                           qint64 untilMs) = 0;
    // The waiters call this after each look at the time; a test clock counts it.
    virtual void looked() {}
};

class SystemClock final : public Clock {
public:
    qint64 nowNs() const override
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, qint64 untilMs) override
    {
        const qint64 left = untilMs - nowMs();
        if (left > 0)
            wake.wait_for(lock, std::chrono::milliseconds(left));
    }
};

Clock& systemClock();

} // namespace ZEM::Forwarder
