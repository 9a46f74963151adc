// The game client's core: the user's ID, the client's copy of the world and the requests
// under way, one web client each; it sends actions, matches and applies their answers,
// re-sends what ended unanswered (after a back-off) and polls for changes while logged in.
// Owned by the main window; everything runs on the main thread.
#pragma once

#include "uActionAnswers.h"
#include "uActions.h"
#include "uGameData.h"
#include "uSessionCookie.h"
#include "uTimer.h"
#include "uWebClient.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace client {

// Every request is sent with this content type (the web client writes it only with a body).
inline const std::string RequestContentType = "application/x-www-form-urlencoded";
inline const std::string RequestVersion = "HTTP/1.1";

// Wait before a request that ended unanswered is sent again: it starts here, doubles with
// every re-send up to the maximum, and any handled answer starts it over.
constexpr int RetryBackoffStartMs = 100;
constexpr int RetryBackoffMaxMs = 2000;

// An answer refused for passing a bound of HttpAnswerLimits (an endless header or body)
// comes from a server at fault, not from one that is away: for this long nothing is sent
// to it (no poll, no re-send, no new login of the client's own), then the request is
// tried again. Reading an answer up to its bound costs a core for seconds; a handled
// answer ends the hold.
constexpr int RefusedAnswerHoldMs = 60000;

// A request with no complete answer within this many update intervals, and never less
// than the minimum, is ended as unanswered.
constexpr int AnswerDeadlineIntervals = 10;
constexpr int AnswerDeadlineMinMs = 5000;

// A client that has seen no snapshot for this many of the server's periods
// (SnapshotPeriodMs) while the server answers has been forgotten by the server and logs
// in again. So it does at once at another sign of it (a request closed unanswered, a
// snapshot that shows its area type in another picture than it had), but never twice
// within that time.
constexpr int MissedSnapshotsBeforeRelogin = 3;
// A data request sent more than this many periods after the last data answer finds the
// user's pending changes replaced by a snapshot on a server that still knows the user:
// an answer without one (a restarted server's empty answer, perhaps through a proxy that
// turned every refusal into a 502 meanwhile) is the sign to log in again at once.
constexpr int SnapshotDueAfterPeriods = 2;

// A login refused because the world (or this address's share of it) is full is tried
// again after the answer's Retry-After, at least the minimum and at most the maximum (a
// proxy's value cannot park the client for good).
constexpr int FullWorldRetryMinMs = 10000;
constexpr int FullWorldRetryMaxMs = 60000;

// What of a server's own text (a reason phrase, a count, a picture) a log line quotes.
constexpr size_t MaxLoggedReasonBytes = 64;

// The settings "senddelay" (ms between the connection and writing the request) and
// "compression" (0, or 1: ask for gzip answers and inflate them), read where their files
// exist, and "updateinterval" (ms), as their rows in client::settings allow: a value
// out of range raises std::runtime_error, one that is no integer EConvertError, naming
// the file.
int32_t SendDelay();
bool Compression();
int32_t UpdateInterval();

// The address requests are built on: a server URL with no path at all means "/", as in
// HTTP; any other URL stands as typed.
std::string ServerBaseURL(const std::string& serverURL);

// The session token that the headers of a login answer set (the server's "sessions"
// setting): the value of the SessionCookieName cookie of a Set-Cookie header (name in
// any case); every later request of that login carries it back. "" when there is
// none; a value that is not hex digits is refused with a log line, never logged itself.
std::string ReadSessionToken(const TWebClient_Header& headers);

// One request sent and not yet ended. A request waiting to be sent again has no web
// client yet; its RetryTimer starts it. Its Deadline ends it unanswered.
struct TRequest {
    std::unique_ptr<TAction> Action;
    std::unique_ptr<TWebClient> WebClient;
    bool Answered = false;
    std::unique_ptr<QTimer> RetryTimer;
    std::unique_ptr<QTimer> Deadline;
    // When the action was first sent, kept through its re-sends; when this attempt was.
    std::chrono::steady_clock::time_point FirstSent = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point Sent;
};

class TMainInterface {
public:
    // Reads "serverurl", starts the poll timer at UpdateInterval() and logs
    // "MainInterface loaded". A bad "updateinterval" raises (see UpdateInterval).
    TMainInterface();
    // Shuts every request down; the main window calls Reset first.
    ~TMainInterface();
    TMainInterface(const TMainInterface&) = delete;
    TMainInterface& operator=(const TMainInterface&) = delete;

