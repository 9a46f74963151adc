#include "uMainInterface.h"

#include "Convert.h"
#include "Memory.h"
#include "Random.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uFileIO.h"
#include "uGameClientHandler.h"
#include "uSessionCookie.h"
#include "uSessionToken.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <unordered_map>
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

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

} // namespace

TMainInterface::TMainInterface()
    : Location(std::make_unique<TGameServerLocation>()), WebServer(std::make_unique<TWebServer>()),
      Timer(std::make_unique<TTimer>()), IdleTimer(std::make_unique<TTimer>()),
      WebClient(ProgramDir + "webclient", "1")
{
    WebServer->OnNewConnection = [this](TWebServerConnection& connection) {
        WebServerConnection(connection);
    };
    // The other seven events of the web server get no handler: nothing to do there.
    Timer->OnTimer = [this](TTimer*) { TimerTick(); };
    Timer->StartWithInterval(SnapshotIntervalMs);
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
    std::lock_guard<std::mutex> lock(gameLock_);
    GameData = std::make_unique<TGameData>();
    GameData->OnChange = [this](PGameDataChange change) { GameDataChanged(std::move(change)); };
    Started = true;
    ConfigureConnections();
    // Read before the connection threads start, which read them without the lock.
    LogRules = ReadSwitchSetting("logrules", "1");
    MetricsPage = ReadSwitchSetting("metrics", "0");
    WebServer->Start(Location->GetPort());
    reuseSnapshot_ = ReadIntegerSetting(ProgramDir + "reusesnapshot", "0") != 0;
    const int32_t height = ReadIntegerSetting(ProgramDir + "areaheight", "20");
    const int32_t width = ReadIntegerSetting(ProgramDir + "areawidth", "20");
    // A login needs a cell to stand on, and the world refuses grids beyond its limit.
    if (width < 1 || height < 1 || int64_t(width) * height > TGameData::MaxCells)
        throw std::runtime_error("the area of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " cells (settings \"areawidth\" and \"areaheight\") is not allowed: each side "
                                 "must be at least 1 and the area at most " +
                                 std::to_string(TGameData::MaxCells) + " cells");
    GameData->NewArea(width, height);
    UserTimeoutSeconds = ReadIntegerSetting(ProgramDir + "usertimeout", "0");
    if (UserTimeoutSeconds < 0)
        throw std::runtime_error("the setting \"usertimeout\" must be 0 (never) or a number of seconds");
    Sessions = ReadSwitchSetting("sessions", "0");
    if (UserTimeoutSeconds > 0)
        IdleTimer->StartWithInterval(IdleCheckIntervalMs);
}

void TMainInterface::ConfigureConnections()
{
    const int32_t timeout = ReadIntegerSetting(ProgramDir + "requesttimeout", "30");
    const int32_t maxConnections = ReadIntegerSetting(ProgramDir + "maxconnections", "0");
    if (timeout < 1 || timeout > MaxRequestTimeoutS)
        throw std::runtime_error("a request time of " + std::to_string(timeout) + " s (setting \"requesttimeout\") is "
                                 "not allowed: it must be 1 to " + std::to_string(MaxRequestTimeoutS) + " seconds");
    if (maxConnections < 0)
        throw std::runtime_error("setting \"maxconnections\" " + std::to_string(maxConnections) +
                                 " is not allowed: 0 (as many as the descriptors allow) or more");
    WebServer->SocketServer->Options.Deadline = std::chrono::seconds(timeout);
    WebServer->SocketServer->Options.MaxConnections = maxConnections;
}

bool TMainInterface::ReadSwitchSetting(const std::string& key, const std::string& defaultValue)
{
    const int32_t value = ReadIntegerSetting(ProgramDir + key, defaultValue);
    if (value != 0 && value != 1)
        throw std::runtime_error("the setting \"" + key + "\" must be 0 (off) or 1 (on)");
    return value == 1;
}

void TMainInterface::Stop()
{
    if (!Started)
        return;
    // Connection threads may be waiting for the game lock: never hold it here.
    CloseConnections();
    std::lock_guard<std::mutex> lock(gameLock_);
    GameData.reset(); // its clear record still reaches every pending list
    DoLog("stopped");
    Started = false;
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

std::unique_ptr<TActionAnswer> TMainInterface::DoAction(const TAction* action,
                                                        const std::optional<std::string>& sessionCookie)
try {
    // A rule's own log line is written before the game lock is taken: writing it waits
    // for the log's own lock, which must not hold up the other players.
    if (LogRules)
        LogRule(action);
    std::lock_guard<std::mutex> lock(gameLock_);
    if (GameData && action) {
        if (auto login = dynamic_cast<const TAction_Login*>(action))
            return DoLogin(login->Nickname);
        // A request for an ID that is not logged in goes on to its rule, which refuses it.
        if (TGameClient* record = FindClient(action->UserID)) {
            CheckSession(*record, sessionCookie);
            record->LastRequest = std::chrono::steady_clock::now();
        }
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
} catch (const ESessionRefused&) {
    Metrics.CountRefusal(TRefusal::Session); // the game lock is released by now
    throw;
} catch (const EUnknownUser&) {
    Metrics.CountRefusal(TRefusal::UnknownUser);
    throw;
}

void TMainInterface::LogRule(const TAction* action)
{
    if (auto move = dynamic_cast<const TAction_Move*>(action))
        Log("(" + std::to_string(move->UserID) + ") moved (" + std::to_string(unsigned(move->Direction)) + ")");
    else if (dynamic_cast<const TAction_Use*>(action))
        Log("(" + std::to_string(action->UserID) + ") used");
    else if (dynamic_cast<const TAction_Fire*>(action))
        Log("(" + std::to_string(action->UserID) + ") fired");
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
    // The record's line goes into the journal once, and every user's list reads it there:
    // the cost of a change does not grow with the users.
    if (!Clients.empty())
        Journal.Add(*change);
    else
        recentSnapshot_.reset(); // the journal after it misses this change
}

void TMainInterface::TimerTick()
{
    {
        std::lock_guard<std::mutex> lock(gameLock_);
        if (!Started || !GameData || Clients.empty())
            return;
        const auto start = std::chrono::steady_clock::now();
        SnapshotForEveryList();
        Metrics.SetSnapshotTick(std::chrono::steady_clock::now() - start);
    }
    // The answers and lists of the last period are gone: hand their memory back.
    platform::ReleaseFreeMemory();
}

void TMainInterface::SnapshotForEveryList()
{
    // One snapshot for every list: its text goes into the journal once, and every list
    // starts there now; nothing before it is owed to anyone any more.
    const uint64_t start = Journal.End();
    recentSnapshot_ = std::make_shared<const std::string>(GameData->SnapshotText());
    Journal.AddText(*recentSnapshot_);
    recentMark_ = Journal.End();
    for (const auto& client : Clients) {
        client->Changes->Own.reset();
        client->Changes->Mark = start;
    }
    Journal.DropBefore(start);
    loginSnapshotBytesAfterTick_ = *loginSnapshotBytes_;
}

void TMainInterface::IdleTick()
{
    std::lock_guard<std::mutex> lock(gameLock_);
    if (!GameData)
        return;
    const auto silentSince = std::chrono::steady_clock::now() - std::chrono::seconds(UserTimeoutSeconds);
    // One pass takes the silent users out of the table, which keeps its order; they leave
    // the world in that order as if each had logged out.
    const auto firstSilent = std::stable_partition(Clients.begin(), Clients.end(), [&](const auto& client) {
        return client->LastRequest >= silentSince;
    });
    std::vector<std::unique_ptr<TGameClient>> silent(std::make_move_iterator(firstSilent),
                                                     std::make_move_iterator(Clients.end()));
    Clients.erase(firstSilent, Clients.end());
    UsersChanged();
    if (silent.empty())
        return;
    // Where each one's area type stands in the world's registry, all looked up before
    // the first removal (which makes the world rebuild its name index at the next
    // lookup). A removal moves the last area type into the freed slot: a silent user's
    // type moved so is followed there, so no removal searches the registry.
    std::vector<int> places;
    std::unordered_map<int, size_t> silentAt; // slot -> index into silent
    for (const auto& record : silent) {
        const int slot = UserSlot(record->ID);
        silentAt[slot] = places.size();
        places.push_back(slot);
    }
    for (size_t i = 0; i < silent.size(); ++i) {
        const int slot = places[i];
        TAreaType& areaType = *GameData->Types(slot);
        LeaveWorld(*silent[i], areaType, "timed out");
        silentAt.erase(slot);
        const int last = GameData->TypeCount() - 1;
        if (const auto moved = silentAt.find(last); moved != silentAt.end()) {
            places[moved->second] = slot;
            silentAt[slot] = moved->second;
            silentAt.erase(moved);
        }
        GameData->RemoveTypeAt(slot);
    }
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
    auto* handler = new TGameClientHandler(connection, WebClient, Metrics); // releases itself when done
    handler->OnAction = [this](const TAction* action, const std::optional<std::string>& sessionCookie) {
        return DoAction(action, sessionCookie);
    };
    if (MetricsPage)
        handler->OnMetrics = [this] { return MetricsText(); };
    handler->ServerPath = Location->GetPath();
}

std::string TMainInterface::MetricsText()
{
    TMetricsGauges gauges;
    gauges.Users = usersLoggedIn_.load(std::memory_order_relaxed);
    WebServer->WithConnections([&](const TWebServer::TConnections& open) { gauges.Connections = open.size(); });
    gauges.MaxConnections = uint64_t(WebServer->SocketServer->MaxConnections());
    gauges.BytesSent = WebServer->BytesSent();
    gauges.FailedRequests = WebServer->SocketServer->FailedRequests();
    return Metrics.Text(gauges, ProgramVersion);
}

std::unique_ptr<TActionAnswer> TMainInterface::DoLogin(const std::string& nickname)
{
    const std::string token = Sessions ? NewSessionToken() : std::string();
    const int32_t n = ++UserCount;
    DoLog(Quoted(nickname) + " (" + std::to_string(n) + ") logged in");
    auto record = std::make_unique<TGameClient>(n, nickname);
    record->SessionToken = token;
    StartList(*record->Changes); // the world before this user joins it
    Clients.push_back(std::move(record));
    UsersChanged();
    auto answer = std::make_unique<TActionAnswer_Login>(n, Sessions ? SessionCookie(token, Location->GetPath()) : "");

    auto owned = std::make_unique<TAreaType>("user" + std::to_string(n));
    TAreaType& areaType = *owned;
    GameData->AddAreaType(std::move(owned));
    const int32_t x = int32_t(platform::RandomBelow(uint32_t(GameData->Width())));
    const int32_t y = int32_t(platform::RandomBelow(uint32_t(GameData->Height())));
    areaType.SetHeader("x", std::to_string(x));
    areaType.SetHeader("y", std::to_string(y));
    areaType.SetPicture(std::to_string(platform::RandomBelow(ColourCount)));
    EnterCell(areaType, x, y);
    return answer;
}

std::unique_ptr<TActionAnswer> TMainInterface::DoLogout(int32_t id)
{
    TGameClient* record = FindClient(id);
    if (!record)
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
    DoLog(Quoted(record.Nickname) + " (" + std::to_string(record.ID) + ") " + how);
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
    default:
        break; // carried, but moves nothing
    }
    areaType.SetHeader("x", std::to_string(x));
    areaType.SetHeader("y", std::to_string(y));
    EnterCell(areaType, x, y);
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
        return std::make_unique<TPendingDataAnswer>(gameLock_, Journal, record->Changes);
    return std::make_unique<TActionAnswer_Data>(); // no list: "data" alone
}

void TMainInterface::StartList(TPendingList& list)
{
    if (!reuseSnapshot_ || !recentSnapshot_ || Journal.End() - recentMark_ > recentSnapshot_->size()) {
        // Users who log in and never ask for their data each hold a text of the world
        // until the next tick, which a flood of logins makes grow with the square of the
        // users: past the bound the tick comes now, and their texts are released. What
        // answers being written still hold does not count, or every login would tick.
        if (*loginSnapshotBytes_ > loginSnapshotBytesAfterTick_ + MaxLoginSnapshotBytes && !Clients.empty())
            SnapshotForEveryList();
        recentSnapshot_ = LoginSnapshot();
        recentMark_ = Journal.End();
    }
    // Applied in order, the text and the lines after it give the world as it is now.
    list.Own = recentSnapshot_;
    list.Mark = recentMark_;
}

std::shared_ptr<const std::string> TMainInterface::LoginSnapshot()
{
    auto* text = new std::string(GameData->SnapshotText());
    *loginSnapshotBytes_ += text->size();
    return std::shared_ptr<const std::string>(text, [bytes = loginSnapshotBytes_](const std::string* held) {
        *bytes -= held->size();
        delete held;
    });
}

int TMainInterface::UserSlot(int32_t id) const
{
    const int slot = GameData->IndexOfName("user" + std::to_string(id));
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
