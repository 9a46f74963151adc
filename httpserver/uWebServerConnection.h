// One HTTP/1.1 connection of the web server: the pure request parser (bytes in, fields
// and events out) and the response writer. It reaches its socket only through
// TWebServerBase. The writer (uWebServerConnection.cpp, library httpresponse) is linked
// by the client program too, for its shared answer classes; the parser
// (uWebServerRequestParser.cpp, library httprequest) by the server program only.
// Used by one worker thread at a time.
#pragma once

#include "uWebClient_Header.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

class TWebServerConnection;

using TWebServerConnectionEvent = std::function<void(TWebServerConnection& connection)>;
using TWebServerHeaderEvent = std::function<void(TWebServerConnection& connection, TOneHeader& header)>;
using TWebServerErrorEvent =
    std::function<void(TWebServerConnection& connection, int32_t number, const std::string& text)>;

// What one peer can make the request parser hold.
struct HttpRequestLimits {
    static constexpr size_t MaxLineBytes = 8 * 1024; // request line or header line
    static constexpr int MaxHeaderLines = 100;
    static constexpr size_t MaxHeadBytes = 32 * 1024; // request line and header lines together
    static constexpr int32_t MaxContentLength = 64 * 1024;
};

// A request over one of the limits, or one whose body a proxy in front could read
// otherwise (a Transfer-Encoding, two Content-Lengths that differ); it fails like a bad
// Content-Length: no response, the connection ends.
class ERequestRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a connection needs of its web server: the server-wide copies of its seven events
// (each raised right after the connection's own) and the socket beneath. TWebServer is
// the one implementation in the server program.
class TWebServerBase {
public:
    TWebServerConnectionEvent OnRequest;
    TWebServerHeaderEvent OnNewHeader;
    TWebServerConnectionEvent OnRequestLine;
    TWebServerErrorEvent OnError;
    TWebServerConnectionEvent OnSendComplete;
    TWebServerConnectionEvent OnClosed;
    TWebServerConnectionEvent OnDisconnect;

    // The pieces go out at once on the client's socket, unchanged, one after the other
    // in one write.
    virtual void SendToClient(int64_t clientID, std::span<const std::string_view> pieces) = 0;
    // Ends the client's connection.
    virtual void DisconnectClient(int64_t clientID) = 0;

protected:
    ~TWebServerBase() = default;
};

// Raises the connection's event, then the server's copy of it; unset events are skipped.
template <class Event, class... Args>
void RaiseConnectionEvent(const Event& own, const Event& server, Args&&... args)
{
    if (own)
        own(args...);
    if (server)
        server(args...);
}

class TWebServerConnection {
public:
    TWebServerConnection(TWebServerBase& server, int64_t clientID);
    TWebServerConnection(const TWebServerConnection&) = delete;
    TWebServerConnection& operator=(const TWebServerConnection&) = delete;

    // The request parser. Events run inside it; an error raised by one, a Content-Length
    // that is not an integer and a request refused (ERequestRefused) leave it at once.
    void ReceiveData(const std::string& bytes);
    // The response header, up to and with its blank line. A negative content length
    // writes none; keep-alive is written only together with a content length.
    static std::string ResponseHeader(const std::string& protocol, int32_t statusCode, const std::string& reason,
                                      const std::string& contentType, int32_t contentLength,
                                      const std::string& serverName, const TWebClient_Header* extraHeaders,
                                      bool keepAlive);
    // One write of the pieces, one after the other (a whole response at once). The
    // answer to a HEAD request ends with the response header's blank line: what follows
    // it, in this send or a later one, is not sent.
    void Send(std::span<const std::string_view> pieces);
    void SendText(std::string_view text) { Send({&text, 1}); }
    // The server itself ends the connection: no OnClosed follows, only OnDisconnect.
    void Close();

    TWebServerBase& Server;
    const int64_t ClientID;
    std::string PeerAddress; // the socket's peer, set before OnNewConnection
    bool Closing = false;

    TWebServerConnectionEvent OnRequest;     // line, headers and body are complete
    TWebServerHeaderEvent OnNewHeader;       // one header line has been stored
    TWebServerConnectionEvent OnRequestLine; // the request line has been parsed
    TWebServerErrorEvent OnError;            // the socket layer reported an error
    TWebServerConnectionEvent OnSendComplete;
    TWebServerConnectionEvent OnClosed;     // ended, and not by Close
    TWebServerConnectionEvent OnDisconnect; // ended; always the last event

    // Where the parser stands; once Complete, later bytes are ignored.
    enum class TState { RequestLine, Headers, Body, Complete };
    TState State = TState::RequestLine;
    std::string Buffer; // received bytes not yet consumed
    std::string Method;
    std::string Target;
    std::string Version;
    TWebClient_Header Headers;
    int32_t ContentLength = 0; // of the Content-Length lines (all the same); 0 when none
    std::string Body;
    bool KeepAlive = false; // the last Connection line asked for keep-alive

private:
    void HandleRequestLine(const std::string& line);
    void HandleHeaderLine(const std::string& line);
    [[noreturn]] void Refuse(const std::string& reason);

    int headerLines_ = 0; // non-blank lines read in the Headers state
    bool contentLengthSeen_ = false;
    size_t headBytes_ = 0;      // bytes of the head consumed so far, line ends included
    bool dropLineFeed_ = false; // the last line's CR ended the buffer: its LF may follow
    int headEndMatched_ = 0;    // HEAD: bytes of the response's CR LF CR LF sent so far (4: all)
};
