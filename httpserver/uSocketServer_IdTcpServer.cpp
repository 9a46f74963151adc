#include "uSocketServer_IdTcpServer.h"

#include "uDebugForm.h"

#include <algorithm>
#include <cstdio>

namespace {

// A reason may quote the peer's bytes: a line break or another control byte in them must
// not start a log line of its own, so each shows as \xNN.
std::string EscapeControlBytes(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

TSocketServer_IdTcpServer::TSocketServer_IdTcpServer()
    : Listener(std::make_unique<platform::TcpServer>())
{
    Listener->OnConnect = [this](platform::TcpServerWorker& worker) { PeerConnected(worker); };
    Listener->OnExecute = [this](platform::TcpServerWorker& worker) { PeerExecute(worker); };
    Listener->OnDisconnect = [this](platform::TcpServerWorker& worker) {
        PeerDisconnected(worker);
    };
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
    {
        // Reset before accepting starts, so the first client cannot get an ID twice.
        std::lock_guard<std::recursive_mutex> lock(clientsLock_);
        NextID = 0;
    }
    Listener->Activate(port);
    auto record = std::make_unique<TClient>();
    record->ID = 0;
    record->RemoteAddress = platform::LocalHostName();
    record->LocalAddress = record->RemoteAddress;
    record->Port = Listener->BoundPort();
    std::lock_guard<std::recursive_mutex> lock(clientsLock_);
    // First, so the table stays in ID order even when a client came in meanwhile.
    Clients.insert(Clients.begin(), std::move(record));
}

void TSocketServer_IdTcpServer::Disconnect(int32_t id)
{
    if (!ListenerActive())
        return;
    if (id == 0) {
        Listener->Deactivate();
        std::lock_guard<std::recursive_mutex> lock(clientsLock_);
        Clients.clear();
        return;
    }
    std::shared_ptr<platform::TcpServerWorker> worker;
    {
        TLockedClient found = FindClient(id);
        if (!found.Client || !found.Client->Worker)
            return;
        worker = found.Client->Worker->shared_from_this();
    }
    // Ended without the table lock: the shared worker outlives its record if need be,
    // and ending the socket sends what is still queued.
    worker->Disconnect();
}

int32_t TSocketServer_IdTcpServer::GetLocalPort(int32_t id)
{
    TLockedClient found = FindClient(id);
    return found.Client ? found.Client->Port : 0;
}

uint8_t TSocketServer_IdTcpServer::GetState(int32_t id)
{
    if (id == 0)
        return ListenerActive() ? StateListening : StateClosed;
    return FindClient(id).Client ? StateConnected : StateClosed;
}

void TSocketServer_IdTcpServer::SendData(int32_t id, std::span<const std::string_view> pieces)
{
    std::shared_ptr<platform::TcpServerWorker> worker;
    {
        TLockedClient found = FindClient(id);
        if (!found.Client || !found.Client->Worker)
            return;
        found.Client->DataSent = true;
        worker = found.Client->Worker->shared_from_this();
    }
    // Written without the table lock: a peer that does not read its answer must not
    // hold up the other clients. The shared worker outlives its record if need be.
    worker->Write(pieces);
}

std::string TSocketServer_IdTcpServer::GetRemoteHost(int32_t id)
{
    TLockedClient found = FindClient(id);
    return found.Client ? found.Client->RemoteAddress : std::string();
}

std::string TSocketServer_IdTcpServer::GetLocalHost(int32_t id)
{
    TLockedClient found = FindClient(id);
    return found.Client ? found.Client->LocalAddress : std::string();
}

TSocketServer_IdTcpServer::TLockedClient TSocketServer_IdTcpServer::FindClient(int32_t id)
{
    TLockedClient found{std::unique_lock<std::recursive_mutex>(clientsLock_), nullptr};
    // Records are appended in the order of their IDs and never reordered.
    const auto it = std::lower_bound(Clients.begin(), Clients.end(), id,
                                     [](const auto& client, int32_t key) { return client->ID < key; });
    if (it != Clients.end() && (*it)->ID == id)
        found.Client = it->get();
    return found;
}

void TSocketServer_IdTcpServer::PeerConnected(platform::TcpServerWorker& worker)
{
    auto record = std::make_unique<TClient>();
    record->RemoteAddress = worker.RemoteAddress();
    record->LocalAddress = worker.LocalAddress();
    record->Port = worker.LocalPort();
    record->Worker = &worker;
    TClient* client = record.get();
    {
        std::lock_guard<std::recursive_mutex> lock(clientsLock_);
        record->ID = ++NextID;
        Clients.push_back(std::move(record));
    }
    worker.Reference = client;
    if (OnConnect)
        OnConnect(client->ID);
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
        // the reason goes to the log.
        Log("ERROR: client " + std::to_string(client->ID) + ": " + EscapeControlBytes(error.what()));
        client->Failed = true;
        worker.Stop();
    }
}

void TSocketServer_IdTcpServer::PeerDisconnected(platform::TcpServerWorker& worker)
{
    auto* client = static_cast<TClient*>(worker.Reference);
    worker.Reference = nullptr;
    if (!client)
        return;
    const int32_t id = client->ID;
    std::unique_ptr<TClient> record;
    {
        std::lock_guard<std::recursive_mutex> lock(clientsLock_);
        const auto it = std::find_if(Clients.begin(), Clients.end(),
                                     [client](const auto& each) { return each.get() == client; });
        if (it != Clients.end()) {
            record = std::move(*it);
            Clients.erase(it);
        }
    }
    record.reset();
    if (OnClosed)
        OnClosed(id);
}
