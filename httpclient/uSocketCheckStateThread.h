// The receive thread of one socket worker: each time the worker resumes it, it hands
// one probe TSocketAction_CheckState to the socket client's handler, which performs
// one blocking receive. Owned, resumed and stopped by its worker (TSocketThread).
#pragma once

#include "uSocketAction.h"

#include <condition_variable>
#include <mutex>
#include <thread>

class TSocketCheckStateThread {
public:
    // Starts the thread suspended: it does nothing until the first Resume.
    TSocketCheckStateThread(TSocketActionHandler handler, TSocketThread& worker);
    // Stop().
    ~TSocketCheckStateThread();
    TSocketCheckStateThread(const TSocketCheckStateThread&) = delete;
    TSocketCheckStateThread& operator=(const TSocketCheckStateThread&) = delete;

    // Starts one receive; a resume that arrives while a receive is still running is
    // kept and starts the next one.
    void Resume();

    // Sets the stop request, wakes the thread and waits until it has ended. Only the
    // worker calls it, once a blocked receive has been made to return.
    void Stop();

private:
    void Run();

    TSocketActionHandler handler_;
    TSocketThread& worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool resumed_ = false;
    bool terminated_ = false;
    std::thread thread_; // last: starts once the fields above exist
};
