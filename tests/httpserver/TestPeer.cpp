/*
 * Plays the client side of a socket test: it opens one loopback connection, sends raw bytes and
 * reads what comes back without waiting past a deadline. The descriptor is the connection's whole
 * state, and -1 means closed, so after a failed connect the other calls end at once instead of
 * touching a socket. Connect and send failures are reported as test failures that do not stop the
 * test, while reads report through their results. The recorder guards its list with one mutex, so
 * handlers on other threads can add while the test thread looks. Curl runs as a child process
 * whose output is collected through a pipe.
 */
#include "TestPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait forever". A deadline already passed
// gives 0, which still lets poll report data that is waiting.
int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return int(std::max<long long>(left.count(), 0));
}

} // namespace

TestPeer::TestPeer(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
        Close();
    }
}

TestPeer::~TestPeer()
{
    Close();
}

void TestPeer::Send(const std::string& bytes)
{
    size_t sent = 0;
    // send may accept just part of the bytes, so the loop goes on from the offset reached.
    // MSG_NOSIGNAL makes a connection the server has dropped an error result here instead of a
    // SIGPIPE that would end the test process.
    while (fd_ >= 0 && sent < bytes.size()) {
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "send failed";
            return;
        }
        sent += size_t(n);
    }
}

bool TestPeer::ReadUntilClosed(std::string& received, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        // Each round waits for what is left of the one deadline, so a server that trickles bytes
        // cannot stretch the total wait.
        if (poll(&p, 1, RemainingMs(deadline)) <= 0)
            return false;
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // the server having ended the connection. Bytes received before that stay in received.
        if (n <= 0)
            return true;
        received.append(buffer, size_t(n));
    }
    return false;
}

std::string TestPeer::ReadAtLeast(size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    char buffer[4096];
    // The result can be longer than count, since a recv takes whatever is there up to the buffer
    // size, and shorter after a timeout or a close. Callers have to check its size.
    while (fd_ >= 0 && received.size() < count) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0)
            break;
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received.append(buffer, size_t(n));
    }
    return received;
}

bool TestPeer::StaysOpenAndSilent(std::chrono::milliseconds duration)
{
    pollfd p{fd_, POLLIN, 0};
    // A close by the server also makes the socket readable, so poll returns 1 for it just as for
    // data; 0 means the full time passed with neither. Nothing is read, so arrived bytes remain
    // for a later read.
    return fd_ >= 0 && poll(&p, 1, int(duration.count())) == 0;
}

void TestPeer::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void EventRecorder::Add(const std::string& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
}

std::vector<std::string> EventRecorder::Events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made while the lock is held, so the caller can walk it while other threads keep
    // adding.
    return events_;
}

size_t EventRecorder::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

bool EventRecorder::Has(const std::string& event) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
}

std::string RunCurl(const std::string& arguments)
{
    // popen passes the line to the shell, so arguments is split and expanded by shell rules and
    // needs quoting where these matter.
    const std::string command = "curl --silent --show-error --max-time 10 " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run curl";
        return {};
    }
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // The pipe is read to its end first, so curl cannot block on a full pipe while pclose waits
    // for it. The status is 0 when curl exits with 0; otherwise the test fails, but the output is
    // still returned.
    EXPECT_EQ(pclose(pipe), 0) << "curl " << arguments;
    return output;
}
