// The server's counters and their text for Prometheus.
#include "uServerMetrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using server::TMetricsGauges;
using server::TRefusal;
using server::TRuleRefusal;
using server::TRequestKind;
using server::TServerMetrics;

// Both strings get a line break at each end, so only a whole line matches: "tavvik_users 3" is not
// found in "tavvik_users 30". The break put before the text lets its first line match too; its
// last line matches only when the text itself ends with one.
bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(ServerMetrics, KindOfActionKnowsTheGameWordsOnly)
{
    // Words are matched with their letter case, so "LOGIN" is Invalid, as are the empty word and
    // words that are no game action.
    const struct {
        const char* word;
        TRequestKind kind;
    } cases[] = {
        {"login", TRequestKind::Login},  {"logout", TRequestKind::Logout}, {"move", TRequestKind::Move},
        {"use", TRequestKind::Use},      {"fire", TRequestKind::Fire},     {"data", TRequestKind::Data},
        {"", TRequestKind::Invalid},     {"LOGIN", TRequestKind::Invalid}, {"metrics", TRequestKind::Invalid},
        {"page", TRequestKind::Invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TServerMetrics::KindOfAction(c.word), c.kind) << c.word;
}

TEST(ServerMetrics, TextCarriesTheCountsAndTheGauges)
{
    TServerMetrics metrics;
    metrics.CountRequest(TRequestKind::Move);
    metrics.CountRequest(TRequestKind::Move);
    metrics.CountRequest(TRequestKind::WebClient);
    // Refusals reach the text from two places: the rule refusals counted here and the CapRefusals
    // array in the gauges. Both come out under the one name tavvik_refusals_total, told apart by
    // reason.
    metrics.CountRefusal(TRuleRefusal::Session);
    metrics.CountRefusal(TRuleRefusal::Moves);
    metrics.CountRefusal(TRuleRefusal::Moves);
    // One call feeds two lines: 1500 us is written in seconds as 0.0015, and the tick count
    // becomes 1.
    metrics.SetSnapshotTick(1500us);
    TMetricsGauges gauges;
    gauges.Users = 3;
    gauges.MaxUsers = 1000;
    gauges.CapRefusals[size_t(TRefusal::AddressFull)] = 7;
    gauges.Connections = 2;
    gauges.MaxConnections = 1000;
    gauges.BytesSent = 12345;
    gauges.FailedRequests = 4;
    const std::string text = metrics.Text(gauges, "0.1");

    // Labels that were never counted, such as login and worldfull, must still be there with 0.
    for (const char* line : {"# TYPE tavvik_build_info gauge",
                             "tavvik_build_info{version=\"0.1\"} 1",
                             "tavvik_users 3",
                             "tavvik_connections 2",
                             "tavvik_connections_max 1000",
                             "# TYPE tavvik_requests_total counter",
                             "tavvik_requests_total{action=\"move\"} 2",
                             "tavvik_requests_total{action=\"webclient\"} 1",
                             "tavvik_requests_total{action=\"login\"} 0",
                             "tavvik_refusals_total{reason=\"session\"} 1",
                             "tavvik_refusals_total{reason=\"unknownuser\"} 0",
                             "tavvik_refusals_total{reason=\"moves\"} 2",
                             "tavvik_refusals_total{reason=\"addressfull\"} 7",
                             "tavvik_refusals_total{reason=\"worldfull\"} 0",
                             "tavvik_refusals_total{reason=\"addressconnections\"} 0",
                             "tavvik_users_max 1000",
                             "tavvik_failed_requests_total 4",
                             "tavvik_sent_bytes_total 12345",
                             "tavvik_snapshot_tick_seconds 0.0015",
                             "tavvik_snapshot_ticks_total 1"})
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    // The Prometheus text format wants a line feed after the last line as well.
    EXPECT_TRUE(text.ends_with("\n"));
}

TEST(ServerMetrics, AnswerTimesFillCumulativeBuckets)
{
    TServerMetrics metrics;
    // Bounds are inclusive and each bucket includes the smaller ones: 50 us and 100 us are both
    // within 0.0001, 300 us first counts at 0.0005, and 3 s only at +Inf. The sum is 0.00005 +
    // 0.0001 + 0.0003 + 3 = 3.00045. The 3 s is converted because a braced list in a range-for
    // needs one type.
    for (const auto took : {50us, 100us, 300us, std::chrono::microseconds(3s)})
        metrics.CountAnswer(took);
    const std::string text = metrics.Text({}, "0.1");
    for (const char* line :
         {"# TYPE tavvik_answer_seconds histogram", "tavvik_answer_seconds_bucket{le=\"0.0001\"} 2",
          "tavvik_answer_seconds_bucket{le=\"0.00025\"} 2", "tavvik_answer_seconds_bucket{le=\"0.0005\"} 3",
          "tavvik_answer_seconds_bucket{le=\"2.5\"} 3", "tavvik_answer_seconds_bucket{le=\"+Inf\"} 4",
          "tavvik_answer_seconds_count 4", "tavvik_answer_seconds_sum 3.00045"})
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
}

} // namespace
