#include "TestSupport.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uTimer.h"

#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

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

TEST(Timer, SlowHandlerMergesTicksInsteadOfQueueingThem)
{
    TTimer timer;
    int ticks = 0;
    timer.OnTimer = [&](TTimer*) {
        ++ticks;
        std::this_thread::sleep_for(100ms); // ten periods per handler run
    };
    timer.StartWithInterval(10);
    ProcessEventsFor(350ms);
    timer.Stop();
    EXPECT_GE(ticks, 1);
    EXPECT_LE(ticks, 5);
}

TEST(Timer, HandlerRunningANestedLoopDropsTicksWithOneLineEach)
{
    LogCapture capture;
    TTimer timer;
    int calls = 0;
    timer.OnTimer = [&](TTimer*) {
        ++calls;
        if (calls == 1) {
            // Stands in for a modal dialog that keeps the message loop running.
            QEventLoop loop;
            QTimer::singleShot(200, &loop, &QEventLoop::quit);
            loop.exec();
        }
    };
    timer.StartWithInterval(20);
    ASSERT_TRUE(WaitUntil([&] { return calls >= 2; }));
    timer.Stop();
    const std::string line = "ERROR: timer " + std::to_string(timer.ID) + " is already raising the event";
    const auto lines = capture.Lines();
    const auto dropped = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("ERROR: timer ") && l.ends_with(" is already raising the event");
    });
    EXPECT_GE(dropped, 3);
}

TEST(Timer, UnassignedHandlerWritesToTheFileOnly)
{
    ScratchProgramDir dir;
    LogCapture capture;
    TTimer timer;
    timer.StartWithInterval(10);
    ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(ProgramDir + "log.txt").find("not assigned\r\n") != std::string::npos; }));
    EXPECT_FALSE(capture.Contains("not assigned"));
}

TEST(Timer, APeriodOfZeroTicksAtTheMinimumPeriodInsteadOfSpinning)
{
    TTimer timer;
    int ticks = 0;
    timer.OnTimer = [&](TTimer*) { ++ticks; };
    timer.StartWithInterval(0);
    ProcessEventsFor(100ms);
    timer.Stop();
    EXPECT_GE(ticks, 1);
    EXPECT_LE(ticks, 12); // about one per 10 ms, not one per loop turn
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
