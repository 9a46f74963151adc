// The web client's answer parser, TWebAnswer, as the socket client feeds it: the input is
// parsed once whole and once in random pieces, without and with gzip asked for. Both must
// give the same status line, headers, body and events; only the body's pieces may differ
// (their concatenation may not), and the end of a framed body (a length or chunks) is
// reported once, when it is complete.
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
    bool chunked = false;
    bool gzip = false;
    std::vector<std::string> headers;

    std::string Describe() const
    {
        std::string text = "state " + std::to_string(state) + " status " + fuzz::Escaped(version) + " "
                           + std::to_string(statusCode) + " " + fuzz::Escaped(reason) + " length "
                           + std::to_string(contentLength) + " ended " + std::to_string(ended) + " body "
                           + fuzz::Escaped(body) + "\n";
        for (const auto& event : events)
            text += "  " + fuzz::Escaped(event) + "\n";
        return text;
    }
    bool SameAs(const Outcome& other) const
    {
        // Inflating, how much came out before a broken stream was found depends on the cuts.
        const bool refusedInflating = gzip && state == int(TWebAnswer::TParseState::Refused);
        return events == other.events && (refusedInflating || pieces == other.pieces) && ended == other.ended
               && state == other.state && version == other.version && reason == other.reason && body == other.body
               && statusCode == other.statusCode && contentLength == other.contentLength
               && keepAlive == other.keepAlive && chunked == other.chunked && gzip == other.gzip
               && headers == other.headers;
    }
};

Outcome Parse(const std::vector<std::string>& chunks, bool acceptGzip)
{
    TWebAnswer answer;
    answer.Reset(false, acceptGzip);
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
        FUZZ_CHECK(answer.State == TWebAnswer::TParseState::Done, "the end reported before the body is complete");
        FUZZ_CHECK(answer.Chunked || answer.Gzip || int64_t(answer.Body.size()) == answer.ContentLength,
                   "the end of a body that is not its length");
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
    out.chunked = answer.Chunked;
    out.gzip = answer.Gzip;
    out.headers = fuzz::HeaderLines(answer.Headers);
    // A refused answer lets go of its body; the pieces given before stay given.
    FUZZ_CHECK(answer.State == TWebAnswer::TParseState::Refused ? out.body.empty() : out.pieces == out.body,
               "the pieces do not make the body");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> pieces = fuzz::Pieces(bytes, 16);
    // Once as a request without Accept-Encoding would read it, once asking for gzip.
    for (const bool acceptGzip : {false, true}) {
        const Outcome whole = Parse({bytes}, acceptGzip);
        const Outcome split = Parse(pieces, acceptGzip);
        FUZZ_CHECK(whole.SameAs(split), "whole:\n" + whole.Describe() + "in pieces:\n" + split.Describe());
        FUZZ_CHECK(whole.endReports <= 1 && split.endReports <= 1, "the end reported more than once");
    }
    fuzz::FinishInput();
    return 0;
}
