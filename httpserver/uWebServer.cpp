#include "uWebServer.h"

#include "uDebugForm.h"

#include <algorithm>

TWebServer::TWebServer() : SocketServer(std::make_unique<TSocketServer_IdTcpServer>())
{
    SocketServer->OnConnect = [this](int32_t id) { SocketConnect(id); };
    SocketServer->OnDataArrival = [this](int32_t id, const std::string& bytes) {
        SocketDataArrival(id, bytes);
    };
    SocketServer->OnSendComplete = [this](int32_t id) { SocketSendComplete(id); };
    SocketServer->OnError = [this](int32_t id, int32_t number, const std::string& text) {
        SocketError(id, number, text);
    };
    SocketServer->OnClosed = [this](int32_t id) { SocketClosed(id); };
}

TWebServer::~TWebServer()
{
    try {
        Stop();
    } catch (const std::exception& error) {
        Log(std::string("ERROR: ") + error.what());
    }
    SocketServer.reset(); // workers left over still reach Connections until they end
}

void TWebServer::Start(int32_t port)
{
    SocketServer->Listen(port);
}

void TWebServer::Stop()
{
    SocketServer->Disconnect(0);
    TConnections leftover;
    {
        std::lock_guard<std::mutex> lock(connectionsLock_);
        leftover.swap(Connections);
    }
    if (!leftover.empty())
        Log("ERROR: not all clients automatically disconnect");
}

namespace {

// Connections stay in the order of their client IDs, which is the order of acceptance.
TWebServer::TConnections::iterator Position(TWebServer::TConnections& connections, int32_t clientID)
{
    return std::lower_bound(connections.begin(), connections.end(), clientID,
                            [](const auto& c, int32_t id) { return c->ClientID < id; });
}

} // namespace

TWebServerConnection* TWebServer::FindConnection(int32_t clientID)
{
    std::lock_guard<std::mutex> lock(connectionsLock_);
    const auto it = Position(Connections, clientID);
    return it == Connections.end() || (*it)->ClientID != clientID ? nullptr : it->get();
}

void TWebServer::WithConnections(const std::function<void(const TConnections&)>& fn)
{
    std::lock_guard<std::mutex> lock(connectionsLock_);
    fn(Connections);
}

void TWebServer::SendToClient(int32_t clientID, std::span<const std::string_view> pieces)
{
    SocketServer->SendData(clientID, pieces);
}

void TWebServer::DisconnectClient(int32_t clientID)
{
    SocketServer->Disconnect(clientID);
}

void TWebServer::SocketConnect(int32_t id)
{
    auto created = std::make_unique<TWebServerConnection>(*this, id);
    TWebServerConnection& connection = *created;
    {
        std::lock_guard<std::mutex> lock(connectionsLock_);
        // Accepted on parallel workers, two connections may arrive here out of order.
        Connections.insert(Position(Connections, id), std::move(created));
    }
    if (OnNewConnection)
        OnNewConnection(connection);
}

void TWebServer::SocketDataArrival(int32_t id, const std::string& bytes)
{
    if (TWebServerConnection* connection = FindConnection(id))
        connection->ReceiveData(bytes);
}

void TWebServer::SocketSendComplete(int32_t id)
{
    if (TWebServerConnection* connection = FindConnection(id))
        RaiseConnectionEvent(connection->OnSendComplete, OnSendComplete, *connection);
}

void TWebServer::SocketError(int32_t id, int32_t number, const std::string& text)
{
    if (TWebServerConnection* connection = FindConnection(id))
        RaiseConnectionEvent(connection->OnError, OnError, *connection, number, text);
}

void TWebServer::SocketClosed(int32_t id)
{
    TWebServerConnection* connection = FindConnection(id);
    if (!connection)
        return;
    // Released once its last event has returned, even when a handler raised an error.
    struct Release {
        TWebServer& server;
        TWebServerConnection* connection;
        ~Release() { server.Remove(connection); }
    } release{*this, connection};
    if (!connection->Closing)
        RaiseConnectionEvent(connection->OnClosed, OnClosed, *connection);
    RaiseConnectionEvent(connection->OnDisconnect, OnDisconnect, *connection);
}

std::unique_ptr<TWebServerConnection> TWebServer::Remove(TWebServerConnection* connection)
{
    std::unique_ptr<TWebServerConnection> removed;
    std::lock_guard<std::mutex> lock(connectionsLock_);
    const auto it = Position(Connections, connection->ClientID);
    if (it != Connections.end() && it->get() == connection) {
        removed = std::move(*it);
        Connections.erase(it);
    }
    return removed;
}
