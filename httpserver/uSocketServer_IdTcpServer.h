// The socket server over the platform's TCP server component: one worker thread per
// accepted client, a table of client records (hash tables by ID, in shards with a lock
// each, so that thousands of connections coming and going do not queue for one lock)
// that a worker does not lock for its own client. The web server calls Listen and
// Disconnect(0) on the main thread; the hooks, and so every event, run on the client's
// worker; SendData and Disconnect(ID) run on whichever thread calls them.
#pragma once

#include "TcpServer.h"
#include "uShardedTable.h"
#include "uSocketServer.h"

#include <atomic>
#include <memory>
#include <mutex>

// One accepted client, or (ID 0) the listener itself.
struct TClient {
    int64_t ID = 0;
    int32_t Port = 0;                            // the listening port
    platform::TcpServerWorker* Worker = nullptr; // none for ID 0
    std::atomic<bool> DataSent{false};           // a send happened since the worker's last pass
    bool Failed = false;                         // a pass raised an error; no further passes (worker only)
};

class TSocketServer_IdTcpServer : public TSocketServer {
public:
    // A record found in the table. Its shard's lock is held as long as this lives, except
    // for the worker's own client, whose record only its worker removes.
    struct TLockedClient {
        std::unique_lock<std::recursive_mutex> Lock;
        TClient* Client = nullptr; // none when no record has the ID
    };

    TSocketServer_IdTcpServer();
    // Disconnect(0); an error of it is logged. Then waits for any worker left over.
    ~TSocketServer_IdTcpServer() override;

    // Taken by each Listen: the deadline and connection limit of the TCP component
    // (TcpServerOptions; its OnReport is set here, to the log).
    platform::TcpServerOptions Options;
    // The first client ID after each Listen (a test starts near a boundary this way).
    int64_t FirstID = 1;

    void Shutdown() override;
    // Stops listening first if already listening; a port that cannot be opened raises
    // platform::ETcpServerError. Port 0 picks a free port, which GetLocalPort(0) gives.
    void Listen(int32_t port) override;
    // ID 0: stop listening and drop every client, whose OnClosed runs before this
    // returns; raises platform::ETcpServerError when workers do not end in time. Other
    // IDs: the client's connection ends on its worker. Nothing happens while not listening.
    void Disconnect(int64_t id) override;
    int32_t GetLocalPort(int64_t id) override;
    uint8_t GetState(int64_t id) override;
    // Writes on the calling thread, without the table lock; the client's OnSendComplete
    // follows at the start of its worker's next pass. A broken connection raises
    // platform::ETcpServerError. An unknown ID does nothing.
    void SendData(int64_t id, std::span<const std::string_view> pieces) override;
    using TSocketServer::SendData;
    std::string GetRemoteHost(int64_t id) override;
    std::string GetLocalHost(int64_t id) override;

    TLockedClient FindClient(int64_t id);
    // The connections allowed at once while listening.
    int MaxConnections() const { return Listener ? Listener->MaxConnections() : 0; }
    // Requests ended without an answer by an error (each one logged) since the start.
    uint64_t FailedRequests() const { return failedRequests_.load(std::memory_order_relaxed); }

private:
    void PeerConnected(platform::TcpServerWorker& worker);
    void PeerExecute(platform::TcpServerWorker& worker);
    void PeerDisconnected(platform::TcpServerWorker& worker);
    bool ListenerActive() const { return Listener && Listener->Active(); }
    // The worker of a client, shared so that it outlives its record if need be;
    // sending marks that a send happened.
    std::shared_ptr<platform::TcpServerWorker> WorkerOf(int64_t id, bool sending = false);

    TShardedTable<std::unique_ptr<TClient>, std::recursive_mutex> clients_;
    TClient listener_; // ID 0 while listening
    std::atomic<int64_t> nextID_{1};
    // One thread of its own for every accepted client, from connect to disconnect.
    std::unique_ptr<platform::TcpServer> Listener;
    std::atomic<uint64_t> failedRequests_{0};
};
