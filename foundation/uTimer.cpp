/*
 * Keeps each timer object in a registry from construction to destruction, because the platform's
 * callback brings only an identifier. Start stores that identifier and Stop clears it, so a
 * nonzero ID is what marks a timer as running. A tick goes from TimerCallback, which finds the
 * object, to RaiseTimerEvent, which calls its handler.
 */
#include "uTimer.h"

#include "ThreadTimer.h"
#include "uDebugForm.h"

#include <algorithm>

std::vector<TTimer*> Timers;

TTimer::TTimer()
{
    Timers.push_back(this);
}

TTimer::~TTimer()
{
    Stop();
    // The last entry moves into this timer's slot.
    const auto it = std::find(Timers.begin(), Timers.end(), this);
    if (it != Timers.end()) {
        *it = Timers.back();
        Timers.pop_back();
    }
}

void TTimer::Start()
{
    if (!IsRunning())
        ID = platform::SetThreadTimer(Interval, TimerCallback);
}

void TTimer::Stop()
{
    if (IsRunning()) {
        platform::KillThreadTimer(ID);
        ID = 0;
    }
}

void TTimer::SetInterval(uint32_t milliseconds)
{
    // The platform receives the interval only in Start, so a running timer has to be restarted to
    // take a new one.
    if (IsRunning()) {
        Stop();
        Interval = milliseconds;
        Start();
    } else {
        Interval = milliseconds;
    }
}

void TTimer::StartWithInterval(uint32_t milliseconds)
{
    SetInterval(milliseconds);
    Start();
}

void TimerCallback(uint32_t id)
{
    for (TTimer* timer : Timers) {
        if (timer->ID == id) {
            // Returning straight after the event matters: a handler that creates a timer may
            // reallocate Timers and invalidate this loop.
            RaiseTimerEvent(timer);
            return;
        }
    }
    Log("ERROR: timer " + std::to_string(id) + " not found");
}

void RaiseTimerEvent(TTimer* timer)
{
    if (timer->Raising) {
        Log("ERROR: timer " + std::to_string(timer->ID) + " is already raising the event");
        return;
    }
    timer->Raising = true;
    // The destructor clears the flag even when OnTimer throws; otherwise later ticks would be
    // rejected.
    struct ResetRaising {
        TTimer* t;
        ~ResetRaising() { t->Raising = false; }
    } reset{timer};
    if (timer->OnTimer)
        timer->OnTimer(timer);
    else if (Debug)
        Debug->WriteLogFile("not assigned");
}
