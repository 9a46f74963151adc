/*
 * Keeps the server's counters in atomics and renders them as one page of text. The counting
 * methods touch only their own atomics and never wait for a rendering; Text loads the values one
 * after another and adds the gauges it is given, so a page made under load can mix slightly
 * different moments. The label tables turn enum positions into words and must keep the order of
 * their enums. TExposition collects the lines in the order of the calls.
 */
#include "uServerMetrics.h"

#include <charconv>

namespace server {

namespace {

// Indexed by TRequestKind. A new kind needs its word at the same position: a missing one still
// compiles and leaves an empty label at the end. KindOfAction also matches against the words up to
// "data", so changing one of those changes which actions it recognises.
constexpr std::array<std::string_view, size_t(TRequestKind::Count)> RequestLabels{"login",   "logout",    "move",
                                                                                  "use",     "fire",      "data",
                                                                                  "invalid", "webclient", "page",
                                                                                  "metrics"};
// By TRuleRefusal. These words share a metric and a label name with CapRefusalLabels, so no word
// may stand in both tables, or the page would hold two samples of the same series.
constexpr std::array<std::string_view, size_t(TRuleRefusal::Count)> RuleRefusalLabels{"moves", "session",
                                                                                      "unknownuser"};
// By TRefusal.
constexpr std::array<std::string_view, TRefusals::ReasonCount> CapRefusalLabels{"worldfull", "addressfull",
                                                                                "addressconnections"};

// The shortest text without an exponent that reads back as the same double.
std::string Number(double value)
{
    char text[512]; // room for any double in fixed notation
    // to_chars writes no terminating zero, hence the end pointer. The fixed format matters for
    // small bounds: 0.0001 stays "0.0001", where the call without a format would pick the shorter
    // "1e-04".
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
    return std::string(text, end);
}

double Seconds(uint64_t nanoseconds)
{
    return double(nanoseconds) / 1e9;
}

// Builds the text by appending only. Family has to be called before the samples of its name, and
// those must follow without another family between them, since the format wants a metric's lines
// in one group.
class TExposition {
public:
    void Family(std::string_view name, std::string_view type, std::string_view help)
    {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    void Sample(std::string_view name, const std::string& value, std::string_view labels = {})
    {
        text_.append(name);
        // The braces appear only with labels: name x, value 3 and label a="b" give x{a="b"} 3,
        // without labels x 3.
        if (!labels.empty())
            text_.append("{").append(labels).append("}");
        text_.append(" ").append(value).append("\n");
    }
    void Sample(std::string_view name, uint64_t value, std::string_view labels = {})
    {
        Sample(name, std::to_string(value), labels);
    }
    void Gauge(std::string_view name, std::string_view help, uint64_t value)
    {
        Family(name, "gauge", help);
        Sample(name, value);
    }
    // One sample per label value; labels are our own words, which need no escaping.
    template <size_t N, class Count>
    void Samples(std::string_view name, std::string_view label, const std::array<std::string_view, N>& values,
                 const std::array<Count, N>& counts)
    {
        // The cast lets one template serve both the plain numbers of CapRefusals and the atomic
        // members, which are loaded by the conversion.
        for (size_t i = 0; i < N; ++i)
            Sample(name, uint64_t(counts[i]), std::string(label) + "=\"" + std::string(values[i]) + "\"");
    }
    // Moves the text out, so it is the last call on an exposition.
    std::string Take() { return std::move(text_); }

private:
    std::string text_;
};

} // namespace

TRequestKind TServerMetrics::KindOfAction(std::string_view word)
{
    // Stops at Data because the labels after it are no actions: the word "page" gives Invalid, not
    // Page. The comparison is exact, so "Move" is Invalid as well.
    for (size_t i = 0; i <= size_t(TRequestKind::Data); ++i)
        if (RequestLabels[i] == word)
            return TRequestKind(i);
    return TRequestKind::Invalid;
}

void TServerMetrics::CountRequest(TRequestKind kind)
{
    // Relaxed order is enough here and below: each counter stands for itself, and no other data is
    // read on the strength of its value.
    requests_[size_t(kind)].fetch_add(1, std::memory_order_relaxed);
}

void TServerMetrics::CountRefusal(TRuleRefusal reason)
{
    refusals_[size_t(reason)].fetch_add(1, std::memory_order_relaxed);
}

void TServerMetrics::CountAnswer(std::chrono::nanoseconds took)
{
    // The time must not be negative, as the conversion to unsigned would turn it into a huge one.
    const double seconds = Seconds(uint64_t(took.count()));
    size_t bucket = 0;
    // A bound belongs to its own bucket, as "le" demands. 0.3 ms passes 0.0001 and 0.00025 and
    // stops at index 2 (0.0005); exactly 0.5 ms stops there too; 3 s passes all twelve bounds and
    // lands in the last bucket.
    while (bucket < AnswerBucketsS.size() && seconds > AnswerBucketsS[bucket])
        ++bucket;
    answers_[bucket].fetch_add(1, std::memory_order_relaxed);
    // The sum stays in whole nanoseconds, so adding is one atomic step and no rounding builds up;
    // Text converts it to seconds.
    answerNanoseconds_.fetch_add(uint64_t(took.count()), std::memory_order_relaxed);
}

void TServerMetrics::SetSnapshotTick(std::chrono::nanoseconds took)
{
    // Stored, not added: the page shows the latest tick alone, while the number of ticks keeps
    // growing.
    snapshotTickNanoseconds_.store(uint64_t(took.count()), std::memory_order_relaxed);
    snapshotTicks_.fetch_add(1, std::memory_order_relaxed);
}

std::string TServerMetrics::Text(const TMetricsGauges& gauges, const std::string& version) const
{
    TExposition out;
    out.Family("tavvik_build_info", "gauge", "the server's build");
    // The information is in the label, the value is a constant 1. The version goes in unescaped,
    // so it must hold no quote, backslash or line break.
    out.Sample("tavvik_build_info", 1, "version=\"" + version + "\"");
    out.Gauge("tavvik_users", "users logged in", gauges.Users);
    out.Gauge("tavvik_users_max", "users allowed at once (maxusers; 0: no cap)", gauges.MaxUsers);
    out.Gauge("tavvik_connections", "connections open", gauges.Connections);
    out.Gauge("tavvik_connections_max", "connections allowed at once (maxconnections)", gauges.MaxConnections);
    out.Family("tavvik_requests_total", "counter", "requests by what they asked for");
    out.Samples("tavvik_requests_total", "action", RequestLabels, requests_);
    out.Family("tavvik_refusals_total", "counter", "logins, connections and requests refused, by reason");
    // Both sets of reasons are samples of one metric, so a single Family call covers them.
    out.Samples("tavvik_refusals_total", "reason", CapRefusalLabels, gauges.CapRefusals);
    out.Samples("tavvik_refusals_total", "reason", RuleRefusalLabels, refusals_);
    out.Family("tavvik_failed_requests_total", "counter", "requests ended without an answer (the log says why)");
    out.Sample("tavvik_failed_requests_total", gauges.FailedRequests);
    out.Family("tavvik_sent_bytes_total", "counter", "bytes of answers handed to the sockets");
    out.Sample("tavvik_sent_bytes_total", gauges.BytesSent);

    out.Family("tavvik_answer_seconds", "histogram", "from a complete request to its answer handed to the socket");
    uint64_t cumulative = 0;
    for (size_t i = 0; i < answers_.size(); ++i) {
        // The buckets are stored singly and summed here, because the format's buckets include all
        // smaller ones: stored counts 2, 0, 3 come out as 2, 2, 5.
        cumulative += answers_[i].load(std::memory_order_relaxed);
        const std::string bound = i < AnswerBucketsS.size() ? Number(AnswerBucketsS[i]) : "+Inf";
        out.Sample("tavvik_answer_seconds_bucket", cumulative, "le=\"" + bound + "\"");
    }
    out.Sample("tavvik_answer_seconds_sum", Number(Seconds(answerNanoseconds_.load(std::memory_order_relaxed))));
    // Taken from the running sum instead of a counter of its own, so it equals the +Inf bucket
    // even when answers are counted during the rendering.
    out.Sample("tavvik_answer_seconds_count", cumulative);

    out.Family("tavvik_snapshot_tick_seconds", "gauge", "how long the last snapshot tick held the game lock");
    out.Sample("tavvik_snapshot_tick_seconds",
               Number(Seconds(snapshotTickNanoseconds_.load(std::memory_order_relaxed))));
    out.Family("tavvik_snapshot_ticks_total", "counter", "snapshot ticks done");
    out.Sample("tavvik_snapshot_ticks_total", snapshotTicks_.load(std::memory_order_relaxed));
    return out.Take();
}

} // namespace server
