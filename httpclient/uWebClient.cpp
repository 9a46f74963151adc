/*
 * Sends one HTTP request at a time over a socket client and parses the answer as its bytes arrive.
 * GetPage fills the request and either reuses the open connection or makes a new one; both ways
 * lead through the send timer to SendRequest. Arriving bytes go to the parser, which reads the
 * status line and the headers and then passes the body through the chunk decoder and the gzip
 * decoder, where they apply, to Deliver. The parser's events are forwarded to the client's own,
 * and a refused answer becomes an error.
 */
#include "uWebClient.h"

#include "Application.h"
#include "Convert.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uHeaderLine.h"
#include "uMath.h"
#include "uText.h"

#include <optional>

// The scheme is compared without regard to case, and the number returned is the length to skip.
// substr clips at the end of the string, so a URL shorter than the prefix just does not match.
TURLScheme URLScheme(const std::string& url)
{
    if (UpperCase(url.substr(0, 8)) == "HTTPS://")
        return {true, 8};
    if (UpperCase(url.substr(0, 7)) == "HTTP://")
        return {false, 7};
    return {};
}

// After an https scheme, "host:8443/a/b" gives Host "host", Port 8443 and Path "/a/b", while
// "host" alone gives Port 443 and Path "/". The slash is looked for first, so a colon within the
// path is not taken for a port.
void SplitURL(const std::string& url, TWebRequest& request)
{
    const TURLScheme scheme = URLScheme(url);
    request.Secure = scheme.Secure;
    const std::string rest = url.substr(scheme.Length);
    const size_t slash = rest.find('/');
    const std::string hostPart = slash == std::string::npos ? rest : rest.substr(0, slash);
    request.Path = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = hostPart.find(':');
    if (colon == std::string::npos) {
        request.Port = request.Secure ? 443 : 80;
        request.Host = hostPart;
    } else {
        request.Port = StrToInt(hostPart.substr(colon + 1));
        request.Host = hostPart.substr(0, colon);
    }
    // Rebuilt with a lower case scheme, so that the request line for a proxy is complete even when
    // the URL came without one.
    request.FullURL = (request.Secure ? "https://" : "http://") + rest;
}

std::vector<std::string> RequestPieces(const TWebRequest& request, bool viaProxy)
{
    std::vector<std::string> pieces;
    // A proxy learns the target from the full URL; a server reached directly gets the path only.
    pieces.push_back(request.Method + " " + (viaProxy ? request.FullURL : request.Path) + " " + request.Version
                     + CRLF);
    if (!request.Referer.empty())
        pieces.push_back("Referer: " + request.Referer + CRLF);
    pieces.push_back("Accept: */*" + CRLF);
    // The port is named only when it differs from the scheme's default: 8080 over http adds
    // ":8080", 443 over https adds nothing.
    if (UpperCase(request.Version) == "HTTP/1.1")
        pieces.push_back(
            "Host: " + request.Host
            + ChooseStr(request.Port != (request.Secure ? 443 : 80), ":" + std::to_string(request.Port), "")
            + CRLF);
    pieces.push_back("User-Agent: " + request.UserAgent + CRLF);
    pieces.push_back("Accept-Language: de" + CRLF);
    if (request.AcceptGzip)
        pieces.push_back("Accept-Encoding: gzip" + CRLF);
    if (!request.Body.empty()) {
        pieces.push_back("Content-Length: " + std::to_string(request.Body.size()) + CRLF);
        pieces.push_back("Content-Type: " + request.ContentType + CRLF);
    }
    // Sent as it stands, so each extra line has to bring its own line end, or the Connection line
    // would run into it.
    if (!request.ExtraHeaders.empty())
        pieces.push_back(request.ExtraHeaders);
    pieces.push_back(std::string(request.KeepAlive ? "Connection: Keep-Alive" : "Connection: Close") + CRLF);
    pieces.push_back(CRLF);
    if (!request.Body.empty())
        pieces.push_back(request.Body);
    return pieces;
}

