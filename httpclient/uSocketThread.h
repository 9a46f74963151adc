// The worker of one socket connection: a queue of socket actions handed one at a time to the
// socket client's handler, and the receive thread it owns. Any thread queues; events reach the
// main thread synchronously and in order; the main thread never waits for a worker.
#pragma once

#include "uSocketAction.h"
#include "uSocketCheckStateThread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class TSocketThread {
public:
    // What a worker and its receive thread are called in the process's thread list.
    static constexpr char WorkerThreadName[] = "TSocketThread";
    static constexpr char ReceiveThreadName[] = "TSocketReceive";

    // Starts a worker and its receive thread (suspended). The worker keeps itself alive
    // until it ends. Given a predecessor, it takes nothing from its queue until the
    // predecessor has ended, so the two never use one socket at the same time.
    static std::shared_ptr<TSocketThread> Start(TSocketActionHandler handler,
                                                std::shared_ptr<TSocketThread> predecessor = nullptr);
    ~TSocketThread();
    TSocketThread(const TSocketThread&) = delete;
    TSocketThread& operator=(const TSocketThread&) = delete;

    // Appends the action at the tail of the queue (which owns it) and wakes the worker.
    // Any thread. Actions queued after the stop request are freed unhandled.
    void AddAction(std::unique_ptr<TSocketAction> action);

    // The stop request: the worker leaves its loop after the action in hand. Any thread.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }

    // Lets the worker handle what is queued and then end instead of waiting for more.
    void Retire();
    bool Retired() const { return retired_.load(); }

    // Runs the handler with the action being handled and inMainThread true on the main
    // thread and waits until it has returned; an error escaping the handler is reported
    // there. Worker thread only.
    void DeliverToMainThread();

    // The worker that the calling thread (a worker or its receive thread) belongs to,
    // or nullptr on any other thread.
    static TSocketThread* OfThisThread();

    // Workers whose thread has not ended yet.
    static int Running();

private:
    friend class TSocketCheckStateThread;

    TSocketThread(TSocketActionHandler handler, std::shared_ptr<TSocketThread> predecessor);
    static void BindThisThread(TSocketThread* worker);
    void Run();
    void WaitEnded();

    TSocketActionHandler handler_;
    std::shared_ptr<TSocketThread> predecessor_;
    std::unique_ptr<TSocketCheckStateThread> receiveThread_;
    TSocketAction* current_ = nullptr; // the action being handled (worker thread only)

    std::mutex mutex_; // guards the queue and the flags, held only for the list operation
    std::condition_variable wake_;
    std::deque<std::unique_ptr<TSocketAction>> queue_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> retired_{false};
    bool ended_ = false;
    std::condition_variable endedChanged_;
};
