// The server's central object: settings, web server, logged-in users with their sessions
// and pending change lists (which TPendingLists starts and moves on), the world with the
// index of who stands where, the snapshot and idle timers, the caps, and the game rules. Start, Stop, TimerTick and IdleTick run
// on the main thread; DoAction and the handlers' work run on connection threads. Users,
// lists, the user counter and the world are reached only under the game lock, which is
// never held while waiting for another thread; the work under it may run on another
// caller's thread (TGameLock), and so depends on no thread of its own. The main thread
// runs none of the connections' work under it.
#pragma once

#include "uActionAnswers.h"
#include "uActions.h"
#include "uCellOccupants.h"
#include "uChangeJournal.h"
#include "uFileIO.h"
#include "uGameClient.h"
#include "uGameClientHandler.h"
#include "uGameData.h"
#include "uGameLock.h"
#include "uGameServerLocation.h"
#include "uPeerAddress.h"
#include "uRefusals.h"
#include "uServerMetrics.h"
#include "uServerSettings.h"
#include "uTimer.h"
#include "uWebServer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server {

class TMainInterface {
public:
    // Colours are 24-bit numbers; fire paints white.
    static constexpr uint32_t ColourCount = 16777216;
    static constexpr const char* FireColour = "16777215";
    // How often users silent for longer than "usertimeout" are looked for.
    static constexpr uint32_t IdleCheckIntervalMs = 1000;
    // Two idle checks further apart than this mean the server was not running between
    // them (stopped, or not scheduled): that time does not count as anyone's silence.
    static constexpr std::chrono::milliseconds NotRunningGap{5 * IdleCheckIntervalMs};

    TMainInterface();
    ~TMainInterface();
    TMainInterface(const TMainInterface&) = delete;
    TMainInterface& operator=(const TMainInterface&) = delete;

    // Logs the banner, reads and checks every setting, creates the world, listens, sizes
    // the world. Requests that arrive meanwhile wait until it has completed. Errors (a
    // setting that is not allowed, a port that cannot be opened) go to the caller, and
    // a bad setting does so before the port is opened.
    void Start();
    void Stop();
    // Stops the web server. False when connection threads did not end in time (logged
    // as an ERROR line): they may still use this object, which must then stay.
    bool CloseConnections();
    void DoLog(const std::string& line);

    // The game rules; the caller owns the answer. No answer for no action or an unknown
    // one. A rule whose user is not there raises (the request then fails), and so does,
    // with sessions, a request for a logged-in user without that user's session cookie.
    // A login beyond a cap gets its refusal; a move beyond the user's cap is answered
    // as applied but neither applied nor broadcast.
    std::unique_ptr<TActionAnswer> DoAction(const TAction* action, const TActionRequest& request);
    TGameClient* FindClient(int32_t id);
    void GameDataChanged(PGameDataChange change);
    void TimerTick();
    // Logs out, as a logout would, every user silent for longer than "usertimeout".
    void IdleTick();
    void WebServerConnection(TWebServerConnection& connection);
    // The metrics page's text; any thread, without the game lock.
    std::string MetricsText();

    // Runs fn under the game lock.
    template <class Fn>
    auto WithGameLock(Fn&& fn)
    {
        return gameLock_.Run(fn);
    }

