// The server's central object: settings, web server, logged-in users with their pending
// change lists, the world and the snapshot timer, and the game rules. Start, Stop and
// TimerTick run on the main thread; DoAction and the handlers' work run on connection
// threads. Users, lists, the user counter and the world are reached only under the game
// lock, which is never held while waiting for another thread.
#pragma once

#include "uActionAnswers.h"
#include "uActions.h"
#include "uChangeJournal.h"
#include "uGameClient.h"
#include "uGameData.h"
#include "uGameServerLocation.h"
#include "uTimer.h"
#include "uWebServer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace server {

class TMainInterface {
public:
    // Colours are 24-bit numbers; fire paints white.
    static constexpr uint32_t ColourCount = 16777216;
    static constexpr const char* FireColour = "16777215";
    static constexpr uint32_t SnapshotIntervalMs = 5000;
    static constexpr int32_t MaxRequestTimeoutS = 24 * 60 * 60;

    TMainInterface();
    ~TMainInterface();
    TMainInterface(const TMainInterface&) = delete;
    TMainInterface& operator=(const TMainInterface&) = delete;

    // Logs the banner, creates the world, listens, sizes the world. Requests that arrive
    // meanwhile wait until it has completed. Errors (a setting that is not an integer, an
    // area size the world refuses, a port that cannot be opened) go to the caller.
    void Start();
    void Stop();
    // Stops the web server. False when connection threads did not end in time (logged
    // as an ERROR line): they may still use this object, which must then stay.
    bool CloseConnections();
    void DoLog(const std::string& line);

    // The game rules; the caller owns the answer. No answer for no action or an unknown
    // one. A rule whose user is not there raises (the request then fails).
    std::unique_ptr<TActionAnswer> DoAction(const TAction* action);
    TGameClient* FindClient(int32_t id);
    void GameDataChanged(PGameDataChange change);
    void TimerTick();
    void WebServerConnection(TWebServerConnection& connection);

    // Runs fn under the game lock.
    template <class Fn>
    auto WithGameLock(Fn&& fn)
    {
        std::lock_guard<std::mutex> lock(gameLock_);
        return fn();
    }

    std::unique_ptr<TGameServerLocation> Location;
    bool Started = false;
    std::unique_ptr<TWebServer> WebServer;
    std::vector<std::unique_ptr<TGameClient>> Clients; // in login order
    int32_t UserCount = 0;
    TChangeJournal Journal; // the lines every pending list reads; under the game lock
    std::unique_ptr<TGameData> GameData; // after Journal: its release still reports a change
    std::unique_ptr<TTimer> Timer;
    std::function<void(const std::string&)> OnLog;

private:
    // Reads "requesttimeout" and "maxconnections" into the socket server's options;
    // values out of range raise.
    void ConfigureConnections();
    // The "moved", "used" and "fired" lines of the rules.
    void LogRule(const TAction* action);
    std::unique_ptr<TActionAnswer> DoLogin(const std::string& nickname);
    std::unique_ptr<TActionAnswer> DoLogout(int32_t id);
    std::unique_ptr<TActionAnswer> DoMove(int32_t id, uint8_t direction);
    std::unique_ptr<TActionAnswer> DoUse(int32_t id);
    std::unique_ptr<TActionAnswer> DoFire(int32_t id);
    std::unique_ptr<TActionAnswer> DoGetData(int32_t id);
    TAreaType& UserType(int32_t id);
    void ReadPosition(TAreaType& areaType, int32_t& x, int32_t& y);

    std::mutex gameLock_;
};

} // namespace server
