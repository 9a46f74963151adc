// The blocking client component with optional TLS (OpenSSL): TTcpClient's operations and
// notifications over a TTcpClient of its own, plain until SetTls asks for TLS for the next
// connection. The client's socket threads call it as they call TTcpClient; the TLS session
// is guarded by its own lock, never held across a socket call, so a receive blocked on one
// thread and a send on another proceed together.
#pragma once

#include "TcpClient.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// What a TLS connection trusts: the system's certificate store and, when CaFile is not
// empty, the CA certificates of that PEM file as well.
struct TTlsOptions {
    std::string CaFile;
};

struct TTlsClientNotifications : TTcpClientNotifications {
    // The TLS handshake or session failed: the reason as one line of text (for a
    // certificate that does not verify "the server's certificate for <host> does not
    // verify: <reason>"). The connection is dropped; nothing is ever sent in the clear.
    std::function<void(const std::string& reason)> OnTlsError;
};

// "" when the file holds at least one CA certificate OpenSSL can read; else why not.
std::string CheckCaFile(const std::string& path);

class TTlsClient {
public:
    TTlsClient();
    ~TTlsClient();
    TTlsClient(const TTlsClient&) = delete;
    TTlsClient& operator=(const TTlsClient&) = delete;

    void SetRemoteHost(const std::string& host) { tcp_.SetRemoteHost(host); }
    std::string RemoteHost() const { return tcp_.RemoteHost(); }
    void SetRemotePort(const std::string& port) { tcp_.SetRemotePort(port); }
    std::string RemotePort() const { return tcp_.RemotePort(); }
    std::string LocalHost() const { return tcp_.LocalHost(); }
    std::string LocalPort() const { return tcp_.LocalPort(); }
    // True once connected (for TLS: once the handshake has verified the server).
    bool Connected() const;

    // TLS for the connections made from now on, or plain TCP (std::nullopt, the default).
    // The server's certificate must be valid for the remote host: a DNS name (also sent
    // as SNI) or an IP address.
    void SetTls(std::optional<TTlsOptions> options);

    void SetNotifications(TTlsClientNotifications notifications);

    // As TTcpClient's; with TLS the handshake is part of it and OnConnected follows it.
    bool Connect();
    void Disconnect();
    // Plain: one send() call. TLS: the bytes are encrypted and all of them sent.
    int SendBuf(const char* data, int size);
    // The count of plain bytes received, 0 at the close, or -1 after OnError or OnTlsError.
    int ReceiveBuf(char* buffer, int size);
    void Close();

private:
    struct TSession;

    std::shared_ptr<TSession> CurrentSession() const;
    TTlsClientNotifications Notifications() const;
    void TlsFailed(const std::string& reason);
    // Hands what the session has encrypted to the socket; false when the send failed.
    bool Flush(TSession& session);

    TTcpClient tcp_;
    mutable std::mutex mutex_; // guards the fields below
    std::optional<TTlsOptions> options_;
    std::shared_ptr<TSession> session_; // the TLS connection's, else none
    TTlsClientNotifications notifications_;
};

} // namespace platform