    std::unique_ptr<TGameServerLocation> Location;
    bool Started = false;
    std::unique_ptr<TWebServer> WebServer;
    std::vector<std::unique_ptr<TGameClient>> Clients; // in login order
    TPendingLists Lists{Clients};                      // the journal and the lists' starts; under the game lock
    std::unique_ptr<TGameData> GameData;               // after Lists: its release still reports a change
    TCellOccupants Occupants;                          // the users' area type IDs by cell; under the game lock
    std::unique_ptr<TTimer> Timer;
    std::unique_ptr<TTimer> IdleTimer; // runs only with a "usertimeout"
    int32_t UserTimeoutSeconds = 0;    // "usertimeout"; 0: never
    bool Sessions = false;             // "sessions"
    bool Compression = false;          // "compression": gzip for requests that accept it
    bool ShowNames = false;            // "shownames": every user's type carries its nickname
    // The caps; 0: none.
    int32_t MaxUsers = IntegerDefault(settings::MaxUsers);
    int32_t MaxUsersPerAddress = IntegerDefault(settings::MaxUsersPerAddress);
    int32_t MaxConnectionsPerAddress = IntegerDefault(settings::MaxConnectionsPerAddress);
    int32_t MaxMovesPerSecond = IntegerDefault(settings::MaxMovesPerSecond);
    TTrustedProxies TrustedProxies; // "trustedproxies"
    TRefusals Refusals{[this](const std::string& line) { DoLog(line); }};
    bool LogRules = true;     // "logrules": the "moved", "used" and "fired" lines
    bool MetricsPage = false; // "metrics": the metrics page at the server path + "metrics"
    TServerMetrics Metrics;   // counted whether or not the page is on
    TCachedSetting WebClient; // "webclient", read at a GET of one of its files
    std::function<void(const std::string&)> OnLog;

private:
    // Where user id's record stands in Clients, or would stand (lower bound by ID).
    std::vector<std::unique_ptr<TGameClient>>::iterator ClientPosition(int32_t id);
    // Reads and checks the settings that start-up reads itself (the world's size comes
    // back); a value that is not allowed raises.
    void ReadSettings(int32_t& width, int32_t& height);
    // Keeps the count of users logged in for the metrics; under the game lock.
    void UsersChanged() { usersLoggedIn_.store(Clients.size(), std::memory_order_relaxed); }
    // Reads "requesttimeout" and "maxconnections" into the socket server's options;
    // values out of range raise.
    void ConfigureConnections();
    // Lines that DoAction's work under the game lock leaves to be logged once the lock is
    // released: Rule to the log (a rule's own line), Event to the log and the window.
    struct TLinesAfterLock {
        std::string Rule;
        std::string Event;
    };
    // DoAction's work under the game lock.
    std::unique_ptr<TActionAnswer> Dispatch(const TAction* action, const TActionRequest& request,
                                            TLinesAfterLock& lines);
    // The "moved", "used" and "fired" lines of the rules; empty for other actions.
    static std::string RuleLine(const TAction* action);
    // True when this move is beyond the user's cap; the line about it goes to line.
    bool MoveBeyondCap(TGameClient& record, std::string& line);
    // The clock the idle time-out counts by: the steady clock less the time the server
    // was found not running.
    std::chrono::steady_clock::time_point ServerNow() const
    {
        return std::chrono::steady_clock::now() - notRunning_;
    }
    // The "logged in" line goes to line.
    std::unique_ptr<TActionAnswer> DoLogin(const std::string& nickname, const TRequestOrigin& origin,
                                           std::string& line);
    std::unique_ptr<TActionAnswer> DoLogout(int32_t id);
    // Logs the line "<nickname> (<ID>) <how>" and takes the user's area type off its
    // cell and the user off its address's count; the caller then removes the record and
    // the area type.
    void LeaveWorld(const TGameClient& record, const TAreaType& areaType, const std::string& how);
    // With sessions, raises unless the cookie is the user's session token.
    void CheckSession(const TGameClient& record, const std::optional<std::string>& sessionCookie) const;
    std::unique_ptr<TActionAnswer> DoMove(int32_t id, uint8_t direction);
    std::unique_ptr<TActionAnswer> DoUse(int32_t id);
    std::unique_ptr<TActionAnswer> DoFire(int32_t id);
    std::unique_ptr<TActionAnswer> DoGetData(int32_t id);
    // Where user id's area type (of the same ID) stands in the world's registry; raises
    // when it is not there.
    int UserSlot(int32_t id) const;
    TAreaType& UserType(int32_t id);
    void ReadPosition(const TAreaType& areaType, int32_t& x, int32_t& y);
    // The user's area type leaves its cell, which then shows whoever stands there still.
    void LeaveCell(const TAreaType& areaType, int32_t x, int32_t y);
    void EnterCell(const TAreaType& areaType, int32_t x, int32_t y);

    TGameLock gameLock_;
    TAddressCounts usersByAddress_;                         // under the game lock (and its own)
    TAddressCounts connectionsByAddress_;                   // by the socket's peer; any connection thread
    std::chrono::steady_clock::duration notRunning_{};      // under the game lock
    std::chrono::steady_clock::time_point lastIdleCheck_{}; // main thread
    std::atomic<uint64_t> usersLoggedIn_{0};                // Clients.size(), read without the game lock
};

} // namespace server
