// The load engine of tavvik-load: simulated players (login, then data polls, moves and
// now and then use and fire, one TCP connection per request, written line by line as
// the game client writes them) or a closed loop of connections on one fixed target.
// Each engine thread owns an epoll set, its share of players or connections and its
// timers; the counters are merged once every thread has ended.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// What one request does; Request is the closed loop's fixed target.
enum class TLoadAction { Login, Data, Move, Use, Fire, Request };
constexpr int LoadActionCount = 6;
const char* LoadActionName(TLoadAction action);

struct TLoadOptions {
    enum class TMode { Players, Closed };
    TMode Mode = TMode::Players;
    int Port = 0;
    double DurationS = 10; // measured, after the warm-up
    double WarmupS = 0;    // played first but not counted (logins happen here)
    int Threads = 4;
    int TimeoutMs = 10000; // a request still open after this counts as failed
    int SendDelayMs = 100; // the client writes its request 100 ms after connecting
    // How a request is written. The game client writes it a line at a time. Over a
    // network the lines after the first wait for its acknowledgement (Nagle's algorithm)
    // and reach the server in one segment; on loopback the acknowledgement is there
    // before the next write, so every line is a segment of its own.
    enum class TSends { Lines, Network, Whole };
    TSends Sends = TSends::Network; // as the client's requests reach a server over a network
    bool Gzip = false;     // ask for gzip answers (Accept-Encoding: gzip)
    int InflateEvery = 64; // of gzip data answers, every N-th is inflated and checked
    // Connections come from this many loopback addresses in turn, 127.0.0.1 and up. The
    // server closes first, so each connection leaves a TIME_WAIT entry that holds its
    // client port for a second at least (tcp_tw_reuse): from one address, 5,000 players
    // need about all the ports connect can pick, and connect then searches the range
    // for every connection, burning the machine's CPU in the kernel.
    int Sources = 64;

    // Players.
    int Players = 10;
    int DataMs = 300; // data poll period; a poll is skipped while one is pending
    double MovesPerS = 2;
    double UseEveryS = 10;  // 0: never
    double FireEveryS = 10; // 0: never
    int RampMs = 1000;      // logins are spread over this time

    // Closed loop.
    int Connections = 1;
    std::string Method = "GET";
    std::string Target = "/data/1";
    std::string Body;
};

// Counts of one action.
struct TActionStats {
    uint64_t Offered = 0; // scheduled within the run (a skipped poll included)
    uint64_t Skipped = 0; // data polls not sent because one was still pending
    uint64_t Sent = 0;
    uint64_t Ok = 0;
    uint64_t Failed = 0;
    std::vector<uint32_t> LatencyUs; // of every answered request

    void Merge(TActionStats&& other);
};

struct TLoadResult {
    std::array<TActionStats, LoadActionCount> Actions;
    uint64_t BytesReceived = 0;
    uint64_t RecordsDelivered = 0; // change lines in the data answers read
    uint64_t DataAnswers = 0;
    uint64_t DataAnswersRead = 0;            // the answers whose text was read (a gzip one: inflated)
    double ElapsedS = 0;                     // from the start until the last answer was in
    double LoadCpuS = 0;                     // this process's own CPU time
    // How late each counted timer ran (a request started, its lines written; not the
    // time-outs, which most requests outlive): the load generator's own lag, which a
    // latency includes; a large one means it did not keep up.
    std::vector<uint32_t> LagUs;
    std::vector<std::string> FailureSamples; // the first few counted failures (not the warm-up's), for the report
};

// Runs the load; blocks until the run time is over and every open request has ended or
// timed out. onMeasureStart runs (on a thread of its own) when the warm-up has ended;
// only requests sent from then on are counted.
TLoadResult RunLoad(const TLoadOptions& options, const std::function<void()>& onMeasureStart);

} // namespace bench