    bool IsLoggedIn() const { return UserID != 0; }
    // Writes the "serverurl" setting and takes the text unchanged.
    void SetServerURL(const std::string& text);
    // Stamps the action with UserID and sends it on a new web client; takes it over. A
    // login remembers its nickname. While the server is not answering (a request waits
    // to be sent again), moves, uses and fires are dropped, with one log line.
    void SendAction(std::unique_ptr<TAction> action);
    // The poll timer's handler while logged in: logs in again when the server sent no
    // snapshot for MissedSnapshotsBeforeRelogin periods (unless a logout is under way),
    // else a data request unless one is pending. Nothing while a refused answer's hold
    // lasts; the periods count from its end.
    void Poll();
    // Logged out and no request left, without OnLoggedOut.
    void Reset();
    // What is going on, in plain words for the status line: "logged out", "logging in
    // as Ann", "logging in again as Ann", "playing as Ann", "the server is not answering
    // (12 s), trying again", "the server's answer was refused, trying again in 58 s",
    // "the world is full (1000 players), trying again in 10 s", "too many players from
    // this address (16), trying again in 10 s".
    std::string StatusText() const;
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
    std::vector<std::unique_ptr<TRequest>> Requests; // oldest first
    std::unique_ptr<TGameData> GameData;
    std::string ServerURL; // as typed; requests go to ServerBaseURL(ServerURL)
    std::string CaFile;    // setting "cafile": a CA trusted for https beside the system's
    int32_t UserID = 0;
    std::string Nickname;     // of the last login sent
    std::string SessionToken; // of this login's answer; "" when it set none
    std::function<void()> OnLoggedIn;
    std::function<void()> OnLoggedOut;
    // The server has forgotten the user: logged out without OnLoggedOut, and a login
    // with the same nickname is under way.
    std::function<void()> OnLoginLost;
    // The bounds in use: AnswerDeadlineIntervals update intervals (at least
    // AnswerDeadlineMinMs), MissedSnapshotsBeforeRelogin snapshot periods, and the hold
    // after a refused answer.
    int AnswerDeadlineMs = AnswerDeadlineMinMs;
    int ReloginAfterMs = int(SnapshotPeriodMs) * MissedSnapshotsBeforeRelogin;
    int SnapshotDueAfterMs = int(SnapshotPeriodMs) * SnapshotDueAfterPeriods;
    int RefusedHoldMs = RefusedAnswerHoldMs;
    int FullRetryMinMs = FullWorldRetryMinMs;

private:
    // Why nothing is sent on the client's own for a while.
    enum class THold { None, Refused, WorldFull, AddressFull };
    // Connects the request's new web client, starts the request on it and its deadline.
    void StartRequest(TRequest& request);
    // Removes the request and, when it ended unanswered while logged in or is a login,
    // queues its action to be sent again after the back-off.
    void EndRequest(TRequest* request);
    void AnswerOverdue(TRequest* request);
    // Queues the action to be sent again after the back-off, or when a refused answer's
    // hold ends, whichever is later.
    void ScheduleResend(std::unique_ptr<TAction> action, std::chrono::steady_clock::time_point firstSent);
    // Logs the line unless the reason is the one logged last since an answer was handled:
    // a failure's reason shows once while it lasts, not at every attempt.
    void LogFailure(const std::string& reason, const std::string& line);
    // The hold after a refused answer is on.
    bool Holding() const { return std::chrono::steady_clock::now() < holdUntil_; }
    // The last login again was less than ReloginAfterMs ago.
    bool ReloginTooSoon() const;
    void Resend(TRequest* request);
    // Takes the request out of Requests (nullptr when it is not there).
    std::unique_ptr<TRequest> TakeRequest(const TRequest* request);
    // A request for an action of that kind is under way or waits to be sent again.
    template <class Action>
    bool AnyRequestFor() const
    {
        return std::any_of(Requests.begin(), Requests.end(), [](const auto& request) {
            return dynamic_cast<const Action*>(request->Action.get()) != nullptr;
        });
    }
    // Logged out, the world and the session forgotten, every request released.
    void ForgetLogin();
    // ForgetLogin, then OnLoggedOut.
    void LoggedOut();
    // Logs the sign that the server has forgotten the user, then logs in again with the
    // same nickname, at once or, when the last login again is too recent, at the poll
    // once it is not.
    void LogInAgain(const std::string& sign);
    // Any answer the server handled ends an outage, a hold and the failure logged.
    void ServerAnswered();
    // The server closed the request without a byte of answer.
    void ClosedUnanswered(TRequest& request);
    // An answer with a status other than 200 (save the protocol's own error answer).
    void RefusedStatus(TRequest& request, const TWebAnswer& answer);
    // After a data answer was applied: a snapshot whose own area type shows another
    // picture than the client's own is a sign of another user with its ID.
    void CheckOwnPicture(const TRequest& request, bool snapshot);
    // After a data answer was applied: one asked for SnapshotDueAfterMs after the last
    // data answer and without a snapshot is a sign that the server has forgotten the user
    // (true: logging in again, unless a logout is under way); else it is the last data
    // answer now.
    bool SnapshotMissing(const TRequest& request, bool snapshot);

    int32_t sendDelayMs_ = WebClient_SendDelayMs;
    bool compression_ = false;
    int retryDelayMs_ = RetryBackoffStartMs;
    // The server is not answering since outageSince_: set when a request ends unanswered
    // and is to be sent again, cleared by any handled answer.
    bool outage_ = false;
    bool dropLogged_ = false; // this outage's dropped presses are logged
    std::chrono::steady_clock::time_point outageSince_;
    // Nothing is sent on the client's own before this time (set by a refused answer or
    // a full world, cleared by any handled answer), for that reason; the full world's count.
    std::chrono::steady_clock::time_point holdUntil_;
    THold hold_ = THold::None;
    std::string holdCount_;
    // The server answered again after an outage: missed snapshots count from here.
    std::chrono::steady_clock::time_point outageEnded_;
    // The login under way is a login again; one is due (at the poll) with this sign.
    bool relogin_ = false;
    bool reloginDue_ = false;
    std::string reloginSign_;
    std::chrono::steady_clock::time_point lastRelogin_;
    // The picture the user's own area type had at the first snapshot of the login, or
    // after a use or fire of its own; "" until then.
    std::string ownPicture_;
    // When the last use or fire ended: data asked for before then may show its change;
    // settled once data asked for after it was applied.
    std::chrono::steady_clock::time_point pictureActionEnded_;
    bool pictureSettled_ = false;
    std::string loggedFailure_; // the reason logged last; cleared by any handled answer
    std::string tlsFailure_;    // why the last TLS connection failed; cleared likewise
    std::chrono::steady_clock::time_point lastSnapshot_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDataAnswer_ = lastSnapshot_; // or the login's answer
};

} // namespace client
