// A clock the test moves. Moving it wakes every thread that waits on it and returns once
// each of them has looked at the new time and gone back to waiting.
#pragma once

#include <QtCore/QDateTime>

#include <algorithm>
#include <list>

#include "peers/forwarder/clock.h"

namespace forwardertest {

class ManualClock final : public ZEM::Forwarder::Clock {
public:
    explicit ManualClock(int waiters) : waiters(waiters), now(QDateTime::currentMSecsSinceEpoch() * 1000000)
    {
    }

    qint64 nowNs() const override
    {
        const std::lock_guard<std::mutex> guard(lock);
        return now;
    }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& held, qint64 untilMs) override
    {
        std::list<Waiter>::iterator self;
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (now / 1000000 >= untilMs)
                return;
            self = waiting.insert(waiting.end(), Waiter{&wake, held.mutex(), generation});
        }
        settled.notify_all();
        wake.wait(held);
        const std::lock_guard<std::mutex> guard(lock);
        waiting.erase(self);
    }

    // Moves the clock on and waits (in real time, at most 20 s) for the waiters to settle.
    void advance(qint64 ms)
    {
        std::list<Waiter> woken;
        {
            const std::lock_guard<std::mutex> guard(lock);
            now += ms * 1000000;
            ++generation;
            woken = waiting;
        }
        for (const Waiter& waiter : woken) {
            const std::lock_guard<std::mutex> guard(*waiter.mutex);
            waiter.wake->notify_all();
        }
        settle();
    }
    // Waits until every waiter waits at the current time.
    void settle()
    {
        std::unique_lock<std::mutex> guard(lock);
        settled.wait_for(guard, std::chrono::seconds(20), [&] {
            return std::count_if(waiting.begin(), waiting.end(),
                                 [&](const Waiter& w) { return w.generation == generation; }) >= waiters;
        });
    }

private:
    struct Waiter {
        std::condition_variable* wake;
        std::mutex* mutex;
        quint64 generation;
    };
    const int waiters;
    mutable std::mutex lock;
    std::condition_variable settled;
    std::list<Waiter> waiting;
    quint64 generation = 0;
    qint64 now;
};

} // namespace forwardertest
