// The client program's abstract view of one outgoing TCP connection. Its operations
// are called on the main thread, and its five events always fire there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Socket state codes shared with the server's socket layer.
constexpr uint8_t SocketState_NotConnected = 3;
constexpr uint8_t SocketState_Connected = 4;
// OnError's number for a TLS failure (never an errno); its message says what failed.
constexpr int32_t SocketError_Tls = -1;

class TSocketClient {
public:
    TSocketClient() = default;
    virtual ~TSocketClient();
    TSocketClient(const TSocketClient&) = delete;
    TSocketClient& operator=(const TSocketClient&) = delete;

    // SocketState_Connected while connected, SocketState_NotConnected otherwise.
    virtual uint8_t GetState() = 0;
    virtual std::string GetLocalHost() = 0;
    virtual int32_t GetLocalPort() = 0;
    virtual std::string GetRemoteHost() = 0;
    virtual int32_t GetRemotePort() = 0;
    virtual void Shutdown() = 0;
    virtual void Connect(const std::string& host, int32_t port) = 0;
    virtual void Disconnect() = 0;
    virtual void SendData(const std::string& bytes) = 0;

    std::function<void()> OnConnect;
    std::function<void()> OnClosed;
    std::function<void()> OnSendComplete;
    std::function<void(const std::string& data, const std::string& remoteHost)> OnDataArrival;
    std::function<void(int32_t number, const std::string& message)> OnError;
};
