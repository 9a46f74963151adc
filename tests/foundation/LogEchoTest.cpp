// The log's echo on a descriptor: a pipe whose reader stalls, reads late or goes away.
#include "uLogEcho.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pipe with the smallest buffer the kernel gives, so that a few lines fill it.
struct Pipe {
    int read = -1, write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        read = fds[0];
        write = fds[1];
        fcntl(write, F_SETPIPE_SZ, 4096);
    }
    ~Pipe()
    {
        CloseRead();
        close(write);
    }
    void CloseRead()
    {
        if (read >= 0)
            close(read);
        read = -1;
    }
};

// Reads the pipe until it is told to stop and the pipe is empty.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~Reader() { Stop(); }
    std::vector<std::string> Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        std::vector<std::string> lines;
        size_t from = 0;
        for (size_t end = text_.find('\n'); end != std::string::npos; end = text_.find('\n', from)) {
            lines.push_back(text_.substr(from, end - from));
            from = end + 1;
        }
        return lines;
    }

private:
    void Run()
    {
        char chunk[65536];
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 10) > 0) {
                const ssize_t n = ::read(fd_, chunk, sizeof chunk);
                if (n > 0)
                    text_.append(chunk, size_t(n));
            } else if (stop_) {
                return; // nothing more came after the stop
            }
        }
    }

    const int fd_;
    std::atomic<bool> stop_ = false;
    std::string text_;
    std::thread thread_;
};

std::string Line(int i)
{
    return "line " + std::to_string(i) + " " + std::string(100, 'x');
}

} // namespace

TEST(LogEcho, ALineNeverWaitsForAStalledReaderAndTheDroppedOnesAreCounted)
{
    Pipe pipe;
    TLogEcho echo(pipe.write);
    // With nobody reading, the writer holds what it took before the pipe filled and the
    // queue the rest, each at most MaxQueuedBytes: of three times that, every Add
    // returns, and well over a quarter is dropped.
    const int lines = int(3 * TLogEcho::MaxQueuedBytes / Line(0).size());
    for (int i = 0; i < lines; ++i)
        echo.Add(Line(i));
    Reader reader(pipe.read);
    ASSERT_TRUE(echo.Flush(std::chrono::seconds(60)));
    echo.Add("after");
    ASSERT_TRUE(echo.Flush(std::chrono::seconds(60)));
    const std::vector<std::string> out = reader.Stop();

    // The lines in order, a note of how many went missing in each gap, then the next.
    const std::string notePrefix = "standard output: ";
    const std::string noteSuffix = " log lines dropped, its reader did not keep up (log.txt has every line)";
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "after");
    int next = 0, dropped = 0, notes = 0;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        const std::string& line = out[i];
        if (line.starts_with(notePrefix) && line.ends_with(noteSuffix)) {
            const int count = std::stoi(line.substr(notePrefix.size()));
            ASSERT_GT(count, 0) << line;
            next += count;
            dropped += count;
            ++notes;
        } else {
            ASSERT_EQ(line, Line(next)) << "output line " << i;
            ++next;
        }
    }
    EXPECT_EQ(next, lines);
    EXPECT_GE(notes, 1);
    EXPECT_GE(dropped, lines / 4);
}

TEST(LogEcho, FlushAndTheEndAreBoundedWhileTheReaderStalls)
{
    Pipe pipe;
    auto echo = std::make_unique<TLogEcho>(pipe.write);
    for (int i = 0; i < 1000; ++i)
        echo->Add(Line(i));
    EXPECT_FALSE(echo->Flush(std::chrono::milliseconds(50)));
    echo.reset(); // returns although the pipe stays full
}

TEST(LogEcho, AReaderThatGoesAwayIsReportedOnce)
{
    Pipe pipe;
    std::mutex mutex;
    std::vector<std::string> reports;
    TLogEcho echo(pipe.write, [&](const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(reason);
    });
    pipe.CloseRead();
    for (int i = 0; i < 100; ++i) {
        echo.Add(Line(i));
        echo.Flush(std::chrono::seconds(60));
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reports, std::vector<std::string>{
                           "standard output cannot be written (Broken pipe): the log goes on in log.txt only"});
}
