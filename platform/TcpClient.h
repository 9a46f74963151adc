// The blocking TCP client component over POSIX sockets (IPv4). The client's socket threads call
// it and its notifications fire on the calling thread; any thread may read the connected flag,
// and Close may come from the main thread while another thread is blocked inside.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

struct TTcpClientNotifications {
    std::function<void()> OnConnected;        // the connection is established
    std::function<void(int count)> OnSending; // a send handed count bytes to the system
    std::function<void(int error)> OnError;   // errno of a failed call (refused is 111)
};

class TTcpClient {
public:
    TTcpClient() = default;
    ~TTcpClient();
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    // A text starting with a digit is a dotted address; anything else is looked up by
    // name and its first IPv4 address used.
    void SetRemoteHost(const std::string& host);
    std::string RemoteHost() const;
    // Decimal text.
    void SetRemotePort(const std::string& port);
    std::string RemotePort() const;

    // The local address as dotted text and the local port as decimal text of the
    // connected socket; "0.0.0.0" and "0" while there is none.
    std::string LocalHost() const;
    std::string LocalPort() const;

    bool Connected() const { return connected_.load(); }

    void SetNotifications(TTcpClientNotifications notifications);

    // Blocking; closes an earlier connection first. True when connected; failures
    // raise OnError with errno.
    bool Connect();

    // Shuts down both directions, so a blocked receive or send returns, and closes the
    // descriptor once no call is using it any more.
    void Disconnect();

    // One send() call. The count sent (OnSending), or -1 after OnError.
    int SendBuf(const char* data, int size);

    // One blocking recv(). The count received, 0 when the peer closed the connection
    // or there is none, or -1 after OnError (also for a reset that a send reported
    // first).
    int ReceiveBuf(char* buffer, int size);

    // The component's release: detaches the notifications, disconnects and refuses any
    // further connect. Safe while other threads are blocked inside the component.
    void Close();

private:
    // One socket descriptor, closed when the last call holding it lets go, so the
    // number is never reused under a blocked call.
    struct THandle {
        explicit THandle(int fd) : Fd(fd) {}
        ~THandle();
        const int Fd;
    };

    std::shared_ptr<THandle> CurrentHandle() const;
    // The peer reset the connection, which is still this component's.
    bool WasReset(const THandle& handle) const;
    void Fail(int error);

    mutable std::mutex mutex_; // guards the fields below, never held across a socket call
    std::string remoteHost_;
    std::string remotePort_ = "0";
    std::shared_ptr<THandle> handle_;
    TTcpClientNotifications notifications_;
    bool closed_ = false;
    std::atomic<bool> connected_{false};
};

} // namespace platform
