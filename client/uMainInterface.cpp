/*
 * Actions go to the server as web requests, and the answers drive the login state and GameData.
 * SendAction wraps an action in a TRequest, StartRequest gives it a web client, and that client's
 * events find the request again through FindRequest and finish it in EndRequest. The timer's Poll
 * asks for data and notices a lost login, while unanswered requests go round again through
 * ScheduleResend and Resend. Logging out or logging in again empties Requests in the middle of a
 * handler, so a request has to be looked up anew after such a call.
 */
#include "uMainInterface.h"

#include "Application.h"
#include "Convert.h"
#include "TlsClient.h"
#include "uClientSettings.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uText.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

// Shuts the request's web client down and releases the request on a later turn of the
// message loop, so that a web client raising an event is destroyed only after that
// event has returned.
void ReleaseLater(std::unique_ptr<TRequest> request)
{
    if (!request)
        return;
    // Both timer handlers hold a raw pointer to this request, so neither may fire while it waits
    // for its release. AnswerOverdue even gets here from the deadline timer's own handler, which
    // is another reason not to destroy the request at once.
    if (request->RetryTimer)
        request->RetryTimer->stop();
    if (request->Deadline)
        request->Deadline->stop();
    if (request->WebClient)
        request->WebClient->Shutdown();
    // A lambda holding a unique_ptr could not be copied, as std::function demands; the shared_ptr
    // makes it copyable.
    std::shared_ptr<TRequest> held(std::move(request));
    platform::PostToMainThread([held]() mutable { held.reset(); });
}

bool IsLogin(const TAction* action)
{
    return dynamic_cast<const TAction_Login*>(action) != nullptr;
}

// The actions of the player's keys.
bool IsPlayerAction(const TAction* action)
{
    return dynamic_cast<const TAction_Move*>(action) || dynamic_cast<const TAction_Use*>(action)
           || dynamic_cast<const TAction_Fire*>(action);
}

bool IsSnapshot(const TGameDataChangeList& changes)
{
    // The first change alone decides: a list that opens with a new area is a snapshot, and an
    // empty list is none.
    return changes.Count() > 0 && dynamic_cast<const TGameDataChange_Area_New*>(changes.Items(0).get()) != nullptr;
}

// A single-shot timer on the main thread whose handler reports what it raises.
std::unique_ptr<QTimer> StartSingleShot(int ms, std::function<void()> handler)
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    // The timer is also the context of the connection, so destroying the request that owns it
    // cancels a call still to come.
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(),
                     [handler = std::move(handler)] { platform::RunGuarded(handler); });
    timer->start(ms);
    return timer;
}

} // namespace

int32_t UpdateInterval()
{
    return ReadChecked(settings::UpdateInterval);
}

int32_t SendDelay()
{
    return ReadChecked(settings::SendDelay);
}

bool Compression()
{
    return ReadSwitch(settings::Compression);
}

std::string ServerBaseURL(const std::string& serverURL)
{
    // The search starts behind the scheme so that the scheme's own slashes do not count. An
    // address without a later slash gets one, and an address with a path stays as it is.
    return serverURL.find('/', URLScheme(serverURL).Length) == std::string::npos ? serverURL + "/" : serverURL;
}

