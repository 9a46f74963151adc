// What a waiting thread waits for, changed under the lock it waits with, then that thread
// woken; the order that keeps a wake-up from being lost. Used by the socket worker and its
// receive thread (their queue and flags), from any thread that changes them.
#pragma once

#include <condition_variable>
#include <mutex>

template <class Change>
void ChangeAndWake(std::mutex& mutex, std::condition_variable& wake, Change&& change)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        change();
    }
    wake.notify_one();
}
