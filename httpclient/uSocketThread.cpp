/*
 * Runs each worker on a detached thread that takes queued actions in order and passes them to the
 * handler, except for the check-state probe, which resumes the receive thread instead. The
 * thread's own shared pointer keeps the worker alive through Run, so a caller may let go of its
 * pointer at any time. At the end the receive thread is joined and the handler released before a
 * waiting successor learns that this worker has ended.
 */
#include "uSocketThread.h"

#include "Application.h"
#include "ThreadName.h"
#include "uWakeWaiter.h"

#include <thread>

namespace {

thread_local TSocketThread* ownerOfThisThread = nullptr;
std::atomic<int> runningWorkers{0};

} // namespace

std::shared_ptr<TSocketThread> TSocketThread::Start(TSocketActionHandler handler,
                                                    std::shared_ptr<TSocketThread> predecessor)
{
    std::shared_ptr<TSocketThread> worker(new TSocketThread(std::move(handler), std::move(predecessor)));
    // Counted before the thread exists, so that Running does not miss a worker just started.
    ++runningWorkers;
    std::thread([self = worker]() mutable {
        platform::NameThisThread(WorkerThreadName);
        self->Run();
        self.reset();
        --runningWorkers;
    }).detach();
    return worker;
}

TSocketThread::TSocketThread(TSocketActionHandler handler, std::shared_ptr<TSocketThread> predecessor)
    : handler_(std::move(handler)),
      predecessor_(std::move(predecessor)),
      receiveThread_(std::make_unique<TSocketCheckStateThread>(handler_, *this))
{
}

TSocketThread::~TSocketThread() = default;

void TSocketThread::AddAction(std::unique_ptr<TSocketAction> action)
{
    ChangeAndWake(mutex_, wake_, [&] { queue_.push_back(std::move(action)); });
}

void TSocketThread::Terminate()
{
    ChangeAndWake(mutex_, wake_, [this] { terminated_ = true; });
}

void TSocketThread::Retire()
{
    ChangeAndWake(mutex_, wake_, [this] { retired_ = true; });
}

void TSocketThread::DeliverToMainThread()
{
    // Read here because the field belongs to the worker thread. The pointer stays valid since Run
    // holds the action until this call has returned.
    TSocketAction* action = current_;
    platform::RunOnMainThread(
        [this, action] { platform::RunGuarded([this, action] { handler_(*this, *action, true); }); });
}

TSocketThread* TSocketThread::OfThisThread()
{
    return ownerOfThisThread;
}

int TSocketThread::Running()
{
    return runningWorkers.load();
}

void TSocketThread::BindThisThread(TSocketThread* worker)
{
    ownerOfThisThread = worker;
}

void TSocketThread::Run()
{
    BindThisThread(this);
    if (predecessor_) {
        predecessor_->WaitEnded();
        // Let go at once, so that repeated connects do not keep a chain of ended workers alive.
        predecessor_.reset();
    }
    for (;;) {
        std::unique_ptr<TSocketAction> action;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return terminated_ || retired_ || !queue_.empty(); });
            // With two actions still queued, Retire lets both run before the loop ends, while
            // Terminate leaves both unhandled.
            if (terminated_ || queue_.empty())
                break;
            action = std::move(queue_.front());
            queue_.pop_front();
        }
        current_ = action.get();
        if (dynamic_cast<TSocketAction_CheckState*>(action.get()))
            receiveThread_->Resume();
        else
            handler_(*this, *action, false);
        current_ = nullptr;
    }
    // The receive thread holds a copy of the handler: both go, so that nothing of the
    // socket client is kept alive by a worker that has ended.
    receiveThread_.reset();
    handler_ = nullptr;
    std::deque<std::unique_ptr<TSocketAction>> unhandled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unhandled.swap(queue_);
        ended_ = true;
    }
    endedChanged_.notify_all();
}

void TSocketThread::WaitEnded()
{
    std::unique_lock<std::mutex> lock(mutex_);
    endedChanged_.wait(lock, [this] { return ended_; });
}
