// The request parser and the response header writer of one web server connection, with
// no socket: a fake server side records what the connection sends.
#include "Convert.h"
#include "RandomPieces.h"
#include "RecordedSends.h"
#include "uConsts.h"
#include "uWebServerConnection.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using State = TWebServerConnection::TState;

// A connection whose every event, its own and the server's copy, is written down.
struct Recorded {
    // Declared before the connection, which is built with a reference to it; members are built in
    // this order and destroyed in reverse, so the server outlives the connection.
    TRecordedSends server;
    TWebServerConnection connection{server, 7};
    std::vector<std::string> events;

    // The handlers set here keep a pointer to this object, so a Recorded must stay where it was
    // built: a copy or a moved one would go on writing to the events of the first. The tests build
    // each one in place as a local.
    Recorded()
    {
        // Both sides write into the same list, so the list also shows their order: for each event
        // the connection's own handler runs first, then the server's.
        Wire("conn ", connection.OnRequestLine, connection.OnNewHeader, connection.OnRequest);
        Wire("server ", server.OnRequestLine, server.OnNewHeader, server.OnRequest);
    }

    // Sets one side's three handlers. The prefix is what later tells the two copies of an event
    // apart.
    void Wire(const std::string& who, TWebServerConnectionEvent& line, TWebServerHeaderEvent& header,
              TWebServerConnectionEvent& request)
    {
        // The prefix is captured by value because the argument is a temporary string that is gone
        // once the constructor's statement ends, long before the first event.
        line = [this, who](TWebServerConnection& c) {
            EXPECT_EQ(&c, &connection);
            events.push_back(who + "line");
        };
        header = [this, who](TWebServerConnection&, TOneHeader& h) {
            // By the time the event fires the header must already be the last entry of Headers,
            // and the handler must be given that very object, not a copy of it.
            EXPECT_EQ(&h, connection.Headers.Last());
            events.push_back(who + "header " + h.Name + "=" + h.Value);
        };
        request = [this, who](TWebServerConnection&) { events.push_back(who + "request"); };
    }
};

// The bytes of one delivery and what the connection must hold after the last of them. A case may
// stop in the middle of a request, so the fields are also checked for a body that is still short
// and for a request line that never ended.
struct RequestCase {
    std::string name;
    std::string bytes;
    std::string method, target, version;
    // In order of arrival, with repeated names and the letter case of each name kept. The value
    // loses just one blank after the colon, so two blanks leave one in front.
    std::vector<std::pair<std::string, std::string>> headers;
    // Stays 0 when no length header was recognised. A negative length is kept as it was read and
    // completes the request with no body.
    int32_t contentLength;
    std::string body;
    bool keepAlive;
    // Complete unless the bytes run out first: 2 of 5 body bytes leave Body, and a text without a
    // CR leaves RequestLine.
    TWebServerConnection::TState state;
    std::vector<std::string> events; // the connection's own; the server's copy follows each
};

