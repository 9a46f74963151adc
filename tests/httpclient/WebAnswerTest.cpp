// The web client's pure parts: URL splitting, the request pieces and the answer parser
// fed whole, byte by byte and in random pieces.
#include "Convert.h"
#include "RandomPieces.h"
#include "TestHttpServer.h"
#include "uWebClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// Name becomes the name of the generated test, so it has to be unique and made of letters, digits
// and underscores.
struct SplitCase {
    const char* Name;
    const char* URL;
    const char* Host;
    int64_t Port;
    const char* Path;
    const char* FullURL;
};

// GoogleTest finds this function by the argument's type and uses it to show the parameter; without
// it the struct would be printed as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.Name;
}

class SplitURLTest : public ::testing::TestWithParam<SplitCase> {};

} // namespace

TEST_P(SplitURLTest, GivesHostPortPathAndFullURL)
{
    const SplitCase& c = GetParam();
    TWebRequest request;
    SplitURL(c.URL, request);
    EXPECT_EQ(request.Host, c.Host);
    EXPECT_EQ(request.Port, c.Port);
    EXPECT_EQ(request.Path, c.Path);
    EXPECT_EQ(request.FullURL, c.FullURL);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitURLTest,
    ::testing::Values(
        SplitCase{"default_server", "http://127.0.0.1:666/", "127.0.0.1", 666, "/", "http://127.0.0.1:666/"},
        SplitCase{"default_without_slash", "http://127.0.0.1:666", "127.0.0.1", 666, "/", "http://127.0.0.1:666"},
        SplitCase{"no_scheme_no_port", "game.test/a/b?c=1", "game.test", 80, "/a/b?c=1",
                  "http://game.test/a/b?c=1"},
        SplitCase{"scheme_in_capitals", "HTTP://Game.Test:8080/x", "Game.Test", 8080, "/x",
                  "http://Game.Test:8080/x"},
        SplitCase{"scheme_mixed_case_host_only", "hTtP://h", "h", 80, "/", "http://h"},
        SplitCase{"colon_in_path", "http://h:81/p:q", "h", 81, "/p:q", "http://h:81/p:q"},
        SplitCase{"https_default_port", "https://game.test/game/", "game.test", 443, "/game/",
                  "https://game.test/game/"},
        SplitCase{"https_in_capitals_with_port", "HTTPS://h:8443", "h", 8443, "/", "https://h:8443"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SplitURL, APortThatIsNotAWholeNumberRaisesTheConversionError)
{
    // The port texts are "12x", an empty one and "8 0". The empty one must fail too, instead of
    // falling back to the default port.
    for (const char* url : {"http://h:12x/", "http://h:/", "h:8 0"}) {
        TWebRequest request;
        EXPECT_THROW(SplitURL(url, request), EConvertError) << url;
    }
}

namespace {

// Sets a content type but no body, so a test can show that the type alone writes no line. The
// tests that need a referer, a body or extra headers add them to their copy.
TWebRequest SampleRequest()
{
    TWebRequest request;
    SplitURL("http://game.test:8080/act?x=1", request);
    request.Method = "GET";
    request.Version = "HTTP/1.1";
    request.UserAgent = "Agent/1";
    request.ContentType = "application/x-www-form-urlencoded";
    return request;
}

} // namespace

TEST(RequestPieces, AGetWithoutBodyIsWrittenLineByLine)
{
    const std::vector<std::string> expected = {
        "GET /act?x=1 HTTP/1.1\r\n",
        "Accept: */*\r\n",
        "Host: game.test:8080\r\n",
        "User-Agent: Agent/1\r\n",
        "Accept-Language: de\r\n",
        "Connection: Close\r\n",
        "\r\n",
    };
    // An empty body sends neither Content-Length nor Content-Type, even with a type.
    EXPECT_EQ(RequestPieces(SampleRequest(), false), expected);
}

TEST(RequestPieces, APostThroughAProxyCarriesEveryOptionalLine)
{
    TWebRequest request = SampleRequest();
    request.Method = "POST";
    request.Referer = "http://ref.test/";
    request.Body = "a=1&b=2";
    // The extra headers carry their own line ends and go out unchanged as one piece. A missing
    // line end would run them together with the Connection line.
    request.ExtraHeaders = "X-One: 1\r\nX-Two: 2\r\n";
    request.KeepAlive = true;
    // The proxy gets the full URL in the request line, while the Host line stays that of the
    // target. Content-Length is 7, the size of "a=1&b=2". The body comes last, after the empty
    // line.
    const std::vector<std::string> expected = {
        "POST http://game.test:8080/act?x=1 HTTP/1.1\r\n",
        "Referer: http://ref.test/\r\n",
        "Accept: */*\r\n",
        "Host: game.test:8080\r\n",
        "User-Agent: Agent/1\r\n",
        "Accept-Language: de\r\n",
        "Content-Length: 7\r\n",
        "Content-Type: application/x-www-form-urlencoded\r\n",
        "X-One: 1\r\nX-Two: 2\r\n",
        "Connection: Keep-Alive\r\n",
        "\r\n",
        "a=1&b=2",
    };
    EXPECT_EQ(RequestPieces(request, true), expected);
}

TEST(RequestPieces, TheHostLineDependsOnVersionAndPort)
{
    // The line is written for version 1.1 in any case of letters. The port is left out only when
    // it is the default of the scheme in use, so 80 is dropped for http but written for https.
    struct {
        const char* Version;
        int64_t Port;
        const char* HostLine; // "" when there is none
        bool Secure = false;
    } const cases[] = {
        {"HTTP/1.1", 80, "Host: game.test\r\n"},
        {"http/1.1", 8080, "Host: game.test:8080\r\n"},
        {"HTTP/1.1", 666, "Host: game.test:666\r\n"},
        {"HTTP/1.0", 8080, ""},
        {"", 80, ""},
        // https leaves out its own default port, 443.
        {"HTTP/1.1", 443, "Host: game.test\r\n", true},
        {"HTTP/1.1", 80, "Host: game.test:80\r\n", true},
    };
    for (const auto& c : cases) {
        TWebRequest request = SampleRequest();
        request.Version = c.Version;
        request.Port = c.Port;
        request.Secure = c.Secure;
        // Stays empty when no piece starts with "Host: ", which is what the rows without a Host
        // line expect.
        std::string hostLine;
        for (const std::string& piece : RequestPieces(request, false))
            if (piece.rfind("Host: ", 0) == 0)
                hostLine = piece;
        EXPECT_EQ(hostLine, c.HostLine) << c.Version << " " << c.Port;
    }
}

namespace {

// What the parser made of an answer.
struct AnswerFields {
    std::vector<std::string> Events; // runs of DataArrival merged into one "Data"
    std::string Version;
    int32_t StatusCode;
    std::string Reason;
    std::string Body;
    // -1 stands for an answer that announced no length; 0 is a real length and ends the body at
    // once.
    int64_t ContentLength;
    bool KeepAlive;
    // Bytes of a line whose end has not arrived yet. It is expected to be empty once the parser is
    // in the body.
    std::string LineBuffer;
};

struct AnswerCase {
    const char* Name;
    std::string Input;
    // Passed to Reset as the starting value of KeepAlive, which a Connection header can then
    // change.
    bool KeepAliveAsked;
    AnswerFields Expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.Name;
}

// Adds the number of stored headers, which the test derives from the events instead of listing it
// in every row.
struct ParseResult : AnswerFields {
    int HeaderCount;
};

// Feeds one answer to a fresh parser and collects its events and final fields. The callbacks write
// to locals of this function, which is fine because the parser ends with it too.
ParseResult Feed(const AnswerCase& c, const std::vector<std::string>& chunks)
{
    TWebAnswer answer;
    // Reset comes before the first Parse, as it sets the keep-alive wish for the answer.
    answer.Reset(c.KeepAliveAsked);
    ParseResult result;
    std::string pieces;
    answer.OnGetAnswer = [&] { result.Events.push_back("GetAnswer"); };
    answer.OnNewHeader = [&](TOneHeader* h) { result.Events.push_back("Header " + h->Name + "=" + h->Value); };
    answer.OnStartOfDataArrival = [&] { result.Events.push_back("Start"); };
    answer.OnDataArrival = [&](const std::string& piece) {
        pieces += piece;
        // How often data is reported depends on how the input was cut. Consecutive reports count
        // as one event, so the event lists of all chunkings can be compared; the text of each
        // report is still added to pieces.
        if (result.Events.empty() || result.Events.back() != "Data")
            result.Events.push_back("Data");
    };
    answer.OnEndOfDataArrival = [&] { result.Events.push_back("End"); };
    for (const std::string& chunk : chunks)
        answer.Parse(chunk);
    EXPECT_EQ(pieces, answer.Body) << "the pieces add up to the body";
    result.Version = answer.Version;
    result.StatusCode = answer.StatusCode;
    result.Reason = answer.Reason;
    result.Body = answer.Body;
    result.ContentLength = answer.ContentLength;
    result.KeepAlive = answer.KeepAlive;
    result.LineBuffer = answer.LineBuffer;
    result.HeaderCount = answer.Headers.Count();
    return result;
}

// Gives five ways to cut the same input: whole, byte by byte, and three sets of random pieces with
// the seeds 1 to 3. In the trace of a failure, chunking 0 is the whole input, 1 the single bytes,
// and 2 to 4 the seeds in order.
std::vector<std::vector<std::string>> Chunkings(const std::string& input)
{
    std::vector<std::vector<std::string>> all;
    all.push_back({input});
    std::vector<std::string> bytes;
    for (const char c : input)
        bytes.emplace_back(1, c);
    all.push_back(bytes);
    for (uint64_t seed = 1; seed <= 3; ++seed)
        all.push_back(RandomPieces(input, 7, seed));
    return all;
}

class AnswerParserTest : public ::testing::TestWithParam<AnswerCase> {};

} // namespace

// A line end, a chunk size or a header name may be split at any byte. A parser that looked only at
// the piece in hand would pass the whole input and fail byte by byte.
TEST_P(AnswerParserTest, GivesTheSameResultHoweverTheBytesArrive)
{
    const AnswerCase& c = GetParam();
    const AnswerFields& want = c.Expected;
    int run = 0;
    for (const auto& chunks : Chunkings(c.Input)) {
        SCOPED_TRACE("chunking " + std::to_string(run++));
        const ParseResult r = Feed(c, chunks);
        EXPECT_EQ(r.Events, want.Events);
        EXPECT_EQ(r.Version, want.Version);
        EXPECT_EQ(r.StatusCode, want.StatusCode);
        EXPECT_EQ(r.Reason, want.Reason);
        EXPECT_EQ(r.Body, want.Body);
        EXPECT_EQ(r.ContentLength, want.ContentLength);
        EXPECT_EQ(r.KeepAlive, want.KeepAlive);
        EXPECT_EQ(r.LineBuffer, want.LineBuffer);
        // Each stored header must have raised one event, so the count is taken from the expected
        // events.
        EXPECT_EQ(r.HeaderCount,
                  int(std::count_if(want.Events.begin(), want.Events.end(),
                                    [](const std::string& e) { return e.rfind("Header ", 0) == 0; })));
    }
}

// "End" appears only when a length is reached or a last chunk is complete; a body that runs to the
// close has just "Start" and "Data". A header needs ": ", so "X:y" already starts the body and
// stays part of it. Numbers lose their fraction (500.9 gives 500) and are held to the limits of
// their type. Chunk sizes are hex: "A " announces 10 bytes, and "10" announces 16, so "ab" after
// it leaves the answer unfinished. Only chunked as the last coding in the list is decoded.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerParserTest,
    ::testing::Values(
        AnswerCase{"no_length_body_until_close",
                   "HTTP/1.1 200 OK\r\nServer: t\r\n\r\nhello\r\nworld",
                   false,
                   {{"GetAnswer", "Header Server=t", "Start", "Data"},
                    "HTTP/1.1",
                    200,
                    "OK",
                    "hello\r\nworld",
                    -1,
                    false,
                    ""}},
        AnswerCase{"length_reached",
                   "HTTP/1.0 404 Not Found\r\nContent-Length: 7\r\n\r\nab\r\ncd\n",
                   false,
                   {{"GetAnswer", "Header Content-Length=7", "Start", "Data", "End"},
                    "HTTP/1.0",
                    404,
                    "Not Found",
                    "ab\r\ncd\n",
                    7,
                    false,
                    ""}},
        AnswerCase{"length_zero",
                   "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
                   false,
                   {{"GetAnswer", "Header Content-Length=0", "Start", "End"},
                    "HTTP/1.1",
                    204,
                    "No Content",
                    "",
                    0,
                    false,
                    ""}},
        AnswerCase{"names_in_any_case",
                   "HTTP/1.1 200 OK\r\ncontent-LENGTH: 2\r\nCoNNection:  keep-alive \r\n\r\nok",
                   false,
                   {{"GetAnswer", "Header content-LENGTH=2", "Header CoNNection= keep-alive ", "Start", "Data",
                     "End"},
                    "HTTP/1.1",
                    200,
                    "OK",
                    "ok",
                    2,
                    true,
                    ""}},
        AnswerCase{"connection_close_clears_keep_alive",
                   "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                   true,
                   {{"GetAnswer", "Header Connection=close", "Start"}, "HTTP/1.1", 200, "OK", "", -1, false, ""}},
        AnswerCase{"colon_without_blank_starts_the_body",
                   "HTTP/1.1 200 OK\r\nA: 1\r\nX:y\r\nrest",
                   false,
                   {{"GetAnswer", "Header A=1", "Start", "Data"},
                    "HTTP/1.1",
                    200,
                    "OK",
                    "X:y\r\nrest",
                    -1,
                    false,
                    ""}},
        AnswerCase{"line_feeds_without_carriage_returns",
                   "HTTP/1.1 301 Moved\nLocation: /x\n\nbody",
                   false,
                   {{"GetAnswer", "Header Location=/x", "Start", "Data"},
                    "HTTP/1.1",
                    301,
                    "Moved",
                    "body",
                    -1,
                    false,
                    ""}},
        AnswerCase{"blanks_only_line_ends_the_headers",
                   "HTTP/1.1 200 OK\r\n  \r\nbody",
                   false,
                   {{"GetAnswer", "Start", "Data"}, "HTTP/1.1", 200, "OK", "body", -1, false, ""}},
        AnswerCase{"status_line_without_two_blanks_is_dropped",
                   "garbage\r\nHTTP/1.1 200\r\nHTTP/1.1 200 OK\r\n\r\nx",
                   false,
                   {{"GetAnswer", "Start", "Data"}, "HTTP/1.1", 200, "OK", "x", -1, false, ""}},
        AnswerCase{"reason_with_blanks_and_fractional_code",
                   "HTTP/1.1 500.9 Internal Server Error\r\n\r\n",
                   false,
                   {{"GetAnswer", "Start"}, "HTTP/1.1", 500, "Internal Server Error", "", -1, false, ""}},
        AnswerCase{"numbers_out_of_range_are_held_to_the_limits",
                   "HTTP/1.1 1e40 Big\r\nContent-Length: 1e30\r\n\r\nabc",
                   false,
                   {{"GetAnswer", "Header Content-Length=1e30", "Start", "Data"},
                    "HTTP/1.1",
                    INT32_MAX,
                    "Big",
                    "abc",
                    INT64_MAX,
                    false,
                    ""}},
        AnswerCase{"unfinished_header_waits_for_its_line_end",
                   "HTTP/1.1 200 OK\r\nPartial-Hea",
                   false,
                   {{"GetAnswer"}, "HTTP/1.1", 200, "OK", "", -1, false, "Partial-Hea"}},
        AnswerCase{"length_ends_the_body_before_the_close",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlogin\r\n7",
                   false,
                   {{"GetAnswer", "Header Content-Length=5", "Start", "Data", "End"},
                    "HTTP/1.1",
                    200,
                    "OK",
                    "login",
                    5,
                    false,
                    ""}},
        // As nginx passes a close-delimited answer on: chunks, an extension, a trailer.
        AnswerCase{"chunked_body_with_extension_and_trailer",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nlogin\r\n3;x=\"1\"\r\n\r\n7\r\n"
                   "0\r\nX-Trailer: t\r\n\r\nnot this",
                   false,
                   {{"GetAnswer", "Header Transfer-Encoding=chunked", "Start", "Data", "End"},
                    "HTTP/1.1",
                    200,
                    "OK",
                    "login\r\n7",
                    -1,
                    false,
                    ""}},
        AnswerCase{"chunked_wins_over_a_length",
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ntransfer-encoding: gzip, CHUNKED\r\n\r\n"
                   "A \nabcdefghij\n0\n\n",
                   false,
                   {{"GetAnswer", "Header Content-Length=2", "Header transfer-encoding=gzip, CHUNKED", "Start",
                     "Data", "End"},
                    "HTTP/1.1",
                    200,
                    "OK",
                    "abcdefghij",
                    2,
                    false,
                    ""}},
        AnswerCase{"chunked_without_its_last_chunk_waits",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n10\r\nab",
                   false,
                   {{"GetAnswer", "Header Transfer-Encoding=chunked", "Start", "Data"},
                    "HTTP/1.1",
                    200,
                    "OK",
                    "dataab",
                    -1,
                    false,
                    ""}},
        AnswerCase{"chunked_not_last_is_ended_by_the_close",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, x\r\n\r\n0\r\n\r\n",
                   false,
                   {{"GetAnswer", "Header Transfer-Encoding=chunked, x", "Start", "Data"},
                    "HTTP/1.1",
                    200,
                    "OK",
                    "0\r\n\r\n",
                    -1,
                    false,
                    ""}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(AnswerParser, BytesBeyondTheAnnouncedLengthAreNoPartOfTheAnswerAndItEndsOnce)
{
    // Feed takes nothing but the keep-alive wish from the case, as the pieces are passed
    // separately; the other fields can stay empty.
    AnswerCase c{"", "", false, {}};
    // The first piece already completes the 3 bytes. "de" and "f" arrive after the end and must
    // neither grow the body nor raise a second "End".
    const ParseResult r = Feed(c, {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "de", "f"});
    EXPECT_EQ(r.Events,
              (std::vector<std::string>{"GetAnswer", "Header Content-Length=3", "Start", "Data", "End"}));
    EXPECT_EQ(r.Body, "abc");
}

TEST(AnswerParser, StopEndsParsingAfterTheEventBeingRaised)
{
    TWebAnswer answer;
    answer.Reset(false);
    std::vector<std::string> events;
    answer.OnNewHeader = [&](TOneHeader* h) {
        events.push_back(h->Name);
        // Called from inside the parser's own callback, while the rest of the same piece is still
        // unread. The header "B", the start of the body and its data must all stay unreported.
        answer.Stop();
    };
    answer.OnStartOfDataArrival = [&] { events.push_back("Start"); };
    answer.Parse("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\nbody");
    // The stop also holds for later calls, not just for the piece in which it was made.
    answer.Parse("more");
    EXPECT_EQ(events, std::vector<std::string>{"A"});
    EXPECT_EQ(answer.Body, "");
}

TEST(AnswerParser, ResetStartsAFreshAnswer)
{
    TWebAnswer answer;
    answer.Reset(false);
    // Leaves two headers, a body, a length of 2 and keep-alive set, so that each of the checks
    // after the Reset would fail if its field were kept.
    answer.Parse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    answer.Reset(false);
    EXPECT_EQ(answer.State, TWebAnswer::TParseState::StatusLine);
    EXPECT_EQ(answer.Headers.Count(), 0);
    EXPECT_EQ(answer.Body, "");
    EXPECT_EQ(answer.ContentLength, -1);
    EXPECT_FALSE(answer.KeepAlive);
    // The second answer has no length. Were the old length of 2 or the finished state still in
    // force, the "x" would not be read in this way.
    answer.Parse("HTTP/1.1 201 Created\r\n\r\nx");
    EXPECT_EQ(answer.StatusCode, 201);
    EXPECT_EQ(answer.Body, "x");
}

namespace {

// Each row: what a server sends, fed in pieces of the given size, and the refusal it
// earns ("" when it is within the bounds).
struct BoundCase {
    const char* Name;
    // A function instead of a string, so that inputs of 64 MiB and more are built when their case
    // runs and not for the whole table at once.
    std::function<std::string()> Input;
    // Number of bytes given to each Parse call. It must be above 0, since the feeding loop
    // advances by it.
    size_t Piece;
    std::string Refusal;
};

void PrintTo(const BoundCase& c, std::ostream* os)
{
    *os << c.Name;
}

// bytes is the length of the line without its line end: 3 for "X: " and the rest filled up, so
// 8192 gives 8189 letters. It must be at least 3, because the subtraction is unsigned and would
// wrap.
std::string HeaderLineOf(size_t bytes)
{
    return "X: " + std::string(bytes - 3, 'v') + "\r\n";
}

// A complete head with the given number of header lines; neither the status line nor the closing
// empty line is counted.
std::string Headers(int count)
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < count; ++i)
        head += "X-" + std::to_string(i) + ": 1\r\n";
    return head + "\r\n";
}

const std::string Status = "HTTP/1.1 200 OK\r\n";
// Globals of one file are initialised in the order of their definition, so this one has to stay
// below Status, which it copies from.
const std::string Chunked = Status + "Transfer-Encoding: chunked\r\n\r\n";

// Header-like lines without a status line or a closing empty line; the rows place them after the
// last chunk as a trailer.
std::string Lines(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += "T-" + std::to_string(i) + ": 1\r\n";
    return lines;
}

// That many body bytes in chunks of 1 MiB (the last one shorter).
std::string ChunksOf(size_t bytes)
{
    // The result already ends with the last chunk and the empty line. What a row appends after it
    // lies beyond the end of the answer.
    return TestHttpServer::Chunked(std::string(bytes, 'b'), 1 << 20);
}
// Shared by the header and status line rows, as both are held to the same bound; chunk lines have
// a text of their own.
const std::string LongLine = "Answer refused: a line longer than 8192 bytes";

class AnswerBoundTest : public ::testing::TestWithParam<BoundCase> {};

} // namespace

// Each row is fed to the end even after a refusal, so the test also shows that later input is
// ignored and not refused again.
TEST_P(AnswerBoundTest, WhatAServerCanMakeTheParserHoldIsBounded)
{
    const BoundCase& c = GetParam();
    const std::string input = c.Input();
    TWebAnswer answer;
    answer.Reset(false);
    std::vector<std::string> refusals;
    // The largest line buffer or body seen after any piece. The sizes at the end would not do,
    // because a refusal empties both.
    size_t most = 0;
    // The callback gives the bare reason; the prefix is added here to match the texts of the
    // table.
    answer.OnRefused = [&](const std::string& reason) { refusals.push_back("Answer refused: " + reason); };
    for (size_t at = 0; at < input.size(); at += c.Piece) {
        answer.Parse(input.substr(at, c.Piece));
        most = std::max({most, answer.LineBuffer.size(), answer.Body.size()});
    }
    if (c.Refusal.empty()) {
        EXPECT_TRUE(refusals.empty());
        // A row within the bounds only has to avoid the refusal; some of them leave the body open
        // because nothing ends it.
        EXPECT_NE(answer.State, TWebAnswer::TParseState::Refused);
    } else {
        // Comparing the whole list also checks that the refusal was reported exactly once.
        EXPECT_EQ(refusals, std::vector<std::string>{c.Refusal});
        EXPECT_EQ(answer.State, TWebAnswer::TParseState::Refused);
        EXPECT_TRUE(answer.LineBuffer.empty() && answer.Body.empty()) << "nothing is held after a refusal";
    }
    EXPECT_LE(most, HttpAnswerLimits::MaxBodyBytes);
    EXPECT_LE(answer.Headers.Count(), HttpAnswerLimits::MaxHeaderLines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerBoundTest,
    ::testing::Values(
        BoundCase{"header_line_at_the_bound", [] { return Status + HeaderLineOf(8192) + "\r\n"; }, 1000, ""},
        BoundCase{"header_line_over_the_bound", [] { return Status + HeaderLineOf(8193) + "\r\n"; }, 1000,
                  LongLine},
        BoundCase{"header_line_over_the_bound_byte_by_byte", [] { return Status + HeaderLineOf(8193); }, 1,
                  LongLine},
        // 8192 bytes and two CRs: refused whole and in pieces alike.
        BoundCase{"line_at_the_bound_and_two_carriage_returns_whole",
                  [] { return Status + "X: " + std::string(8189, 'v') + "\r\r\n\r\n"; }, 1 << 20, LongLine},
        BoundCase{"line_at_the_bound_and_two_carriage_returns_in_pieces",
                  [] { return Status + "X: " + std::string(8189, 'v') + "\r\r\n\r\n"; }, 7, LongLine},
        BoundCase{"status_line_over_the_bound", [] { return "HTTP/1.1 200 " + std::string(8200, 'O') + "\r\n"; },
                  1000, LongLine},
        BoundCase{"endless_line_without_its_end", [] { return Status + "X: " + std::string(100000, 'a'); }, 1000,
                  LongLine},
        BoundCase{"many_dropped_lines_before_the_status_line",
                  [] {
                      std::string lines;
                      // Together these lines take 5000 * 9 = 45000 bytes, far more than the line
                      // bound. They pass because each is dropped as soon as it is complete, so the
                      // bound applies to one line and not to their sum.
                      for (int i = 0; i < 5000; ++i)
                          lines += "garbage\r\n";
                      return lines + Status + "\r\n";
                  },
                  1000, ""},
        BoundCase{"hundred_header_lines", [] { return Headers(100); }, 1000, ""},
        BoundCase{"hundred_and_one_header_lines", [] { return Headers(101); }, 1000,
                  "Answer refused: more than 100 header lines"},
        BoundCase{"body_at_the_bound",
                  [] { return Status + "\r\n" + std::string(HttpAnswerLimits::MaxBodyBytes, 'b'); }, 1 << 20, ""},
        BoundCase{"body_over_the_bound",
                  [] { return Status + "\r\n" + std::string(HttpAnswerLimits::MaxBodyBytes + 1, 'b'); }, 1 << 20,
                  "Answer refused: a body longer than 67108864 bytes"},
        BoundCase{"chunk_line_at_the_bound",
                  [] { return Chunked + "1;" + std::string(8190, 'e') + "\r\nx\r\n0\r\n\r\n"; }, 1000, ""},
        BoundCase{"chunk_line_over_the_bound", [] { return Chunked + "1;" + std::string(8191, 'e') + "\r\n"; },
                  1000, "Answer refused: a chunk line longer than 8192 bytes"},
        BoundCase{"endless_chunk_line", [] { return Chunked + std::string(100000, '0'); }, 1000,
                  "Answer refused: a chunk line longer than 8192 bytes"},
        BoundCase{"chunk_size_not_hex", [] { return Chunked + "5x\r\nhello\r\n0\r\n\r\n"; }, 3,
                  "Answer refused: a chunk size that is not a hex number"},
        BoundCase{"chunk_size_empty", [] { return Chunked + "\r\n"; }, 1000,
                  "Answer refused: a chunk size that is not a hex number"},
        BoundCase{"chunk_size_of_sixteen_digits", [] { return Chunked + "1000000000000000\r\n"; }, 1000,
                  "Answer refused: a chunk size of more than 15 hex digits"},
        BoundCase{"chunk_longer_than_its_size", [] { return Chunked + "2\r\nabc\r\n0\r\n\r\n"; }, 1000,
                  "Answer refused: a chunk longer than its size"},
        BoundCase{"hundred_trailer_lines", [] { return Chunked + "0\r\n" + Lines(100) + "\r\n"; }, 1000, ""},
        BoundCase{"hundred_and_one_trailer_lines", [] { return Chunked + "0\r\n" + Lines(101) + "\r\n"; }, 1000,
                  "Answer refused: more than 100 trailer lines"},
        BoundCase{"chunked_body_at_the_bound",
                  [] { return Chunked + ChunksOf(HttpAnswerLimits::MaxBodyBytes) + "0\r\n\r\n"; }, 1 << 20, ""},
        BoundCase{"chunked_body_over_the_bound",
                  [] { return Chunked + ChunksOf(HttpAnswerLimits::MaxBodyBytes + 1); }, 1 << 20,
                  "Answer refused: a body longer than 67108864 bytes"},
        // Chunks of one byte each in long extensions: bounded by what is read, not held.
        BoundCase{"chunk_lines_over_the_wire_bound",
                  [] {
                      // One body byte costs 8007 bytes here: 8002 for the chunk line, 2 for its
                      // end, 1 of data and 2 after it. The line stays below 8192, so the line
                      // bound does not step in first.
                      const std::string chunk = "1;" + std::string(8000, 'e') + "\r\nx\r\n";
                      std::string all = Chunked;
                      // Some 16,760 chunks are needed to pass the wire bound of 128 MiB. The body
                      // is then less than 17 KiB long, so the body bound alone would not stop such
                      // an answer.
                      while (all.size() <= HttpAnswerLimits::MaxBodyWireBytes)
                          all += chunk;
                      return all;
                  },
                  1 << 20, "Answer refused: a body of more than 134217728 bytes on the wire"}),
    [](const auto& info) { return std::string(info.param.Name); });

namespace {

// Each row: an answer, whether the request asked for gzip, whether the connection then
// closes, and what the parser gives: the body, or the refusal.
struct GzipCase {
    const char* Name;
    // Built on demand, as in the table of bounds.
    std::function<std::string()> Input;
    // Passed to Reset. Without it, a body marked as gzip is handed on unchanged.
    bool AcceptGzip;
    // Makes the test report the close after the last piece, which is what ends a body with neither
    // a length nor chunks.
    bool Closed;
    std::string Body;
    std::string Refusal; // "" when the answer is read
};

void PrintTo(const GzipCase& c, std::ostream* os)
{
    *os << c.Name;
}

const std::string GameAnswer = "data\r\nan20|20\r\ntn1|user1\r\ntp1|255\r\nap3|4|1\r\n";

// extra must be empty or hold whole header lines with their line ends, because the empty line that
// ends the head follows it directly.
std::string GzipHead(const std::string& extra)
{
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + extra + "\r\n";
}

// The length is that of the bytes sent, thus of the compressed body and not of the text it
// inflates to.
std::string WithLength(const std::string& body)
{
    return GzipHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

class GzipAnswerTest : public ::testing::TestWithParam<GzipCase> {};

} // namespace

// Runs every row through all five chunkings, so that the inflater also has to continue from a gzip
// header or trailer cut at any byte.
TEST_P(GzipAnswerTest, AGzipBodyIsInflatedWithinTheBounds)
{
    const GzipCase& c = GetParam();
    const std::string input = c.Input();
    int run = 0;
    for (const auto& chunks : Chunkings(input)) {
        SCOPED_TRACE("chunking " + std::to_string(run++));
        TWebAnswer answer;
        answer.Reset(false, c.AcceptGzip);
        std::vector<std::string> refusals;
        int ends = 0;
        size_t most = 0;
        answer.OnRefused = [&](const std::string& reason) { refusals.push_back(reason); };
        answer.OnEndOfDataArrival = [&] { ++ends; };
        // Measured during the data events, while the body is growing. After a refusal it could no
        // longer be seen how much had been held.
        answer.OnDataArrival = [&](const std::string&) { most = std::max(most, answer.Body.size()); };
        for (const std::string& chunk : chunks)
            answer.Parse(chunk);
        // ConnectionClosed is called only for the rows that ask for it. It is expected to give
        // true for the body cut short by the close as well, so its result does not tell whether
        // the answer was refused; OnRefused does.
        const bool whole = !c.Closed || answer.ConnectionClosed();
        EXPECT_TRUE(whole);
        EXPECT_LE(most, HttpAnswerLimits::MaxBodyBytes);
        if (c.Refusal.empty()) {
            // The message is evaluated only when the check fails, and then the list has a first
            // entry.
            EXPECT_TRUE(refusals.empty()) << refusals.front();
            EXPECT_EQ(answer.Body, c.Body);
            // The end must be reported once, whether the length, the last chunk or the close
            // brought it about.
            EXPECT_EQ(ends, 1);
        } else {
            EXPECT_EQ(refusals, std::vector<std::string>{c.Refusal});
            EXPECT_EQ(answer.State, TWebAnswer::TParseState::Refused);
            // A refused answer must not look finished, so no end may be reported, not even when
            // the connection closes afterwards.
            EXPECT_EQ(ends, 0);
        }
    }
}

// The announced length, the chunks and the close each end a gzip body in one row that succeeds.
// The other rows check that the compressed stream ends exactly where the transfer does: too few
// bytes and surplus bytes are both refused. The row not asked for gzip expects the compressed
// bytes themselves as its body.
INSTANTIATE_TEST_SUITE_P(
    Table, GzipAnswerTest,
    ::testing::Values(
        GzipCase{"inflated_by_its_length", [] { return WithLength(TestHttpServer::Gzipped(GameAnswer)); }, true,
                 false, GameAnswer, ""},
        GzipCase{"inflated_in_chunks",
                 [] {
                     return GzipHead("Transfer-Encoding: chunked\r\n")
                            + TestHttpServer::Chunked(TestHttpServer::Gzipped(GameAnswer), 5);
                 },
                 true, false, GameAnswer, ""},
        GzipCase{"inflated_to_the_close", [] { return GzipHead("") + TestHttpServer::Gzipped(GameAnswer); }, true,
                 true, GameAnswer, ""},
        GzipCase{"left_as_it_is_when_not_asked", [] { return WithLength(TestHttpServer::Gzipped(GameAnswer)); },
                 false, false, TestHttpServer::Gzipped(GameAnswer), ""},
        GzipCase{"inflated_to_the_bound",
                 [] {
                     // Inflates to exactly the allowed size. With the next row, which has one byte
                     // more, it shows that the bound is on the inflated size and not on the bytes
                     // received.
                     return WithLength(TestHttpServer::Gzipped(std::string(HttpAnswerLimits::MaxBodyBytes, '0')));
                 },
                 true, false, std::string(HttpAnswerLimits::MaxBodyBytes, '0'), ""},
        // A few KiB that inflate past the bound: refused as the bound, never held.
        GzipCase{"bomb_refused_at_the_bound",
                 [] {
                     return WithLength(
                         TestHttpServer::Gzipped(std::string(HttpAnswerLimits::MaxBodyBytes + 1, '0')));
                 },
                 true, false, "", "a body longer than 67108864 bytes"},
        GzipCase{"wrong_check_sum",
                 [] {
                     std::string gz = TestHttpServer::Gzipped(GameAnswer);
                     // A gzip trailer has 8 bytes, the check sum and then the length, so this is
                     // the first byte of the check sum. Flipping one bit is sure to change it
                     // while the data still inflates.
                     gz[gz.size() - 8] ^= 1; // the CRC-32 of the trailer
                     return WithLength(gz);
                 },
                 true, false, "", "a gzip body that does not inflate (incorrect data check)"},
        GzipCase{"not_gzip_at_all", [] { return WithLength("data\r\n"); }, true, false, "",
                 "a gzip body that does not inflate (incorrect header check)"},
        GzipCase{"cut_short_by_its_length",
                 [] {
                     const std::string gz = TestHttpServer::Gzipped(GameAnswer);
                     // Removes the last 4 bytes, the length field of the trailer. All the text has
                     // been inflated by then, yet the stream is incomplete and must be refused.
                     return WithLength(gz.substr(0, gz.size() - 4));
                 },
                 true, false, "", "a gzip body that ends before its end"},
        GzipCase{"cut_short_by_the_close",
                 [] {
                     const std::string gz = TestHttpServer::Gzipped(GameAnswer);
                     // The same cut without an announced length, so the missing bytes can only be
                     // noticed when the connection closes.
                     return GzipHead("") + gz.substr(0, gz.size() - 4);
                 },
                 true, true, "", "a gzip body that ends before its end"},
        GzipCase{"bytes_after_its_end", [] { return WithLength(TestHttpServer::Gzipped(GameAnswer) + "x"); }, true,
                 false, "", "bytes after the end of the gzip body"}),
    [](const auto& info) { return std::string(info.param.Name); });