std::string ReadSessionToken(const TWebClient_Header& headers)
{
    const std::string prefix = std::string(SessionCookieName) + "=";
    // Header items count from 1. A session cookie that is empty or not hex is logged and the
    // search goes on, so a usable one further down still wins.
    for (int i = 1; i <= headers.Count(); ++i) {
        const TOneHeader& header = *headers.Items(i);
        if (UpperCase(header.Name) != "SET-COOKIE" || header.Value.rfind(prefix, 0) != 0)
            continue;
        // A value of the prefix followed by "ab12; Path=/" yields "ab12". Without a semicolon,
        // npos minus the prefix length is still huge, so substr takes all the rest.
        std::string token = header.Value.substr(prefix.size(), header.Value.find(';') - prefix.size());
        if (!token.empty() && token.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
            return token;
        Log("ERROR: the login answer's session cookie is not hex digits; later requests go without it");
    }
    return "";
}

TMainInterface::TMainInterface()
    : GameData(std::make_unique<TGameData>()),
      ServerURL(ReadText(settings::ServerURL)),
      CaFile(ReadText(settings::CaFile))
{
    // The settings are checked before the timer exists, so a bad one throws out of the constructor
    // with nothing running yet.
    if (!CaFile.empty())
        if (const std::string problem = platform::CheckCaFile(CaFile); !problem.empty())
            throw EInOutError("setting " + settings::CaFile.Key + ": " + problem);
    const int32_t interval = UpdateInterval();
    sendDelayMs_ = SendDelay();
    compression_ = Compression();
    // The product is formed in 64 bits so that a long interval cannot overflow it, then brought
    // into the range from AnswerDeadlineMinMs to the largest int, the type the single-shot timer
    // takes.
    AnswerDeadlineMs = int(std::clamp<int64_t>(int64_t(interval) * AnswerDeadlineIntervals, AnswerDeadlineMinMs,
                                               std::numeric_limits<int>::max()));
    Timer = std::make_unique<TTimer>();
    Timer->OnTimer = [this](TTimer*) { Poll(); };
    Timer->StartWithInterval(uint32_t(interval));
    Log("MainInterface loaded");
}

TMainInterface::~TMainInterface()
{
    // The timer goes first, so that no Poll can add a request after the list has been cleared.
    Timer.reset();
    ClearRequests();
}

void TMainInterface::SetServerURL(const std::string& text)
{
    // The setting is written first, so a failed write that throws leaves the old address in use.
    // Requests under way keep their address; a later start, a resend included, takes the new one.
    WriteText(settings::ServerURL, text);
    ServerURL = text;
}

void TMainInterface::SendAction(std::unique_ptr<TAction> action)
{
    if (!action)
        return;
    // Player actions are dropped during an outage, not queued, while logins, logouts and data
    // requests still pass. dropLogged_ limits the log to one line until an answer or a forgotten
    // login clears it.
    if (outage_ && IsPlayerAction(action.get())) {
        if (!dropLogged_)
            Log("no answer from the server: key presses are dropped until it answers");
        dropLogged_ = true;
        return;
    }
    if (const auto* login = dynamic_cast<const TAction_Login*>(action.get()))
        Nickname = login->Nickname;
    auto request = std::make_unique<TRequest>();
    request->Action = std::move(action);
    // The request is started before it is listed, so if starting throws, it is destroyed here
    // together with its deadline timer and Requests never holds it.
    StartRequest(*request);
    Requests.push_back(std::move(request));
}

void TMainInterface::StartRequest(TRequest& request)
{
    // The ID is filled in at every start, so an action that is sent again carries the current
    // user.
    request.Action->UserID = UserID;
    request.WebClient = std::make_unique<TWebClient>();
    TWebClient& webClient = *request.WebClient;
    webClient.CaFile = CaFile;
    webClient.SendDelayMs = sendDelayMs_;
    webClient.AcceptGzip = compression_;
    webClient.OnEndOfDataArrival = [this](TWebClient* sender) { myWebClient_EndOfDataArrival(sender); };
    webClient.OnClosed = [this](TWebClient* sender) { myWebClient_Closed(sender); };
    webClient.OnError = [this](TWebClient* sender, int32_t number, const std::string& message) {
        myWebClient_Error(sender, number, message);
    };
    // A login starts a new session; everything else carries this login's cookie.
    TWebClient_Header cookie;
    if (!SessionToken.empty() && !IsLogin(request.Action.get()))
        cookie.Add(NewOneHeader("Cookie", SessionCookiePair(SessionToken)));
    const auto* data = dynamic_cast<const TAction__Data*>(request.Action.get());
    request.Sent = Clock::now();
    // This raw pointer stays good when the request is listed or the list grows, because only the
    // unique_ptr moves and not the request. ReleaseLater stops the timer before the request goes.
    TRequest* started = &request;
    request.Deadline = StartSingleShot(AnswerDeadlineMs, [this, started] { AnswerOverdue(started); });
    webClient.GetPage(ServerBaseURL(ServerURL) + request.Action->GetRequestPath(), data ? "POST" : "GET",
                      RequestVersion, "", "", data ? data->GetDataStr() : "", RequestContentType,
                      cookie.Count() > 0 ? &cookie : nullptr, false);
}

void TMainInterface::Poll()
{
    if (!IsLoggedIn() || Holding())
        return;
    // A logout under way is not undone by a new login. While a hold or an outage lasted
    // nothing was answered, so the missed snapshots count from its end.
    const Clock::time_point now = Clock::now();
    const auto period = std::chrono::milliseconds(ReloginAfterMs);
    // The latest of the three moments counts. With the last snapshot at 10 s and an outage that
    // ended at 40 s, the period runs from 40 s, although the logged silence is still measured from
    // 10 s.
    const Clock::time_point expected = std::max({lastSnapshot_, holdUntil_, outageEnded_});
    if (!AnyRequestFor<TAction_Logout>()) {
        // LogInAgain leaves a loss noted here when the previous new login was too recent; this
        // carries it out once the period has passed.
        if (reloginDue_ && !ReloginTooSoon()) {
            LogInAgain(reloginSign_);
            return;
        }
        if (!outage_ && now - expected >= period) {
            const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - lastSnapshot_);
            LogInAgain("no snapshot from the server for " + std::to_string(silent.count()) + " s");
            return;
        }
    }
    // One data request at a time: a poll waits for the one under way (or waiting to be
    // sent again) to end.
    if (!AnyRequestFor<TAction_GetData>())
        SendAction(std::make_unique<TAction_GetData>());
}

