#include "uMainInterface.h"

#include "Convert.h"
#include "Memory.h"
#include "Random.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uGameClientHandler.h"
#include "uSessionCookie.h"
#include "uSessionToken.h"
#include "uText.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace server {

namespace {

// A rule that needs a user who is not there: the request fails without an answer.
class EUnknownUser : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// With sessions: a request for a logged-in user that does not carry that user's cookie.
class ESessionRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The nickname as the log names a user: quoted, with the cut marked when it was cut.
std::string LoggedName(const TGameClient& record)
{
    std::string name = "\"" + record.Nickname + "\"";
    if (record.NicknameBytes > record.Nickname.size())
        name += " (cut from " + std::to_string(record.NicknameBytes) + " bytes)";
    return name;
}

} // namespace

TMainInterface::TMainInterface()
    : Location(std::make_unique<TGameServerLocation>()),
      WebServer(std::make_unique<TWebServer>()),
      Timer(std::make_unique<TTimer>()),
      IdleTimer(std::make_unique<TTimer>()),
      WebClient(SettingFile(settings::WebClient), *settings::WebClient.Default)
{
    WebServer->OnNewConnection = [this](TWebServerConnection& connection) { WebServerConnection(connection); };
    // The other seven events of the web server get no handler: nothing to do there.
    Timer->OnTimer = [this](TTimer*) { TimerTick(); };
    Timer->StartWithInterval(SnapshotPeriodMs);
    IdleTimer->OnTimer = [this](TTimer*) { IdleTick(); };
}

TMainInterface::~TMainInterface()
{
    Stop();
}

void TMainInterface::Start()
{
    DoLog(" _____________________________");
    DoLog("|");
    DoLog("| " + ProgramName + " " + ProgramVersion);
    DoLog("| " + CreditAuthor);
    DoLog("| " + CreditHomepage);
    DoLog("|_____________________________");
    DoLog("");
    DoLog("starting...");
    DoLog("port: " + std::to_string(Location->GetPort()));
    DoLog("path: " + Location->GetPath());

    // Requests that arrive once the server listens wait here until the world is sized.
    // Nothing holds the lock before the server listens: this runs on the main thread.
    gameLock_.RunAlone([&] {
        int32_t width, height;
        ReadSettings(width, height);
        GameData = std::make_unique<TGameData>();
        GameData->OnChange = [this](PGameDataChange change) { GameDataChanged(std::move(change)); };
        Started = true;
        WebServer->Start(Location->GetPort());
        GameData->NewArea(width, height);
        if (UserTimeoutSeconds > 0) {
            lastIdleCheck_ = std::chrono::steady_clock::now();
            IdleTimer->StartWithInterval(IdleCheckIntervalMs);
        }
    });
}

void TMainInterface::ReadSettings(int32_t& width, int32_t& height)
{
    ConfigureConnections();
    Lists.ReuseSnapshot = ReadSwitch(settings::ReuseSnapshot);
    height = ReadInteger(settings::AreaHeight);
    width = ReadInteger(settings::AreaWidth);
    // A login needs a cell to stand on, and the world refuses grids beyond its limit.
    if (width < settings::AreaWidth.Min || height < settings::AreaHeight.Min
        || int64_t(width) * height > TGameData::MaxCells)
        throw std::runtime_error("the area of " + std::to_string(width) + " x " + std::to_string(height)
                                 + " cells (settings \"" + settings::AreaWidth.Key + "\" and \""
                                 + settings::AreaHeight.Key + "\") is not allowed: each side must be at least "
                                 + std::to_string(settings::AreaWidth.Min) + " and the area at most "
                                 + std::to_string(TGameData::MaxCells) + " cells");
    UserTimeoutSeconds = ReadChecked(settings::UserTimeout);
    Sessions = ReadSwitch(settings::Sessions);
    Compression = ReadSwitch(settings::Compression);
    ShowNames = ReadSwitch(settings::ShowNames);
    LogRules = ReadSwitch(settings::LogRules);
    MetricsPage = ReadSwitch(settings::Metrics);
    MaxUsers = ReadChecked(settings::MaxUsers);
    MaxUsersPerAddress = ReadChecked(settings::MaxUsersPerAddress);
    MaxConnectionsPerAddress = ReadChecked(settings::MaxConnectionsPerAddress);
    MaxMovesPerSecond = ReadChecked(settings::MaxMovesPerSecond);
    TrustedProxies = TTrustedProxies(ReadText(settings::TrustedProxies));
}

