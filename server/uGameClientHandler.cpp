/*
 * Answers the single request of a connection, driven by the connection's events. HandleRequest
 * tries the browser client's files, then the metrics page, then a game action below ServerPath,
 * and falls back to the HTML page. Once the response is sent the handler closes the connection; an
 * error or a loss on the way sets Failed. The disconnect event comes last: it settles the user's
 * pending list if nothing failed, and deletes the handler.
 */
#include "uGameClientHandler.h"

#include "uChangeJournal.h"
#include "uConsts.h"
#include "uSessionCookie.h"
#include "uText.h"
#include "uWebClientPage.h"

#include <stdexcept>

namespace server {

namespace {

// Whether the request's Accept-Encoding lines, taken together, accept gzip.
bool RequestAcceptsGzip(const TWebClient_Header& headers)
{
    // Several lines of one header mean the same as one comma-separated list: "br" and "gzip"
    // become "br,gzip,". Items counts from 1.
    std::string codings;
    for (int i = 1; i <= headers.Count(); ++i)
        if (UpperCase(headers.Items(i)->Name) == "ACCEPT-ENCODING")
            codings += headers.Items(i)->Value + ",";
    return AcceptsGzip(codings);
}

} // namespace

// The callbacks hold this, so the object must stay at its address until the disconnect event. It
// must come from new, since HandleDone deletes it.
TGameClientHandler::TGameClientHandler(TWebServerConnection& connection, TCachedSetting& webClient,
                                       const TTrustedProxies& trustedProxies, TServerMetrics& metrics)
    : Connection(connection), webClient_(webClient), trustedProxies_(trustedProxies), metrics_(metrics)
{
    connection.OnRequest = [this](TWebServerConnection&) { HandleRequest(); };
    connection.OnError = [this](TWebServerConnection&, int32_t, const std::string&) { HandleError(); };
    connection.OnSendComplete = [this](TWebServerConnection&) { HandleSent(); };
    connection.OnClosed = [this](TWebServerConnection&) { HandleLost(); };
    connection.OnDisconnect = [this](TWebServerConnection&) { HandleDone(); };
}

void TGameClientHandler::HandleRequest()
{
    const auto start = std::chrono::steady_clock::now();
    const bool gzip = Compression && RequestAcceptsGzip(Connection.Headers);
    // A true result means the response is already written, so nothing more may be sent. The same
    // holds for ServeMetrics.
    if (ServeWebClientFile(Connection, ServerPath, webClient_, gzip))
        return Answered(TRequestKind::WebClient, start);
    if (ServeMetrics())
        return Answered(TRequestKind::Metrics, start);
    if (StartsText(ServerPath, Connection.Target)) {
        const std::string pathRest = Connection.Target.substr(ServerPath.size());
        try {
            action_ = DecodeAction(pathRest, Connection.Body);
        } catch (...) {
            // The exception goes on to the caller; such a request is counted, but no answer time
            // is recorded for it.
            metrics_.CountRequest(TRequestKind::Invalid);
            throw;
        }
        // Counted before the rules run, so a request whose action throws still appears under its
        // kind.
        metrics_.CountRequest(action_ ? TServerMetrics::KindOfAction(action_->ActionWord())
                                      : TRequestKind::Invalid);
        if (Connection.Method == "HEAD") {
            // A HEAD changes nothing: no login, move or colour, and no user's changes
            // are taken. The connection sends the head alone.
            if (!action_)
                throw std::runtime_error("the request names no action");
            Connection.SendText(ActionAnswerHead());
            metrics_.CountAnswer(std::chrono::steady_clock::now() - start);
            return;
        }
        const TActionRequest request{FindSessionCookie(Connection.Headers),
                                     trustedProxies_.Origin(Connection.PeerAddress, Connection.Headers)};
        // The action may be null here; OnAction then decides, and a null answer ends in the
        // exception below. The answer is kept in the member because HandleDone needs it after the
        // response has gone out.
        Answer = OnAction(action_.get(), request);
        if (!Answer)
            throw std::runtime_error("the request names no action");
        // Set before WriteResponse, which produces the body. The cast also matches
        // TPendingDataAnswer, which derives from this type.
        if (auto* data = dynamic_cast<TActionAnswer_Data*>(Answer.get()))
            data->Gzip = gzip;
        Answer->WriteResponse(Connection);
        metrics_.CountAnswer(std::chrono::steady_clock::now() - start);
        return;
    }
    // For a HEAD, the connection sends the header alone.
    Connection.SendText(
        TWebServerConnection::ResponseHeader("HTTP/1.1", 200, "ERROR", "text/html", -1, "", nullptr, false)
        + HtmlPage());
    Answered(TRequestKind::Page, start);
}

// False means nothing was sent and the request goes on: with metrics off, or for a HEAD, the same
// target is treated as a game request. The target is compared without regard to case.
bool TGameClientHandler::ServeMetrics()
{
    if (!OnMetrics || Connection.Method != "GET"
        || UpperCase(Connection.Target) != UpperCase(ServerPath + "metrics"))
        return false;
    const std::string text = OnMetrics();
    const std::string header =
        TWebServerConnection::ResponseHeader("HTTP/1.1", 200, "OK", std::string(TServerMetrics::ContentType),
                                             int32_t(text.size()), "", nullptr, false);
    const std::string_view pieces[] = {header, text};
    Connection.Send(pieces);
    return true;
}

// For the responses that are counted after they were written; game requests count theirs in two
// steps, around the action.
void TGameClientHandler::Answered(TRequestKind kind, std::chrono::steady_clock::time_point start)
{
    metrics_.CountRequest(kind);
    metrics_.CountAnswer(std::chrono::steady_clock::now() - start);
}

// Delivered moves the list's mark up to what the answer carried. With the mark at 100, an answer
// carrying up to 250 and the journal now at 280, the mark becomes 250 and the last 30 bytes stay
// pending. Had a snapshot moved the mark to 300 meanwhile, it would stay at 300.
void TGameClientHandler::HandleDone()
{
    // What the answer carried leaves the list only when it reached the client and the
    // server itself closed the connection; records appended since it was written stay.
    if (!Failed)
        if (auto* data = dynamic_cast<TPendingDataAnswer*>(Answer.get()))
            data->Delivered();
    if (OnDone)
        OnDone();
    // Must stay the last statement: OnDone, Answer and the other members go with the object.
    delete this;
}

std::string TGameClientHandler::HtmlPage()
{
    const std::string title = ProgramName + " " + ProgramVersion;
    // A hex escape takes in every hex digit after it, so a letter from a to f directly behind one
    // needs a split literal.
    return "<html><head><title>" + title + "</title></head><body><font face=\"Verdana\" size=\"2\">" + "<b>"
           + title + "</b><br><br>" + "Dies ist der HTTP-Server von <i>" + ProgramName + "</i>. "
           + "Sie ben\xF6tigen die entsprechende Clientversion dieses "
           + "Programms, um vern\xFCnftig mit diesem Server kommunizieren "
           + "zu k\xF6nnen. F\xFCr weitere Informationen besuchen Sie " + "die <a href=\"" + CreditHomepage
           + "\">Homepage</a>.<br><br>" + CreditAuthor + "</font></body></html>";
}

} // namespace server
