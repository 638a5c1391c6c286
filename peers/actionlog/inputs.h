// The user's input being handled in each running event loop, and how long its trigger lasts:
// what tells a user's action from the program's.
#pragma once

#include <QtCore/QtGlobal>

#include "peers/actionlog/rules.h"

#include <algorithm>
#include <array>

namespace ZEM::ActionLog {

// The last input delivered in each running event loop, by loop level: a slot that opens a
// nested loop (a modal dialog's exec()) returns to the input of its own level, which nested
// inputs leave alone. A queued call, a socket's event or a timer in a loop ends its level's
// input (and those above); an input ends those above. Receivers are only compared, never
// followed. Times are in milliseconds of one monotonic clock, given by the caller with each
// event of the program's: an input itself costs no reading of the clock.
class Inputs {
public:
    struct Input {
        const void* receiver = nullptr;
        Trigger trigger = Trigger::program;
        qint64 at = 0;       // the program's last event before it: it came after
        qint64 handled = -1; // the program's first event after it: its handling was over
    };

    // How long after an input's handling a timer started by it still carries its trigger.
    static constexpr qint64 carryBound = 500;
    // The clock's own resolution (a tick of Windows' is about 16 ms) and the leeway of a coarse
    // timer (5 % of its interval) in telling when a timer was started.
    static constexpr qint64 clockResolution = 16;

    // The input now delivered at `level`; the loops above it have ended.
    Input& deliver(int level)
    {
        level = clamp(level);
        clearBetween(size, level);
        if (recentLevel > level)
            forget();
        size = level + 1;
        Input& input = levels[size_t(level)];
        input = {};
        input.at = lastStamp;
        return input;
    }

    // A queued call or a socket's event at `level`: the program, not an input, acts there
    // from now on.
    void turn(int level, qint64 now)
    {
        lastStamp = now;
        level = clamp(level);
        if (recentLevel != level)
            forget(); // its loop has ended, or the inputs kept are of another loop
        if (size > level && levels[size_t(level)].receiver) {
            Input input = levels[size_t(level)];
            if (input.handled < 0) {
                input.handled = now;
                recent[size_t(recentCount++ % recent.size())] = input;
            }
            recentLevel = level;
        }
        size = std::min(size, level);
    }

    // A timer's event at `level`, of a timer of `interval` ms (negative: not known). A timer
    // started while the level's last input was handled, firing within carryBound of that
    // input, acts for it: the input is current again while the timer's event is handled.
    // Any other timer ends the input as turn() does. A timer of no interval is the program's
    // own "later", as a queued call is.
    template <class Interval>
    bool timer(int level, qint64 time, Interval intervalOf)
    {
        turn(level, time);
        level = clamp(level);
        if (recentLevel != level || !recentCount)
            return false;
        const Input& latest = recent[size_t((recentCount - 1) % recent.size())];
        if (time - latest.handled > carryBound)
            return false; // the answer for most timers: every input kept is older still
        const qint64 interval = intervalOf();
        if (interval <= 0)
            return false;
        const qint64 started = time - interval;
        const qint64 leeway = clockResolution + interval / 20;
        // The latest input whose handling the start falls in.
        for (unsigned n = 0; n < std::min<unsigned>(recentCount, recent.size()); ++n) {
            const Input& input = recent[size_t((recentCount - 1 - n) % recent.size())];
            if (time - input.handled > carryBound || started < input.at - leeway ||
                started > input.handled + leeway)
                continue;
            clearBetween(size, level);
            size = level + 1;
            levels[size_t(level)] = input;
            return true;
        }
        return false;
    }

    // The input being delivered at `level`, or null.
    const Input* current(int level)
    {
        level = clamp(level);
        size = std::min(size, level + 1);
        return size > level && levels[size_t(level)].receiver ? &levels[size_t(level)] : nullptr;
    }

    void clear()
    {
        size = 0;
        forget();
    }

private:
    // Loops nested deeper than this share the last level.
    static int clamp(int level)
    {
        return std::clamp(level, 0, int(std::tuple_size<decltype(levels)>::value) - 1);
    }
    std::array<Input, 16> levels{};
    int size = 0;
    // The loops between `from` and `to` run without an input of their own.
    void clearBetween(int from, int to)
    {
        if (from < to)
            std::fill(levels.begin() + from, levels.begin() + to, Input{});
    }
    void forget()
    {
        recentLevel = -1;
        recentCount = 0;
    }
    // The last inputs at recentLevel that the program's events ended, which a timer may carry:
    // a key's release comes after the timer its press started.
    std::array<Input, 4> recent{};
    qint64 lastStamp = 0;
    unsigned recentCount = 0;
    int recentLevel = -1;
};

} // namespace ZEM::ActionLog