// The table is built at the first call and lives to the end of the program, so the returned
// reference stays valid for the loops that read it.
const std::vector<RequestCase>& RequestCases()
{
    // The CR ends a line and line feeds are dropped, so "\n\n" ends nothing while "\r\r" ends two
    // lines. A header needs a colon and a blank: "Content-Length:4" is no header, the length stays
    // 0 and "abcd" never becomes a body. In "\r\nGET /a HTTP/1.1" the empty first line is taken as
    // the request line, which leaves the method empty, and the GET line then counts as a header
    // line without a separator. Bytes past the length are ignored: 3 of "abcdef" give "abc".
    static const std::vector<RequestCase> cases = {
        {"get with one header",
         "GET /data/3 HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET",
         "/data/3",
         "HTTP/1.1",
         {{"Host", "x"}},
         0,
         "",
         false,
         State::Complete,
         {"line", "header Host=x", "request"}},
        {"post with a body",
         "POST /move/1 HTTP/1.1\r\nContent-Length: 1\r\n\r\n2",
         "POST",
         "/move/1",
         "HTTP/1.1",
         {{"Content-Length", "1"}},
         1,
         "2",
         false,
         State::Complete,
         {"line", "header Content-Length=1", "request"}},
        {"body cut to its length",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef",
         "POST",
         "/",
         "HTTP/1.1",
         {{"Content-Length", "3"}},
         3,
         "abc",
         false,
         State::Complete,
         {"line", "header Content-Length=3", "request"}},
        {"body holding CR and LF",
         "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na\r\nb",
         "POST",
         "/",
         "HTTP/1.1",
         {{"Content-Length", "4"}},
         4,
         "a\r\nb",
         false,
         State::Complete,
         {"line", "header Content-Length=4", "request"}},
        {"lower-case content-length",
         "POST / HTTP/1.1\r\ncontent-length: 4\r\n\r\nabcd",
         "POST",
         "/",
         "HTTP/1.1",
         {{"content-length", "4"}},
         4,
         "abcd",
         false,
         State::Complete,
         {"line", "header content-length=4", "request"}},
        {"no blank after the colon",
         "POST / HTTP/1.1\r\nContent-Length:4\r\n\r\nabcd",
         "POST",
         "/",
         "HTTP/1.1",
         {},
         0,
         "",
         false,
         State::Complete,
         {"line", "request"}},
        {"length after two blanks",
         "POST / HTTP/1.1\r\nContent-Length:  2\r\n\r\nab",
         "POST",
         "/",
         "HTTP/1.1",
         {{"Content-Length", " 2"}},
         2,
         "ab",
         false,
         State::Complete,
         {"line", "header Content-Length= 2", "request"}},
        {"two equal Content-Lengths",
         "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length:  2\r\n\r\nabc",
         "POST",
         "/",
         "HTTP/1.1",
         {{"Content-Length", "2"}, {"content-length", " 2"}},
         2,
         "ab",
         false,
         State::Complete,
         {"line", "header Content-Length=2", "header content-length= 2", "request"}},
        {"negative length",
         "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nab",
         "POST",
         "/",
         "HTTP/1.1",
         {{"Content-Length", "-1"}},
         -1,
         "",
         false,
         State::Complete,
         {"line", "header Content-Length=-1", "request"}},
        {"keep-alive set",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
         "GET",
         "/",
         "HTTP/1.1",
         {{"Connection", "keep-alive"}},
         0,
         "",
         true,
         State::Complete,
         {"line", "header Connection=keep-alive", "request"}},
        {"keep-alive set then cleared",
         "GET / HTTP/1.1\r\nConnection:  Keep-Alive \r\nConnection: close\r\n\r\n",
         "GET",
         "/",
         "HTTP/1.1",
         {{"Connection", " Keep-Alive "}, {"Connection", "close"}},
         0,
         "",
         false,
         State::Complete,
         {"line", "header Connection= Keep-Alive ", "header Connection=close", "request"}},
        {"two blanks after the colon",
         "GET / HTTP/1.1\r\nX:  v\r\n\r\n",
         "GET",
         "/",
         "HTTP/1.1",
         {{"X", " v"}},
         0,
         "",
         false,
         State::Complete,
         {"line", "header X= v", "request"}},
        {"duplicate names kept",
         "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         "GET",
         "/",
         "HTTP/1.1",
         {{"Host", "a"}, {"Host", "b"}},
         0,
         "",
         false,
         State::Complete,
         {"line", "header Host=a", "header Host=b", "request"}},
        {"a line of blanks ends the headers",
         "GET / HTTP/1.1\r\nHost: x\r\n  \t \r\nrest",
         "GET",
         "/",
         "HTTP/1.1",
         {{"Host", "x"}},
         0,
         "",
         false,
         State::Complete,
         {"line", "header Host=x", "request"}},
        {"lone CR line ends",
         "GET /a HTTP/1.1\rHost: x\r\r",
         "GET",
         "/a",
         "HTTP/1.1",
         {{"Host", "x"}},
         0,
         "",
         false,
         State::Complete,
         {"line", "header Host=x", "request"}},
        {"version keeps further blanks",
         "GET /a HTTP/1.1 and more\r\n\r\n",
         "GET",
         "/a",
         "HTTP/1.1 and more",
         {},
         0,
         "",
         false,
         State::Complete,
         {"line", "request"}},
        {"request line without blanks",
         "HELLO\r\n\r\n",
         "",
         "",
         "",
         {},
         0,
         "",
         false,
         State::Complete,
         {"line", "request"}},
        {"request line with one blank",
         "GET /a\r\n\r\n",
         "GET",
         "",
         "",
         {},
         0,
         "",
         false,
         State::Complete,
         {"line", "request"}},
        {"empty line before the request line",
         "\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n",
         "",
         "",
         "",
         {{"Host", "x"}},
         0,
         "",
         false,
         State::Complete,
         {"line", "header Host=x", "request"}},
        {"a second request is never seen",
         "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nHost: y\r\n\r\n",
         "GET",
         "/a",
         "HTTP/1.1",
         {},
         0,
         "",
         false,
         State::Complete,
         {"line", "request"}},
        {"body still incomplete",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
         "POST",
         "/",
         "HTTP/1.1",
         {{"Content-Length", "5"}},
         5,
         "ab",
         false,
         State::Body,
         {"line", "header Content-Length=5"}},
        {"line feeds alone end no line",
         "GET / HTTP/1.1\nHost: x\n\n",
         "",
         "",
         "",
         {},
         0,
         "",
         false,
         State::RequestLine,
         {}},
        {"line feeds inside a line are dropped",
         "GET /a\n HTTP/1.1\r\nHo\nst: x\r\n\r\n",
         "GET",
         "/a",
         "HTTP/1.1",
         {{"Host", "x"}},
         0,
         "",
         false,
         State::Complete,
         {"line", "header Host=x", "request"}},
    };
    return cases;
}

