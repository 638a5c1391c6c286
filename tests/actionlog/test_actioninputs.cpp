// Which input's trigger an action takes, loop level by loop level, with the time injected.
#include <gtest/gtest.h>

#include "peers/actionlog/inputs.h"

using ZEM::ActionLog::Inputs;
using ZEM::ActionLog::Trigger;

namespace {

class InputsTest : public ::testing::Test {
protected:
    void deliver(int level, Trigger trigger)
    {
        Inputs::Input& input = inputs.deliver(level);
        input.receiver = &receiver;
        input.trigger = trigger;
    }
    void turn(int level) { inputs.turn(level, now); }
    bool timer(int level, qint64 interval)
    {
        return inputs.timer(level, now, [interval] { return interval; });
    }
    // The trigger an action at `level` takes now.
    Trigger at(int level)
    {
        const Inputs::Input* input = inputs.current(level);
        return input ? input->trigger : Trigger::program;
    }

    Inputs inputs;
    qint64 now = 100000;
    int receiver = 0;
};

// An input two loops deeper leaves the loop between it without an input of its own, also where
// an input stood there before.
TEST_F(InputsTest, ALevelSkippedByADeeperInputHasNoInput)
{
    deliver(1, Trigger::keyboard);
    turn(0);
    deliver(0, Trigger::mouse);
    deliver(2, Trigger::mouse);
    EXPECT_EQ(at(1), Trigger::program);
    EXPECT_EQ(at(0), Trigger::mouse);
}

// What happens in an outer loop ends the nested loops: a loop opened after it starts without
// input, whether the outer loop's next input or its action came first.
TEST_F(InputsTest, AnOuterLevelEndsTheDeeperOnes)
{
    deliver(0, Trigger::mouse);
    deliver(1, Trigger::keyboard); // in a dialog's loop, which then ends
    deliver(0, Trigger::menu);
    EXPECT_EQ(at(1), Trigger::program); // the program's own signal in a new nested loop
    EXPECT_EQ(at(0), Trigger::menu);

    deliver(1, Trigger::keyboard);
    EXPECT_EQ(at(0), Trigger::menu); // an action back in the outer loop
    EXPECT_EQ(at(1), Trigger::program);

    deliver(2, Trigger::keyboard);
    turn(1); // a queued call in loop 1: loop 2 has ended
    EXPECT_EQ(at(2), Trigger::program);
    EXPECT_EQ(at(0), Trigger::menu);
    turn(0);
    EXPECT_EQ(at(0), Trigger::program);
}

// A timer that the handling of an input started acts for that input within the bound; any
// other timer ends the input. When the input came is known from the program's events on
// either side of it.
TEST_F(InputsTest, ATimerStartedWhileAnInputWasHandledCarriesItsTrigger)
{
    struct Case {
        const char* what;
        qint64 handledAfter; // ms from the input to the program's first event after it
        qint64 firesAfter;   // ms from the input to the timer's event
        qint64 interval;
        bool carried;
    } cases[] = {
        {"a delayed click", 2, 100, 100, true},
        {"an item's flash", 1, 60, 60, true},
        {"started by a handler that took a while", 80, 160, 100, true},
        {"no interval: the program's own later", 0, 0, 0, false},
        {"started by the program after the handling", 2, 200, 100, false},
        {"started before the input", 2, 100, 300, false},
        {"firing past the bound", 2, 600, 600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inputs.clear();
        now += 10000;
        turn(1); // the program's last event before the input
        now += 1;
        deliver(1, Trigger::keyboard);
        now += c.handledAfter;
        turn(1);
        now += c.firesAfter - c.handledAfter;
        EXPECT_EQ(timer(1, c.interval), c.carried);
        EXPECT_EQ(at(1), c.carried ? Trigger::keyboard : Trigger::program);
        // Only for the timer's own event.
        turn(1);
        EXPECT_EQ(at(1), Trigger::program);
    }
}

// A key's release comes between the press that started a delayed click and the click.
TEST_F(InputsTest, ALaterInputDoesNotHideTheOneThatStartedTheTimer)
{
    deliver(1, Trigger::keyboard); // Return pressed: the default button's delayed click starts
    now += 1;
    turn(1);
    now += 60;
    deliver(1, Trigger::keyboard); // Return released
    now += 1;
    turn(1);
    now += 39;
    EXPECT_TRUE(timer(1, 100));
    EXPECT_EQ(at(1), Trigger::keyboard);

    // Also with no event of the program's between the press and the release.
    turn(1);
    now += 1000;
    deliver(1, Trigger::keyboard);
    now += 80;
    deliver(1, Trigger::keyboard);
    now += 1;
    turn(1);
    now += 19;
    EXPECT_TRUE(timer(1, 100));
    EXPECT_EQ(at(1), Trigger::keyboard);
}

TEST_F(InputsTest, ATimerInANestedLoopDoesNotCarryTheOuterInput)
{
    deliver(1, Trigger::keyboard);
    now += 1;
    turn(2); // the handler opened a nested loop
    now += 60;
    EXPECT_FALSE(timer(2, 60));
    EXPECT_EQ(at(2), Trigger::program);
    EXPECT_EQ(at(1), Trigger::keyboard); // the outer input is still being handled
}

} // namespace
