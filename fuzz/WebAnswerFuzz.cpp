// The web client's answer parser, TWebAnswer, as the socket client feeds it: the input is
// parsed once whole and once in random pieces. Both must give the same status line,
// headers, body and events; only the body's pieces may differ (their concatenation may
// not), and the end of the body is reported once per piece after it is complete.
#include "FuzzSupport.h"

#include "uWebClient.h"

#include <string>
#include <vector>

namespace {

struct Outcome {
    std::vector<std::string> events; // without the body pieces and the end reports
    std::string pieces;              // the body pieces, concatenated
    bool ended = false;
    int endReports = 0;
    int state = 0;
    std::string version, reason, body;
    int32_t statusCode = 0;
    int64_t contentLength = -1;
    bool keepAlive = false;
    std::vector<std::string> headers;

    std::string Describe() const
    {
        std::string text = "state " + std::to_string(state) + " status " + fuzz::Escaped(version) + " " +
                           std::to_string(statusCode) + " " + fuzz::Escaped(reason) + " length " +
                           std::to_string(contentLength) + " ended " + std::to_string(ended) + " body " +
                           fuzz::Escaped(body) + "\n";
        for (const auto& event : events)
            text += "  " + fuzz::Escaped(event) + "\n";
        return text;
    }
    bool SameAs(const Outcome& other) const
    {
        return events == other.events && pieces == other.pieces && ended == other.ended &&
               state == other.state && version == other.version && reason == other.reason &&
               body == other.body && statusCode == other.statusCode &&
               contentLength == other.contentLength && keepAlive == other.keepAlive &&
               headers == other.headers;
    }
};

Outcome Parse(const std::vector<std::string>& chunks)
{
    TWebAnswer answer;
    answer.Reset(false);
    Outcome out;
    answer.OnGetAnswer = [&] { out.events.push_back("answer " + answer.Version); };
    answer.OnNewHeader = [&](TOneHeader* header) {
        FUZZ_CHECK(header == answer.Headers.Last(), "the event names another header");
        out.events.push_back("header " + header->Name + ": " + header->Value);
    };
    answer.OnStartOfDataArrival = [&] { out.events.push_back("start of data"); };
    answer.OnDataArrival = [&](const std::string& piece) {
        FUZZ_CHECK(!piece.empty(), "an empty body piece");
        out.pieces += piece;
    };
    answer.OnEndOfDataArrival = [&] {
        FUZZ_CHECK(answer.ContentLength >= 0 && int64_t(answer.Body.size()) >= answer.ContentLength,
                   "the end reported before the body is complete");
        out.ended = true;
        ++out.endReports;
    };
    for (const std::string& chunk : chunks)
        answer.Parse(chunk);

    out.state = int(answer.State);
    out.version = answer.Version;
    out.reason = answer.Reason;
    out.body = answer.Body;
    out.statusCode = answer.StatusCode;
    out.contentLength = answer.ContentLength;
    out.keepAlive = answer.KeepAlive;
    out.headers = fuzz::HeaderLines(answer.Headers);
    FUZZ_CHECK(out.pieces == out.body, "the pieces do not make the body");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> pieces = fuzz::Pieces(bytes, 16);
    const Outcome whole = Parse({bytes});
    const Outcome split = Parse(pieces);
    FUZZ_CHECK(whole.SameAs(split), "whole:\n" + whole.Describe() + "in pieces:\n" + split.Describe());
    FUZZ_CHECK(whole.endReports <= 1, std::to_string(whole.endReports) + " end reports for one delivery");
    FUZZ_CHECK(split.endReports <= int(pieces.size()), "more end reports than pieces");
    fuzz::FinishInput();
    return 0;
}
