// The server program's HTTP/1.1 server: owns the socket server and one connection object
// per accepted client, in a hash table by client ID. Start, Stop and the destructor run
// on the main thread; every event runs on the worker of the connection concerned.
// Connections is reached only under its lock, which is never held while an event is
// raised; a worker finds its own connection without it.
#pragma once

#include "uSocketServer_IdTcpServer.h"
#include "uWebServerConnection.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

class TWebServer final : public TWebServerBase {
public:
    using TConnections = std::unordered_map<int64_t, std::unique_ptr<TWebServerConnection>>;

    TWebServer();
    // Stop (an error of it is logged), then releases the socket server, whose workers
    // end first, and the connections.
    ~TWebServer();
    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;

    // A port that cannot be opened raises platform::ETcpServerError. The socket
    // server's Options apply.
    void Start(int32_t port);
    // Stops listening and drops every connection; their OnClosed and OnDisconnect run
    // on their workers before this returns, so those handlers must not wait for the
    // thread that calls Stop.
    void Stop();
    // The connection with this client ID, or none. Safe to keep only on that
    // connection's own worker: elsewhere it may be released at any moment.
    TWebServerConnection* FindConnection(int64_t clientID);
    // Runs fn on Connections under their lock; fn must raise no event and must not
    // call FindConnection.
    void WithConnections(const std::function<void(const TConnections&)>& fn);

    void SendToClient(int64_t clientID, std::span<const std::string_view> pieces) override;
    void DisconnectClient(int64_t clientID) override;
    // Bytes handed to the sockets since the start, answers' headers included.
    uint64_t BytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }

    TWebServerConnectionEvent OnNewConnection; // a connection object has been created

private:
    void SocketConnect(int64_t id);
    void SocketDataArrival(int64_t id, const std::string& bytes);
    void SocketSendComplete(int64_t id);
    void SocketError(int64_t id, int32_t number, const std::string& text);
    void SocketClosed(int64_t id);
    std::unique_ptr<TWebServerConnection> Remove(TWebServerConnection* connection);

    std::mutex connectionsLock_;
    TConnections Connections;
    std::atomic<uint64_t> bytesSent_{0};

public:
    // Owned; its workers reach Connections, so the destructor releases it first.
    std::unique_ptr<TSocketServer_IdTcpServer> SocketServer;
};
