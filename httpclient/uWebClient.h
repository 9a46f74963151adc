// The HTTP/1.1 client: one request at a time over its socket client (optionally through the
// proxy of the settings), the answer parsed as it arrives, seven events. Main thread only; an
// event handler may shut it down or let go of it (its owner releases it after the event).
#pragma once

#include "uChunkedBody.h"
#include "uGzipBody.h"
#include "uSocketClient_TcpClient.h"
#include "uWebClient_Header.h"

#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The request is written this long after the connection is reported, unless the web
// client's SendDelayMs says otherwise.
constexpr int WebClient_SendDelayMs = 100;

// What one server can make the answer parser hold; past a bound the answer is refused
// and the request ends unanswered. (A data answer for 2,000 players is about 90 KB.)
struct HttpAnswerLimits {
    static constexpr size_t MaxLineBytes = 8 * 1024;         // status line, header, chunk or trailer line
    static constexpr int MaxHeaderLines = 100;               // and as many trailer lines
    static constexpr size_t MaxBodyBytes = 64 * 1024 * 1024; // the body as given, decoded and inflated
    // What is read for one body: its chunk lines and its compressed bytes included.
    static constexpr size_t MaxBodyWireBytes = 2 * MaxBodyBytes;
};

// One request as GetPage stores it.
struct TWebRequest {
    std::string FullURL; // the scheme, "://" and the URL without its scheme
    bool Secure = false; // an https URL: TLS to the server
    std::string Host;
    int64_t Port = 80;
    std::string Method;
    std::string Path;
    std::string Version;
    std::string Referer;
    std::string UserAgent;
    std::string Body;
    std::string ContentType;
    std::string ExtraHeaders; // complete lines, each ending in CRLF
    bool KeepAlive = false;
    bool AcceptGzip = false; // asks for a gzip-coded body (Accept-Encoding: gzip)
};

// The scheme a URL begins with: "https://" or "http://" in any case, or none (Length 0).
struct TURLScheme {
    bool Secure = false;
    size_t Length = 0; // where the host begins
};
TURLScheme URLScheme(const std::string& url);

// Fills FullURL, Secure, Host, Port and Path from the URL ("http://" in any case is
// optional, port 80 and path "/" when absent; "https://" in any case sets Secure, port 443
// when absent). A port that is not a whole number raises EConvertError.
void SplitURL(const std::string& url, TWebRequest& request);

// The pieces of the request as they are written, one send each, in order: the request
// line (the full URL as target when going through a proxy, else the path), the header
// lines (Accept-Encoding only when AcceptGzip), the empty line and the body.
std::vector<std::string> RequestPieces(const TWebRequest& request, bool viaProxy);

// An answer as it arrives: status line, headers and body, parsed incrementally from
// chunks of any size, with an event at each step. The body ends where its framing says:
// the chunked transfer coding (which takes precedence), the Content-Length, or else the
// close; a gzip body is inflated when the request asked for one. Every byte is scanned
// once and what it holds stays within HttpAnswerLimits. Pure: no socket, no timer.
class TWebAnswer {
public:
    // Done: the framed body is complete and its end was reported; later bytes are
    // ignored. Refused: a bound was passed or the framing is broken; later bytes are
    // ignored.
    enum class TParseState { StatusLine, Headers, Body, Done, Refused };

    // Empties the answer for a new request; acceptGzip: the request asked for gzip, so
    // a body with Content-Encoding: gzip is inflated.
    void Reset(bool keepAlive, bool acceptGzip = false);
    // Parses one chunk of bytes.
    void Parse(const std::string& chunk);
    // The connection has closed: ends a body that the close delimits (an answer with
    // neither Content-Length nor chunked coding) with its end event; so too an answer
    // closed before its head ended, whose state stays where it was. False when the
    // answer was cut short: its framing promised more.
    bool ConnectionClosed();
    // The answer's body ends at the close of the connection.
    bool EndsAtClose() const { return !Chunked && ContentLength < 0; }
    // Parse returns after the event being raised and parses nothing more.
    void Stop() { stopped_ = true; }

    std::function<void()> OnGetAnswer;
    std::function<void(TOneHeader* header)> OnNewHeader;
    std::function<void()> OnStartOfDataArrival;
    std::function<void(const std::string& piece)> OnDataArrival;
    std::function<void()> OnEndOfDataArrival;
    // A bound of HttpAnswerLimits was passed; the reason names it.
    std::function<void(const std::string& reason)> OnRefused;

