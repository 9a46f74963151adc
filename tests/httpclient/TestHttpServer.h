// A scripted TCP server on 127.0.0.1 (port 0) for the client tests: every accepted
// connection runs the test's script on a thread of its own. Every read and wait is
// bounded by a deadline, so a faulty client fails a test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A flag one thread opens and another waits for, with a deadline.
class TestGate {
public:
    void Open();
    // Waits block again until the next Open.
    void Close();
    bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// One accepted connection, as the script sees it.
class TestPeer {
public:
    TestPeer(int fd, std::function<void(const std::string&)> record) : fd_(fd), record_(std::move(record)) {}
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // Reads one request: up to the empty line, then Content-Length bytes of body, or
    // whatever arrived when the deadline passes or the client closes. It is also kept
    // in the server's Requests.
    std::string ReadRequest(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // False when the client has gone before every byte was sent.
    bool Send(const std::string& bytes);
    // Orderly close (FIN).
    void Close();
    // Abortive close: the client's next receive fails with "connection reset".
    void Reset();
    // True once the client has closed its side (a read gives 0) within the timeout;
    // bytes read meanwhile are dropped.
    bool WaitForClientClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int fd_;
    std::function<void(const std::string&)> record_;
};

class TestHttpServer {
public:
    using Script = std::function<void(TestPeer& peer)>;

    explicit TestHttpServer(Script script);
    // Stops accepting and waits for the scripts to end.
    ~TestHttpServer();

    int Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    // Every request the scripts have read, in order.
    std::vector<std::string> Requests() const;

    // A port on 127.0.0.1 where nothing listens (bound once, then released).
    static int UnusedPort();

    // The standard answers.
    static std::string Answer(const std::string& headers, const std::string& body);
    // The bytes in the gzip format (zlib at its default level), as a server that
    // compresses its answers sends them.
    static std::string Gzipped(const std::string& bytes);
    // The bytes in the chunked transfer coding, in chunks of at most chunkBytes, with
    // the last chunk and no trailer.
    static std::string Chunked(const std::string& bytes, size_t chunkBytes);

private:
    void AcceptLoop();

    Script script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> requests_;
    std::thread acceptor_;
};
