// The game client's core: the user's ID, the client's copy of the world and the requests
// under way, one web client each; it sends actions, matches and applies their answers,
// re-sends what ended unanswered (after a back-off) and polls for changes while logged in.
// Owned by the main window; everything runs on the main thread.
#pragma once

#include "uActionAnswers.h"
#include "uActions.h"
#include "uGameData.h"
#include "uTimer.h"
#include "uWebClient.h"

#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace client {

// The server address used while no "serverurl" setting exists.
inline const std::string DefaultServerURL = "http://127.0.0.1:666/";
// The poll and repaint interval used while no "updateinterval" setting exists.
inline const std::string DefaultUpdateInterval = "300";
// Every request is sent with this content type (the web client writes it only with a body).
inline const std::string RequestContentType = "application/x-www-form-urlencoded";
inline const std::string RequestVersion = "HTTP/1.1";

// Wait before a request that ended unanswered is sent again: it starts here, doubles with
// every re-send up to the maximum, and any handled answer starts it over.
constexpr int RetryBackoffStartMs = 100;
constexpr int RetryBackoffMaxMs = 2000;

// The setting "updateinterval" in milliseconds, through the strict integer conversion
// (EConvertError naming the file otherwise).
int32_t UpdateInterval();

// One request sent and not yet ended. A request waiting to be sent again has no web
// client yet; its RetryTimer starts it.
struct TRequest {
    std::unique_ptr<TAction> Action;
    std::unique_ptr<TWebClient> WebClient;
    bool Answered = false;
    std::unique_ptr<QTimer> RetryTimer;
};

class TMainInterface {
public:
    // Reads "serverurl", starts the poll timer at UpdateInterval() and logs
    // "MainInterface loaded". A bad "updateinterval" raises EConvertError.
    TMainInterface();
    // Shuts every request down; the main window calls Reset first.
    ~TMainInterface();
    TMainInterface(const TMainInterface&) = delete;
    TMainInterface& operator=(const TMainInterface&) = delete;

    bool IsLoggedIn() const { return UserID != 0; }
    // Writes the "serverurl" setting and takes the text unchanged.
    void SetServerURL(const std::string& text);
    // Stamps the action with UserID and sends it on a new web client; takes it over.
    void SendAction(std::unique_ptr<TAction> action);
    // The poll timer's handler: a data request while logged in and none is pending.
    void Poll();
    // Logged out and no request left, without OnLoggedOut.
    void Reset();
    // Shuts down and releases every request, oldest first.
    void ClearRequests();
    // The request carried by that web client, or nullptr.
    TRequest* FindRequest(const TWebClient* webClient) const;

    void myWebClient_EndOfDataArrival(TWebClient* sender);
    void myWebClient_Closed(TWebClient* sender);
    void myWebClient_Error(TWebClient* sender, int32_t number, const std::string& message);

    // Applies one answer (nullptr for none) to the action that caused it.
    void HandleAnswer(const TAction* action, const TActionAnswer* answer);

    // The wait before the next re-send.
    int RetryDelayMs() const { return retryDelayMs_; }

    std::unique_ptr<TTimer> Timer;
    std::vector<std::unique_ptr<TRequest>> Requests;  // oldest first
    std::unique_ptr<TGameData> GameData;
    std::string ServerURL;
    int32_t UserID = 0;
    std::function<void()> OnLoggedIn;
    std::function<void()> OnLoggedOut;

private:
    // Connects the request's new web client and starts the request on it.
    void StartRequest(TRequest& request);
    // Removes the request of that web client and, when it ended unanswered while logged
    // in or is a login, queues its action to be sent again after the back-off.
    void EndRequest(TWebClient* webClient);
    void ScheduleResend(std::unique_ptr<TAction> action);
    void Resend(TRequest* request);
    // Takes the request out of Requests (nullptr when it is not there).
    std::unique_ptr<TRequest> TakeRequest(const TRequest* request);

    int retryDelayMs_ = RetryBackoffStartMs;
};

} // namespace client