void TMainInterface::Reset()
{
    ForgetLogin();
}

void TMainInterface::ForgetLogin()
{
    // The current hold, the back-off delay and lastRelogin_ are deliberately untouched here, so
    // they outlast the login. GameData is replaced by a new object, so no pointer into the old one
    // may be kept across this call.
    UserID = 0;
    SessionToken.clear();
    outage_ = false;
    dropLogged_ = false;
    relogin_ = false;
    reloginDue_ = false;
    ownPicture_.clear();
    ClearRequests();
    GameData = std::make_unique<TGameData>();
}

void TMainInterface::LoggedOut()
{
    // Everything is cleared before the event, so its handler already sees the logged-out state.
    // The handler is copied first, because it could assign OnLoggedOut and so destroy the function
    // being run.
    ForgetLogin();
    if (const auto event = OnLoggedOut)
        event();
}

bool TMainInterface::ReloginTooSoon() const
{
    // A zero time means that no new login has been made yet, so the first one is never held back.
    return lastRelogin_ != Clock::time_point{}
           && Clock::now() - lastRelogin_ < std::chrono::milliseconds(ReloginAfterMs);
}

void TMainInterface::LogInAgain(const std::string& sign)
{
    // New logins are at least ReloginAfterMs apart. A loss noticed sooner is only remembered with
    // its sign, and Poll acts on it later.
    if (ReloginTooSoon()) {
        reloginDue_ = true;
        reloginSign_ = sign;
        return;
    }
    Log(sign + ": it has forgotten user " + std::to_string(UserID) + "; logging in again as \"" + Nickname + "\"");
    const std::string nickname = Nickname;
    // The order matters: the log line above needs UserID before it is zeroed, and relogin_ has to
    // be set after ForgetLogin, which clears it.
    ForgetLogin();
    lastRelogin_ = Clock::now();
    relogin_ = true;
    // The login is under way before the owner hears of the loss, so what it shows then
    // already says so.
    SendAction(std::make_unique<TAction_Login>(nickname));
    if (const auto event = OnLoginLost)
        event();
}

