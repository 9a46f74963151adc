#include "uSocketServer_IdTcpServer.h"

#include "uDebugForm.h"
#include "uOwnOnThread.h"

namespace {

// The client served on this thread: found without the table lock.
using OwnClient = TOwnOnThread<TSocketServer_IdTcpServer, TClient, &TClient::ID>;

} // namespace

TSocketServer_IdTcpServer::TSocketServer_IdTcpServer() : Listener(std::make_unique<platform::TcpServer>())
{
    Listener->OnConnect = [this](platform::TcpServerWorker& worker) { PeerConnected(worker); };
    Listener->OnExecute = [this](platform::TcpServerWorker& worker) { PeerExecute(worker); };
    Listener->OnDisconnect = [this](platform::TcpServerWorker& worker) { PeerDisconnected(worker); };
}

TSocketServer_IdTcpServer::~TSocketServer_IdTcpServer()
{
    try {
        Disconnect(0);
    } catch (const std::exception& error) {
        Log(std::string("ERROR: ") + error.what());
    }
    Listener.reset(); // its hooks use this object: let every worker end first
}

void TSocketServer_IdTcpServer::Shutdown()
{
    Listener.reset();
}

void TSocketServer_IdTcpServer::Listen(int32_t port)
{
    Disconnect(0);
    if (!Listener)
        throw platform::ETcpServerError("The socket server was shut down", 0);
    // Reset before accepting starts, so the first client cannot get an ID twice.
    nextID_.store(FirstID);
    Listener->Options = Options;
    Listener->Options.OnReport = [](const std::string& line) { Log("ERROR: " + line); };
    Listener->Activate(port);
    listener_.Port = Listener->BoundPort();
}

void TSocketServer_IdTcpServer::Disconnect(int64_t id)
{
    if (!ListenerActive())
        return;
    if (id == 0) {
        Listener->Deactivate();
        for (auto& shard : clients_.Shards()) {
            std::lock_guard<std::recursive_mutex> lock(shard.Lock);
            shard.Items.clear();
        }
        return;
    }
    // Ended without the table lock: ending the socket sends what is still queued.
    if (const auto worker = WorkerOf(id))
        worker->Disconnect();
}

int32_t TSocketServer_IdTcpServer::GetLocalPort(int64_t id)
{
    TLockedClient found = FindClient(id);
    return found.Client ? found.Client->Port : 0;
}

uint8_t TSocketServer_IdTcpServer::GetState(int64_t id)
{
    if (id == 0)
        return ListenerActive() ? StateListening : StateClosed;
    return FindClient(id).Client ? StateConnected : StateClosed;
}

void TSocketServer_IdTcpServer::SendData(int64_t id, std::span<const std::string_view> pieces)
{
    // Written without the table lock: a peer that does not read its answer must not
    // hold up the other clients.
    if (const auto worker = WorkerOf(id, true))
        worker->Write(pieces);
}

std::shared_ptr<platform::TcpServerWorker> TSocketServer_IdTcpServer::WorkerOf(int64_t id, bool sending)
{
    TLockedClient found = FindClient(id);
    if (!found.Client || !found.Client->Worker)
        return nullptr;
    if (sending)
        found.Client->DataSent = true;
    return found.Client->Worker->shared_from_this();
}

std::string TSocketServer_IdTcpServer::GetRemoteHost(int64_t id)
{
    if (id == 0)
        return ListenerActive() ? platform::LocalHostName() : std::string();
    TLockedClient found = FindClient(id);
    return found.Client ? found.Client->Worker->RemoteAddress() : std::string();
}

std::string TSocketServer_IdTcpServer::GetLocalHost(int64_t id)
{
    if (id == 0)
        return ListenerActive() ? platform::LocalHostName() : std::string();
    TLockedClient found = FindClient(id);
    return found.Client ? found.Client->Worker->LocalAddress() : std::string();
}

TSocketServer_IdTcpServer::TLockedClient TSocketServer_IdTcpServer::FindClient(int64_t id)
{
    if (TClient* own = OwnClient::Find(this, id))
        return TLockedClient{{}, own};
    auto& shard = clients_.ShardOf(id);
    TLockedClient found{std::unique_lock<std::recursive_mutex>(shard.Lock), nullptr};
    if (id == 0)
        found.Client = ListenerActive() ? &listener_ : nullptr;
    else if (const auto it = shard.Items.find(id); it != shard.Items.end())
        found.Client = it->second.get();
    return found;
}

void TSocketServer_IdTcpServer::PeerConnected(platform::TcpServerWorker& worker)
{
    auto record = std::make_unique<TClient>();
    record->Port = worker.LocalPort();
    record->Worker = &worker;
    TClient* client = record.get();
    record->ID = nextID_.fetch_add(1);
    clients_.Add(client->ID, std::move(record));
    worker.Reference = client;
    OwnClient::Set(this, client);
    try {
        if (OnConnect)
            OnConnect(client->ID);
    } catch (const std::exception& error) {
        // As a failed request: the connection ends and the reason goes to the log.
        Log("ERROR: client " + std::to_string(client->ID) + ": " + error.what());
        client->Failed = true;
        worker.Stop();
    }
}

void TSocketServer_IdTcpServer::PeerExecute(platform::TcpServerWorker& worker)
{
    auto* client = static_cast<TClient*>(worker.Reference);
    if (worker.StopRequested())
        return;
    if (!worker.Connected() || !client || client->Failed)
        return;
    try {
        if (client->DataSent) {
            if (OnSendComplete)
                OnSendComplete(client->ID);
            client->DataSent = false;
        }
        const std::string bytes = worker.TakeInput();
        if (!bytes.empty() && OnDataArrival)
            OnDataArrival(client->ID, bytes);
    } catch (const std::exception& error) {
        // The request fails as a whole: no answer, no OnError; the connection ends and
        // the reason goes to the log (escaped there: it may quote the peer's bytes).
        Log("ERROR: client " + std::to_string(client->ID) + ": " + error.what());
        failedRequests_.fetch_add(1, std::memory_order_relaxed);
        client->Failed = true;
        worker.Stop();
    }
}

void TSocketServer_IdTcpServer::PeerDisconnected(platform::TcpServerWorker& worker)
{
    auto* client = static_cast<TClient*>(worker.Reference);
    worker.Reference = nullptr;
    OwnClient::Clear();
    if (!client)
        return;
    const int64_t id = client->ID;
    clients_.Take(id, client).reset();
    if (OnClosed)
        OnClosed(id);
}
