/*
 * Counts what the caps refuse, logs it in rate-limited lines and writes the answer to a refused
 * login. Count raises the reason's total and its pending number; when TRateLimitedCount finds a
 * line due, it hands over that number and Report logs it. Refusals that came too soon after a line
 * stay pending until a later Count or a Flush takes them, so without a Flush the tail of a burst
 * could go unlogged.
 */
#include "uRefusals.h"

#include "uConsts.h"
#include "uWebServerConnection.h"

namespace server {

void TLoginRefusedAnswer::WriteResponse(TWebServerConnection& connection) const
{
    TWebClient_Header extra;
    extra.Add(NewOneHeader("Retry-After", std::to_string(ServerCaps::RetryAfterS)));
    const std::string head = worldFull_
                                 ? TWebServerConnection::ResponseHeader("HTTP/1.1", 503, "Service Unavailable",
                                                                        "text/plain", -1, "", &extra, false)
                                 : TWebServerConnection::ResponseHeader("HTTP/1.1", 429, "Too Many Requests",
                                                                        "text/plain", -1, "", &extra, false);
    connection.SendText(head + (worldFull_ ? "full" : "addressfull") + CRLF + std::to_string(count_));
}

int64_t TRateLimitedCount::Add(std::chrono::steady_clock::time_point now)
{
    ++pending_;
    // A default time point means no line was written yet, so the first event reports at once.
    // Events at 5.0, 5.3, 5.6 and 6.2 s return 1, 0, 0 and 3.
    if (lastLine_ != std::chrono::steady_clock::time_point{} && now - lastLine_ < ServerCaps::LineInterval)
        return 0;
    lastLine_ = now;
    return TakePending();
}

int64_t TRateLimitedCount::TakePending()
{
    const int64_t count = pending_;
    pending_ = 0;
    return count;
}

const char* TRefusals::ReasonText(size_t reason)
{
    switch (TRefusal(reason)) {
    case TRefusal::WorldFull: return "logins refused: the world is full";
    case TRefusal::AddressFull: return "logins refused: too many users from one address";
    case TRefusal::AddressConnections: return "connections refused: too many from one address";
    }
    return "";
}

void TRefusals::Count(TRefusal reason, const std::string& what)
{
    const size_t index = size_t(reason);
    totals_[index].fetch_add(1, std::memory_order_relaxed);
    int64_t count;
    {
        std::lock_guard<std::mutex> lock(lock_);
        count = counts_[index].Add(std::chrono::steady_clock::now());
    }
    // Reported after the lock is released, so a slow log holds up no other thread's count. It also
    // means that log_ can be called by several threads at once.
    if (count > 0)
        Report(index, what, count);
}

void TRefusals::Flush()
{
    for (size_t index = 0; index < ReasonCount; ++index) {
        int64_t count;
        {
            std::lock_guard<std::mutex> lock(lock_);
            count = counts_[index].TakePending();
        }
        // A reason with nothing pending gets no line. There is no single event to name here, so
        // the empty text makes Report leave out "the last".
        if (count > 0)
            Report(index, "", count);
    }
}

void TRefusals::Report(size_t reason, const std::string& what, int64_t count)
{
    log_(std::string(ReasonText(reason)) + ": " + std::to_string(count) + " since the last line"
         + (what.empty() ? "" : ", the last " + what));
}

} // namespace server
