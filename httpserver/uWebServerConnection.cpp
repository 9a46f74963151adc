/*
 * Builds response headers and passes a response's pieces to the server under this connection's
 * client ID. The request method left by the parser decides whether Send passes everything on or
 * cuts the answer after its header. The match count is kept between calls, so the header's end is
 * found even when it is split over pieces or sends.
 */
#include "uWebServerConnection.h"

#include "uConsts.h"
#include "uHeaderLine.h"

#include <vector>

TWebServerConnection::TWebServerConnection(TWebServerBase& server, int64_t clientID)
    : Server(server), ClientID(clientID)
{
}

std::string TWebServerConnection::ResponseHeader(const std::string& protocol, int32_t statusCode,
                                                 const std::string& reason, const std::string& contentType,
                                                 int32_t contentLength, const std::string& serverName,
                                                 const TWebClient_Header* extraHeaders, bool keepAlive)
{
    std::string text = protocol + " " + std::to_string(statusCode) + " " + reason + CRLF;
    text += "Server: " + (serverName.empty() ? ProgramName + "/" + ProgramVersion : serverName) + CRLF;
    if (extraHeaders)
        text += HeaderLines(*extraHeaders);
    text += "Content-Type: " + contentType + CRLF;
    if (contentLength >= 0)
        text += "Content-Length: " + std::to_string(contentLength) + CRLF;
    // Without a length only the end of the connection marks the end of the body, so a negative
    // contentLength gives Close even when keepAlive is true.
    text += (keepAlive && contentLength >= 0 ? "Connection: Keep-Alive" : "Connection: Close") + CRLF;
    text += CRLF;
    return text;
}

void TWebServerConnection::Send(std::span<const std::string_view> pieces)
{
    if (Method != "HEAD") {
        Server.SendToClient(ClientID, pieces);
        return;
    }
    static constexpr std::string_view HeadEnd = "\r\n\r\n";
    std::vector<std::string_view> head;
    for (const std::string_view piece : pieces) {
        if (headEndMatched_ == int(HeadEnd.size()))
            break;
        size_t kept = 0;
        while (kept < piece.size() && headEndMatched_ < int(HeadEnd.size())) {
            const char c = piece[kept++];
            // A CR that breaks a match may itself start the blank line, so it counts as 1, not 0:
            // CR CR LF CR LF gives 1, 1, 2, 3, 4.
            headEndMatched_ = c == HeadEnd[size_t(headEndMatched_)] ? headEndMatched_ + 1 : c == '\r' ? 1 : 0;
        }
        head.push_back(piece.substr(0, kept));
    }
    // Sent even when empty, so that the send's events stay as for any other request.
    Server.SendToClient(ClientID, head);
}

void TWebServerConnection::Close()
{
    // Set before the disconnect, so that SocketClosed already sees it and skips OnClosed.
    Closing = true;
    Server.DisconnectClient(ClientID);
}
