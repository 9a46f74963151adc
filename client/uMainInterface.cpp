#include "uMainInterface.h"

#include "Application.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uFileIO.h"

#include <algorithm>
#include <exception>

namespace client {

namespace {

// Shuts the request's web client down and releases the request on a later turn of the
// message loop, so that a web client raising an event is destroyed only after that
// event has returned.
void ReleaseLater(std::unique_ptr<TRequest> request)
{
    if (!request)
        return;
    if (request->RetryTimer)
        request->RetryTimer->stop();
    if (request->WebClient)
        request->WebClient->Shutdown();
    std::shared_ptr<TRequest> held(std::move(request));
    platform::PostToMainThread([held]() mutable { held.reset(); });
}

} // namespace

int32_t UpdateInterval()
{
    return ReadIntegerSetting(ProgramDir + "updateinterval", DefaultUpdateInterval);
}

TMainInterface::TMainInterface()
    : GameData(std::make_unique<TGameData>()),
      ServerURL(ReadSetting(ProgramDir + "serverurl", DefaultServerURL))
{
    Timer = std::make_unique<TTimer>();
    Timer->OnTimer = [this](TTimer*) { Poll(); };
    Timer->StartWithInterval(uint32_t(UpdateInterval()));
    Log("MainInterface loaded");
}

TMainInterface::~TMainInterface()
{
    Timer.reset();
    ClearRequests();
}

void TMainInterface::SetServerURL(const std::string& text)
{
    WriteSetting(ProgramDir + "serverurl", text);
    ServerURL = text;
}

void TMainInterface::SendAction(std::unique_ptr<TAction> action)
{
    if (!action)
        return;
    auto request = std::make_unique<TRequest>();
    request->Action = std::move(action);
    StartRequest(*request);
    Requests.push_back(std::move(request));
}

void TMainInterface::StartRequest(TRequest& request)
{
    request.Action->UserID = UserID;
    request.WebClient = std::make_unique<TWebClient>();
    TWebClient& webClient = *request.WebClient;
    webClient.OnEndOfDataArrival = [this](TWebClient* sender) { myWebClient_EndOfDataArrival(sender); };
    webClient.OnClosed = [this](TWebClient* sender) { myWebClient_Closed(sender); };
    webClient.OnError = [this](TWebClient* sender, int32_t number, const std::string& message) {
        myWebClient_Error(sender, number, message);
    };
    const auto* data = dynamic_cast<const TAction__Data*>(request.Action.get());
    webClient.GetPage(ServerURL + request.Action->GetRequestPath(), data ? "POST" : "GET", RequestVersion, "",
                      "", data ? data->GetDataStr() : "", RequestContentType, nullptr, false);
}

void TMainInterface::Poll()
{
    if (!IsLoggedIn())
        return;
    // One data request at a time: a poll waits for the one under way (or waiting to be
    // sent again) to end.
    const bool dataPending = std::any_of(Requests.begin(), Requests.end(), [](const auto& request) {
        return dynamic_cast<const TAction_GetData*>(request->Action.get()) != nullptr;
    });
    if (!dataPending)
        SendAction(std::make_unique<TAction_GetData>());
}

void TMainInterface::Reset()
{
    UserID = 0;
    ClearRequests();
}

void TMainInterface::ClearRequests()
{
    std::vector<std::unique_ptr<TRequest>> ended;
    ended.swap(Requests);
    for (auto& request : ended)
        ReleaseLater(std::move(request));
}

TRequest* TMainInterface::FindRequest(const TWebClient* webClient) const
{
    if (!webClient)
        return nullptr;
    for (const auto& request : Requests)
        if (request->WebClient.get() == webClient)
            return request.get();
    return nullptr;
}

std::unique_ptr<TRequest> TMainInterface::TakeRequest(const TRequest* request)
{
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
    TRequest* request = FindRequest(sender);
    if (!request)
        return;
    // A server that closes without a response gives an empty body here, which counts as
    // an answer that is not understood ("bad answer") and is not sent again: retrying an
    // action the server refuses would only pile requests up.
    try {
        const std::unique_ptr<TActionAnswer> answer = ParseActionAnswer(sender->Answer.Body);
        // A logout answer releases this request too, later: its action stays valid here.
        HandleAnswer(request->Action.get(), answer.get());
    } catch (const std::exception& e) {
        // An answer that cannot be read (a login ID that is not a number) is no answer:
        // the request ends unanswered when its connection closes.
        Log(std::string("ERROR: ") + e.what());
        return;
    }
    retryDelayMs_ = RetryBackoffStartMs;
    if (TRequest* still = FindRequest(sender))
        still->Answered = true;
}

void TMainInterface::myWebClient_Closed(TWebClient* sender)
{
    EndRequest(sender);
}

void TMainInterface::myWebClient_Error(TWebClient* sender, int32_t number, const std::string& message)
{
    Log("TMainInterface.myWebClient_Error \"" + sender->GetURL() + "\", " + std::to_string(number) + ", \""
        + message + "\"");
    if (sender->GetSocketClient()->GetState() != SocketState_Connected)
        EndRequest(sender);
}

void TMainInterface::EndRequest(TWebClient* webClient)
{
    std::unique_ptr<TRequest> request = TakeRequest(FindRequest(webClient));
    if (!request) {
        webClient->Shutdown();
        return;
    }
    if (!request->Answered
        && (IsLoggedIn() || dynamic_cast<const TAction_Login*>(request->Action.get()) != nullptr))
        ScheduleResend(std::move(request->Action));
    ReleaseLater(std::move(request));
}

void TMainInterface::ScheduleResend(std::unique_ptr<TAction> action)
{
    auto request = std::make_unique<TRequest>();
    request->Action = std::move(action);
    request->RetryTimer = std::make_unique<QTimer>();
    QTimer& timer = *request->RetryTimer;
    timer.setSingleShot(true);
    TRequest* waiting = request.get();
    QObject::connect(&timer, &QTimer::timeout, &timer,
                     [this, waiting] { platform::RunGuarded([this, waiting] { Resend(waiting); }); });
    timer.start(retryDelayMs_);
    retryDelayMs_ = std::min(retryDelayMs_ * 2, RetryBackoffMaxMs);
    Requests.push_back(std::move(request));
}

void TMainInterface::Resend(TRequest* request)
{
    try {
        StartRequest(*request);
    } catch (...) {
        // The server address no longer converts: the request is dropped and reported.
        ReleaseLater(TakeRequest(request));
        throw;
    }
}

void TMainInterface::HandleAnswer(const TAction* action, const TActionAnswer* answer)
{
    const auto error = [&](const std::string& reason) {
        Log("ERROR (" + ActionToStr(action) + "-Action -> " + ActionAnswerToStr(answer) + "-Answer): " + reason);
    };
    if (dynamic_cast<const TActionAnswer_Error*>(answer)) {
        error("got error");
    } else if (dynamic_cast<const TAction_Login*>(action)) {
        if (const auto* login = dynamic_cast<const TActionAnswer_Login*>(answer)) {
            UserID = login->UserID;
            if (const auto event = OnLoggedIn)
                event();
        } else {
            error("bad answer");
        }
    } else if (dynamic_cast<const TAction_Logout*>(action)) {
        if (dynamic_cast<const TActionAnswer_OK*>(answer)) {
            UserID = 0;
            ClearRequests();
            if (const auto event = OnLoggedOut)
                event();
        } else {
            error("bad answer");
        }
    } else if (dynamic_cast<const TAction_Move*>(action) || dynamic_cast<const TAction_Use*>(action)
               || dynamic_cast<const TAction_Fire*>(action)) {
        if (!dynamic_cast<const TActionAnswer_OK*>(answer))
            error("bad answer");
    } else if (dynamic_cast<const TAction_GetData*>(action)) {
        const auto* data = dynamic_cast<const TActionAnswer_Data*>(answer);
        if (data && data->Changes)
            GameData->ApplyList(*data->Changes);
        else
            error("bad answer");
    } else {
        error("unknown action");
    }
}

} // namespace client
