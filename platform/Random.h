// The random generator of the server: std::mt19937 seeded from the clock once at
// start-up. Safe on any thread (calls are serialised).
#pragma once

#include <cstdint>

namespace platform {

// Seeds the generator from the system clock.
void Randomize();

// A uniform integer from 0 to n - 1 (0 when n is 0).
uint32_t RandomBelow(uint32_t n);

} // namespace platform