using Feeder = std::function<void(TWebServerConnection&, const std::string&)>;

// Ways of cutting the same bytes into calls of ReceiveData. A parser that keeps its progress
// between calls correctly gives one result for them all, so the tests run every case through each
// entry.
const std::vector<std::pair<std::string, Feeder>>& Feeders()
{
    static const std::vector<std::pair<std::string, Feeder>> feeders = {
        {"whole", [](TWebServerConnection& c, const std::string& b) { c.ReceiveData(b); }},
        {"byte by byte",
         [](TWebServerConnection& c, const std::string& b) {
             // Puts a call boundary between any two bytes, so each change of state and each
             // half-read line has to survive from one call to the next.
             for (char byte : b)
                 c.ReceiveData(std::string(1, byte));
         }},
        {"split between CR and LF",
         [](TWebServerConnection& c, const std::string& b) {
             // Start of the part not yet delivered; everything before it has been passed on.
             size_t from = 0;
             for (size_t cr = b.find('\r'); cr != std::string::npos; cr = b.find('\r', cr + 1)) {
                 // Each piece ends with its CR, so the matching LF opens the next one.
                 // "A\r\nB\r\n" goes out as "A\r", "\nB\r" and, after the loop, "\n".
                 c.ReceiveData(b.substr(from, cr + 1 - from));
                 from = cr + 1;
             }
             // When the text ends in a CR, as in the case of lone CR line ends, nothing is left
             // and this delivers an empty string, which the parser must take without effect.
             c.ReceiveData(b.substr(from));
         }},
        {"random pieces",
         [](TWebServerConnection& c, const std::string& b) {
             for (const std::string& piece : RandomPieces(b, 7, b.size()))
                 c.ReceiveData(piece);
         }},
    };
    return feeders;
}

} // namespace

