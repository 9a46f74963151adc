// Thread timers without a window: started with a period and a callback, identified by
// a non-zero number, cancelled by that number, delivered by the starting thread's
// message loop between its other messages. While a tick waits to be delivered, further
// elapsed periods of the same timer merge into it. Main thread only.
#pragma once

#include <cstdint>

namespace platform {

using ThreadTimerCallback = void (*)(uint32_t id);

// Periods outside these bounds are moved to the nearest bound.
constexpr uint32_t MinPeriodMs = 10;
constexpr uint32_t MaxPeriodMs = 0x7FFFFFFF;

// Returns the timer's identifier, or 0 when no timer could be created.
uint32_t SetThreadTimer(uint32_t periodMs, ThreadTimerCallback callback);

// Cancels the timer; an unknown identifier is ignored.
void KillThreadTimer(uint32_t id);

} // namespace platform
