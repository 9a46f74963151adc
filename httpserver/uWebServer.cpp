/*
 * Turns the socket server's hooks into calls and events on one connection object per client.
 * Connecting creates the object, puts it in the sharded table and registers it as this thread's
 * own, so later hooks on the same worker find it without a lock. Received bytes go to the
 * connection's parser, its answers come back through SendToClient, and the closing hook raises the
 * last events before the object is released. Shutdown goes the other way round: the workers end
 * first, then the table is emptied.
 */
#include "uWebServer.h"

#include "uDebugForm.h"
#include "uOwnOnThread.h"

namespace {

// The connection served on this thread: found without the table lock.
using OwnConnection = TOwnOnThread<TWebServer, TWebServerConnection, &TWebServerConnection::ClientID>;

} // namespace

TWebServer::TWebServer() : SocketServer(std::make_unique<TSocketServer_IdTcpServer>())
{
    // Each hook captures this, so the socket server must not outlive this object; the destructor
    // resets it explicitly.
    SocketServer->OnConnect = [this](int64_t id) { SocketConnect(id); };
    SocketServer->OnDataArrival = [this](int64_t id, const std::string& bytes) { SocketDataArrival(id, bytes); };
    SocketServer->OnSendComplete = [this](int64_t id) { SocketSendComplete(id); };
    SocketServer->OnError = [this](int64_t id, int32_t number, const std::string& text) {
        SocketError(id, number, text);
    };
    SocketServer->OnClosed = [this](int64_t id) { SocketClosed(id); };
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
    // Comes before the table is emptied, because each ending worker takes its own connection out
    // in SocketClosed. If this raises, the table stays as it is, since workers still running may
    // be using their connections.
    SocketServer->Disconnect(0);
    bool leftOver = false;
    for (auto& shard : connections_.Shards()) {
        decltype(shard.Items) leftover;
        {
            std::lock_guard<std::mutex> lock(shard.Lock);
            // Swapped out under the lock but destroyed after it is released, so no connection's
            // destructor runs while the shard is locked.
            leftover.swap(shard.Items);
        }
        leftOver |= !leftover.empty();
    }
    if (leftOver)
        Log("ERROR: not all clients automatically disconnect");
}

TWebServerConnection* TWebServer::FindConnection(int64_t clientID)
{
    if (TWebServerConnection* own = OwnConnection::Find(this, clientID))
        return own;
    auto& shard = connections_.ShardOf(clientID);
    std::lock_guard<std::mutex> lock(shard.Lock);
    const auto it = shard.Items.find(clientID);
    return it == shard.Items.end() ? nullptr : it->second.get();
}

size_t TWebServer::ConnectionCount()
{
    size_t count = 0;
    for (auto& shard : connections_.Shards()) {
        std::lock_guard<std::mutex> lock(shard.Lock);
        count += shard.Items.size();
    }
    return count;
}

void TWebServer::SendToClient(int64_t clientID, std::span<const std::string_view> pieces)
{
    SocketServer->SendData(clientID, pieces);
    uint64_t bytes = 0;
    for (const std::string_view piece : pieces)
        bytes += piece.size();
    // Reached only when SendData has not raised, so a failed send adds nothing. Relaxed order is
    // enough for a total that guards no other data.
    bytesSent_.fetch_add(bytes, std::memory_order_relaxed);
}

void TWebServer::DisconnectClient(int64_t clientID)
{
    SocketServer->Disconnect(clientID);
}

void TWebServer::SocketConnect(int64_t id)
{
    auto created = std::make_unique<TWebServerConnection>(*this, id);
    // Stays valid after the move into the table below, because only the owning pointer moves, not
    // the object.
    TWebServerConnection& connection = *created;
    connection.PeerAddress = SocketServer->GetRemoteHost(id);
    connections_.Add(id, std::move(created));
    OwnConnection::Set(this, &connection);
    if (OnNewConnection)
        OnNewConnection(connection);
}

void TWebServer::SocketDataArrival(int64_t id, const std::string& bytes)
{
    if (TWebServerConnection* connection = FindConnection(id))
        connection->ReceiveData(bytes);
}

void TWebServer::SocketSendComplete(int64_t id)
{
    if (TWebServerConnection* connection = FindConnection(id))
        RaiseConnectionEvent(connection->OnSendComplete, OnSendComplete, *connection);
}

void TWebServer::SocketError(int64_t id, int32_t number, const std::string& text)
{
    if (TWebServerConnection* connection = FindConnection(id))
        RaiseConnectionEvent(connection->OnError, OnError, *connection, number, text);
}

void TWebServer::SocketClosed(int64_t id)
{
    TWebServerConnection* connection = FindConnection(id);
    if (!connection)
        return;
    // Released once its last event has returned, even when a handler raised an error.
    struct Release {
        TWebServer& server;
        TWebServerConnection* connection;
        ~Release()
        {
            // The thread's own pointer goes first; after Take it could point to a destroyed
            // connection, which FindConnection would still return.
            OwnConnection::Clear();
            server.connections_.Take(connection->ClientID, connection);
        }
    } release{*this, connection};
    if (!connection->Closing)
        RaiseConnectionEvent(connection->OnClosed, OnClosed, *connection);
    RaiseConnectionEvent(connection->OnDisconnect, OnDisconnect, *connection);
}
