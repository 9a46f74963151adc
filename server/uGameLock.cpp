#include "uGameLock.h"

#include <array>

namespace server {

namespace {

// The threads whose work ran in one hold and that sleep: woken once the lock is let go
// of or handed on, so that no other work waits for their wake-ups.
class TWakeUps {
public:
    void Add(std::atomic<int>* state) { states_[count_++] = state; }
    ~TWakeUps()
    {
        // A thread may see its state before this wake-up and be gone with its work: the
        // wake-up only names the address, as the unlock of a mutex does.
        for (size_t i = 0; i < count_; ++i)
            states_[i]->notify_one();
    }

private:
    std::array<std::atomic<int>*, TGameLock::MaxRuns> states_{};
    size_t count_ = 0;
};

} // namespace

void TGameLock::RunWork(TWork& work)
{
    if (Take()) {
        Execute(work);
        RunQueued(1, work.Alone);
    } else {
        Push(work);
        // The holder may have let go meanwhile, before it saw this work.
        if (Take())
            RunQueued(0, work.Alone);
        int state = TWork::Waiting;
        if (work.State.compare_exchange_strong(state, TWork::Sleeping, std::memory_order_acquire)) {
            state = TWork::Sleeping;
            while (state == TWork::Sleeping) {
                work.State.wait(TWork::Sleeping, std::memory_order_acquire);
                state = work.State.load(std::memory_order_acquire);
            }
        }
        if (state == TWork::TakeOver) {
            Execute(work);
            RunQueued(1, work.Alone);
        }
    }
    if (work.Failure)
        std::rethrow_exception(work.Failure);
}

bool TGameLock::Take()
{
    bool free = false;
    return !held_.load(std::memory_order_relaxed) && held_.compare_exchange_strong(free, true);
}

void TGameLock::Push(TWork& work)
{
    TWork* newest = pushed_.load(std::memory_order_relaxed);
    do
        work.Next = newest;
    while (!pushed_.compare_exchange_weak(newest, &work));
}

void TGameLock::RunQueued(size_t ran, bool alone)
{
    TWakeUps wakeUps;
    for (;;) {
        if (!inOrder_ && !TakePushed()) {
            held_.store(false);
            // Work pushed after the last look and before the lock was free would wait
            // for a holder that is not coming: look once more.
            if (!pushed_.load() || !Take())
                return;
            continue;
        }
        TWork& next = *inOrder_;
        inOrder_ = next.Next;
        if (alone || ran == maxRuns_) {
            // The lock stays held: it goes to next's thread with the rest of the queue.
            if (next.State.exchange(TWork::TakeOver, std::memory_order_release) == TWork::Sleeping)
                next.State.notify_one();
            return;
        }
        Execute(next);
        ++ran;
        if (next.State.exchange(TWork::Done, std::memory_order_release) == TWork::Sleeping)
            wakeUps.Add(&next.State);
    }
}

bool TGameLock::TakePushed()
{
    TWork* newest = pushed_.exchange(nullptr, std::memory_order_acquire);
    if (!newest)
        return false;
    // Pushed newest first: turned round, the oldest comes first.
    TWork* oldest = nullptr;
    while (newest) {
        TWork* older = newest->Next;
        newest->Next = oldest;
        oldest = newest;
        newest = older;
    }
    inOrder_ = oldest;
    return true;
}

void TGameLock::Execute(TWork& work)
{
    try {
        work.Call(work.Fn);
    } catch (...) {
        work.Failure = std::current_exception();
    }
}

} // namespace server
