#include "TestSupport.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Timer, NeverStartedTimerNeverTicksAndLeavesTheRegistry)
{
    int ticks = 0;
    {
        TTimer timer;
        timer.OnTimer = [&](TTimer*) { ++ticks; };
        EXPECT_FALSE(timer.IsRunning());
        EXPECT_NE(std::find(Timers.begin(), Timers.end(), &timer), Timers.end());
        ProcessEventsFor(50ms);
    }
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(Timers.empty());
}

TEST(Timer, StartStopAndIntervalChanges)
{
    TTimer timer;
    int ticks = 0;
    timer.OnTimer = [&](TTimer* sender) {
        EXPECT_EQ(sender, &timer);
        ++ticks;
    };
    timer.SetInterval(20); // stopped: only stores the period
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(timer.Interval, 20u);
    timer.Start();
    const uint32_t id = timer.ID;
    EXPECT_NE(id, 0u);
    timer.Start(); // running: unchanged
    EXPECT_EQ(timer.ID, id);
    ASSERT_TRUE(WaitUntil([&] { return ticks >= 2; }));

    timer.Stop();
    EXPECT_EQ(timer.ID, 0u);
    const int stopped = ticks;
    ProcessEventsFor(60ms);
    EXPECT_EQ(ticks, stopped);

    timer.StartWithInterval(10000); // restarted with the new, long period
    EXPECT_TRUE(timer.IsRunning());
    timer.SetInterval(10);
    EXPECT_EQ(timer.Interval, 10u);
    ASSERT_TRUE(WaitUntil([&] { return ticks >= stopped + 2; }));
}

using Clock = std::chrono::steady_clock;

// When the timer was started and when its first `count` ticks ran, with `during(tick)`
// called in each tick's handler.
struct Ticks {
    Clock::time_point started;
    std::vector<Clock::time_point> times;
};

Ticks RunTicks(TTimer& timer, uint32_t intervalMs, size_t count, const std::function<void(size_t)>& during = {})
{
    Ticks ticks;
    timer.OnTimer = [&](TTimer*) {
        ticks.times.push_back(Clock::now());
        if (during)
            during(ticks.times.size());
    };
    ticks.started = Clock::now();
    timer.StartWithInterval(intervalMs);
    EXPECT_TRUE(WaitUntil([&] { return ticks.times.size() >= count; }));
    timer.Stop();
    return ticks;
}

// A tick falls due a whole period after the one before it, or, when that one ran late, a
// period after it ran: a loaded machine can only make ticks later. Bounds of that kind
// hold on any machine.
TEST(Timer, SlowHandlerMergesTicksInsteadOfQueueingThem)
{
    TTimer timer;
    Clock::time_point slowEnded;
    const Ticks ticks = RunTicks(timer, 10, 5, [&](size_t tick) {
        if (tick == 1) {
            std::this_thread::sleep_for(100ms); // ten periods
            slowEnded = Clock::now();
        }
    });
    ASSERT_GE(ticks.times.size(), 5u);
    // The ten that fell due meanwhile come as one tick, not as a burst of ten: the three
    // after it are a period apart each.
    EXPECT_GE(ticks.times[4] - slowEnded, 3 * 10ms - 2ms);
}

TEST(Timer, HandlerRunningANestedLoopDropsTicksWithOneLineEach)
{
    LogCapture capture;
    TTimer timer;
    int calls = 0;
    const auto dropped = [&] {
        const auto lines = capture.Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l == "ERROR: timer " + std::to_string(timer.ID) + " is already raising the event";
        });
    };
    bool nestedLoopSawThree = false;
    timer.OnTimer = [&](TTimer*) {
        ++calls;
        if (calls == 1) {
            // Stands in for a modal dialog that keeps the message loop running, here until
            // three ticks have come into it (however long a loaded machine takes).
            nestedLoopSawThree = WaitUntil([&] { return dropped() >= 3; });
            EXPECT_EQ(calls, 1) << "the handler was entered again";
        }
    };
    timer.StartWithInterval(20);
    ASSERT_TRUE(WaitUntil([&] { return calls >= 2; }));
    timer.Stop();
    EXPECT_TRUE(nestedLoopSawThree);
}

TEST(Timer, UnassignedHandlerWritesToTheFileOnly)
{
    ScratchProgramDir dir;
    LogCapture capture;
    TTimer timer;
    timer.StartWithInterval(10);
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFileBytes(ProgramDir + "log.txt").find("not assigned\r\n") != std::string::npos; }));
    EXPECT_FALSE(capture.Contains("not assigned"));
}

TEST(Timer, APeriodOfZeroTicksAtTheMinimumPeriodInsteadOfSpinning)
{
    TTimer timer;
    const Ticks ticks = RunTicks(timer, 0, 5);
    ASSERT_GE(ticks.times.size(), 5u);
    // One per 10 ms at most, not one per loop turn.
    EXPECT_GE(ticks.times[4] - ticks.started, 5 * 10ms - 2ms);
}

TEST(Timer, UnknownIdentifierIsLogged)
{
    LogCapture capture;
    TimerCallback(4000000000u);
    EXPECT_TRUE(capture.Contains("ERROR: timer 4000000000 not found"));
}

TEST(Timer, ThrowingHandlerIsReportedAndTheTimerGoesOn)
{
    LogCapture capture;
    TTimer timer;
    int calls = 0;
    timer.OnTimer = [&](TTimer*) {
        ++calls;
        throw std::runtime_error("boom");
    };
    timer.StartWithInterval(10);
    ASSERT_TRUE(WaitUntil([&] { return calls >= 2; }));
    EXPECT_FALSE(timer.Raising);
    EXPECT_TRUE(capture.Contains("ERROR: boom"));
}

TEST(Timer, RegistryMovesTheLastEntryIntoAFreedSlot)
{
    auto a = std::make_unique<TTimer>();
    auto b = std::make_unique<TTimer>();
    auto c = std::make_unique<TTimer>();
    TTimer* const pb = b.get();
    TTimer* const pc = c.get();
    a.reset();
    EXPECT_EQ(Timers, (std::vector<TTimer*>{pc, pb}));
}