std::string TMainInterface::StatusText() const
{
    // The checks run by precedence: a hold hides an outage, and an outage hides the login state.
    // The time left is rounded up, so 200 ms still reads as 1 s.
    if (Holding()) {
        const std::string left =
            std::to_string(std::chrono::ceil<std::chrono::seconds>(holdUntil_ - Clock::now()).count());
        if (hold_ == THold::WorldFull)
            return "the world is full (" + holdCount_ + " players), trying again in " + left + " s";
        if (hold_ == THold::AddressFull)
            return "too many players from this address (" + holdCount_ + "), trying again in " + left + " s";
        return "the server's answer was refused, trying again in " + left + " s";
    }
    if (outage_ && !tlsFailure_.empty())
        return tlsFailure_ + ", trying again";
    if (outage_) {
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - outageSince_);
        return "the server is not answering (" + std::to_string(silent.count()) + " s), trying again";
    }
    if (IsLoggedIn())
        return reloginDue_ ? "logging in again as " + Nickname : "playing as " + Nickname;
    // A login waiting to be sent again is listed in Requests too, so it does not count as logged
    // out.
    if (!AnyRequestFor<TAction_Login>())
        return "logged out";
    return (relogin_ ? "logging in again as " : "logging in as ") + Nickname;
}

void TMainInterface::ClearRequests()
{
    // The list is swapped out first, so an event raised while a web client shuts down finds no
    // request and cannot change the vector being walked.
    std::vector<std::unique_ptr<TRequest>> ended;
    ended.swap(Requests);
    for (auto& request : ended)
        ReleaseLater(std::move(request));
}

TRequest* TMainInterface::FindRequest(const TWebClient* webClient) const
{
    // A request waiting for its retry has no web client, so without this check a null sender would
    // match it.
    if (!webClient)
        return nullptr;
    for (const auto& request : Requests)
        if (request->WebClient.get() == webClient)
            return request.get();
    return nullptr;
}

std::unique_ptr<TRequest> TMainInterface::TakeRequest(const TRequest* request)
{
    // The pointer is only compared and not followed, so one whose request has already left the
    // list simply yields null.
    const auto it = std::find_if(Requests.begin(), Requests.end(),
                                 [request](const auto& item) { return item.get() == request; });
    if (it == Requests.end())
        return nullptr;
    std::unique_ptr<TRequest> taken = std::move(*it);
    Requests.erase(it);
    return taken;
}

