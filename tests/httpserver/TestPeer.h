// Test peers on 127.0.0.1 for the server side: a plain blocking TCP client with bounded
// waits, an event recorder that worker threads write to, and a runner for the real curl.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class TestPeer {
public:
    // Connects to 127.0.0.1:port; a failure fails the test (the peer is then closed).
    explicit TestPeer(int port);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    bool Connected() const { return fd_ >= 0; }
    void Send(const std::string& bytes);
    // Reads until the server closes or the timeout passes; true when the close was seen.
    bool ReadUntilClosed(std::string& received, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until at least `count` bytes have arrived or the timeout passes.
    std::string ReadAtLeast(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when nothing arrives and the connection stays open for the given time.
    bool StaysOpenAndSilent(std::chrono::milliseconds duration);
    void Close();

private:
    int fd_ = -1;
};

// Collects event names from any thread, in the order they were raised.
class EventRecorder {
public:
    void Add(const std::string& event);
    std::vector<std::string> Events() const;
    size_t Count() const;
    bool Has(const std::string& event) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Runs the real curl binary with the arguments (a bounded run) and returns its
// standard output.
std::string RunCurl(const std::string& arguments);
