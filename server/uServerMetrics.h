// The server's counters for its metrics page (setting "metrics"): requests by kind,
// refusals by the rules (the caps' own are counted by TRefusals), answer times and the
// snapshot tick's duration. Connection threads
// and the main thread count with atomics, outside any lock; Text renders the counters
// with the gauges its caller read, in Prometheus's text exposition format, on any thread.
#pragma once

#include "uRefusals.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// What a request asked for; the game's actions are named by their words.
enum class TRequestKind { Login, Logout, Move, Use, Fire, Data, Invalid, WebClient, Page, Metrics, Count };
// Why the rules refused a request: a move beyond the user's cap (answered, not applied),
// a request without the user's session cookie, one for a user who is not logged in.
enum class TRuleRefusal { Moves, Session, UnknownUser, Count };

// What the caller reads for one rendering.
struct TMetricsGauges {
    uint64_t Users = 0;
    uint64_t MaxUsers = 0; // 0: no cap
    uint64_t Connections = 0;
    uint64_t MaxConnections = 0;
    uint64_t BytesSent = 0;
    uint64_t FailedRequests = 0;                                // ended without an answer, whatever the reason
    std::array<uint64_t, TRefusals::ReasonCount> CapRefusals{}; // by TRefusal
};

class TServerMetrics {
public:
    static constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";
    // Upper bounds of the answer time histogram's buckets, in seconds (+Inf follows).
    static constexpr std::array<double, 12> AnswerBucketsS{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                           0.01,   0.025,   0.05,   0.1,   0.5,    2.5};

    // The kind of a game action's word ("move"); Invalid for any other.
    static TRequestKind KindOfAction(std::string_view word);

    void CountRequest(TRequestKind kind);
    void CountRefusal(TRuleRefusal reason);
    // From a complete request to its answer handed to the socket.
    void CountAnswer(std::chrono::nanoseconds took);
    void SetSnapshotTick(std::chrono::nanoseconds took);

    std::string Text(const TMetricsGauges& gauges, const std::string& version) const;

private:
    std::array<std::atomic<uint64_t>, size_t(TRequestKind::Count)> requests_{};
    std::array<std::atomic<uint64_t>, size_t(TRuleRefusal::Count)> refusals_{};
    // Answers per bucket (not cumulative); the last one is +Inf.
    std::array<std::atomic<uint64_t>, AnswerBucketsS.size() + 1> answers_{};
    std::atomic<uint64_t> answerNanoseconds_{0};
    std::atomic<uint64_t> snapshotTickNanoseconds_{0};
    std::atomic<uint64_t> snapshotTicks_{0};
};

} // namespace server