void TMainInterface::myWebClient_EndOfDataArrival(TWebClient* sender)
{
    // A client whose request was ended or cleared meanwhile is no longer found, and its late data
    // is ignored.
    TRequest* request = FindRequest(sender);
    if (!request)
        return;
    const TWebAnswer& got = sender->Answer;
    // A framed answer is whole here: its request ends without waiting for the close.
    const bool framed = got.State == TWebAnswer::TParseState::Done && !got.EndsAtClose();
    // Data that ended while the parser still waited for the status line means that the connection
    // closed without any answer.
    if (got.State == TWebAnswer::TParseState::StatusLine) {
        ClosedUnanswered(*request);
        return;
    }
    // The protocol's own error answer comes with status 400; any other status is no
    // game answer (a proxy's error page, a full world).
    const bool errorAnswer = got.StatusCode == 400 && LowerCase(got.Body.substr(0, 5)) == "error";
    if (got.StatusCode != 200 && !errorAnswer) {
        RefusedStatus(*request, got);
        // RefusedStatus may have logged out and emptied the list already; EndRequest then finds
        // nothing and returns.
        if (framed)
            EndRequest(request);
        return;
    }
    const bool login = IsLogin(request->Action.get());
    bool snapshot = false;
    try {
        const std::unique_ptr<TActionAnswer> answer = ParseActionAnswer(got.Body);
        // The token has to be stored before HandleAnswer raises OnLoggedIn, since a request sent
        // by that handler already needs the cookie.
        if (login && dynamic_cast<const TActionAnswer_Login*>(answer.get()))
            SessionToken = ReadSessionToken(got.Headers);
        if (const auto* data = dynamic_cast<const TActionAnswer_Data*>(answer.get()))
            snapshot = data->Changes && IsSnapshot(*data->Changes);
        // A logout answer releases this request too, later: its action stays valid here.
        HandleAnswer(request->Action.get(), answer.get());
    } catch (const std::exception& e) {
        // An answer that cannot be read (a login ID that is not a number) is no answer:
        // the request ends unanswered when its connection closes.
        Log(std::string("ERROR: ") + e.what());
        if (framed)
            EndRequest(request);
        return;
    }
    ServerAnswered();
    // A login answered with anything but its answer (an error, a page that is no game's)
    // leaves the client logged out, free to log in again.
    if (login && !IsLoggedIn()) {
        LoggedOut();
        return;
    }
    // HandleAnswer may have cleared the list, by a logout or from an event handler, so the request
    // is looked up again by its client.
    TRequest* still = FindRequest(sender);
    if (!still)
        return;
    still->Answered = true;
    // The missing snapshot is checked first; when it is missing, the picture is not compared.
    // Either check can start a new login and clear the list, hence the further lookup before
    // EndRequest.
    if (IsLoggedIn() && dynamic_cast<const TAction_GetData*>(still->Action.get())
        && !SnapshotMissing(*still, snapshot))
        CheckOwnPicture(*still, snapshot);
    if (framed && (still = FindRequest(sender)))
        EndRequest(still);
}

void TMainInterface::ServerAnswered()
{
    // The end of the outage is noted before the flag is cleared, because Poll counts missed
    // snapshots from it.
    if (outage_)
        outageEnded_ = Clock::now();
    // Refusals come through here as well, since they too show that the server is reachable. The
    // back-off starts over, a hold ends, and a failure that was already logged will be logged
    // again if it returns.
    retryDelayMs_ = RetryBackoffStartMs;
    outage_ = false;
    dropLogged_ = false;
    holdUntil_ = {};
    hold_ = THold::None;
    loggedFailure_.clear();
    tlsFailure_.clear();
}

void TMainInterface::ClosedUnanswered(TRequest& request)
{
    const TAction* action = request.Action.get();
    // The server refuses a request for a user it does not know (it was restarted) or
    // that carries another session's cookie, and so it answers a logout, whose user is
    // gone there as after an OK.
    if (dynamic_cast<const TAction_Logout*>(action)) {
        Log("the server closed the logout without an answer: logged out");
        LoggedOut();
        return;
    }
    if (IsLogin(action)) {
        Log("ERROR: the server closed the login of \"" + Nickname + "\" without an answer: logged out");
        LoggedOut();
        return;
    }
    ServerAnswered();
    request.Answered = true; // refused, not lost: never sent again
    // If the last new login was too recent, LogInAgain only notes the loss and this request stays
    // listed until it ends; the mark above then keeps EndRequest from sending it again.
    if (IsLoggedIn()) {
        LogInAgain("the server closed \"" + request.WebClient->GetURL() + "\" without an answer");
        return;
    }
    LogFailure("closed unanswered",
               "ERROR: the server closed \"" + request.WebClient->GetURL() + "\" without an answer");
}

