// The web client against scripted servers on 127.0.0.1 and against Python's
// http.server, with the Qt event loop running.
#include "TestHttpServer.h"
#include "TestSupport.h"

#include "Application.h"
#include "uConsts.h"
#include "uSocketThread.h"
#include "uWebClient.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "uText.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The User-Agent line expected when a row leaves its agent empty. It carries its own line ending,
// so it can be spliced between two other header lines.
const std::string Agent = "User-Agent: Tavvik_Test/0.1\r\n";

// Every event of one web client, in order.
struct WebEvents {
    // The handlers capture this object by address, so it must stay in place while the client can
    // still raise events. A test may replace a handler afterwards; the events of that kind then no
    // longer reach Log or Then.
    explicit WebEvents(TWebClient& client)
    {
        client.OnGetAnswer = [this](TWebClient* sender) { Add(sender, "GetAnswer"); };
        client.OnNewHeader = [this](TWebClient* sender, TOneHeader* h) {
            Add(sender, "NewHeader " + h->Name + ": " + h->Value);
        };
        client.OnStartOfDataArrival = [this](TWebClient* sender) { Add(sender, "StartOfDataArrival"); };
        client.OnDataArrival = [this](TWebClient* sender, const std::string& piece) {
            Add(sender, "DataArrival " + piece);
        };
        client.OnEndOfDataArrival = [this](TWebClient* sender) { Add(sender, "EndOfDataArrival"); };
        client.OnClosed = [this](TWebClient* sender) { Add(sender, "Closed"); };
        client.OnError = [this](TWebClient* sender, int32_t number, const std::string& message) {
            Add(sender, "Error " + std::to_string(number) + " \"" + message + "\"");
        };
        expected_ = &client;
    }

    void Add(TWebClient* sender, const std::string& entry)
    {
        // The pointer is compared and not followed, so this check needs nothing from the client
        // object itself.
        EXPECT_EQ(sender, expected_) << entry;
        Log.push_back(entry);
        // Runs after the entry is stored and still inside the client's event, so a test can react
        // in the middle of an answer, for example by shutting the client down.
        if (Then)
            Then(entry);
    }

    // Compares whole entries: "Error" does not find "Error 0 \"Server disconnected\"". The tests
    // that look for a prefix use rfind(prefix, 0) instead.
    bool Has(const std::string& entry) const { return std::find(Log.begin(), Log.end(), entry) != Log.end(); }

    std::vector<std::string> Log;
    std::function<void(const std::string& entry)> Then; // runs after each event is recorded

private:
    TWebClient* expected_;
};

// The count is not tied to one client, so a thread left by an earlier test would hold this up too.
// The result is false when the count does not reach zero within the wait.
bool WorkersEnded()
{
    return WaitUntil([] { return TSocketThread::Running() == 0; });
}

// Covers the common request: no referer, no body, no extra headers, and an empty agent that makes
// the client send its default one. The content type is passed although a request without a body
// carries no Content-Type line.
void Get(TWebClient& client, const std::string& url, bool keepAlive = false)
{
    client.GetPage(url, "GET", "HTTP/1.1", "", "", "", "application/x-www-form-urlencoded", nullptr, keepAlive);
}

std::string Url(const TestHttpServer& server, const std::string& path = "/")
{
    return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

// Proxy settings as the web client copies them at construction.
class WebClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Under ThreadSanitizer the first blocking call into the main thread of a
        // process takes a few hundred milliseconds; it is made here, so that it does
        // not fall into the 100 ms send delay of a test.
        std::atomic<bool> warmedUp{false};
        // RunOnMainThread needs the main thread to take the call, so it is made from a second
        // thread while WaitUntil keeps the main thread's events running. The join comes before the
        // assertion because ASSERT_TRUE returns from SetUp, and destroying a std::thread that is
        // still joinable ends the process.
        std::thread warmUp([&] { platform::RunOnMainThread([&] { warmedUp = true; }); });
        const bool done = WaitUntil([&] { return warmedUp.load(); });
        warmUp.join();
        ASSERT_TRUE(done);
        ASSERT_TRUE(WorkersEnded());
        savedProxyServer_ = ProxyServer;
        savedProxyPort_ = ProxyPort;
        // An empty server and port 0 mean a direct connection, whatever was set before. A test
        // that wants a proxy must set both before it constructs its TWebClient.
        ProxyServer = "";
        ProxyPort = 0;
    }
    void TearDown() override
    {
        ProxyServer = savedProxyServer_;
        ProxyPort = savedProxyPort_;
        // By now the locals of the test body are destroyed, so this also checks that destroying
        // the client and the server leaves no socket thread running.
        EXPECT_TRUE(WorkersEnded());
    }