// Runs each case through each way of delivery and compares every field, so a difference between
// two deliveries shows up as a failure of one of them. The trace names the case and the delivery,
// since all of them share the same expectations.
TEST(RequestParser, EveryDeliveryGivesTheSameFieldsAndEvents)
{
    for (const RequestCase& expected : RequestCases()) {
        // A table entry such as "line" becomes "conn line" followed by "server line", the order in
        // which the two handlers must have run.
        std::vector<std::string> events;
        for (const std::string& e : expected.events) {
            events.push_back("conn " + e);
            events.push_back("server " + e);
        }
        for (const auto& [mode, feed] : Feeders()) {
            SCOPED_TRACE(expected.name + ", " + mode);
            // A new connection for each delivery, because a connection that has reached Complete
            // reads no further request.
            Recorded r;
            feed(r.connection, expected.bytes);
            const TWebServerConnection& c = r.connection;
            EXPECT_EQ(c.Method, expected.method);
            EXPECT_EQ(c.Target, expected.target);
            EXPECT_EQ(c.Version, expected.version);
            std::vector<std::pair<std::string, std::string>> headers;
            // Headers counts from 1, so the last index is Count() itself.
            for (int i = 1; i <= c.Headers.Count(); ++i)
                headers.emplace_back(c.Headers.Items(i)->Name, c.Headers.Items(i)->Value);
            EXPECT_EQ(headers, expected.headers);
            EXPECT_EQ(c.ContentLength, expected.contentLength);
            EXPECT_EQ(c.Body, expected.body);
            EXPECT_EQ(c.KeepAlive, expected.keepAlive);
            EXPECT_EQ(c.State, expected.state);
            EXPECT_EQ(r.events, events);
            // Parsing alone writes nothing to the client, not even when a request completes; an
            // answer would have to come from a handler, and these only take notes.
            EXPECT_TRUE(r.server.Sends.empty());
        }
    }
}