void TMainInterface::RefusedStatus(TRequest& request, const TWebAnswer& answer)
{
    const std::string status =
        std::to_string(answer.StatusCode) + " " + answer.Reason.substr(0, MaxLoggedReasonBytes);
    const std::string url = request.WebClient->GetURL();
    // The world's own refusal of a login: "full" or "addressfull", then the count.
    const size_t lineEnd = answer.Body.find("\r\n");
    // A body of "full", a line break and "200" gives the kind "full" and the count "200". Without
    // a line break the whole body is the kind, and a missing or non-numeric count shows as "?".
    const std::string kind = answer.Body.substr(0, lineEnd);
    std::string count = lineEnd == std::string::npos ? "" : answer.Body.substr(lineEnd + 2, MaxLoggedReasonBytes);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos)
        count = "?";
    if ((answer.StatusCode == 503 && kind == "full") || (answer.StatusCode == 429 && kind == "addressfull")) {
        const bool world = kind == "full";
        int retryMs = FullRetryMinMs;
        for (int i = 1; i <= answer.Headers.Count(); ++i)
            if (UpperCase(answer.Headers.Items(i)->Name) == "RETRY-AFTER") {
                // At most five digits are accepted, so the product stays within an int: 99999
                // gives 99,999,000 ms before clamping. A date, another text or no header at all
                // leaves FullRetryMinMs.
                const std::string value = Trim(answer.Headers.Items(i)->Value);
                if (!value.empty() && value.size() <= 5
                    && value.find_first_not_of("0123456789") == std::string::npos)
                    retryMs = std::clamp(std::stoi(value) * 1000, FullRetryMinMs, FullWorldRetryMaxMs);
            }
        hold_ = world ? THold::WorldFull : THold::AddressFull;
        holdCount_ = count;
        holdUntil_ = Clock::now() + std::chrono::milliseconds(retryMs);
        LogFailure(kind + " " + count, world ? "the world is full (" + count
                                                   + " players): the login is tried "
                                                     "again every "
                                                   + std::to_string(retryMs / 1000) + " s"
                                             : "too many players from this address (" + count
                                                   + "): the login "
                                                     "is tried again every "
                                                   + std::to_string(retryMs / 1000) + " s");
        return; // unanswered: sent again when the hold ends
    }
    if (answer.StatusCode == 502 || answer.StatusCode == 503 || answer.StatusCode == 504) {
        // A proxy's word that the server behind it is not answering: as no answer at all.
        LogFailure("status " + std::to_string(answer.StatusCode),
                   "the server is not answering: \"" + url + "\" got " + status + "; trying again");
        return;
    }
    Log("ERROR: the server refused \"" + url + "\": " + status);
    // Any other status is a final answer: a login ends logged out, and another request is marked
    // answered so that EndRequest does not repeat it.
    ServerAnswered();
    if (IsLogin(request.Action.get())) {
        LoggedOut();
        return;
    }
    request.Answered = true;
}

void TMainInterface::CheckOwnPicture(const TRequest& request, bool snapshot)
{
    const TAreaType* own = GameData->TypeByName(UserTypeName(UserID));
    // Until the data holds the user's own area type there is nothing to compare.
    if (!own)
        return;
    // A use or fire of the user's own under way, or ended after this data was asked
    // for, may have changed the picture: it is the user's own then, and so it is in the
    // first data asked for after it ended.
    const bool pictureAction = AnyRequestFor<TAction_Use>() || AnyRequestFor<TAction_Fire>();
    // The picture is adopted rather than checked until it has settled. If a fire ends at 10.0 s,
    // data first asked for at 9.9 s is adopted but stays unsettled, while data first asked for at
    // 10.1 s settles it, provided no use or fire is listed then.
    if (ownPicture_.empty() || pictureAction || !pictureSettled_) {
        ownPicture_ = own->Picture();
        pictureSettled_ = !pictureAction && request.FirstSent > pictureActionEnded_;
        return;
    }
    // Once settled, a different picture in a snapshot is taken as the sign that the server no
    // longer knows this login.
    if (snapshot && own->Picture() != ownPicture_)
        LogInAgain("the server's snapshot shows area type " + std::to_string(UserID) + " in picture "
                   + own->Picture().substr(0, MaxLoggedReasonBytes) + ", not the " + ownPicture_
                   + " of this login");
}

