// Thread timers without a window: started with a period and a callback, identified by
// a non-zero number, cancelled by that number, delivered by the starting thread's
// message loop between its other messages. While a tick waits to be delivered, further
// elapsed periods of the same timer merge into it. Main thread only.
#pragma once

#include <cstdint>

namespace platform {

using ThreadTimerCallback = void (*)(uint32_t id);

// Returns the timer's identifier, or 0 when no timer could be created.
uint32_t SetThreadTimer(uint32_t periodMs, ThreadTimerCallback callback);

// Cancels the timer; an unknown identifier is ignored.
void KillThreadTimer(uint32_t id);

} // namespace platform
