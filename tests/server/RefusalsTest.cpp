// The caps' refusals: the login refusals' exact answers, and their log lines at most
// once a second per reason with the count since the last line.
#include "RecordedSends.h"
#include "uConsts.h"
#include "uRefusals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using server::TLoginRefusedAnswer;
using server::TRateLimitedCount;
using server::TRefusal;
using server::TRefusals;
using namespace std::chrono_literals;

TEST(Refusals, LoginRefusalsAreTheirExactAnswers)
{
    // Both refusals share these headers. The answers are compared as whole texts, so the order of
    // the headers matters as well.
    const std::string head = "Server: " + ProgramName + "/" + ProgramVersion
                             + "\r\nRetry-After: 10\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n";
    struct Case {
        // Chooses the status and the first word of the body: 503 with "full", or 429 with
        // "addressfull". The count follows on the body's second line.
        bool worldFull;
        int32_t count;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {true, 1000, "HTTP/1.1 503 Service Unavailable\r\n" + head + "full\r\n1000"},
        {false, 16, "HTTP/1.1 429 Too Many Requests\r\n" + head + "addressfull\r\n16"},
    };
    for (const Case& c : cases) {
        TRecordedSends sends;
        TWebServerConnection connection(sends, 1);
        TLoginRefusedAnswer(c.worldFull, c.count).WriteResponse(connection);
        EXPECT_EQ(sends.Texts(), std::vector<std::string>{c.bytes});
    }
}

TEST(Refusals, ACountIsReportedAtOnceThenAtMostOnceASecond)
{
    TRateLimitedCount count;
    // The times are passed in, so the test steps through the second without sleeping.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(count.Add(t0), 1);
    EXPECT_EQ(count.Add(t0 + 10ms), 0);
    EXPECT_EQ(count.Add(t0 + 999ms), 0);
    // A full second after the last report is enough. The 3 are the calls at 10 ms and 999 ms, held
    // back until now, and this one.
    EXPECT_EQ(count.Add(t0 + 1s), 3);
    EXPECT_EQ(count.Add(t0 + 1500ms), 0);
    // The call at 1500 ms came half a second after the last report and was held back. TakePending
    // hands it over without waiting and clears it, so the second call gives 0.
    EXPECT_EQ(count.TakePending(), 1);
    EXPECT_EQ(count.TakePending(), 0);
}

TEST(Refusals, EachReasonHasItsLineAndFlushTellsTheRest)
{
    std::vector<std::string> lines;
    TRefusals refusals([&](const std::string& line) { lines.push_back(line); });
    // The first call is logged at once; the other four fall within the same second and wait for
    // Flush.
    for (int i = 0; i < 5; ++i)
        refusals.Count(TRefusal::WorldFull, "from 10.0.0." + std::to_string(i) + " (3 users)");
    // Logged at once although the other reason is being held back, as each reason has its own
    // limit.
    refusals.Count(TRefusal::AddressFull, "from 10.0.0.9 (16 users)");
    refusals.Flush();
    // Nothing is pending any more, so this adds no line.
    refusals.Flush();
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "logins refused: the world is full: 1 since the last line, the last from 10.0.0.0 (3 users)",
                  "logins refused: too many users from one address: 1 since the last line, the last from "
                  "10.0.0.9 (16 users)",
                  "logins refused: the world is full: 4 since the last line",
              }));
}

} // namespace