bool TMainInterface::SnapshotMissing(const TRequest& request, bool snapshot)
{
    // The gap runs from the last accepted data answer to the latest sending of this request, so
    // the wait for this answer does not count. After a gap longer than SnapshotDueAfterMs only a
    // snapshot will do.
    const auto gap = request.Sent - lastDataAnswer_;
    if (snapshot || gap <= std::chrono::milliseconds(SnapshotDueAfterMs)) {
        lastDataAnswer_ = Clock::now();
        return false;
    }
    if (AnyRequestFor<TAction_Logout>())
        return true; // the user is leaving anyway
    // lastDataAnswer_ is left alone, so if the new login has to wait, later answers without a
    // snapshot are still found missing one.
    LogInAgain("no snapshot in the server's first answer after "
               + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(gap).count()) + " s without one");
    return true;
}

void TMainInterface::myWebClient_Closed(TWebClient* sender)
{
    if (TRequest* request = FindRequest(sender))
        EndRequest(request);
    else
        sender->Shutdown();
}

void TMainInterface::myWebClient_Error(TWebClient* sender, int32_t number, const std::string& message)
{
    // The hold has to be set before the request ends below, because ScheduleResend reads
    // holdUntil_ to choose its delay.
    if (sender->Answer.State == TWebAnswer::TParseState::Refused) {
        holdUntil_ = Clock::now() + std::chrono::milliseconds(RefusedHoldMs);
        hold_ = THold::Refused;
    }
    if (number == SocketError_Tls) {
        // Nothing goes in the clear instead: the request fails and is tried again later.
        tlsFailure_ = message;
        LogFailure(message, "ERROR: " + message + " (" + sender->GetURL() + ")");
    } else {
        // A failure of another kind replaces the TLS message, so the status line goes back to its
        // general outage text.
        tlsFailure_.clear();
        LogFailure(std::to_string(number) + " " + message, "TMainInterface.myWebClient_Error \"" + sender->GetURL()
                                                               + "\", " + std::to_string(number) + ", \"" + message
                                                               + "\"");
    }
    // While the socket is still connected, the request is left to its close event or its deadline;
    // otherwise it ends here.
    if (sender->GetSocketClient()->GetState() != SocketState_Connected)
        myWebClient_Closed(sender);
}

void TMainInterface::AnswerOverdue(TRequest* request)
{
    // An answered request can still be listed because its connection has not closed; the deadline
    // then ends it without logging a failure.
    if (!request->Answered)
        LogFailure("overdue", "no complete answer from the server within " + std::to_string(AnswerDeadlineMs)
                                  + " ms: \"" + request->WebClient->GetURL() + "\" ends unanswered");
    EndRequest(request);
}

void TMainInterface::EndRequest(TRequest* ended)
{
    // Taking the request off the list first makes a repeated call for it do nothing, as when both
    // an error and a close end it.
    std::unique_ptr<TRequest> request = TakeRequest(ended);
    if (!request)
        return;
    const TAction* action = request->Action.get();
    if (dynamic_cast<const TAction_Use*>(action) || dynamic_cast<const TAction_Fire*>(action)) {
        // This is noted for unanswered actions too, since the server may have carried them out.
        // The next data then sets the picture anew instead of being compared.
        pictureActionEnded_ = Clock::now();
        pictureSettled_ = false;
    }
    // Unanswered requests are repeated while logged in, and a login also without that. Anything
    // else is dropped.
    if (!request->Answered && (IsLoggedIn() || IsLogin(request->Action.get()))) {
        // A login the full world refused waits for the world, not for a server away.
        const bool full = Holding() && (hold_ == THold::WorldFull || hold_ == THold::AddressFull);
        // The outage counts from the first sending of the request that revealed it, and later
        // losses do not move that moment. A full world starts no outage but does not end one
        // either.
        if (!outage_ && !full)
            outageSince_ = request->FirstSent;
        outage_ = outage_ || !full;
        // Only the action passes to the new request; the old web client stays behind and is
        // released below.
        ScheduleResend(std::move(request->Action), request->FirstSent);
    }
    ReleaseLater(std::move(request));
}

