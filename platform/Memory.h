// What the allocator keeps: freed memory handed back to the system, so that the
// process's resident size follows the data it holds. Called by the server's snapshot
// timer on the main thread; safe on any thread.
#pragma once

namespace platform {

// Returns the free memory of every allocator arena to the system.
void ReleaseFreeMemory();

} // namespace platform
