// The game lock under contention: every piece of work runs once, one at a time, and its
// result or failure reaches its own caller, whichever thread ran it; a caller that runs
// alone runs no others' work.
#include "uGameLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int Threads = 8;
constexpr int RunsPerThread = 3000;

// Runs body(thread index) on Threads threads at once.
template <class Body>
void OnThreads(Body body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&body, t] { body(t); });
    for (auto& thread : threads)
        thread.join();
}

TEST(GameLock, RunsEveryPieceOnceAndOneAtATime)
{
    // 1: every hold hands the lock on after one piece; the default lets a holder run
    // the whole queue.
    for (const size_t maxRuns : {size_t(1), size_t(2), server::TGameLock::MaxRuns}) {
        SCOPED_TRACE(maxRuns);
        server::TGameLock lock(maxRuns);
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        int64_t counter = 0; // only under the lock
        std::vector<std::vector<int64_t>> seen(Threads);
        OnThreads([&](int t) {
            for (int i = 0; i < RunsPerThread; ++i)
                seen[t].push_back(lock.Run([&] {
                    if (inside.fetch_add(1) != 0)
                        overlaps.fetch_add(1);
                    const int64_t value = ++counter;
                    inside.fetch_sub(1);
                    return value;
                }));
        });
        EXPECT_EQ(overlaps.load(), 0);
        // Each value once: every piece ran exactly once and its own caller got its result.
        std::vector<int64_t> all;
        for (const auto& values : seen) {
            EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
            all.insert(all.end(), values.begin(), values.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), size_t(Threads * RunsPerThread));
        for (size_t i = 0; i < all.size(); ++i)
            ASSERT_EQ(all[i], int64_t(i + 1));
    }
}

TEST(GameLock, AThreadThatRunsAloneRunsNoOthersWork)
{
    server::TGameLock lock;
    std::atomic<std::thread::id> alone{};
    std::atomic<int> othersOnAlone{0};
    int64_t counter = 0;
    OnThreads([&](int t) {
        if (t == 0)
            alone = std::this_thread::get_id();
        for (int i = 0; i < RunsPerThread; ++i) {
            if (t == 0) {
                lock.RunAlone([&] { ++counter; });
                continue;
            }
            lock.Run([&] {
                ++counter;
                if (std::this_thread::get_id() == alone.load())
                    othersOnAlone.fetch_add(1);
            });
        }
    });
    EXPECT_EQ(othersOnAlone.load(), 0);
    EXPECT_EQ(counter, Threads * RunsPerThread);
}

TEST(GameLock, AFailureReachesTheCallerWhoseWorkRaised)
{
    server::TGameLock lock(2);
    int64_t counter = 0;
    std::vector<int> caught(Threads, 0);
    OnThreads([&](int t) {
        for (int i = 0; i < RunsPerThread; ++i) {
            const std::string mine = std::to_string(t) + "/" + std::to_string(i);
            try {
                lock.Run([&] {
                    ++counter;
                    if (i % 3 == 0)
                        throw std::runtime_error(mine);
                });
            } catch (const std::runtime_error& failure) {
                if (failure.what() == mine)
                    ++caught[t];
            }
        }
    });
    EXPECT_EQ(counter, Threads * RunsPerThread);
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(caught[t], RunsPerThread / 3) << "thread " << t;
}

} // namespace
