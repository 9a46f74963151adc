// A stand-in game server on 127.0.0.1 for the client tests: every connection reads one
// request and hands it to the test's route, which returns the answer body to send (then
// the connection closes, as the game server does) or nothing to close it unanswered.
// Routes run on the connection threads; the test's state they touch must be guarded.
#pragma once

#include "TestHttpServer.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FakeGameServer {
public:
    using Route = std::function<std::optional<std::string>(const std::string& request)>;
    // A route's body that makes the server announce more than it sends and close: the
    // answer breaks off, as when a server dies mid-response.
    static constexpr const char* CutShort = "\x01cut short";
    // A route's body that is sent as it stands, with no status line or headers added.
    static std::string Raw(const std::string& bytes) { return RawMark + bytes; }

    explicit FakeGameServer(Route route)
        : route_(std::move(route)), server_([this](TestPeer& peer) { Serve(peer); })
    {
    }

    int Port() const { return server_.Port(); }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/"; }
    int Accepted() const { return server_.Accepted(); }
    std::vector<std::string> Requests() const { return server_.Requests(); }

    // The request lines received so far ("GET /data/7 HTTP/1.1"), in order.
    std::vector<std::string> RequestLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& request : Requests())
            lines.push_back(RequestLine(request));
        return lines;
    }

    static std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }
    static std::string Body(const std::string& request)
    {
        const size_t end = request.find("\r\n\r\n");
        return end == std::string::npos ? "" : request.substr(end + 4);
    }

private:
    void Serve(TestPeer& peer)
    {
        const std::string request = peer.ReadRequest();
        if (request.empty())
            return;
        const std::optional<std::string> body = route_(request);
        if (!body)
            return; // closed unanswered
        if (body->rfind(RawMark, 0) == 0) {
            peer.Send(body->substr(RawMark.size()));
            return;
        }
        if (*body == CutShort) {
            peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndata\r\n");
            return;
        }
        const bool error = body->rfind("error", 0) == 0;
        peer.Send(std::string(error ? "HTTP/1.1 400 ERROR" : "HTTP/1.1 200 OK")
                  + "\r\nServer: fake\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n" + *body);
    }

    static inline const std::string RawMark = "\x02raw:";

    Route route_;
    TestHttpServer server_;
};