void TMainInterface::ConfigureConnections()
{
    const int32_t timeout = ReadInteger(settings::RequestTimeout);
    const int32_t maxConnections = ReadInteger(settings::MaxConnections);
    CheckRange(settings::RequestTimeout, timeout);
    CheckRange(settings::MaxConnections, maxConnections);
    const std::string address = Trim(ReadText(settings::ListenAddress));
    if (!platform::IsListenAddress(address))
        throw std::runtime_error("setting \"" + settings::ListenAddress.Key + "\" \"" + QuotableValue(address)
                                 + "\" is not allowed: empty (every IPv4 address), an IPv4 or IPv6 address, or :: "
                                   "(every address of both families)");
    if (!address.empty())
        DoLog("address: " + address);
    WebServer->SocketServer->Options.Address = address;
    WebServer->SocketServer->Options.Deadline = std::chrono::seconds(timeout);
    WebServer->SocketServer->Options.MaxConnections = maxConnections;
    // Clients write their request a while after connecting (the desktop client 100 ms
    // later): until they do, the kernel keeps the connection, not a thread of ours.
    WebServer->SocketServer->Options.DeferAccept = true;
}

void TMainInterface::Stop()
{
    if (!Started)
        return;
    // Connection threads may be waiting for the game lock: never hold it here.
    CloseConnections();
    gameLock_.RunAlone([&] {
        GameData.reset(); // its clear record still reaches every pending list
        DoLog("stopped");
        Started = false;
    });
}

bool TMainInterface::CloseConnections()
{
    try {
        WebServer->Stop();
        return true;
    } catch (const platform::ETcpServerError& error) {
        Log(std::string("ERROR: ") + error.what());
        return false;
    }
}

void TMainInterface::DoLog(const std::string& line)
{
    if (OnLog)
        OnLog(line);
}

