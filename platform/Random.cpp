/*
 * Draws random integers from one process-wide generator, with one mutex around both seeding and
 * drawing.
 */
#include "Random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace platform {

namespace {

std::mutex generatorMutex;
std::mt19937 generator;

} // namespace

void Randomize()
{
    std::lock_guard<std::mutex> lock(generatorMutex);
    generator.seed(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
}

uint32_t RandomBelow(uint32_t n)
{
    // Without this, n - 1 would wrap to 4294967295 and the draw would span all 32-bit values.
    if (n == 0)
        return 0;
    std::lock_guard<std::mutex> lock(generatorMutex);
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(generator);
}

} // namespace platform