    TParseState State = TParseState::StatusLine;
    std::string LineBuffer; // bytes of the status line and headers not yet a whole line
    std::string Version;
    int32_t StatusCode = 0;
    std::string Reason;
    TWebClient_Header Headers;
    std::string Body;
    int64_t ContentLength = -1; // -1 while no length was announced
    bool KeepAlive = false;
    bool Chunked = false; // Transfer-Encoding ends in "chunked"
    bool Gzip = false;    // Content-Encoding: gzip, asked for and inflated

private:
    // Reads one complete line of the head; returns the bytes the line itself gives the
    // body when it ends the head.
    std::string ParseLine(const std::string& line);
    // The head has ended: the body's framing and coding are known.
    void StartBody();
    // Bytes of the body as they arrive on the connection.
    void HandleBody(std::string_view data);
    // Bytes of the body with its transfer coding removed; false when parsing stops.
    bool Decoded(std::string_view data);
    // Bytes of the body as the server meant them; false when parsing stops.
    bool Deliver(std::string_view data);
    // The framed body is complete: checks the gzip stream's end, then the end event.
    void Finish();
    // Takes the reason by value: it may be a decoder's own, which the refusal lets go of.
    void Refuse(std::string reason);
    bool Raise(const std::function<void()>& event);
    bool Parsing() const { return !stopped_ && State != TParseState::Refused && State != TParseState::Done; }

    size_t scanned_ = 0; // bytes of LineBuffer already searched for a line feed
    int headerLines_ = 0;
    bool stopped_ = false;
    bool acceptGzip_ = false;
    uint64_t wireBytes_ = 0; // bytes of the body read from the connection
    std::unique_ptr<TChunkedBody> chunked_;
    std::unique_ptr<TGzipBody> gzip_;
};

class TWebClient {
public:
    TWebClient();
    // Releases the send timer, the answer and the socket client.
    ~TWebClient();
    TWebClient(const TWebClient&) = delete;
    TWebClient& operator=(const TWebClient&) = delete;

    // Starts one request and returns at once; the outcome comes through the events.
    // An empty user agent means ProgramName/ProgramVersion; extraHeaders may be null.
    void GetPage(const std::string& url, const std::string& method, const std::string& version,
                 const std::string& referer, const std::string& userAgent, const std::string& body,
                 const std::string& contentType, const TWebClient_Header* extraHeaders, bool keepAlive);

    // The full URL of the current request.
    std::string GetURL() const { return Request.FullURL; }

    // Ends all activity: no event is raised any more. After it, only release is meaningful.
    void Shutdown();

    // The owner may read it (its GetState).
    TSocketClient_TcpClient* GetSocketClient() const { return socketClient_.get(); }

    std::function<void(TWebClient* sender)> OnEndOfDataArrival;
    std::function<void(TWebClient* sender, const std::string& piece)> OnDataArrival;
    std::function<void(TWebClient* sender)> OnClosed;
    std::function<void(TWebClient* sender, TOneHeader* header)> OnNewHeader;
    std::function<void(TWebClient* sender)> OnGetAnswer;
    std::function<void(TWebClient* sender, int32_t number, const std::string& message)> OnError;
    std::function<void(TWebClient* sender)> OnStartOfDataArrival;

    TWebRequest Request;
    TWebAnswer Answer;
    std::string ProxyHost; // empty: no proxy
    int32_t ProxyPort = 0;
    // The wait between the connection and writing the request, in ms (0: at once).
    int SendDelayMs = WebClient_SendDelayMs;
    // Requests ask for a gzip-coded body, which is inflated.
    bool AcceptGzip = false;
    std::string CaFile;        // for https: a CA file trusted beside the system's store
    std::string ConnectedHost; // lower case; where the socket client was last sent
    int64_t ConnectedPort = 0;

private:
    void StartSendTimer();
    void SendRequest();
    void Closed();
    void Error(int32_t number, const std::string& message);

    std::unique_ptr<QTimer> sendTimer_;
    std::unique_ptr<TSocketClient_TcpClient> socketClient_;
    bool shutdown_ = false;
};