std::unique_ptr<TActionAnswer> TMainInterface::DoAction(const TAction* action, const TActionRequest& request)
{
    // A rule's own log line, and a login's, is written once the game lock is released
    // (writing it waits for the log's own lock, which must not hold up the other
    // players), and a rule's only for a request that its checks let through to the rule.
    TLinesAfterLock lines;
    std::unique_ptr<TActionAnswer> answer;
    std::exception_ptr failure;
    gameLock_.Run([&] {
        try {
            answer = Dispatch(action, request, lines);
        } catch (const ESessionRefused&) {
            Metrics.CountRefusal(TRuleRefusal::Session);
            failure = std::current_exception();
        } catch (const EUnknownUser&) {
            Metrics.CountRefusal(TRuleRefusal::UnknownUser);
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (!lines.Event.empty())
        DoLog(lines.Event);
    if (!lines.Rule.empty())
        Log(lines.Rule);
    if (failure)
        std::rethrow_exception(failure);
    return answer;
}

std::unique_ptr<TActionAnswer> TMainInterface::Dispatch(const TAction* action, const TActionRequest& request,
                                                        TLinesAfterLock& lines)
{
    if (GameData && action) {
        if (auto login = dynamic_cast<const TAction_Login*>(action))
            return DoLogin(login->Nickname, request.Origin, lines.Event);
        // A request for an ID that is not logged in goes on to its rule, which refuses it.
        if (TGameClient* record = FindClient(action->UserID)) {
            CheckSession(*record, request.SessionCookie);
            record->LastRequest = ServerNow();
            if (dynamic_cast<const TAction_Move*>(action) && MoveBeyondCap(*record, lines.Rule))
                return std::make_unique<TActionAnswer_OK>(); // as if applied: no client sends it again
        }
        if (LogRules)
            lines.Rule = RuleLine(action);
        if (dynamic_cast<const TAction_Logout*>(action))
            return DoLogout(action->UserID);
        if (auto move = dynamic_cast<const TAction_Move*>(action))
            return DoMove(action->UserID, move->Direction);
        if (dynamic_cast<const TAction_Use*>(action))
            return DoUse(action->UserID);
        if (dynamic_cast<const TAction_Fire*>(action))
            return DoFire(action->UserID);
        if (dynamic_cast<const TAction_GetData*>(action))
            return DoGetData(action->UserID);
    }
    Log("ERROR: unknown action");
    return nullptr;
}

std::string TMainInterface::RuleLine(const TAction* action)
{
    if (auto move = dynamic_cast<const TAction_Move*>(action))
        return "(" + std::to_string(move->UserID) + ") moved (" + std::to_string(unsigned(move->Direction)) + ")";
    if (dynamic_cast<const TAction_Use*>(action))
        return "(" + std::to_string(action->UserID) + ") used";
    if (dynamic_cast<const TAction_Fire*>(action))
        return "(" + std::to_string(action->UserID) + ") fired";
    return {};
}

bool TMainInterface::MoveBeyondCap(TGameClient& record, std::string& line)
{
    if (MaxMovesPerSecond == 0)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - record.MoveSecond >= std::chrono::seconds(1)) {
        record.MoveSecond = now;
        record.MovesInSecond = 0;
    }
    if (record.MovesInSecond < MaxMovesPerSecond) {
        ++record.MovesInSecond;
        return false;
    }
    Metrics.CountRefusal(TRuleRefusal::Moves);
    if (const int64_t count = record.MovesRefused.Add(now))
        line = LoggedName(record) + " (" + std::to_string(record.ID) + ") moves beyond "
               + std::to_string(MaxMovesPerSecond) + " a second not applied: " + std::to_string(count)
               + " since the last line";
    return true;
}

std::vector<std::unique_ptr<TGameClient>>::iterator TMainInterface::ClientPosition(int32_t id)
{
    // IDs are handed out in login order, so Clients stays sorted by them.
    return std::lower_bound(Clients.begin(), Clients.end(), id,
                            [](const auto& client, int32_t key) { return client->ID < key; });
}

TGameClient* TMainInterface::FindClient(int32_t id)
{
    const auto it = ClientPosition(id);
    return it != Clients.end() && (*it)->ID == id ? it->get() : nullptr;
}

void TMainInterface::GameDataChanged(PGameDataChange change)
{
    Lists.Changed(*change);
}

void TMainInterface::TimerTick()
{
    TReleased released;
    const bool ticked = gameLock_.RunAlone([&] {
        if (!Started || !GameData || Clients.empty())
            return false;
        const auto start = std::chrono::steady_clock::now();
        Lists.SnapshotForEveryList(*GameData, released);
        Metrics.SetSnapshotTick(std::chrono::steady_clock::now() - start);
        return true;
    });
    if (!ticked)
        return;
    released.clear(); // the memory of the texts and blocks no answer holds any more
    Refusals.Flush();
    // The answers and lists of the last period are gone: hand their memory back.
    platform::ReleaseFreeMemory();
}

void TMainInterface::IdleTick()
{
    gameLock_.RunAlone([&] {
        if (!GameData)
            return;
        // A gap far beyond the check interval is time the server did not run (it was
        // stopped, or not scheduled): requests queued meanwhile are not silence.
        const auto now = std::chrono::steady_clock::now();
        const auto sinceLastCheck = now - lastIdleCheck_;
        lastIdleCheck_ = now;
        if (sinceLastCheck > NotRunningGap)
            notRunning_ += sinceLastCheck - std::chrono::milliseconds(IdleCheckIntervalMs);
        const auto silentSince = ServerNow() - std::chrono::seconds(UserTimeoutSeconds);
        // One pass takes the silent users out of the table, which keeps its order; they leave
        // the world in that order as if each had logged out.
        const auto firstSilent = std::stable_partition(Clients.begin(), Clients.end(), [&](const auto& client) {
            return client->LastRequest >= silentSince;
        });
        std::vector<std::unique_ptr<TGameClient>> silent(std::make_move_iterator(firstSilent),
                                                         std::make_move_iterator(Clients.end()));
        Clients.erase(firstSilent, Clients.end());
        UsersChanged();
        // The world's index of IDs follows each removal, which moves the last area type
        // into the freed slot.
        for (const auto& record : silent) {
            const int slot = UserSlot(record->ID);
            LeaveWorld(*record, *GameData->Types(slot), "timed out");
            GameData->RemoveTypeAt(slot);
        }
    });
}

void TMainInterface::CheckSession(const TGameClient& record, const std::optional<std::string>& sessionCookie) const
{
    if (!Sessions)
        return;
    // The reason names the user, never a token.
    const std::string user = "user " + std::to_string(record.ID);
    if (!sessionCookie)
        throw ESessionRefused("a request for " + user + " without a session cookie");
    if (!SameSessionToken(*sessionCookie, record.SessionToken))
        throw ESessionRefused("a request for " + user + " with a session cookie that is not theirs");
}

void TMainInterface::WebServerConnection(TWebServerConnection& connection)
{
    // Releases itself when done.
    auto* handler = new TGameClientHandler(connection, WebClient, TrustedProxies, Metrics);
    handler->OnAction = [this](const TAction* action, const TActionRequest& request) {
        return DoAction(action, request);
    };
    if (MetricsPage)
        handler->OnMetrics = [this] { return MetricsText(); };
    handler->ServerPath = Location->GetPath();
    handler->Compression = Compression;
    // Counted by the socket's own peer; a trusted proxy carries many players' connections.
    const std::string& peer = connection.PeerAddress;
    if (MaxConnectionsPerAddress == 0 || TrustedProxies.Contains(peer))
        return;
    if (!connectionsByAddress_.Add(peer, MaxConnectionsPerAddress)) {
        Refusals.Count(TRefusal::AddressConnections,
                       "from " + peer + " (" + std::to_string(MaxConnectionsPerAddress) + " open)");
        connection.Close(); // unanswered, as one beyond "maxconnections"
        return;
    }
    handler->OnDone = [this, peer] { connectionsByAddress_.Remove(peer); };
}

std::string TMainInterface::MetricsText()
{
    TMetricsGauges gauges;
    gauges.Users = usersLoggedIn_.load(std::memory_order_relaxed);
    gauges.MaxUsers = uint64_t(MaxUsers);
    gauges.Connections = WebServer->ConnectionCount();
    gauges.MaxConnections = uint64_t(WebServer->SocketServer->MaxConnections());
    gauges.BytesSent = WebServer->BytesSent();
    gauges.FailedRequests = WebServer->SocketServer->FailedRequests();
    for (size_t reason = 0; reason < TRefusals::ReasonCount; ++reason)
        gauges.CapRefusals[reason] = Refusals.Total(TRefusal(reason));
    return Metrics.Text(gauges, ProgramVersion);
}

std::unique_ptr<TActionAnswer> TMainInterface::DoLogin(const std::string& nickname, const TRequestOrigin& origin,
                                                       std::string& line)
{
    const int32_t users = int32_t(Clients.size());
    if (MaxUsers > 0 && users >= MaxUsers) {
        Refusals.Count(TRefusal::WorldFull, "from " + origin.Address + " (" + std::to_string(users) + " users)");
        return std::make_unique<TLoginRefusedAnswer>(true, users);
    }
    if (!usersByAddress_.Add(origin.Address, MaxUsersPerAddress)) {
        Refusals.Count(TRefusal::AddressFull,
                       "from " + origin.Address + " (" + std::to_string(MaxUsersPerAddress) + " users)");
        return std::make_unique<TLoginRefusedAnswer>(false, MaxUsersPerAddress);
    }
    const std::string token = Sessions ? NewSessionToken() : std::string();
    // A user's ID is the ID its area type gets, the next one the world hands out, so
    // that the rules find the type through the world's index of IDs.
    const int32_t n = GameData->MaxID() + 1;
    auto client = std::make_unique<TGameClient>(n, nickname, origin.Address);
    TGameClient& record = *client;
    line = LoggedName(record) + " (" + std::to_string(n) + ") logged in";
    record.SessionToken = token;
    record.LastRequest = ServerNow();
    Lists.Start(*record.Changes, *GameData); // the world before this user joins it
    Clients.push_back(std::move(client));
    UsersChanged();
    // Through a trusted proxy that the player reached over https, the cookie is kept to https.
    const std::string cookie =
        Sessions ? SessionCookie(token, Location->GetPath()) + (origin.Https ? "; Secure" : "") : "";
    auto answer = std::make_unique<TActionAnswer_Login>(n, cookie);

    auto owned = std::make_unique<TAreaType>(UserTypeName(n));
    TAreaType& areaType = *owned;
    GameData->AddAreaType(std::move(owned));
    const int32_t x = int32_t(platform::RandomBelow(uint32_t(GameData->Width())));
    const int32_t y = int32_t(platform::RandomBelow(uint32_t(GameData->Height())));
    areaType.SetHeader("x", std::to_string(x));
    areaType.SetHeader("y", std::to_string(y));
    if (ShowNames)
        areaType.SetHeader("nickname", EscapedLogLine(record.Nickname)); // never a line break
    areaType.SetPicture(std::to_string(platform::RandomBelow(ColourCount)));
    EnterCell(areaType, x, y);
    return answer;
}

std::unique_ptr<TActionAnswer> TMainInterface::DoLogout(int32_t id)
{
    if (!FindClient(id))
        throw EUnknownUser("logout of user " + std::to_string(id) + ", who is not logged in");
    const int slot = UserSlot(id);
    auto answer = std::make_unique<TActionAnswer_OK>();
    // A data answer still being written keeps the list alive (it shares it).
    const auto position = ClientPosition(id);
    const std::unique_ptr<TGameClient> leaving = std::move(*position);
    Clients.erase(position);
    UsersChanged();
    LeaveWorld(*leaving, *GameData->Types(slot), "logged out");
    GameData->RemoveTypeAt(slot);
    return answer;
}

void TMainInterface::LeaveWorld(const TGameClient& record, const TAreaType& areaType, const std::string& how)
{
    DoLog(LoggedName(record) + " (" + std::to_string(record.ID) + ") " + how);
    usersByAddress_.Remove(record.Address);
    int32_t x, y;
    ReadPosition(areaType, x, y);
    LeaveCell(areaType, x, y);
}

std::unique_ptr<TActionAnswer> TMainInterface::DoMove(int32_t id, uint8_t direction)
{
    auto answer = std::make_unique<TActionAnswer_OK>();
    TAreaType& areaType = UserType(id);
    int32_t x, y;
    ReadPosition(areaType, x, y);
    LeaveCell(areaType, x, y);
    switch (direction) {
    case TAction_Move::Up:
        if (y > 0)
            --y;
        break;
    case TAction_Move::Down:
        if (y < GameData->Height() - 1)
            ++y;
        break;
    case TAction_Move::Left:
        if (x > 0)
            --x;
        break;
    case TAction_Move::Right:
        if (x < GameData->Width() - 1)
            ++x;
        break;
    default: break; // carried, but moves nothing
    }
    areaType.SetHeader("x", std::to_string(x));
    areaType.SetHeader("y", std::to_string(y));
    EnterCell(areaType, x, y);
    // Its text for the next snapshot is written now, while the type is in the cache: at
    // the tick the texts of thousands of moved types, written in one go, held the game
    // lock for many milliseconds, and every request waited behind it.
    areaType.SnapshotText();
    return answer;
}

std::unique_ptr<TActionAnswer> TMainInterface::DoUse(int32_t id)
{
    auto answer = std::make_unique<TActionAnswer_OK>();
    UserType(id).SetPicture(std::to_string(platform::RandomBelow(ColourCount)));
    return answer;
}

std::unique_ptr<TActionAnswer> TMainInterface::DoFire(int32_t id)
{
    auto answer = std::make_unique<TActionAnswer_OK>();
    UserType(id).SetPicture(FireColour);
    return answer;
}

std::unique_ptr<TActionAnswer> TMainInterface::DoGetData(int32_t id)
{
    if (TGameClient* record = FindClient(id))
        return std::make_unique<TPendingDataAnswer>(gameLock_, Lists.Journal, record->Changes);
    return std::make_unique<TActionAnswer_Data>(); // no list: "data" alone
}

int TMainInterface::UserSlot(int32_t id) const
{
    const int slot = GameData->IndexOfType(id);
    if (slot < 0)
        throw EUnknownUser("user " + std::to_string(id) + " is not logged in");
    return slot;
}

TAreaType& TMainInterface::UserType(int32_t id)
{
    return *GameData->Types(UserSlot(id));
}

void TMainInterface::ReadPosition(const TAreaType& areaType, int32_t& x, int32_t& y)
{
    x = StrToInt(areaType.GetHeader("x"));
    y = StrToInt(areaType.GetHeader("y"));
}

void TMainInterface::LeaveCell(const TAreaType& areaType, int32_t x, int32_t y)
{
    GameData->Place(x, y, Occupants.Leave(GameData->CellIndex(x, y), areaType.ID()));
}

void TMainInterface::EnterCell(const TAreaType& areaType, int32_t x, int32_t y)
{
    Occupants.Arrive(GameData->CellIndex(x, y), areaType.ID());
    GameData->PlaceType(x, y, &areaType);
}

} // namespace server