void TWebAnswer::Reset(bool keepAlive, bool acceptGzip)
{
    State = TParseState::StatusLine;
    LineBuffer.clear();
    Version.clear();
    StatusCode = 0;
    Reason.clear();
    Headers.Clear();
    Body.clear();
    // Minus one means that no length was announced; 0 is a real length, that of a body complete at
    // once.
    ContentLength = -1;
    KeepAlive = keepAlive;
    Chunked = false;
    Gzip = false;
    scanned_ = 0;
    headerLines_ = 0;
    acceptGzip_ = acceptGzip;
    wireBytes_ = 0;
    chunked_.reset();
    gzip_.reset();
}

bool TWebAnswer::Raise(const std::function<void()>& event)
{
    if (event)
        event();
    // Read after the event, because its handler may have stopped the parser.
    return !stopped_;
}

// The reason is a copy: it may be the chunk or gzip decoder's own, which this releases.
void TWebAnswer::Refuse(std::string reason) // NOLINT(performance-unnecessary-value-param)
{
    // Set before OnRefused runs, so that its handler already finds the answer over.
    State = TParseState::Refused;
    std::string().swap(LineBuffer); // hold nothing more of this server's bytes
    std::string().swap(Body);
    chunked_.reset();
    gzip_.reset();
    if (OnRefused)
        OnRefused(reason);
}

void TWebAnswer::Parse(const std::string& chunk)
{
    if (!Parsing())
        return;
    if (State == TParseState::Body) {
        HandleBody(chunk);
        return;
    }
    LineBuffer += chunk;
    size_t lineStart = 0;
    for (;;) {
        // scanned_ counts the bytes known to hold no line feed, so a long line arriving in small
        // pieces is not searched again from its start. With "A", a line feed and "BC" buffered, A
        // is parsed, "BC" stays and scanned_ becomes 2.
        const size_t lineFeed = LineBuffer.find('\n', lineStart + scanned_);
        if (lineFeed == std::string::npos) {
            LineBuffer.erase(0, lineStart);
            scanned_ = LineBuffer.size();
            // One byte more than a line may hold: room for the CR before its LF.
            if (LineBuffer.size() > HttpAnswerLimits::MaxLineBytes + 1)
                Refuse("a line longer than " + std::to_string(HttpAnswerLimits::MaxLineBytes) + " bytes");
            return;
        }
        // The same bound as for a line still without its end, so that how the bytes
        // arrive does not matter.
        if (lineFeed - lineStart > HttpAnswerLimits::MaxLineBytes + 1) {
            Refuse("a line longer than " + std::to_string(HttpAnswerLimits::MaxLineBytes) + " bytes");
            return;
        }
        std::string line = LineBuffer.substr(lineStart, lineFeed - lineStart);
        std::erase(line, '\r');
        lineStart = lineFeed + 1;
        scanned_ = 0;
        const std::string bodyStart = ParseLine(line);
        // A refusal has emptied LineBuffer, so lineStart no longer fits it and the loop must not
        // go on.
        if (!Parsing())
            return;
        if (State == TParseState::Body) {
            // Bytes that came along behind the head already belong to the body.
            const std::string data = bodyStart + LineBuffer.substr(lineStart);
            LineBuffer.clear();
            HandleBody(data);
            return;
        }
    }
}

