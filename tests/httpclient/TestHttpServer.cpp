/*
 * Runs scripted TCP conversations on the loopback address and builds answers in plain, gzip and
 * chunked form. An accept thread polls the listening socket and gives each connection a thread,
 * which wraps the descriptor in a peer and hands it to the script. Requests read by the scripts
 * return through a callback into one list, guarded by the same mutex as the list of connection
 * threads. Destruction joins the accept thread first, so that no connection is added while the
 * others are joined.
 */
#include "TestHttpServer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// The zeroed address asks for port 0, so the kernel picks a free one, which getsockname then reads
// back. The caller owns the descriptor.
int BoundSocket(int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind a test socket");
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Waits until fd is readable; false when the deadline passes first.
bool Readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so a passed deadline has to return
    // here.
    if (left.count() <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, int(left.count())) > 0;
}

} // namespace

void TestGate::Open()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

void TestGate::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
}

bool TestGate::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is tested before sleeping, so an Open that came first is not missed.
    return opened_.wait_for(lock, timeout, [this] { return open_; });
}

TestPeer::~TestPeer()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string TestPeer::ReadRequest(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    size_t wanted = std::string::npos;
    // Until the empty line is found, wanted is the largest size_t, so only the deadline or a close
    // ends the loop.
    while (bytes.size() < wanted && Readable(fd_, deadline)) {
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        bytes.append(buffer, size_t(n));
        const size_t end = bytes.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
            size_t length = 0;
            const size_t field = bytes.find("Content-Length: ");
            if (field != std::string::npos && field < end)
                length = std::stoul(bytes.substr(field + 16));
            // With the empty line found at 80 and a length of 7, reading goes on to 80 + 4 + 7 =
            // 91 bytes.
            wanted = end + 4 + length;
        }
    }
    record_(bytes);
    return bytes;
}

bool TestPeer::Send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and end the
        // test process.
        const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void TestPeer::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void TestPeer::Reset()
{
    // Lingering for zero seconds makes close send a reset instead of a FIN.
    linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    Close();
}

bool TestPeer::WaitForClientClose(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Readable(fd_, deadline)) {
        char buffer[4096];
        if (recv(fd_, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
    return false;
}

TestHttpServer::TestHttpServer(Script script) : script_(std::move(script))
{
    listenFd_ = BoundSocket(port_);
    listen(listenFd_, 16);
    // Started last, because the loop uses the listening socket at once.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer()
{
    stopping_ = true;
    acceptor_.join();
    close(listenFd_);
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are joined outside the lock: a script still recording a request needs this
        // mutex, and joining under it would deadlock.
        connections.swap(connections_);
    }
    for (std::thread& connection : connections)
        connection.join();
}

void TestHttpServer::AcceptLoop()
{
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The short timeout bounds how long the destructor waits for the loop to see stopping_.
        if (poll(&p, 1, 20) <= 0)
            continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back([this, fd] {
            // The peer lives as long as the script runs; its destructor closes the connection.
            TestPeer peer(fd, [this](const std::string& request) {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            });
            script_(peer);
        });
    }
}

std::vector<std::string> TestHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int TestHttpServer::UnusedPort()
{
    int port = 0;
    close(BoundSocket(port));
    return port;
}

std::string TestHttpServer::Answer(const std::string& headers, const std::string& body)
{
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}

std::string TestHttpServer::Gzipped(const std::string& bytes)
{
    z_stream z{};
    // Adding 16 to the window bits selects the gzip header and trailer instead of zlib's.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib could not start deflating");
    std::string out(deflateBound(&z, uLong(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("zlib could not deflate");
    return out;
}

// "abcdefg" in chunks of 5 becomes "5\r\nabcde\r\n2\r\nfg\r\n0\r\n\r\n". chunkBytes must be above
// 0, or the loop does not advance.
std::string TestHttpServer::Chunked(const std::string& bytes, size_t chunkBytes)
{
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += chunkBytes) {
        const std::string chunk = bytes.substr(at, chunkBytes);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}
