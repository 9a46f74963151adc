/*
 * Runs one outgoing IPv4 connection at a time with blocking socket calls. Connect publishes a
 * shared descriptor handle, and sends and receives each work on their own copy of it, so
 * Disconnect can shut the socket down from another thread while the descriptor stays open until
 * the last copy goes. The mutex covers only the fields: socket calls and notifications run outside
 * it, on copies taken under it. Close is final, since later Connect calls return false.
 */
#include "TcpClient.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// The remote port text as a port number, or -1 when it is not one.
int ParsePort(const std::string& text)
{
    // Five characters are enough for 65535, and the limit keeps the sum below from overflowing;
    // leading zeros count, so "00080" is 80 but "000080" is refused.
    if (text.empty() || text.size() > 5)
        return -1;
    int port = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : -1;
}

// Resolves the host text into address; 0 or the errno to report. A failed name
// lookup has no errno of its own: it is reported as "no route to host".
int Resolve(const std::string& host, in_addr& address)
{
    // A leading digit commits the text to being an address: a host name such as "3com" is not
    // looked up but fails with EINVAL.
    if (!host.empty() && std::isdigit(static_cast<unsigned char>(host[0])))
        return inet_aton(host.c_str(), &address) ? 0 : EINVAL;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // Only EAI_SYSTEM leaves its cause in errno; other getaddrinfo codes are not errno values and
    // must not reach OnError as such.
    if (rc != 0)
        return rc == EAI_SYSTEM && errno != 0 ? errno : EHOSTUNREACH;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

} // namespace

TTcpClient::THandle::~THandle()
{
    ::close(Fd);
}

TTcpClient::~TTcpClient()
{
    Close();
}

void TTcpClient::SetRemoteHost(const std::string& host)
{
    std::lock_guard<std::mutex> lock(mutex_);
    remoteHost_ = host;
}

std::string TTcpClient::RemoteHost() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteHost_;
}

void TTcpClient::SetRemotePort(const std::string& port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    remotePort_ = port;
}

std::string TTcpClient::RemotePort() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return remotePort_;
}

std::string TTcpClient::LocalHost() const
{
    const std::shared_ptr<THandle> handle = CurrentHandle();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // With no address family requested beforehand, a missing handle and a failed query give the
    // same placeholder.
    if (!handle || getsockname(handle->Fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return "0.0.0.0";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

std::string TTcpClient::LocalPort() const
{
    const std::shared_ptr<THandle> handle = CurrentHandle();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!handle || getsockname(handle->Fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return "0";
    return std::to_string(ntohs(local.sin_port));
}

void TTcpClient::SetNotifications(TTcpClientNotifications notifications)
{
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_ = std::move(notifications);
}

bool TTcpClient::Connect()
{
    Disconnect();
    std::string host;
    std::string portText;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        host = remoteHost_;
        portText = remotePort_;
    }
    const int port = ParsePort(portText);
    if (port < 0) {
        Fail(EINVAL);
        return false;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(uint16_t(port));
    if (const int error = Resolve(host, remote.sin_addr)) {
        Fail(error);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail(errno);
        return false;
    }
    const auto handle = std::make_shared<THandle>(fd);
    {
        // Published before the blocking connect, so that Close can abort it.
        std::lock_guard<std::mutex> lock(mutex_);
        // Close may have run during the name lookup. Returning drops the only reference to the
        // handle, which closes the new descriptor; no error is raised.
        if (closed_)
            return false;
        handle_ = handle;
    }
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        error = errno;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The handle is no longer the current one when Disconnect, Close or another Connect ran
        // meanwhile. Even a connect that succeeded then counts as aborted, and connected_ is left
        // alone because it may describe a newer connection.
        if (handle_ != handle)
            error = error ? error : ECONNABORTED; // closed while connecting
        else if (error)
            handle_.reset();
        else
            connected_ = true;
    }
    if (error) {
        Fail(error);
        return false;
    }
    TTcpClientNotifications notifications;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that the hook runs without the mutex and may itself call the component, for
        // example SendBuf, without deadlocking.
        notifications = notifications_;
    }
    if (notifications.OnConnected)
        notifications.OnConnected();
    return true;
}

void TTcpClient::Disconnect()
{
    std::shared_ptr<THandle> handle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the handle out under the lock means that of several concurrent calls just one
        // shuts the socket down.
        handle = std::move(handle_);
        connected_ = false;
    }
    if (handle)
        ::shutdown(handle->Fd, SHUT_RDWR);
}

int TTcpClient::SendBuf(const char* data, int size)
{
    const std::shared_ptr<THandle> handle = CurrentHandle();
    if (!handle) {
        Fail(ENOTCONN);
        return -1;
    }
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that could end the
    // process. Fewer bytes than size may be taken, so the caller has to send the rest.
    const ssize_t sent = ::send(handle->Fd, data, size_t(size), MSG_NOSIGNAL);
    if (sent < 0) {
        Fail(errno);
        return -1;
    }
    std::function<void(int)> onSending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onSending = notifications_.OnSending;
    }
    if (onSending)
        onSending(int(sent));
    return int(sent);
}

int TTcpClient::ReceiveBuf(char* buffer, int size)
{
    const std::shared_ptr<THandle> handle = CurrentHandle();
    // Having no connection reads as an end of stream here, without OnError, whereas SendBuf
    // reports ENOTCONN.
    if (!handle)
        return 0;
    ssize_t received;
    do
        received = ::recv(handle->Fd, buffer, size_t(size), 0);
    while (received < 0 && errno == EINTR);
    if (received < 0) {
        Fail(errno);
        return -1;
    }
    if (received == 0 && WasReset(*handle)) {
        Fail(ECONNRESET);
        return -1;
    }
    // Neither an end of stream nor an error clears the handle or the connected flag; Disconnect
    // does that.
    return int(received);
}

bool TTcpClient::WasReset(const THandle& handle) const
{
    // A reset whose error a send took first leaves the receive an end of stream, as the
    // peer's orderly close does; the state tells them apart: after the peer's FIN the
    // socket waits in CLOSE_WAIT until it is closed here. The state is read before the
    // handle is asked for, so that a Disconnect here meanwhile (which ends the socket
    // too) is seen.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(handle.Fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_CLOSE)
        return false;
    return CurrentHandle().get() == &handle;
}

void TTcpClient::Close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // Cleared before the disconnect, so that a blocked call it wakes finds no OnError to
        // raise. A hook already copied by another thread can still run after this.
        notifications_ = {};
    }
    Disconnect();
}

std::shared_ptr<TTcpClient::THandle> TTcpClient::CurrentHandle() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The returned copy keeps the descriptor open for as long as the caller holds it.
    return handle_;
}

void TTcpClient::Fail(int error)
{
    std::function<void(int)> onError;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onError = notifications_.OnError;
    }
    if (onError)
        onError(error);
}

} // namespace platform