void TMainInterface::ScheduleResend(std::unique_ptr<TAction> action, Clock::time_point firstSent)
{
    auto request = std::make_unique<TRequest>();
    request->Action = std::move(action);
    request->FirstSent = firstSent;
    TRequest* waiting = request.get();
    // Rounding up keeps the timer from firing just before the hold ends. With a back-off of 2000
    // ms and 14,200.3 ms of hold left the delay is 14,201 ms; a hold already over gives a negative
    // number and the back-off wins.
    const auto holdLeft = std::chrono::ceil<std::chrono::milliseconds>(holdUntil_ - Clock::now());
    const int delay = int(std::max<int64_t>(retryDelayMs_, holdLeft.count()));
    request->RetryTimer = StartSingleShot(delay, [this, waiting] { Resend(waiting); });
    // The delay doubles with each resend up to RetryBackoffMaxMs, and ServerAnswered sets it back
    // to the start.
    retryDelayMs_ = std::min(retryDelayMs_ * 2, RetryBackoffMaxMs);
    Requests.push_back(std::move(request));
}

void TMainInterface::LogFailure(const std::string& reason, const std::string& line)
{
    // A failure repeated at every retry is logged once, until another reason or an answer from the
    // server comes between.
    if (reason == loggedFailure_)
        return;
    loggedFailure_ = reason;
    Log(line);
}

void TMainInterface::Resend(TRequest* request)
{
    try {
        // The same request is started in place: it stays listed and keeps FirstSent, while Sent
        // and the deadline are renewed.
        StartRequest(*request);
    } catch (...) {
        // The server address no longer converts: the request is dropped and reported.
        ReleaseLater(TakeRequest(request));
        // The exception goes on to the guard around the retry timer's handler, which reports it.
        throw;
    }
}

void TMainInterface::HandleAnswer(const TAction* action, const TActionAnswer* answer)
{
    const auto error = [&](const std::string& reason) {
        Log("ERROR (" + ActionToStr(action) + "-Action -> " + ActionAnswerToStr(answer) + "-Answer): " + reason);
    };
    // An error or an unfitting answer is only logged here. The caller still counts the request as
    // answered, so it is not repeated, and turns a failed login into a logout.
    if (dynamic_cast<const TActionAnswer_Error*>(answer)) {
        error("got error");
    } else if (IsLogin(action)) {
        if (const auto* login = dynamic_cast<const TActionAnswer_Login*>(answer)) {
            UserID = login->UserID;
            relogin_ = false;
            // The login's own list begins with the whole world.
            lastSnapshot_ = Clock::now();
            lastDataAnswer_ = lastSnapshot_;
            if (const auto event = OnLoggedIn)
                event();
        } else {
            error("bad answer");
        }
    } else if (dynamic_cast<const TAction_Logout*>(action)) {
        if (dynamic_cast<const TActionAnswer_OK*>(answer))
            LoggedOut();
        else
            error("bad answer");
    } else if (IsPlayerAction(action)) {
        if (!dynamic_cast<const TActionAnswer_OK*>(answer))
            error("bad answer");
    } else if (dynamic_cast<const TAction_GetData*>(action)) {
        const auto* data = dynamic_cast<const TActionAnswer_Data*>(answer);
        if (data && data->Changes) {
            if (IsSnapshot(*data->Changes))
                lastSnapshot_ = Clock::now();
            GameData->ApplyList(*data->Changes);
        } else {
            error("bad answer");
        }
    } else {
        error("unknown action");
    }
}

} // namespace client