private:
    std::string savedProxyServer_;
    int32_t savedProxyPort_ = 0;
};

struct RequestCase {
    const char* Name;
    bool ViaProxy;
    std::string URL; // "{port}" stands for the test server's port
    std::string Method;
    std::string Version;
    std::string Referer;
    std::string UserAgent;
    // When empty, the expected request has neither a Content-Length nor a Content-Type line.
    std::string Body;
    std::vector<std::pair<std::string, std::string>> ExtraHeaders;
    bool KeepAlive;
    // The complete request, byte for byte, including the order of the header lines. It may contain
    // "{port}" like the URL, since the port is known only once the server runs.
    std::string Expected;
};

void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.Name;
}

std::string WithPort(std::string text, int port)
{
    for (size_t at; (at = text.find("{port}")) != std::string::npos;)
        text.replace(at, 6, std::to_string(port));
    return text;
}

class RequestBytesTest : public WebClientTest, public ::testing::WithParamInterface<RequestCase> {};

} // namespace

// Sends one request built from the table row to a server that records it and answers with a
// two-byte body. The comparison waits for "Closed", when the whole exchange is over.
TEST_P(RequestBytesTest, TheServerReceivesExactlyTheseBytes)
{
    const RequestCase& c = GetParam();
    TestHttpServer server([](TestPeer& peer) {
        peer.ReadRequest();
        peer.Send(TestHttpServer::Answer("Content-Length: 2\r\n", "ok"));
        peer.Close();
    });
    // The test server itself plays the proxy, so the host game.test in the proxy rows need not
    // exist. This must happen before the client is constructed, because the client takes its copy
    // of the settings there.
    if (c.ViaProxy) {
        ProxyServer = "127.0.0.1";
        ProxyPort = server.Port();
    }
    TWebClient client;
    WebEvents events(client);
    // Lives until the end of the test, so the pointer handed to GetPage stays valid for the whole
    // exchange.
    TWebClient_Header extra;
    for (const auto& [name, value] : c.ExtraHeaders)
        extra.Add(NewOneHeader(name, value));
    client.GetPage(WithPort(c.URL, server.Port()), c.Method, c.Version, c.Referer, c.UserAgent, c.Body,
                   "application/x-www-form-urlencoded", c.ExtraHeaders.empty() ? nullptr : &extra, c.KeepAlive);
    ASSERT_TRUE(WaitUntil([&] { return events.Has("Closed"); }));
    // Comparing the whole list also checks that exactly one request arrived.
    EXPECT_EQ(server.Requests(), std::vector<std::string>{WithPort(c.Expected, server.Port())});
    EXPECT_EQ(events.Log.back(), "Closed");
    EXPECT_EQ(client.Answer.Body, "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestBytesTest,
    ::testing::Values(
        RequestCase{"get_direct_other_port",
                    false,
                    "http://127.0.0.1:{port}/path?q=1",
                    "GET",
                    "HTTP/1.1",
                    "",
                    "",
                    "",
                    {},
                    false,
                    "GET /path?q=1 HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:{port}\r\n" + Agent
                        + "Accept-Language: de\r\nConnection: Close\r\n\r\n"},
        RequestCase{"post_with_referer_and_extra_headers",
                    false,
                    "HTTP://127.0.0.1:{port}",
                    "POST",
                    "HTTP/1.1",
                    "http://ref.test/",
                    "",
                    "a=1&b=2",
                    {{"X-One", "1"}, {"X-Two", "2"}},
                    false,
                    "POST / HTTP/1.1\r\nReferer: http://ref.test/\r\nAccept: */*\r\nHost: 127.0.0.1:{port}\r\n"
                        + Agent
                        + "Accept-Language: de\r\nContent-Length: 7\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nX-One: 1\r\nX-Two: 2\r\n"
                          "Connection: Close\r\n\r\na=1&b=2"},
        RequestCase{"proxy_port_80",
                    true,
                    "http://game.test/x",
                    "GET",
                    "HTTP/1.1",
                    "",
                    "",
                    "",
                    {},
                    false,
                    "GET http://game.test/x HTTP/1.1\r\nAccept: */*\r\nHost: game.test\r\n" + Agent
                        + "Accept-Language: de\r\nConnection: Close\r\n\r\n"},
        RequestCase{"proxy_other_port",
                    true,
                    "game.test:8080/x",
                    "POST",
                    "HTTP/1.1",
                    "",
                    "",
                    "b",
                    {},
                    false,
                    "POST http://game.test:8080/x HTTP/1.1\r\nAccept: */*\r\nHost: game.test:8080\r\n" + Agent
                        + "Accept-Language: de\r\nContent-Length: 1\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nConnection: Close\r\n\r\nb"},
        RequestCase{"http_1_0_has_no_host_line",
                    false,
                    "http://127.0.0.1:{port}/",
                    "GET",
                    "HTTP/1.0",
                    "",
                    "",
                    "",
                    {},
                    false,
                    "GET / HTTP/1.0\r\nAccept: */*\r\n" + Agent
                        + "Accept-Language: de\r\nConnection: Close\r\n\r\n"},
        RequestCase{"keep_alive_and_own_agent",
                    false,
                    "http://127.0.0.1:{port}/",
                    "GET",
                    "HTTP/1.1",
                    "",
                    "Agent/2",
                    "",
                    {},
                    true,
                    "GET / HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: Agent/2\r\n"
                    "Accept-Language: de\r\nConnection: Keep-Alive\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Without a Content-Length the close of the connection marks the end of the body, so
// EndOfDataArrival is expected only after both pieces and directly before Closed.
TEST_F(WebClientTest, AnAnswerWithoutLengthEndsWhenTheServerCloses)
{
    // The gates keep the two pieces apart. Sent back to back, they could reach the client in one
    // read and give a single DataArrival, as TCP keeps no boundaries between sends. They are
    // declared before the server, whose script refers to them, and so outlive it.
    TestGate firstPieceSeen;
    TestGate secondPieceSeen;
    TestHttpServer server([&](TestPeer& peer) {
        peer.ReadRequest();
        peer.Send(TestHttpServer::Answer("Server: t\r\n", "part1"));
        if (firstPieceSeen.Wait())
            peer.Send("part2");
        if (secondPieceSeen.Wait())
            peer.Close();
    });
    TWebClient client;
    WebEvents events(client);
    // Each gate opens when the client has reported a piece: "part1" lets the server send "part2",
    // and "part2" lets it close.
    events.Then = [&](const std::string& entry) {
        if (entry == "DataArrival part1")
            firstPieceSeen.Open();
        if (entry == "DataArrival part2")
            secondPieceSeen.Open();
    };
    Get(client, Url(server));
    ASSERT_TRUE(WaitUntil([&] { return events.Has("Closed"); }));
    const std::vector<std::string> expected = {"GetAnswer",
                                               "NewHeader Server: t",
                                               "StartOfDataArrival",
                                               "DataArrival part1",
                                               "DataArrival part2",
                                               "EndOfDataArrival",
                                               "Closed"};
    EXPECT_EQ(events.Log, expected);
    EXPECT_EQ(client.Answer.Body, "part1part2");
    EXPECT_EQ(client.Answer.StatusCode, 200);
    EXPECT_EQ(client.GetURL(), Url(server));
}

// The answer announces 10 bytes and delivers 3. The close then counts as a broken answer: an error
// with number 0 takes the place of EndOfDataArrival, and Closed still follows.
TEST_F(WebClientTest, FewerBytesThanAnnouncedReportServerDisconnectedThenClosed)
{
    TestHttpServer server([](TestPeer& peer) {
        peer.ReadRequest();
        peer.Send(TestHttpServer::Answer("Content-Length: 10\r\n", "abc"));
        peer.Close();
    });
    TWebClient client;
    WebEvents events(client);
    Get(client, Url(server));
    ASSERT_TRUE(WaitUntil([&] { return events.Has("Closed"); }));
    const std::vector<std::string> expected = {"GetAnswer",
                                               "NewHeader Content-Length: 10",
                                               "StartOfDataArrival",
                                               "DataArrival abc",
                                               "Error 0 \"Server disconnected\"",
                                               "Closed"};
    EXPECT_EQ(events.Log, expected);
}

namespace {

// Each row: an answer as a proxy or a compressing server frames it, sent before the
// server closes; whether the request asks for gzip; the events the client raises.
struct FramedCase {
    const char* Name;
    // A function, so the answer is built when the server's script sends it and not when the table
    // is set up.
    std::function<std::string()> Answer;
    bool AcceptGzip;
    // Holds no DataArrival entries, because the test replaces that handler and collects the pieces
    // itself.
    std::vector<std::string> Expected;
};

void PrintTo(const FramedCase& c, std::ostream* os)
{
    *os << c.Name;
}

class FramedAnswerTest : public WebClientTest, public ::testing::WithParamInterface<FramedCase> {};

} // namespace

// Runs one framed answer through the client and checks the event order, the agreement between the
// reported pieces and the stored body, and whether the request offered gzip.
TEST_P(FramedAnswerTest, TheBodyEndsWhereItsFramingSays)
{
    const FramedCase& c = GetParam();
    TestHttpServer server([&](TestPeer& peer) {
        peer.ReadRequest();
        peer.Send(c.Answer());
        peer.Close();
    });
    TWebClient client;
    // Must be set before the request goes out, since it decides whether the Accept-Encoding line
    // is sent.
    client.AcceptGzip = c.AcceptGzip;
    WebEvents events(client);
    std::string body;
    // Replaces the handler installed by WebEvents, so it must come after that object is
    // constructed. How the body is split into pieces depends on the reads and would make the log
    // unpredictable; only the joined text is compared.
    client.OnDataArrival = [&](TWebClient*, const std::string& piece) { body += piece; };
    Get(client, Url(server));
    ASSERT_TRUE(WaitUntil([&] { return events.Has("Closed"); }));
    EXPECT_EQ(events.Log, c.Expected);
    EXPECT_EQ(body, client.Answer.Body);
    const std::vector<std::string> requests = server.Requests();
    // An assertion and not an expectation, because the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].find("Accept-Encoding: gzip\r\n") != std::string::npos, c.AcceptGzip);
}

// In the first row the end of the chunks gives EndOfDataArrival before Closed. In the second a
// chunk announces 5 bytes but only "log" arrives, so the close becomes an error. In the third the
// text is compressed first and chunked afterwards, so the client has to undo the chunks before it
// can unpack the body.
INSTANTIATE_TEST_SUITE_P(
    Table, FramedAnswerTest,
    ::testing::Values(
        FramedCase{"chunked_as_nginx_sends_it",
                   [] {
                       return TestHttpServer::Answer("Transfer-Encoding: chunked\r\n",
                                                     TestHttpServer::Chunked("login\r\n7", 3));
                   },
                   false,
                   {"GetAnswer", "NewHeader Transfer-Encoding: chunked", "StartOfDataArrival", "EndOfDataArrival",
                    "Closed"}},
        FramedCase{"chunked_cut_short",
                   [] { return TestHttpServer::Answer("Transfer-Encoding: chunked\r\n", "5\r\nlog"); },
                   false,
                   {"GetAnswer", "NewHeader Transfer-Encoding: chunked", "StartOfDataArrival",
                    "Error 0 \"Server disconnected\"", "Closed"}},
        FramedCase{"gzip_in_chunks_when_asked",
                   [] {
                       return TestHttpServer::Answer("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                                                     TestHttpServer::Chunked(TestHttpServer::Gzipped("ok\r\n"),
                                                                             4));
                   },
                   true,
                   {"GetAnswer", "NewHeader Content-Encoding: gzip", "NewHeader Transfer-Encoding: chunked",
                    "StartOfDataArrival", "EndOfDataArrival", "Closed"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// The server closes as soon as it has accepted, before the client's delayed send. The single error
// is the whole log: neither GetAnswer nor Closed may appear. Waiting for the worker threads before
// comparing gives a stray later event time to show up.
TEST_F(WebClientTest, AConnectionClosedBeforeTheRequestIsWrittenIsServerCancelled)
{
    TestHttpServer server([](TestPeer& peer) { peer.Close(); });
    TWebClient client;
    WebEvents events(client);
    Get(client, Url(server));
    ASSERT_TRUE(WaitUntil([&] { return !events.Log.empty(); }));
    ASSERT_TRUE(WorkersEnded());
    EXPECT_EQ(events.Log, std::vector<std::string>{"Error 0 \"Server cancelled\""});
}

// When no connection came about there is nothing to close, so the system's error number with an
// empty text is the one event expected.
TEST_F(WebClientTest, ARefusedConnectionGivesTheSocketErrorAndNoClosed)
{
    TWebClient client;
    WebEvents events(client);
    Get(client, "http://127.0.0.1:" + std::to_string(TestHttpServer::UnusedPort()) + "/");
    ASSERT_TRUE(WaitUntil([&] { return !events.Log.empty(); }));
    // The error is already logged here; the extra 100 ms would let a wrongly raised Closed arrive
    // before the comparison.
    ProcessEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(events.Log, std::vector<std::string>{"Error " + std::to_string(ECONNREFUSED) + " \"\""});
    EXPECT_EQ(client.GetSocketClient()->GetState(), SocketState_NotConnected);
}

// With a proxy configured, an https URL is refused with a TLS error instead of being sent through
// it. The proxy's count of accepted connections must stay 0, which shows that the refusal comes
// before any contact.
TEST_F(WebClientTest, AnHttpsUrlDoesNotGoThroughThePlainProxy)
{
    TestHttpServer proxy([](TestPeer& peer) { peer.Close(); });
    ProxyServer = "127.0.0.1";
    ProxyPort = proxy.Port();
    TWebClient client;
    WebEvents events(client);
    // Nothing listens on this port, so a client that went around the proxy and connected directly
    // would fail with a different error than the one expected below.
    Get(client, "https://127.0.0.1:" + std::to_string(TestHttpServer::UnusedPort()) + "/");
    ASSERT_TRUE(WaitUntil([&] { return !events.Log.empty(); }));
    ProcessEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(events.Log, std::vector<std::string>{"Error " + std::to_string(SocketError_Tls)
                                                   + " \"an https:// server URL does not go through the proxy "
                                                     "server of the settings\""});
    EXPECT_EQ(proxy.Accepted(), 0);
}

// The script serves both requests on one connection, so a client that opened a second one would
// not get its answer from the second half. The second answer lacks the Keep-Alive line and is
// followed by the close that ends the test.
TEST_F(WebClientTest, AKeptAliveConnectionIsReusedForTheNextRequest)
{
    TestHttpServer server([](TestPeer& peer) {
        peer.ReadRequest();
        peer.Send(TestHttpServer::Answer("Content-Length: 3\r\nConnection: Keep-Alive\r\n", "one"));
        peer.ReadRequest();
        peer.Send(TestHttpServer::Answer("Content-Length: 3\r\n", "two"));
        peer.Close();
    });
    TWebClient client;
    WebEvents events(client);
    Get(client, Url(server, "/1"), true);
    // Waits for the end of the body and not for Closed, as the connection stays open here.
    // Content-Length tells the client that the answer is complete after 3 bytes.
    ASSERT_TRUE(WaitUntil([&] { return events.Has("EndOfDataArrival"); }));
    EXPECT_TRUE(client.Answer.KeepAlive);
    Get(client, Url(server, "/2"), true);
    ASSERT_TRUE(WaitUntil([&] { return events.Has("Closed"); }));
    EXPECT_EQ(server.Accepted(), 1);
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // 20 characters cover the request line (15), its line ending (2) and "Acc" (3), enough to show
    // that the second request starts cleanly on the reused connection.
    EXPECT_EQ(requests[1].substr(0, 20), "GET /2 HTTP/1.1\r\nAcc");
    // The body is "two" and not "onetwo": a new request starts with an empty answer.
    EXPECT_EQ(client.Answer.Body, "two");
}

namespace {

// Shutting the web client down from inside one of its events: nothing follows.
struct ShutdownCase {
    const char* Name;
    // Matched as a prefix, so "NewHeader" stands for the first header event whatever its name and
    // value.
    std::string Event;  // the first event whose handler shuts the client down
    std::string Answer; // what the server sends before it closes
    std::vector<std::string> Expected;
};

void PrintTo(const ShutdownCase& c, std::ostream* os)
{
    *os << c.Name;
}

// Must agree with FullEvents below: a changed header or body here needs the same change there. The
// length of 4 matches "body", so the end of the data does not depend on the close.
const std::string FullAnswer = TestHttpServer::Answer("Content-Length: 4\r\nX-A: 1\r\n", "body");
const std::vector<std::string> FullEvents = {
    "GetAnswer",        "NewHeader Content-Length: 4",
    "NewHeader X-A: 1", "StartOfDataArrival",
    "DataArrival body", "EndOfDataArrival",
    "Closed",
};

// Copies the events up to and including the first that starts with the given text.
// EventsUpTo("NewHeader") yields "GetAnswer" and "NewHeader Content-Length: 4" and leaves out the
// second header. Text that matches nothing returns the full list.
std::vector<std::string> EventsUpTo(const std::string& last)
{
    std::vector<std::string> events;
    for (const std::string& e : FullEvents) {
        events.push_back(e);
        if (e.rfind(last, 0) == 0)
            break;
    }
    return events;
}

class ShutdownInEventTest : public WebClientTest, public ::testing::WithParamInterface<ShutdownCase> {};

} // namespace

// Calls Shutdown from inside the chosen event. Closed must not follow, so the test waits for its
// own flag and then for the worker threads before it compares the log.
TEST_P(ShutdownInEventTest, NoEventFollowsAndTheThreadsEnd)
{
    const ShutdownCase& c = GetParam();
    TestHttpServer server([&](TestPeer& peer) {
        peer.ReadRequest();
        peer.Send(c.Answer);
        peer.Close();
    });
    TWebClient client;
    WebEvents events(client);
    bool shutDown = false;
    events.Then = [&](const std::string& entry) {
        // The flag is set before the call, so even an event raised during Shutdown could not start
        // a second one.
        if (!shutDown && entry.rfind(c.Event, 0) == 0) {
            shutDown = true;
            client.Shutdown();
        }
    };
    Get(client, Url(server));
    ASSERT_TRUE(WaitUntil([&] { return shutDown; }));
    ASSERT_TRUE(WorkersEnded());
    EXPECT_EQ(events.Log, c.Expected);
}

// The first five rows stop the same answer at successive events. In "EndOfDataArrival_at_close"
// there is no length, so the end of the data and Closed stem from the same close, and the second
// must be held back. In "Error_before_Closed" 9 bytes are announced and none sent, and the
// shutdown happens between the error and the Closed that would follow it.
INSTANTIATE_TEST_SUITE_P(
    Table, ShutdownInEventTest,
    ::testing::Values(
        ShutdownCase{"GetAnswer", "GetAnswer", FullAnswer, EventsUpTo("GetAnswer")},
        ShutdownCase{"NewHeader", "NewHeader", FullAnswer, EventsUpTo("NewHeader")},
        ShutdownCase{"StartOfDataArrival", "StartOfDataArrival", FullAnswer, EventsUpTo("StartOfDataArrival")},
        ShutdownCase{"DataArrival", "DataArrival", FullAnswer, EventsUpTo("DataArrival")},
        ShutdownCase{"EndOfDataArrival", "EndOfDataArrival", FullAnswer, EventsUpTo("EndOfDataArrival")},
        ShutdownCase{"EndOfDataArrival_at_close",
                     "EndOfDataArrival",
                     TestHttpServer::Answer("", "body"),
                     {"GetAnswer", "StartOfDataArrival", "DataArrival body", "EndOfDataArrival"}},
        ShutdownCase{"Error_before_Closed",
                     "Error",
                     TestHttpServer::Answer("Content-Length: 9\r\n", ""),
                     {"GetAnswer", "NewHeader Content-Length: 9", "StartOfDataArrival",
                      "Error 0 \"Server disconnected\""}}),
    [](const auto& info) { return std::string(info.param.Name); });

// An owner reacts to Closed by shutting the client down and dropping it. Closed must be logged
// exactly once, so the shutdown may not raise it again.
TEST_F(WebClientTest, TheOwnerMayLetGoOfTheClientInOnClosed)
{
    TestHttpServer server([](TestPeer& peer) {
        peer.ReadRequest();
        peer.Send(TestHttpServer::Answer("", "bye"));
        peer.Close();
    });
    auto client = std::make_unique<TWebClient>();
    WebEvents events(*client);
    events.Then = [&](const std::string& entry) {
        if (entry != "Closed")
            return;
        // As the client's main interface does: shut down now, release after the event.
        client->Shutdown();
        // The release is posted because resetting here would destroy the client, along with the
        // handler being run, while its own code is still on the call stack. The reference to the
        // local pointer stays valid, as the test waits until it is null.
        platform::PostToMainThread([&] { client.reset(); });
    };
    Get(*client, Url(server));
    ASSERT_TRUE(WaitUntil([&] { return client == nullptr; }));
    ASSERT_TRUE(WorkersEnded());
    EXPECT_EQ(events.Log.back(), "Closed");
    EXPECT_EQ(std::count(events.Log.begin(), events.Log.end(), "Closed"), 1);
}

// Here the destructor alone has to end the exchange, with no Shutdown before it. The answer has no
// length and the server keeps the connection open, so the client is still waiting for data when it
// is released.
TEST_F(WebClientTest, ReleasingTheClientInTheMiddleOfAnAnswerIsSafe)
{
    TestGate released;
    TestHttpServer server([&](TestPeer& peer) {
        peer.ReadRequest();
        peer.Send(TestHttpServer::Answer("", "first"));
        // The script goes on only after the release and then waits for the client's side to close,
        // so the server cannot be what ended the connection.
        if (released.Wait())
            peer.WaitForClientClose();
    });
    auto client = std::make_unique<TWebClient>();
    WebEvents events(*client);
    events.Then = [&](const std::string& entry) {
        if (entry == "DataArrival first")
            platform::PostToMainThread([&] {
                client.reset();
                released.Open();
            });
    };
    Get(*client, Url(server));
    ASSERT_TRUE(WaitUntil([&] { return client == nullptr; }));
    ASSERT_TRUE(WorkersEnded());
    // Neither EndOfDataArrival nor Closed may come from a client that was released in the middle
    // of an answer.
    EXPECT_EQ(events.Log.back(), "DataArrival first");
}

namespace {

// python3 -m http.server on 127.0.0.1 and a port of its choice, in a folder. Started
// with fork and exec (QProcess's vfork-style start confuses ThreadSanitizer), ended
// by its process id.
class PythonHttpServer {
public:
    explicit PythonHttpServer(const std::string& folder)
    {
        int out[2];
        // With O_CLOEXEC both pipe ends close when python3 starts; the copies made by dup2 lack
        // that flag and stay open as its output. If the pipe fails, both members keep -1 and
        // Port() returns "".
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Standard output and standard error share the pipe, so an error message from Python
            // ends up in Banner() as well. The -u option switches off buffering, which would
            // otherwise hold the banner back, and port "0" lets the system choose a free port.
            dup2(out[1], 1);
            dup2(out[1], 2);
            execlp("python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                   folder.c_str(), "0", static_cast<char*>(nullptr));
            // Reached only when python3 could not be started. _exit skips the exit handlers and
            // the flushing of buffers that the child inherited from the test process.
            _exit(127);
        }
        // The parent must give up its write end, or read would not report the end of the output
        // after Python has ended.
        close(out[1]);
        output_ = out[0];
    }

    ~PythonHttpServer()
    {
        // The check matters: kill with process id -1, the value after a failed start, would signal
        // every process the user may signal. The waitpid call collects the ended child, so no
        // zombie remains.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0)
            close(output_);
    }

    // The port from the start-up banner, or "" when none appeared within the timeout.
    std::string Port(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The banner can arrive in several reads, so the loop adds to it until the port is
        // complete. Each poll gets only the time left until the deadline, which bounds the whole
        // wait and not just one step.
        while (pid_ > 0 && PortInBanner().empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                return "";
            char buffer[512];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            // 0 is the end of the output, meaning Python has ended without naming a port; what it
            // did write stays in the banner.
            if (n <= 0)
                return "";
            banner_.append(buffer, size_t(n));
        }
        return pid_ > 0 ? PortInBanner() : "";
    }

    const std::string& Banner() const { return banner_; }

private:
    // The digits after "port " in "Serving HTTP on 127.0.0.1 port 40123 (...)".
    std::string PortInBanner() const
    {
        const size_t at = banner_.find("port ");
        if (at == std::string::npos)
            return "";
        const size_t end = banner_.find_first_not_of("0123456789", at + 5);
        // The number counts only once a character other than a digit follows it. If a read stops
        // at "port 401", the result is still "" and Port() reads on; with "port 40123 (" it is
        // "40123". The 5 is the length of "port ".
        return end == std::string::npos || end == at + 5 ? "" : banner_.substr(at + 5, end - at - 5);
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string banner_;
};

} // namespace

TEST_F(WebClientTest, FetchesAFileFromPythonsHttpServer)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    std::string content;
    // Gives 2890 bytes: 10 lines of 8, 90 of 9 and 200 of 10, counting both characters of each
    // line ending.
    for (int i = 0; i < 300; ++i)
        content += "line " + std::to_string(i) + "\r\n";
    WriteFileBytes(folder.path().toStdString() + "/hello.txt", content);

    // Declared after the folder, so the server is stopped before the folder it serves is removed.
    PythonHttpServer python(folder.path().toStdString());
    const std::string port = python.Port();
    // No output at all is taken as Python not being available, since a failed exec writes nothing.
    // Output without a port is a failure, reported with the text that Python wrote.
    if (port.empty() && python.Banner().empty())
        GTEST_SKIP() << "python3 did not start";
    ASSERT_FALSE(port.empty()) << python.Banner();

    TWebClient client;
    WebEvents events(client);
    Get(client, "http://127.0.0.1:" + port + "/hello.txt");
    // The limit on the log ends the wait early if the client keeps raising events without reaching
    // Closed.
    ASSERT_TRUE(WaitUntil([&] { return events.Has("Closed") || events.Log.size() > 200; }));

    EXPECT_EQ(client.Answer.StatusCode, 200);
    EXPECT_EQ(client.Answer.Reason, "OK");
    EXPECT_EQ(client.Answer.Body, content);
    EXPECT_EQ(client.Answer.ContentLength, int64_t(content.size()));
    std::map<std::string, std::string> headers;
    // The header list counts from 1. Names are lowered because HTTP treats them without regard to
    // case; if a name occurs twice, the later value stays in the map.
    for (int i = 1; i <= client.Answer.Headers.Count(); ++i)
        headers[LowerCase(client.Answer.Headers.Items(i)->Name)] = client.Answer.Headers.Items(i)->Value;
    EXPECT_EQ(headers["content-length"], std::to_string(content.size()));
    EXPECT_EQ(headers["content-type"], "text/plain");
    EXPECT_EQ(events.Log.front(), "GetAnswer");
    // The body is complete before the server closes.
    const auto end = std::find(events.Log.begin(), events.Log.end(), "EndOfDataArrival");
    ASSERT_NE(end, events.Log.end());
    // EndOfDataArrival must be the last entry but one, with only Closed after it.
    EXPECT_EQ(end + 1, events.Log.end() - 1);
    EXPECT_EQ(events.Log.back(), "Closed");
}

namespace {

// Each row: a hostile server that sends its head, then the filler again and again (at
// most Most bytes of it) while the client reads; the refusal it earns.
struct HostileCase {
    const char* Name;
    std::string Head;
    // Must not be empty, because the server's loop advances by its length.
    std::string Filler;
    // Chosen well above the bound under test, so reaching it means the client did not stop
    // reading.
    size_t Most;
    std::string Refusal;
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.Name;
}

class WebClientHostileTest : public WebClientTest, public ::testing::WithParamInterface<HostileCase> {};

} // namespace

// Feeds the client an answer that does not end and expects three things: the error that names the
// exceeded bound, then Closed without EndOfDataArrival, and a connection that the server finds
// closed.
TEST_P(WebClientHostileTest, AnAnswerPastABoundEndsAsAnErrorAndAClose)
{
    const HostileCase& c = GetParam();
    // Written by the server's script and read by the test while the script may still be running,
    // hence atomic.
    std::atomic<size_t> sent{0};
    std::atomic<bool> clientLeft{false};
    TestHttpServer server([&](TestPeer& peer) {
        peer.ReadRequest();
        if (!peer.Send(c.Head))
            return;
        while (sent < c.Most && peer.Send(c.Filler))
            sent += c.Filler.size();
        // The loop ends either at the cap or when Send fails. A count below the cap therefore
        // means that the client has closed the connection.
        clientLeft = sent < c.Most;
    });
    TWebClient client;
    WebEvents events(client);
    size_t most = 0;
    // Takes the place of the logging handler, so the log does not store up to 64 MiB of body. It
    // records the largest size that either buffer had at any data event.
    client.OnDataArrival = [&](TWebClient*, const std::string&) {
        most = std::max({most, client.Answer.Body.size(), client.Answer.LineBuffer.size()});
    };
    Get(client, Url(server));
    // Every piece is one turn of the main thread: run it without pauses.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!events.Has("Closed") && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(events.Has("Closed")) << ::testing::PrintToString(events.Log);
    EXPECT_TRUE(events.Has("Error 0 \"Answer refused: " + c.Refusal + "\""));
    EXPECT_FALSE(events.Has("EndOfDataArrival"));
    EXPECT_EQ(events.Log.back(), "Closed");
    EXPECT_LE(most, HttpAnswerLimits::MaxBodyBytes);
    // After a refusal the client must also let go of what it had collected, not merely stop adding
    // to it.
    EXPECT_TRUE(client.Answer.Body.empty() && client.Answer.LineBuffer.empty());
    // The server notices the close later than the client reports it, because the system's socket
    // buffers can take more data before a Send fails.
    ASSERT_TRUE(WaitUntil([&] { return clientLeft.load(); }, std::chrono::seconds(120)))
        << "the server sent all " << sent << " bytes: the client kept reading";
}

// The figures show when each bound is crossed. The header line starts with 11 characters and
// passes 8192 with the ninth filler of 1000 (9011). The filler "X-Again: 1" is one whole header
// line, so the 101st is too many. The body limit equals 1024 fillers of 65536 bytes, and the next
// one exceeds it. The caps are 16 MiB for the head rows and 256 MiB for the body row.
INSTANTIATE_TEST_SUITE_P(
    Table, WebClientHostileTest,
    ::testing::Values(HostileCase{"endless_header_line", "HTTP/1.1 200 OK\r\nX-Endless: ", std::string(1000, 'a'),
                                  size_t(16) << 20, "a line longer than 8192 bytes"},
                      HostileCase{"endless_status_line", "", std::string(1000, 'H'), size_t(16) << 20,
                                  "a line longer than 8192 bytes"},
                      HostileCase{"endless_header_lines", "HTTP/1.1 200 OK\r\n", "X-Again: 1\r\n",
                                  size_t(16) << 20, "more than 100 header lines"},
                      HostileCase{"endless_body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                                  std::string(size_t(1) << 16, 'b'), size_t(256) << 20,
                                  "a body longer than 67108864 bytes"}),
    [](const auto& info) { return std::string(info.param.Name); });
