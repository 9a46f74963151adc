// The server program's HTTP/1.1 server: owns the socket server and one connection object
// per accepted client, in a sharded table by client ID. Start, Stop and the destructor run
// on the main thread; every event runs on the worker of the connection concerned.
// A connection's record is reached only under its shard's lock, which is never held while
// an event is raised; a worker finds its own connection without it.
#pragma once

#include "uShardedTable.h"
#include "uSocketServer_IdTcpServer.h"
#include "uWebServerConnection.h"

#include <atomic>
#include <memory>
#include <mutex>

class TWebServer final : public TWebServerBase {
public:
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
    // The connections open now (each shard counted under its lock in turn).
    size_t ConnectionCount();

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

    TShardedTable<std::unique_ptr<TWebServerConnection>, std::mutex> connections_;
    std::atomic<uint64_t> bytesSent_{0};

public:
    // Owned; its workers reach Connections, so the destructor releases it first.
    std::unique_ptr<TSocketServer_IdTcpServer> SocketServer;
};