// Takes a line without its line end and returns what of it belongs to the body: nothing, unless a
// line that is no header opened the body.
std::string TWebAnswer::ParseLine(const std::string& line)
{
    if (State == TParseState::StatusLine) {
        // In "HTTP/1.1 200 OK" the blanks are at 8 and 12, so the code is the 3 characters from 9
        // on and the reason is "OK". The reason may hold further blanks, as only the first two
        // divide the line.
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        // A status line without both blanks is dropped; the next line is read as one.
        if (second == std::string::npos)
            return "";
        Version = line.substr(0, first);
        StatusCode = TruncatedDecimal<int32_t>(line.substr(first + 1, second - first - 1));
        Reason = line.substr(second + 1);
        State = TParseState::Headers;
        Raise(OnGetAnswer);
        return "";
    }
    const std::optional<THeaderLine> header = Trim(line).empty() ? std::nullopt : SplitHeaderLine(line);
    if (!header) {
        // The empty line ends the head; a line that is no header starts the body itself,
        // with its line end put back.
        StartBody();
        if (!Parsing())
            return "";
        Raise(OnStartOfDataArrival);
        return Trim(line).empty() ? "" : line + CRLF;
    }
    // Counted before the header is stored, so the line that passes the limit is not kept.
    if (++headerLines_ > HttpAnswerLimits::MaxHeaderLines) {
        Refuse("more than " + std::to_string(HttpAnswerLimits::MaxHeaderLines) + " header lines");
        return "";
    }
    // The length is read as a number of any form, truncated and held to the range.
    if (header->Kind == THeaderKind::ContentLength)
        ContentLength = TruncatedDecimal<int64_t>(header->Value);
    else if (header->Kind == THeaderKind::Connection)
        KeepAlive = AsksKeepAlive(header->Value);
    else if (UpperCase(header->Name) == "TRANSFER-ENCODING") {
        // The coding applied last names the framing; the header may come more than once.
        const std::string codings = LowerCase(Trim(header->Value));
        // For "gzip, chunked" the part after the last comma, trimmed, is "chunked"; without a
        // comma the whole value is compared. A later header of this name overwrites the result.
        const size_t comma = codings.rfind(',');
        Chunked = Trim(comma == std::string::npos ? codings : codings.substr(comma + 1)) == "chunked";
    } else if (UpperCase(header->Name) == "CONTENT-ENCODING")
        Gzip = acceptGzip_ && LowerCase(Trim(header->Value)) == "gzip";
    Headers.Add(NewOneHeader(header->Name, header->Value));
    if (OnNewHeader)
        OnNewHeader(Headers.Last());
    return "";
}

void TWebAnswer::StartBody()
{
    State = TParseState::Body;
    if (Chunked)
        chunked_ =
            std::make_unique<TChunkedBody>(HttpAnswerLimits::MaxLineBytes, HttpAnswerLimits::MaxHeaderLines);
    // Gzip is set only when the request offered it; otherwise a gzip body is delivered still
    // compressed.
    if (Gzip)
        gzip_ = std::make_unique<TGzipBody>();
}

void TWebAnswer::HandleBody(std::string_view data)
{
    // Empty data has to pass when the announced length is 0, because the answer is finished
    // further down and no more bytes may ever come.
    if (data.empty() && !chunked_ && ContentLength != 0)
        return;
    // This bound counts bytes as received, with chunk framing and compression; Deliver bounds the
    // decoded size separately.
    if (wireBytes_ + data.size() > HttpAnswerLimits::MaxBodyWireBytes) {
        Refuse("a body of more than " + std::to_string(HttpAnswerLimits::MaxBodyWireBytes) + " bytes on the wire");
        return;
    }
    // Chunked framing is looked at first, so a Content-Length sent along with it has no effect
    // here.
    if (chunked_) {
        wireBytes_ += data.size();
        chunked_->Feed(data, [this](std::string_view piece) { return Decoded(piece); });
        // Must come before any use of chunked_: a refusal during Feed has already released the
        // decoder.
        if (!Parsing())
            return;
        if (chunked_->State() == TChunkedBody::TState::Refused)
            Refuse(chunked_->Reason());
        else if (chunked_->State() == TChunkedBody::TState::Done)
            Finish();
        return;
    }
    // With a length of 10 and 8 bytes counted, a piece of 5 is cut to 2 and completes the answer.
    // wireBytes_ does not pass the length, so the subtraction cannot wrap.
    if (ContentLength >= 0) {
        // Bytes past the announced length are not part of this answer.
        data = data.substr(0, size_t(std::min<uint64_t>(data.size(), uint64_t(ContentLength) - wireBytes_)));
        wireBytes_ += data.size();
        if (!Decoded(data))
            return;
        if (wireBytes_ >= uint64_t(ContentLength))
            Finish();
        return;
    }
    // Without chunks or a length the bytes do not tell where the body ends, so only
    // ConnectionClosed can finish this answer.
    wireBytes_ += data.size();
    Decoded(data);
}

