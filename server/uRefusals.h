// The server's caps and what they refuse: the limits, and the one place where every
// refusal by a cap is counted and logged (a login beyond "maxusers" or
// "maxusersperaddress", a connection beyond "maxconnectionsperaddress"; the moves beyond
// the per-user cap are counted per user by TRateLimitedCount). Count and Flush may be
// called on any thread; each reason is logged at most once a second.
#pragma once

#include "uActionAnswers.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace server {

struct ServerCaps {
    // A nickname is remembered, logged and shown by at most this many of its bytes.
    static constexpr size_t MaxNicknameBytes = 256;
    // A refused login is asked to come back after this many seconds.
    static constexpr int RetryAfterS = 10;
    static constexpr std::chrono::seconds LineInterval{1}; // one line per reason at most this often
};

// Events counted between two lines about them: the first line at once, then at most
// one per LineInterval.
class TRateLimitedCount {
public:
    // Counts one event; returns how many to report (this one and those since the last
    // line) when a line is due now, else 0.
    int64_t Add(std::chrono::steady_clock::time_point now);
    // The events not reported yet (then none are left).
    int64_t TakePending();

private:
    std::chrono::steady_clock::time_point lastLine_{};
    int64_t pending_ = 0;
};

// The answer to a login beyond a cap: "503 Service Unavailable" with body "full" CR LF
// <users logged in>, or "429 Too Many Requests" with "addressfull" CR LF <the cap>;
// both ask to come back after RetryAfterS and end with the connection's close.
class TLoginRefusedAnswer : public TActionAnswer {
public:
    TLoginRefusedAnswer(bool worldFull, int32_t count) : worldFull_(worldFull), count_(count) {}
    void WriteResponse(TWebServerConnection& connection) const override;

private:
    const bool worldFull_;
    const int32_t count_;
};

enum class TRefusal { WorldFull, AddressFull, AddressConnections };

class TRefusals {
public:
    static constexpr size_t ReasonCount = 3;

    explicit TRefusals(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

    // One refusal; what names it (e.g. "login from 10.0.0.7 refused: the world is full
    // (1000 users)") is logged when its line is due, with the count since the last one.
    void Count(TRefusal reason, const std::string& what);
    // Logs the refusals counted since each reason's last line.
    void Flush();
    // The refusals of the reason since the start.
    uint64_t Total(TRefusal reason) const { return totals_[size_t(reason)].load(std::memory_order_relaxed); }

private:
    static const char* ReasonText(size_t reason);
    void Report(size_t reason, const std::string& what, int64_t count);

    std::function<void(const std::string&)> log_;
    std::mutex lock_; // guards counts_
    std::array<TRateLimitedCount, ReasonCount> counts_;
    std::array<std::atomic<uint64_t>, ReasonCount> totals_{};
};

} // namespace server
