// The socket client over the platform's blocking TCP client (with TLS when asked), one worker
// per Connect. Called on the main thread, where its events fire; its threads share the TCP
// component and the handler state with it, so Shutdown or destruction is safe while they
// block: they end on their own.
#pragma once

#include "uSocketClient.h"

#include <memory>
#include <optional>
#include <string>

class TSocketClient_TcpClient : public TSocketClient {
public:
    // Bytes asked for by one receive.
    static constexpr int ReceiveBufferSize = 1000;

    TSocketClient_TcpClient();
    // Shutdown() unless done, then lets go of the worker.
    ~TSocketClient_TcpClient() override;

    uint8_t GetState() override;
    std::string GetLocalHost() override;
    int32_t GetLocalPort() override;
    std::string GetRemoteHost() override;
    int32_t GetRemotePort() override;

    // No event fires any more; Connect, Disconnect and SendData are ignored afterwards.
    void Shutdown() override;

    // The scheme of the URL the next Connect serves: "https" (any case) connects with TLS,
    // trusting the system's certificates and those of caFile (when not empty), and reports
    // a failed handshake as OnError(SocketError_Tls, reason); anything else is plain TCP.
    void SetScheme(const std::string& scheme, const std::string& caFile = "");

    // Starts a new worker for this connection. An earlier worker delivers no further
    // event; it disconnects after the commands already queued on it and ends, and only
    // then does the new worker connect.
    void Connect(const std::string& host, int32_t port) override;
    // Queues a disconnect when connected; otherwise does nothing.
    void Disconnect() override;
    // Queues one send of the bytes on the connection's worker, whatever the state: a
    // send without a connection reports its error through OnError. Before the first
    // Connect, and once the worker has ended after OnClosed, the bytes are dropped.
    void SendData(const std::string& bytes) override;

private:
    struct TState;
    std::shared_ptr<TState> state_;
};
