// The request parser's half of TWebServerConnection (ReceiveData and the line handlers),
// in a library of its own so that only the server program links it; the response writer
// stays in uWebServerConnection.cpp.
#include "uWebServerConnection.h"

#include "Convert.h"
#include "uHeaderLine.h"
#include "uText.h"

#include <algorithm>

void TWebServerConnection::ReceiveData(const std::string& bytes)
{
    if (State == TState::Complete)
        return;
    size_t from = 0;
    if (dropLineFeed_ && !bytes.empty()) {
        // A CR LF split between two deliveries parses as if it had come whole; else the
        // LF after the blank line would become the first byte of the body.
        dropLineFeed_ = false;
        if (bytes[0] == '\n') {
            from = 1;
            ++headBytes_;
        }
    }
    Buffer.append(bytes, from);
    for (;;) {
        if (State == TState::Body) {
            Body += Buffer;
            Buffer.clear();
            if (int64_t(Body.size()) >= ContentLength) {
                Body.resize(size_t(std::max<int32_t>(ContentLength, 0)));
                State = TState::Complete;
                RaiseConnectionEvent(OnRequest, Server.OnRequest, *this);
            }
            return;
        }
        const size_t cr = Buffer.find('\r');
        if ((cr == std::string::npos ? Buffer.size() : cr) > HttpRequestLimits::MaxLineBytes)
            Refuse("a request line or header line longer than " + std::to_string(HttpRequestLimits::MaxLineBytes)
                   + " bytes");
        if (headBytes_ + (cr == std::string::npos ? Buffer.size() : cr) > HttpRequestLimits::MaxHeadBytes)
            Refuse("a request head longer than " + std::to_string(HttpRequestLimits::MaxHeadBytes) + " bytes");
        if (cr == std::string::npos)
            return;
        std::string line = Buffer.substr(0, cr);
        std::erase(line, '\n');
        size_t next = cr + 1;
        if (next == Buffer.size())
            dropLineFeed_ = true;
        else if (Buffer[next] == '\n')
            ++next;
        headBytes_ += next;
        Buffer.erase(0, next);
        if (State == TState::RequestLine)
            HandleRequestLine(line);
        else
            HandleHeaderLine(line);
    }
}

void TWebServerConnection::HandleRequestLine(const std::string& line)
{
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) {
        Method = line.substr(0, blank);
        const std::string rest = line.substr(blank + 1);
        const size_t second = rest.find(' ');
        if (second != std::string::npos) {
            Target = rest.substr(0, second);
            Version = rest.substr(second + 1);
        }
    }
    State = TState::Headers;
    RaiseConnectionEvent(OnRequestLine, Server.OnRequestLine, *this);
}

void TWebServerConnection::HandleHeaderLine(const std::string& line)
{
    if (Trim(line).empty()) {
        State = TState::Body;
        return;
    }
    if (++headerLines_ > HttpRequestLimits::MaxHeaderLines)
        Refuse("more than " + std::to_string(HttpRequestLimits::MaxHeaderLines) + " header lines");
    const std::optional<THeaderLine> header = SplitHeaderLine(line);
    if (!header)
        return;
    if (header->Kind == THeaderKind::TransferEncoding) {
        // A proxy that reads the body by it would see another request than this parser.
        Refuse("a Transfer-Encoding header (bodies are sized by Content-Length only)");
    } else if (header->Kind == THeaderKind::ContentLength) {
        const int32_t length = StrToInt(header->Value);
        if (length > HttpRequestLimits::MaxContentLength)
            Refuse("a Content-Length over " + std::to_string(HttpRequestLimits::MaxContentLength) + " bytes");
        if (contentLengthSeen_ && length != ContentLength)
            Refuse("two Content-Length headers that differ (" + std::to_string(ContentLength) + " and "
                   + std::to_string(length) + ")");
        contentLengthSeen_ = true;
        ContentLength = length;
    } else if (header->Kind == THeaderKind::Connection) {
        KeepAlive = AsksKeepAlive(header->Value);
    }
    Headers.Add(NewOneHeader(header->Name, header->Value));
    RaiseConnectionEvent(OnNewHeader, Server.OnNewHeader, *this, *Headers.Last());
}

void TWebServerConnection::Refuse(const std::string& reason)
{
    std::string().swap(Buffer); // hold nothing more of this peer's bytes
    throw ERequestRefused("Request refused: " + reason);
}
