#include "uLogEcho.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <unistd.h>

struct TLogEcho::TState {
    explicit TState(int fd, std::function<void(const std::string&)> onFailure)
        : Fd(fd), OnFailure(std::move(onFailure))
    {
    }

    const int Fd;
    const std::function<void(const std::string&)> OnFailure;

    std::mutex Mutex; // guards the fields below
    std::condition_variable Changed;
    std::string Queued;   // lines not taken by the writer yet, each with its line feed
    uint64_t Dropped = 0; // lines dropped since the last note
    bool Writing = false; // the writer holds lines taken from Queued
    bool Stop = false;
    bool Ended = false; // the writer has ended (stopped or failed)

    // Held while OnFailure runs; Stop set under it ends every report for good.
    std::mutex ReportMutex;
    bool Reporting = true; // under ReportMutex

    // Under Mutex: the note for the lines dropped so far goes into the queue.
    void QueueDropNote()
    {
        if (Dropped == 0)
            return;
        Queued += "standard output: " + std::to_string(Dropped)
                  + " log lines dropped, its reader did not keep up (log.txt has every line)\n";
        Dropped = 0;
    }
};

namespace {

// Writes text to fd in pieces that a pipe takes without blocking once poll has said it
// is writable, and ends early when stop is set (read under mutex). The reason when a
// write failed; nothing when all went out or the writer is to stop.
std::optional<std::string> WriteAll(int fd, const std::string& text, const bool& stop, std::mutex& mutex)
{
    size_t done = 0;
    while (done < text.size()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop)
                return std::nullopt;
        }
        pollfd ready{fd, POLLOUT, 0};
        const int polled = poll(&ready, 1, TLogEcho::StopCheckMs);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            return std::strerror(errno);
        if (polled == 0)
            continue; // the reader still does not read
        if (ready.revents & POLLNVAL)
            return "the descriptor is not open";
        const ssize_t n = write(fd, text.data() + done, std::min<size_t>(text.size() - done, PIPE_BUF));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return n < 0 ? std::strerror(errno) : "nothing was written";
        done += size_t(n);
    }
    return std::nullopt;
}

} // namespace

TLogEcho::TLogEcho(int fd, std::function<void(const std::string&)> onFailure)
    : state_(std::make_shared<TState>(fd, std::move(onFailure))), writer_(Write, state_)
{
}

TLogEcho::~TLogEcho()
{
    Flush(ExitFlushTime);
    {
        std::lock_guard<std::mutex> report(state_->ReportMutex);
        state_->Reporting = false;
    }
    std::unique_lock<std::mutex> lock(state_->Mutex);
    state_->Stop = true;
    state_->Changed.notify_all();
    // A writer waiting for its reader sees the stop within StopCheckMs.
    const bool ended = state_->Changed.wait_for(lock, std::chrono::milliseconds(3 * StopCheckMs),
                                                [this] { return state_->Ended; });
    lock.unlock();
    if (ended)
        writer_.join();
    else
        writer_.detach(); // caught in a write; it holds its own share of the state
}

void TLogEcho::Add(const std::string& line)
{
    std::lock_guard<std::mutex> lock(state_->Mutex);
    if (state_->Ended)
        return;
    if (state_->Queued.size() + line.size() + 1 > MaxQueuedBytes) {
        ++state_->Dropped;
        return;
    }
    // The writer waits only for an empty queue: one wake-up per batch, not per line.
    const bool wasEmpty = state_->Queued.empty();
    state_->QueueDropNote();
    state_->Queued += line;
    state_->Queued += '\n';
    if (wasEmpty)
        state_->Changed.notify_all();
}

bool TLogEcho::Flush(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(state_->Mutex);
    if (!state_->Ended)
        state_->QueueDropNote();
    state_->Changed.notify_all();
    return state_->Changed.wait_for(lock, bound, [this] {
        return state_->Ended || (state_->Queued.empty() && !state_->Writing);
    }) && !state_->Ended;
}

void TLogEcho::Write(std::shared_ptr<TState> state)
{
    std::unique_lock<std::mutex> lock(state->Mutex);
    for (;;) {
        state->Changed.wait(lock, [&] { return state->Stop || !state->Queued.empty(); });
        // Lines that come close together go out in one write: the writer is woken once
        // for them, not for each.
        state->Changed.wait_for(lock, std::chrono::milliseconds(BatchMs), [&] { return state->Stop; });
        if (state->Stop)
            break;
        std::string text;
        text.swap(state->Queued);
        state->Writing = true;
        lock.unlock();
        const std::optional<std::string> failure = WriteAll(state->Fd, text, state->Stop, state->Mutex);
        if (failure) {
            std::lock_guard<std::mutex> report(state->ReportMutex);
            if (state->Reporting && state->OnFailure)
                state->OnFailure("standard output cannot be written (" + *failure
                                 + "): the log goes on in log.txt only");
        }
        lock.lock();
        state->Writing = false;
        state->Changed.notify_all();
        if (failure)
            break;
    }
    state->Ended = true;
    state->Queued.clear();
    state->Changed.notify_all();
}