bool TWebAnswer::Decoded(std::string_view data)
{
    if (!gzip_)
        return Deliver(data);
    if (!gzip_->Feed(data, [this](std::string_view piece) { return Deliver(piece); })) {
        // When Deliver returned false, parsing is already over and gzip_ may be released. Only a
        // failure of the decoder itself is still to be reported, and then gzip_ still exists to
        // give its reason.
        if (Parsing())
            Refuse(gzip_->Reason());
        return false;
    }
    return true;
}

bool TWebAnswer::Deliver(std::string_view data)
{
    if (data.empty())
        return Parsing();
    // Tested before the piece is appended, so Body does not exceed the bound even for a moment.
    if (Body.size() + data.size() > HttpAnswerLimits::MaxBodyBytes) {
        Refuse("a body longer than " + std::to_string(HttpAnswerLimits::MaxBodyBytes) + " bytes");
        return false;
    }
    Body += data;
    if (OnDataArrival)
        OnDataArrival(std::string(data));
    // The handler may have ended the parsing; false then tells the caller to hand over no more
    // pieces.
    return Parsing();
}

void TWebAnswer::Finish()
{
    // The framing can be complete while the gzip stream is not, for example when the announced
    // length is reached before the gzip trailer.
    if (gzip_ && !gzip_->Finished()) {
        Refuse("a gzip body that ends before its end");
        return;
    }
    // State and decoders are settled before the event, so that a handler starting the next request
    // from it does not have its fresh state overwritten.
    State = TParseState::Done;
    chunked_.reset();
    gzip_.reset();
    Raise(OnEndOfDataArrival);
}

// False only when the body was still open and the close is not its proper end; Closed then reports
// an error.
bool TWebAnswer::ConnectionClosed()
{
    if (State == TParseState::Done || State == TParseState::Refused)
        return true;
    if (State != TParseState::Body) {
        // Closed within the head (or before it): an empty answer, whose state says so.
        Raise(OnEndOfDataArrival);
        return true;
    }
    if (!EndsAtClose())
        return false;
    Finish();
    return true;
}

TWebClient::TWebClient()
    : ProxyHost(ProxyServer),
      ProxyPort(::ProxyPort),
      sendTimer_(std::make_unique<QTimer>()),
      socketClient_(std::make_unique<TSocketClient_TcpClient>())
{
    socketClient_->OnConnect = [this] { StartSendTimer(); };
    socketClient_->OnDataArrival = [this](const std::string& data, const std::string&) { Answer.Parse(data); };
    socketClient_->OnClosed = [this] { Closed(); };
    socketClient_->OnError = [this](int32_t number, const std::string& message) { Error(number, message); };

    sendTimer_->setSingleShot(true);
    // The timer is also the context object, so the connected call goes away together with it.
    QObject::connect(sendTimer_.get(), &QTimer::timeout, sendTimer_.get(),
                     [this] { platform::RunGuarded([this] { SendRequest(); }); });

    // Each event is copied before it is raised, so a handler may let go of it.
    Answer.OnGetAnswer = [this] {
        if (const auto event = OnGetAnswer)
            event(this);
    };
    Answer.OnNewHeader = [this](TOneHeader* header) {
        if (const auto event = OnNewHeader)
            event(this, header);
    };
    Answer.OnStartOfDataArrival = [this] {
        if (const auto event = OnStartOfDataArrival)
            event(this);
    };
    Answer.OnDataArrival = [this](const std::string& piece) {
        if (const auto event = OnDataArrival)
            event(this, piece);
    };
    Answer.OnEndOfDataArrival = [this] {
        if (const auto event = OnEndOfDataArrival)
            event(this);
    };
    // A refused answer ends the request unanswered: the connection is dropped and its
    // close raises no end of data.
    Answer.OnRefused = [this](const std::string& reason) { Error(0, "Answer refused: " + reason); };
}

