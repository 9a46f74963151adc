// The server program's abstract view of one listening TCP endpoint and the clients it
// has accepted, each known by an integer ID (64 bits: IDs never wrap). The web server
// owns the one implementation; every event is raised on the worker thread of the client
// concerned.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

class TSocketServer {
public:
    // State codes (the client side's socket layer uses the same numbers).
    static constexpr uint8_t StateClosed = 1;    // ID 0: not listening; other IDs: no such client
    static constexpr uint8_t StateListening = 2; // ID 0 only
    static constexpr uint8_t StateConnected = 4;

    // Set by the owner before Listen; an unset event is not raised.
    std::function<void(int64_t id, int32_t number, const std::string& text)> OnError;
    std::function<void(int64_t id)> OnConnect;
    std::function<void(int64_t id)> OnSendComplete;
    std::function<void(int64_t id, const std::string& bytes)> OnDataArrival;
    std::function<void(int64_t id)> OnClosed; // always a client's last event

    TSocketServer() = default;
    virtual ~TSocketServer();
    TSocketServer(const TSocketServer&) = delete;
    TSocketServer& operator=(const TSocketServer&) = delete;

    // Releases the listening component; the server cannot listen again afterwards.
    virtual void Shutdown() = 0;
    virtual void Listen(int32_t port) = 0;
    // ID 0 is the listener itself: stop listening and drop every client.
    virtual void Disconnect(int64_t id) = 0;
    virtual int32_t GetLocalPort(int64_t id) = 0;
    virtual uint8_t GetState(int64_t id) = 0;
    // The pieces leave one after the other in one write.
    virtual void SendData(int64_t id, std::span<const std::string_view> pieces) = 0;
    void SendData(int64_t id, std::string_view bytes) { SendData(id, {&bytes, 1}); }
    virtual std::string GetRemoteHost(int64_t id) = 0;
    virtual std::string GetLocalHost(int64_t id) = 0;
};
