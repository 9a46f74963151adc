// Serves the one request of one connection: the browser client's files are served, a
// game request goes to the rules with the request's session cookie and origin (see
// TTrustedProxies) and its answer is written (a HEAD of one runs no rule), any other
// target gets the HTML page. Runs on the connection's worker; a delivered data answer
// drops what it carried from the user's list under the game lock. Owns itself and its
// answer and releases itself at the connection's last event.
#pragma once

#include "uActionAnswers.h"
#include "uActions.h"
#include "uFileIO.h"
#include "uPeerAddress.h"
#include "uWebServerConnection.h"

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
    // The setting "webclient" and the trusted proxies are the server's, which outlives
    // every connection.
    TGameClientHandler(TWebServerConnection& connection, TCachedSetting& webClient,
                       const TTrustedProxies& trustedProxies);
    TGameClientHandler(const TGameClientHandler&) = delete;
    TGameClientHandler& operator=(const TGameClientHandler&) = delete;

    TWebServerConnection& Connection;
    std::unique_ptr<TActionAnswer> Answer; // none until written, none for the HTML page
    bool Failed = false;
    std::function<std::unique_ptr<TActionAnswer>(const TAction*, const TActionRequest&)> OnAction;
    std::string ServerPath;
    bool Compression = false; // "compression": data answers and the page's files gzipped where the request accepts it
    std::function<void()> OnDone; // at the connection's last event, if set

    // The page for targets outside the server path: one line, Windows-1252.
    static std::string HtmlPage();

private:
    ~TGameClientHandler() = default;

    void HandleRequest();
    void HandleError() { Failed = true; }
    void HandleSent() { Connection.Close(); }
    void HandleLost() { Failed = true; }
    void HandleDone();

    TCachedSetting& webClient_;
    const TTrustedProxies& trustedProxies_;
    std::unique_ptr<TAction> action_;
};

} // namespace server
