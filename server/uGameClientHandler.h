// Serves the one request of one connection: the browser client's files and, when on,
// the metrics page are served, a game request goes to the rules with the request's
// session cookie and origin (see TTrustedProxies) and its answer is written (a HEAD of
// one runs no rule), any other target gets the HTML page; each request is counted in
// the server's metrics. Runs on the connection's worker; a delivered data answer drops
// what it carried from the user's list under the game lock. Owns itself and its answer
// and releases itself at the connection's last event.
#pragma once

#include "uActionAnswers.h"
#include "uActions.h"
#include "uFileIO.h"
#include "uServerMetrics.h"
#include "uPeerAddress.h"
#include "uWebServerConnection.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace server {

// What the rules learn of a game request besides its action.
struct TActionRequest {
    std::optional<std::string> SessionCookie; // the request's, if it carries one
    TRequestOrigin Origin;
};

class TGameClientHandler {
public:
    // The setting "webclient", the trusted proxies and the metrics are the server's,
    // which outlives every connection.
    TGameClientHandler(TWebServerConnection& connection, TCachedSetting& webClient,
                       const TTrustedProxies& trustedProxies, TServerMetrics& metrics);
    TGameClientHandler(const TGameClientHandler&) = delete;
    TGameClientHandler& operator=(const TGameClientHandler&) = delete;

    TWebServerConnection& Connection;
    std::unique_ptr<TActionAnswer> Answer; // none until written, none for the HTML page
    bool Failed = false;
    std::function<std::unique_ptr<TActionAnswer>(const TAction*, const TActionRequest&)> OnAction;
    std::string ServerPath;
    bool Compression =
        false; // "compression": data answers and the page's files gzipped where the request accepts it
    std::function<void()> OnDone; // at the connection's last event, if set
    // The metrics page's text; unset while the setting "metrics" is off.
    std::function<std::string()> OnMetrics;

    // The page for targets outside the server path: one line, Windows-1252.
    static std::string HtmlPage();

private:
    ~TGameClientHandler() = default;

    void HandleRequest();
    // Serves the page at the server path + "metrics" to a GET, when it is on.
    bool ServeMetrics();
    void Answered(TRequestKind kind, std::chrono::steady_clock::time_point start);
    void HandleError() { Failed = true; }
    void HandleSent() { Connection.Close(); }
    void HandleLost() { Failed = true; }
    void HandleDone();

    TCachedSetting& webClient_;
    const TTrustedProxies& trustedProxies_;
    TServerMetrics& metrics_;
    std::unique_ptr<TAction> action_;
};

} // namespace server
