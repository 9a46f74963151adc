// The socket server over the platform's TCP server component: one worker thread per
// accepted client, a table of client records behind one re-entrant lock. The web server
// calls Listen and Disconnect(0) on the main thread; the hooks, and so every event, run
// on the client's worker; SendData and Disconnect(ID) run on whichever thread calls them.
#pragma once

#include "TcpServer.h"
#include "uSocketServer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// One accepted client, or (ID 0) the listener itself.
struct TClient {
    int32_t ID = 0;
    std::string RemoteAddress; // the peer's address; the local host name for ID 0
    std::string LocalAddress;  // the accepted socket's address; the local host name for ID 0
    int32_t Port = 0;          // the listening port
    platform::TcpServerWorker* Worker = nullptr; // none for ID 0
    std::atomic<bool> DataSent{false}; // a send happened since the worker's last pass
    bool Failed = false; // a pass raised an error; no further passes (worker only)
};

class TSocketServer_IdTcpServer : public TSocketServer {
public:
    // A record found in the table, with the table lock held as long as this lives.
    struct TLockedClient {
        std::unique_lock<std::recursive_mutex> Lock;
        TClient* Client = nullptr; // none when no record has the ID
    };

    TSocketServer_IdTcpServer();
    // Disconnect(0); an error of it is logged. Then waits for any worker left over.
    ~TSocketServer_IdTcpServer() override;

    void Shutdown() override;
    // Stops listening first if already listening; a port that cannot be opened raises
    // platform::ETcpServerError. Port 0 picks a free port, which GetLocalPort(0) gives.
    void Listen(int32_t port) override;
    // ID 0: stop listening and drop every client, whose OnClosed runs before this
    // returns; raises platform::ETcpServerError when workers do not end in time. Other
    // IDs: the client's connection ends on its worker. Nothing happens while not listening.
    void Disconnect(int32_t id) override;
    int32_t GetLocalPort(int32_t id) override;
    uint8_t GetState(int32_t id) override;
    // Writes on the calling thread, under the table lock; the client's OnSendComplete
    // follows at the start of its worker's next pass. A broken connection raises
    // platform::ETcpServerError. An unknown ID does nothing.
    void SendData(int32_t id, std::span<const std::string_view> pieces) override;
    using TSocketServer::SendData;
    std::string GetRemoteHost(int32_t id) override;
    std::string GetLocalHost(int32_t id) override;

    TLockedClient FindClient(int32_t id);

private:
    void PeerConnected(platform::TcpServerWorker& worker);
    void PeerExecute(platform::TcpServerWorker& worker);
    void PeerDisconnected(platform::TcpServerWorker& worker);
    bool ListenerActive() const { return Listener && Listener->Active(); }

    std::recursive_mutex clientsLock_; // guards Clients and NextID
    std::vector<std::unique_ptr<TClient>> Clients;
    int32_t NextID = 0;
    // One thread of its own for every accepted client, from connect to disconnect.
    std::unique_ptr<platform::TcpServer> Listener;
};
