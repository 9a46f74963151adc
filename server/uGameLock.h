// The game lock: runs one piece of work at a time on the game's state. A thread that
// finds the lock taken queues its work and sleeps on a flag of its own; whoever holds
// the lock runs the queued work of the others in arrival order before letting go, so
// that the lock never stands idle while a woken thread waits to be scheduled. Any
// thread calls Run (or RunAlone, whose thread runs no others' work); the work may run
// on the holder's thread, and has run when Run returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace server {

class TGameLock {
public:
    // After this many pieces of work in one hold (at most MaxRuns) the holder hands the
    // lock, with the rest of the queue, to the thread of the next piece, so that its own
    // caller waits no longer than that (a thread that runs alone: after its own).
    static constexpr size_t MaxRuns = 256;

    explicit TGameLock(size_t maxRuns = MaxRuns) : maxRuns_(std::clamp<size_t>(maxRuns, 1, MaxRuns)) {}
    TGameLock(const TGameLock&) = delete;
    TGameLock& operator=(const TGameLock&) = delete;

    // Runs fn under the lock and gives back what it returned, or raises what it raised.
    template <class Fn>
    std::invoke_result_t<Fn&> Run(Fn&& fn)
    {
        return RunAs(fn, false);
    }
    // As Run, but the caller's thread runs no others' work: when it gets the lock it
    // hands it on to the next in the queue. For a thread whose own timers must not wait
    // (the main thread).
    template <class Fn>
    std::invoke_result_t<Fn&> RunAlone(Fn&& fn)
    {
        return RunAs(fn, true);
    }

private:
    // A caller's piece of work, on the caller's stack while it waits.
    struct TWork {
        TWork(void* fn, void (*call)(void*), bool alone) : Fn(fn), Call(call), Alone(alone) {}
        enum : int { Waiting, Sleeping, Done, TakeOver };
        void* Fn;
        void (*Call)(void*);
        bool Alone; // its thread runs no others' work
        std::exception_ptr Failure;
        TWork* Next = nullptr; // in the queue
        std::atomic<int> State{Waiting};
    };

    template <class Fn>
    std::invoke_result_t<Fn&> RunAs(Fn& fn, bool alone)
    {
        using TResult = std::invoke_result_t<Fn&>;
        static_assert(!std::is_reference_v<TResult>, "the work gives back a value");
        if constexpr (std::is_void_v<TResult>) {
            auto run = [&] { fn(); };
            TWork work(&run, &Invoke<decltype(run)>, alone);
            RunWork(work);
        } else {
            std::optional<TResult> result;
            auto run = [&] { result.emplace(fn()); };
            TWork work(&run, &Invoke<decltype(run)>, alone);
            RunWork(work);
            return std::move(*result);
        }
    }
    template <class F>
    static void Invoke(void* f)
    {
        (*static_cast<F*>(f))();
    }
    void RunWork(TWork& work);
    // Takes the lock when it is free.
    bool Take();
    void Push(TWork& work);
    // Runs the queued work, then lets go of the lock or hands it on; the caller holds the
    // lock and has run this many pieces in this hold. A caller that runs alone hands the
    // lock on to the first in the queue.
    void RunQueued(size_t ran, bool alone);
    // Moves the work pushed since into the queue, which is empty; false when none was.
    bool TakePushed();
    static void Execute(TWork& work);

    const size_t maxRuns_;
    std::atomic<bool> held_{false};
    std::atomic<TWork*> pushed_{nullptr}; // newest first
    TWork* inOrder_ = nullptr;            // the queue, oldest first; only the holder's
};

} // namespace server