// Requests a proxy in front could read another way than this parser: refused at the
// header that makes them so, however the bytes arrive.
TEST(RequestParser, TransferEncodingAndTwoDifferentContentLengthsAreRefused)
{
    struct Case {
        // The reason is the part of the message after the fixed "Request refused: ".
        std::string name, bytes, reason;
        std::vector<std::string> events; // the connection's own before the refusal
    };
    // Two lengths are refused for differing, not for being two; the equal pair in the other table
    // passes. The last case matters because 0 is also the length of a connection that has seen no
    // such header: the parser has to know that a 0 was really sent, or the later 5 would pass as
    // the first length.
    const std::vector<Case> cases = {
        {"chunked with a Content-Length",
         "POST /move/1 HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n3\r\n0\r\n\r\n",
         "a Transfer-Encoding header",
         {"line", "header Content-Length=1"}},
        {"Transfer-Encoding alone, any case, any value",
         "GET /data/1 HTTP/1.1\r\ntransfer-ENCODING: identity\r\n\r\n",
         "a Transfer-Encoding header",
         {"line"}},
        {"two Content-Lengths that differ",
         "POST /move/1 HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n23",
         "two Content-Length headers that differ (1 and 2)",
         {"line", "header Content-Length=1"}},
        {"a Content-Length of 0 and another",
         "POST / HTTP/1.1\r\nContent-Length: 0\r\nHost: x\r\ncontent-length: 5\r\n\r\n",
         "two Content-Length headers that differ (0 and 5)",
         {"line", "header Content-Length=0", "header Host=x"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> events;
        for (const std::string& e : c.events) {
            events.push_back("conn " + e);
            events.push_back("server " + e);
        }
        for (const auto& [mode, feed] : Feeders()) {
            SCOPED_TRACE(c.name + ", " + mode);
            Recorded r;
            // Caught by hand, not with EXPECT_THROW, because the text of the message is compared
            // too.
            try {
                feed(r.connection, c.bytes);
                // Reached only if the feed returns. It records a failure and lets the checks below
                // run as well.
                ADD_FAILURE() << "not refused";
            } catch (const ERequestRefused& e) {
                // The transfer case ends in a note in brackets, and the length cases end with
                // their two numbers, as in "Request refused: two Content-Length headers that
                // differ (1 and 2)".
                EXPECT_EQ(e.what(),
                          "Request refused: " + c.reason
                              + (c.reason.starts_with("a Transfer") ? " (bodies are sized by Content-Length only)"
                                                                    : ""));
            }
            // The refused header raises no event on either side: for lengths 1 and 2 just the
            // first is listed, and no request event follows.
            EXPECT_EQ(r.events, events);
            EXPECT_NE(r.connection.State, State::Complete);
            // A refusal also drops the bytes held so far, even when the rest of the request came
            // in the same call.
            EXPECT_TRUE(r.connection.Buffer.empty());
        }
    }
}

TEST(RequestParser, ContentLengthThatIsNoIntegerRaises)
{
    // The last value is made of digits but exceeds 2147483647, the largest 32-bit signed integer,
    // so it must fail to convert and not wrap round. "4x" shows that a valid start is not enough.
    for (const std::string value : {"x", "4x", "", "1.5", "99999999999"}) {
        SCOPED_TRACE("Content-Length: " + value);
        Recorded r;
        EXPECT_THROW(r.connection.ReceiveData("POST / HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n"),
                     EConvertError);
        // A length that does not convert leaves no header behind, so no reader of Headers can meet
        // a value that was never accepted.
        EXPECT_EQ(r.connection.Headers.Count(), 0);
        EXPECT_NE(r.connection.State, State::Complete);
    }
}

TEST(RequestParser, AnErrorOfAHandlerLeavesReceiveDataAtOnce)
{
    Recorded r;
    // Takes the place of the recording handler on the connection's side; the server's handlers
    // stay as they were.
    r.connection.OnNewHeader = [](TWebServerConnection&, TOneHeader&) {
        throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(r.connection.ReceiveData("GET / HTTP/1.1\r\nHost: x\r\nMore: y\r\n\r\n"), std::runtime_error);
    // The error stops everything after it: the server's copy of the header event, the second
    // header line and the request event.
    EXPECT_EQ(r.events, (std::vector<std::string>{"conn line", "server line"}));
    // The header was added before its event fired, so it stays even though the handler failed.
    EXPECT_EQ(r.connection.Headers.Count(), 1);
}

// The bounds on what one peer can make the parser hold.
TEST(RequestParserLimits, LinesUpToTheLimitPassLongerOnesAreRefused)
{
    const size_t max = HttpRequestLimits::MaxLineBytes;
    {
        Recorded r;
        // "GET " and " HTTP/1.1" take 4 + 9 = 13 bytes, so the line is exactly at the limit. Its
        // CR LF does not count towards it.
        r.connection.ReceiveData("GET " + std::string(max - 13, 'a') + " HTTP/1.1\r\n");
        EXPECT_EQ(r.connection.Target.size(), max - 13);
        // The same for a header line, where "X: " takes 3 bytes.
        r.connection.ReceiveData("X: " + std::string(max - 3, 'v') + "\r\n\r\n");
        EXPECT_EQ(r.connection.State, State::Complete);
    }
    // With an empty prefix the long line is the request line; after a full request line it is the
    // first header line. The limit has to hold in both states.
    for (const std::string& prefix : {std::string(), std::string("GET / HTTP/1.1\r\n")}) {
        SCOPED_TRACE(prefix.empty() ? "request line" : "header line");
        Recorded r;
        r.connection.ReceiveData(prefix);
        EXPECT_THROW(r.connection.ReceiveData(std::string(max + 1, 'a') + "\r\n"), ERequestRefused);
        EXPECT_TRUE(r.connection.Buffer.empty());
    }
}

TEST(RequestParserLimits, AnEndlessLineIsRefusedWithoutGrowingTheBuffer)
{
    const size_t max = HttpRequestLimits::MaxLineBytes;
    // Line feeds never become part of a line, but they must count while no CR has come, or a peer
    // could send them without end.
    for (const char filler : {'a', '\n'}) {
        SCOPED_TRACE(filler == 'a' ? "no line break" : "line feeds alone");
        Recorded r;
        r.connection.ReceiveData("GET / HTTP/1.1\r\n");
        const std::string chunk(1000, filler);
        // Chunks taken before the refusal. The bound of 100 ends the loop should the parser never
        // refuse.
        int accepted = 0;
        try {
            for (; accepted < 100; ++accepted) {
                r.connection.ReceiveData(chunk);
                // Checked after each chunk, since the buffer must keep within the limit at every
                // step and not just at the end.
                ASSERT_LE(r.connection.Buffer.size(), max);
            }
        } catch (const ERequestRefused&) {
        }
        // The refusal must come with the first chunk that passes the limit. With a limit of 2500,
        // two chunks of 1000 would be taken and the third, making 3000, refused. The request line
        // sent before does not count, as it had already ended.
        EXPECT_EQ(accepted, int(max / chunk.size()));
        EXPECT_TRUE(r.connection.Buffer.empty());
        // A peer that goes on sending is refused again and never held.
        EXPECT_THROW(for (int i = 0; i < 10; ++i) r.connection.ReceiveData(chunk), ERequestRefused);
        EXPECT_LE(r.connection.Buffer.size(), max);
    }
}

TEST(RequestParserLimits, MoreThanTheMaximumOfHeaderLinesIsRefused)
{
    const int max = HttpRequestLimits::MaxHeaderLines;
    auto headers = [](int n, const std::string& line) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += line + "\r\n";
        return text;
    };
    // A line without a separator is not kept as a header but still counts, so the limit is on
    // lines read and not on entries in Headers.
    for (const std::string line : {"H: v", "no separator"}) {
        SCOPED_TRACE(line);
        Recorded full;
        // Exactly the maximum, then the blank line, which is not counted as a header line.
        full.connection.ReceiveData("GET / HTTP/1.1\r\n" + headers(max, line) + "\r\n");
        EXPECT_EQ(full.connection.State, State::Complete);

        Recorded over;
        // No blank line follows here: the refusal has to come at the line that is one too many,
        // without waiting for the end of the head.
        EXPECT_THROW(over.connection.ReceiveData("GET / HTTP/1.1\r\n" + headers(max + 1, line)), ERequestRefused);
        // An upper bound and not an equality, because the lines without a separator leave Headers
        // empty.
        EXPECT_LE(over.connection.Headers.Count(), max);
        EXPECT_TRUE(over.connection.Buffer.empty());
    }
}

TEST(RequestParserLimits, AHeadUpToTheCapPassesOneByteMoreIsRefused)
{
    const size_t max = HttpRequestLimits::MaxHeadBytes;
    // The request line and header lines of at most MaxLineBytes, each with its CR LF,
    // summing to the cap (the blank line that ends the head is not counted).
    auto head = [](size_t extra) {
        std::string text = "GET / HTTP/1.1\r\n";
        // Goes on while the shortest header line still fits: "H: " is 3 bytes, the value at least
        // 1 and CR LF 2.
        while (text.size() + 2 + 3 + 1 <= max) {
            // Half a line at most, so that no line limit is hit before the cap, and otherwise just
            // what fills the rest. With a cap of 100 and a half line of 50, the 16 bytes of the
            // request line grow by 3 + 50 + 2 to 71, then by 3 + 24 + 2 to 100.
            const size_t value = std::min(HttpRequestLimits::MaxLineBytes / 2, max - text.size() - 2 - 3);
            text += "H: " + std::string(value, 'v') + "\r\n";
        }
        // The loop can stop up to 5 bytes short, too few for another line. The gap and the extra
        // bytes go into the last value, in front of its CR LF, so the number of lines stays the
        // same.
        text.insert(text.size() - 2, std::string(max - text.size() + extra, 'v'));
        return text;
    };
    // Checks the helper itself first; if its sum were off, the two sides of the cap below would
    // prove nothing.
    ASSERT_EQ(head(0).size(), max);
    Recorded fits;
    // The blank line brings the total to 2 bytes over the cap and must still pass, since it is not
    // counted.
    fits.connection.ReceiveData(head(0) + "\r\n");
    EXPECT_EQ(fits.connection.State, State::Complete);
    // The text is max + 3 bytes long, so the largest piece holds the whole head that is 1 byte too
    // long, with only the blank line left for a second call. The smaller pieces reach the cap over
    // many calls.
    for (const size_t piece : {size_t(1), size_t(1000), max + 1}) {
        SCOPED_TRACE(piece);
        Recorded over;
        const std::string text = head(1) + "\r\n";
        EXPECT_THROW(for (size_t at = 0; at < text.size(); at += piece)
                         over.connection.ReceiveData(text.substr(at, piece)),
                     ERequestRefused);
        EXPECT_NE(over.connection.State, State::Complete);
        EXPECT_TRUE(over.connection.Buffer.empty());
    }
}

TEST(RequestParserLimits, ContentLengthOverTheMaximumIsRefused)
{
    // Must stay below the largest 32-bit integer, as max + 1 is computed further down in the same
    // type.
    const int32_t max = HttpRequestLimits::MaxContentLength;
    Recorded fits;
    fits.connection.ReceiveData("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(max) + "\r\n\r\n"
                                + std::string(size_t(max), 'b'));
    EXPECT_EQ(fits.connection.State, State::Complete);
    EXPECT_EQ(fits.connection.Body.size(), size_t(max));

    Recorded over;
    // No body is sent: the announced length alone is enough for the refusal, before any room is
    // needed for it.
    EXPECT_THROW(over.connection.ReceiveData("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(max + 1)
                                             + "\r\n\r\n"),
                 ERequestRefused);
    // The length is judged before anything is stored, so the connection keeps neither the number
    // nor the header, and no header event is raised.
    EXPECT_EQ(over.connection.ContentLength, 0);
    EXPECT_EQ(over.connection.Headers.Count(), 0);
    EXPECT_EQ(over.events, (std::vector<std::string>{"conn line", "server line"}));
}

namespace {

// The arguments of one ResponseHeader call and the exact text it must return.
struct HeaderCase {
    std::string name;
    int32_t statusCode;
    std::string reason, contentType;
    // With -1 no Content-Length line is written; 0 is a real length and gets its line.
    int32_t contentLength;
    std::string serverName;
    std::vector<std::pair<std::string, std::string>> extra;
    // Only a wish: without a length the header says Close all the same, because the client could
    // then find the end of the body only by the end of the connection.
    bool keepAlive;
    std::string expected; // "<server>" stands for ProgramName/ProgramVersion
};

} // namespace

TEST(ResponseHeader, IsWrittenByteForByteInOneSend)
{
    // The lines have a fixed order: status, Server, the extra headers in the order they were
    // added, Content-Type, Content-Length if there is one, Connection. The reason is written as
    // given and not derived from the code, hence "200 ERROR".
    const std::vector<HeaderCase> cases = {
        {"plain answer",
         200,
         "OK",
         "text/plain",
         -1,
         "",
         {},
         false,
         "HTTP/1.1 200 OK\r\nServer: <server>\r\nContent-Type: text/plain\r\n"
         "Connection: Close\r\n\r\n"},
        {"length and keep-alive",
         200,
         "OK",
         "text/plain",
         5,
         "",
         {},
         true,
         "HTTP/1.1 200 OK\r\nServer: <server>\r\nContent-Type: text/plain\r\n"
         "Content-Length: 5\r\nConnection: Keep-Alive\r\n\r\n"},
        {"keep-alive without a length",
         200,
         "OK",
         "text/plain",
         -1,
         "",
         {},
         true,
         "HTTP/1.1 200 OK\r\nServer: <server>\r\nContent-Type: text/plain\r\n"
         "Connection: Close\r\n\r\n"},
        {"length 0 without keep-alive",
         200,
         "OK",
         "text/plain",
         0,
         "",
         {},
         false,
         "HTTP/1.1 200 OK\r\nServer: <server>\r\nContent-Type: text/plain\r\n"
         "Content-Length: 0\r\nConnection: Close\r\n\r\n"},
        {"extra headers after Server",
         200,
         "OK",
         "text/plain",
         -1,
         "",
         {{"A", "1"}, {"B", "2"}},
         false,
         "HTTP/1.1 200 OK\r\nServer: <server>\r\nA: 1\r\nB: 2\r\nContent-Type: text/plain\r\n"
         "Connection: Close\r\n\r\n"},
        {"any status code in decimal digits",
         503,
         "BUSY",
         "text/plain",
         -1,
         "",
         {},
         false,
         "HTTP/1.1 503 BUSY\r\nServer: <server>\r\nContent-Type: text/plain\r\n"
         "Connection: Close\r\n\r\n"},
        {"error answer",
         400,
         "ERROR",
         "text/plain",
         -1,
         "",
         {},
         false,
         "HTTP/1.1 400 ERROR\r\nServer: <server>\r\nContent-Type: text/plain\r\n"
         "Connection: Close\r\n\r\n"},
        {"html page",
         200,
         "ERROR",
         "text/html",
         -1,
         "",
         {},
         false,
         "HTTP/1.1 200 ERROR\r\nServer: <server>\r\nContent-Type: text/html\r\n"
         "Connection: Close\r\n\r\n"},
        {"server name given, empty content type",
         200,
         "OK",
         "",
         -1,
         "Other/2",
         {},
         false,
         "HTTP/1.1 200 OK\r\nServer: Other/2\r\nContent-Type: \r\nConnection: Close\r\n\r\n"},
    };
    const std::string server = ProgramName + "/" + ProgramVersion;
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TWebClient_Header extra;
        for (const auto& [name, value] : c.extra)
            extra.Add(NewOneHeader(name, value));
        std::string expected = c.expected;
        // Replaces the 8 characters of the placeholder. The case that gives its own server name
        // has none, and its text is compared as it stands.
        if (const size_t at = expected.find("<server>"); at != std::string::npos)
            expected.replace(at, 8, server);
        // A case without extra headers passes a null pointer, not an empty list, so the table
        // covers both ways of calling.
        EXPECT_EQ(TWebServerConnection::ResponseHeader("HTTP/1.1", c.statusCode, c.reason, c.contentType,
                                                       c.contentLength, c.serverName,
                                                       c.extra.empty() ? nullptr : &extra, c.keepAlive),
                  expected);
    }
}

// A HEAD is answered with the response header alone: the connection cuts what its
// writer sends after the blank line, wherever that falls among pieces and sends.
TEST(ResponseHeader, AHeadRequestIsSentTheHeaderAlone)
{
    // 30 bytes, the last four being the blank line's "\r\n\r\n"; the cuts in the table below are
    // measured from this.
    const std::string head = "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n";
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> sends; // the writer's sends, in pieces
    };
    // The third case spreads the four closing bytes over three pieces as "\r", "\n\r" and "\n", so
    // the search has to carry its progress from piece to piece. In the last case a second CR
    // follows the first: it breaks the match but also begins a new one. A search that fell back to
    // nothing there would miss the end and let "body" through.
    const std::vector<Case> cases = {
        {"one text", {{head + "data\r\nan20|20"}}},
        {"header and body as pieces of one send", {{head, "data\r\n", "an20|20"}}},
        {"the blank line split over pieces", {{head.substr(0, head.size() - 3), "\n\r", "\ndata"}}},
        {"the body in later sends", {{head}, {"ok"}, {"more"}}},
        {"the header over several sends", {{head.substr(0, 10)}, {head.substr(10, 15)}, {head.substr(25) + "ok"}}},
        {"CR before the blank line", {{"HTTP/1.1 200 OK\r\r\n\r\nbody"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GET is the counterpart: the same sends must come out whole, which shows that the cut
        // depends on the method.
        for (const std::string method : {"HEAD", "GET"}) {
            SCOPED_TRACE(method);
            TRecordedSends fake;
            TWebServerConnection connection(fake, 9);
            // The request has to be read before the first send, since the connection learns the
            // method from it.
            connection.ReceiveData(method + " /data/1 HTTP/1.1\r\n\r\n");
            std::string written;
            for (const auto& send : c.sends) {
                // The views point into the strings of the table, which outlive the call.
                const std::vector<std::string_view> pieces(send.begin(), send.end());
                connection.Send(pieces);
                for (const std::string& piece : send)
                    written += piece;
            }
            // One send out for each of the writer's, so the events stay as for a GET.
            ASSERT_EQ(fake.Texts().size(), c.sends.size());
            std::string sent;
            for (const std::string& text : fake.Texts())
                sent += text;
            // The 4 keeps the blank line itself in what is sent. Sends that lie wholly in the body
            // still arrive, but with no bytes, so joining them adds nothing.
            EXPECT_EQ(sent, method == "GET" ? written : written.substr(0, written.find("\r\n\r\n") + 4));
        }
    }
}

TEST(ResponseHeader, SendsAndCloseGoToTheServerSide)
{
    TRecordedSends fake;
    TWebServerConnection connection(fake, 9);
    connection.SendText("ok\r\n");
    connection.SendText("");
    const std::string_view pieces[] = {"a", "", "bc"};
    // Three pieces, one of them empty, make one send and are joined in order to "abc".
    connection.Send(pieces);
    // Sending by itself does not mark the connection as closing; only Close does.
    EXPECT_FALSE(connection.Closing);
    connection.Close();
    EXPECT_TRUE(connection.Closing);
    EXPECT_EQ(fake.Texts(), (std::vector<std::string>{"ok\r\n", "", "abc"}));
    // The server side is asked once, with the id the connection was built with.
    EXPECT_EQ(fake.Disconnected, std::vector<int64_t>{9});
}
