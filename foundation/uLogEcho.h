// The headless server's copy of its log on standard output (or any descriptor), written
// by a thread of its own. Add, called under the log's lock on any thread, only queues the
// line: no caller waits for the reader, so a stalled terminal or an unread pipe never
// holds up a request. While the reader does not keep up the queue stays within
// MaxQueuedBytes and further lines are dropped and counted; the next line that fits comes
// after one that says how many were dropped. The log file is not touched here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class TLogEcho {
public:
    static constexpr size_t MaxQueuedBytes = 1024 * 1024;
    // How long the end of the program waits for the queue to go out.
    static constexpr std::chrono::milliseconds ExitFlushTime{500};
    // How often a writer waiting for its reader looks whether it is to stop.
    static constexpr int StopCheckMs = 100;
    // A line waits at most this long for the lines after it, to be written with them.
    static constexpr int BatchMs = 10;

    // Starts the writer on fd, which stays open for as long as this object lives.
    // onFailure, when given, is told once (on the writer thread) why writing stopped
    // (the reader went away, the descriptor is closed); nothing is written after that.
    explicit TLogEcho(int fd, std::function<void(const std::string&)> onFailure = {});
    // Flushes for at most ExitFlushTime, then stops the writer. A writer caught in a
    // write that does not return is left to end with the program.
    ~TLogEcho();
    TLogEcho(const TLogEcho&) = delete;
    TLogEcho& operator=(const TLogEcho&) = delete;

    // Queues the line and its line feed; any thread, never waits for the reader.
    void Add(const std::string& line);
    // Waits until every queued line has been written, for at most bound; true when all
    // went out. Lines dropped since the last note get their note first.
    bool Flush(std::chrono::milliseconds bound);

private:
    struct TState;
    static void Write(std::shared_ptr<TState> state);

    std::shared_ptr<TState> state_; // shared with the writer, which may outlive this object
    std::thread writer_;
};