TWebClient::~TWebClient()
{
    Shutdown();
}

void TWebClient::GetPage(const std::string& url, const std::string& method, const std::string& version,
                         const std::string& referer, const std::string& userAgent, const std::string& body,
                         const std::string& contentType, const TWebClient_Header* extraHeaders, bool keepAlive)
{
    // A request still waiting to be written is replaced by this one.
    sendTimer_->stop();
    Answer.Reset(keepAlive, AcceptGzip);
    SplitURL(url, Request);
    Request.Method = method;
    Request.Version = version;
    Request.Referer = referer;
    Request.UserAgent = userAgent.empty() ? ProgramName + "/" + ProgramVersion : userAgent;
    Request.Body = body;
    Request.ContentType = contentType;
    Request.ExtraHeaders = extraHeaders ? HeaderLines(*extraHeaders) : "";
    Request.KeepAlive = keepAlive;
    Request.AcceptGzip = AcceptGzip;

    const bool viaProxy = !ProxyHost.empty();
    const std::string targetHost = viaProxy ? ProxyHost : Request.Host;
    const int64_t targetPort = viaProxy ? ProxyPort : Request.Port;
    // The peer compared is the proxy when there is one, so requests for different servers can
    // share a proxy connection. The state is asked as well, because host and port are noted when
    // connecting starts and stay noted after a close.
    if (keepAlive && LowerCase(targetHost) == ConnectedHost && targetPort == ConnectedPort
        && socketClient_->GetState() == SocketState_Connected) {
        // Even on an open connection the request waits for the timer, so GetPage returns before it
        // is written and another GetPage can still replace it.
        StartSendTimer();
        return;
    }
    socketClient_->Disconnect();
    // The error is put off to the event loop, so that GetPage has returned before OnError fires.
    if (Request.Secure && viaProxy) {
        // Through the HTTP proxy the request would travel in the clear: it fails instead.
        QTimer::singleShot(0, sendTimer_.get(), [this] {
            Error(SocketError_Tls, "an https:// server URL does not go through the proxy server of the settings");
        });
        return;
    }
    socketClient_->SetScheme(Request.Secure ? "https" : "http", CaFile);
    socketClient_->Connect(targetHost, int32_t(targetPort));
    ConnectedHost = LowerCase(targetHost);
    ConnectedPort = targetPort;
}

void TWebClient::Shutdown()
{
    // Set first, because Closed and Error test it before they raise the client's events.
    shutdown_ = true;
    sendTimer_->stop();
    Answer.Stop();
    socketClient_->Shutdown();
}

void TWebClient::StartSendTimer()
{
    sendTimer_->start(SendDelayMs);
}

void TWebClient::SendRequest()
{
    sendTimer_->stop();
    if (socketClient_->GetState() != SocketState_Connected) {
        Log("not connected");
        return;
    }
    // SendData only queues on the worker, so the pieces leave in this order without the main
    // thread waiting. Request is read only now, not when the timer was started.
    for (const std::string& piece : RequestPieces(Request, !ProxyHost.empty()))
        socketClient_->SendData(piece);
}

void TWebClient::Closed()
{
    // In this case the error is all that is raised: the parser is not told of the close, and
    // OnClosed does not follow.
    if (sendTimer_->isActive()) {
        // The connection ended before the request was written.
        sendTimer_->stop();
        Error(0, "Server cancelled");
        return;
    }
    // A refused answer was reported when it was refused, a framed one when it was
    // complete; an answer that ends at the close ends here.
    if (!Answer.ConnectionClosed())
        Error(0, "Server disconnected");
    // Tested this late because a handler called above may have shut the client down.
    if (shutdown_)
        return;
    if (const auto event = OnClosed)
        event(this);
}

void TWebClient::Error(int32_t number, const std::string& message)
{
    if (shutdown_)
        return;
    // Disconnecting comes before the event, so that a new connection started by the handler is not
    // the one that gets closed.
    socketClient_->Disconnect();
    if (const auto event = OnError)
        event(this, number, message);
}
