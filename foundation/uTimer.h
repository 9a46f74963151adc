// The programs' own periodic callback on the main thread, built on the platform's
// thread timers. The registry Timers maps a timer identifier back to its object.
// Main thread only: create, start, stop and destroy timers there; OnTimer runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class TTimer {
public:
    TTimer();
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    bool IsRunning() const { return ID != 0; }
    void Start();
    void Stop();
    void SetInterval(uint32_t milliseconds);
    void StartWithInterval(uint32_t milliseconds);

    uint32_t ID = 0;
    uint32_t Interval = 0;
    bool Raising = false;
    std::function<void(TTimer* sender)> OnTimer;
};

// Every TTimer that exists, in no particular order.
extern std::vector<TTimer*> Timers;

// Called by the thread timer with its identifier.
void TimerCallback(uint32_t id);

// Runs the timer's OnTimer under the re-entrancy guard.
void RaiseTimerEvent(TTimer* timer);
