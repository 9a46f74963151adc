// The web server end to end: a small test server built from the web server units, real
// peers and the real curl on 127.0.0.1 (port 0).
#include "TestPeer.h"
#include "TestSupport.h"
#include "uConsts.h"
#include "uWebServer.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Events = std::vector<std::string>;

// Answers every request with the plain OK answer and closes once it has been sent;
// writes down every connection event and its server-wide copy.
class WebServerTest : public ::testing::Test {
protected:
    // The handlers of a connection can be set only once it exists, so they are installed from
    // OnNewConnection, while the server-wide ones are set once here. Both sets write to the same
    // recorder, which is how the tests see their relative order.
    WebServerTest()
    {
        web.OnNewConnection = [this](TWebServerConnection& c) {
            // Record fills all six handlers first; OnRequest and OnSendComplete are then replaced
            // by versions that note the same text and also act. Calling Record last would undo the
            // answering.
            Record("conn ", c.OnRequestLine, c.OnNewHeader, c.OnRequest, c.OnSendComplete, c.OnClosed,
                   c.OnDisconnect);
            c.OnRequest = [this](TWebServerConnection& connection) {
                // Noted before the text is sent, so that "conn request" stands ahead of "conn
                // sent" in the record.
                Note("conn request", connection);
                connection.SendText(TWebServerConnection::ResponseHeader("HTTP/1.1", 200, "OK", "text/plain", -1,
                                                                         "", nullptr, false)
                                    + "ok" + CRLF);
            };
            c.OnSendComplete = [this](TWebServerConnection& connection) {
                Note("conn sent", connection);
                // The answer carries no Content-Length line, so the client learns the end of the
                // body from this close. Closing here rather than right after SendText lets the
                // bytes go out first.
                connection.Close();
            };
        };
        Record("server ", web.OnRequestLine, web.OnNewHeader, web.OnRequest, web.OnSendComplete, web.OnClosed,
               web.OnDisconnect);
    }

    void Note(const std::string& what, TWebServerConnection& c)
    {
        events.Add(what + " " + std::to_string(c.ClientID));
    }
    void Record(const std::string& who, TWebServerConnectionEvent& line, TWebServerHeaderEvent& header,
                TWebServerConnectionEvent& request, TWebServerConnectionEvent& sent,
                TWebServerConnectionEvent& closed, TWebServerConnectionEvent& disconnect)
    {
        // The handlers outlive this call, so each keeps its own copy of who; a reference would
        // dangle as soon as Record returns.
        line = [this, who](TWebServerConnection& c) { Note(who + "line", c); };
        header = [this, who](TWebServerConnection& c, TOneHeader& h) { Note(who + "header " + h.Name, c); };
        request = [this, who](TWebServerConnection& c) { Note(who + "request", c); };
        sent = [this, who](TWebServerConnection& c) { Note(who + "sent", c); };
        closed = [this, who](TWebServerConnection& c) { Note(who + "closed", c); };
        disconnect = [this, who](TWebServerConnection& c) { Note(who + "disconnect", c); };
    }
    int Port() { return web.SocketServer->GetLocalPort(0); }
    size_t ConnectionCount() { return web.ConnectionCount(); }
    // The events of one client ID, in order.
    Events Of(int64_t id)
    {
        Events mine;
        const std::string suffix = " " + std::to_string(id);
        for (const std::string& e : events.Events())
            if (e.size() > suffix.size() && e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0)
                mine.push_back(e.substr(0, e.size() - suffix.size()));
        return mine;
    }
    // Events are raised while the test thread runs on, so a test waits for the last event it needs
    // before it compares lists.
    bool WaitFor(const std::string& event)
    {
        return WaitUntil([&] { return events.Has(event); });
    }

    // Declared before web and therefore destroyed after it, so a handler that runs while the
    // server is being torn down still has a recorder to write to.
    EventRecorder events;
    TWebServer web;
};

TEST_F(WebServerTest, CurlGetsTheExactBytesOfTheOkAnswer)
{
    // Port 0 lets the system choose a free port, so Port() is of use only after Start.
    web.Start(0);
    const std::string expected = "HTTP/1.1 200 OK\r\nServer: " + ProgramName
                                 + "/0.1\r\nContent-Type: text/plain\r\nConnection: Close\r\n"
                                   "\r\nok\r\n";
    EXPECT_EQ(RunCurl("--include http://127.0.0.1:" + std::to_string(Port()) + "/data/3"), expected);
    ASSERT_TRUE(WaitFor("server disconnect 1"));
    // Closed by Close: the send notice and the disconnect, no OnClosed.
    Events mine = Of(1);
    const auto isHeader = [](const std::string& e) { return e.find(" header ") != e.npos; };
    // The three headers are each noted twice, by the connection and by the server, which gives 6.
    // They are taken out so that the list below holds just the steps of the request.
    EXPECT_EQ(std::erase_if(mine, isHeader), 6u); // Host, User-Agent, Accept
    EXPECT_EQ(mine, (Events{"conn line", "server line", "conn request", "server request", "conn sent",
                            "server sent", "conn disconnect", "server disconnect"}));
    EXPECT_TRUE(WaitUntil([&] { return ConnectionCount() == 0; }));
}

TEST_F(WebServerTest, AConnectionClosedByThePeerGetsClosedThenDisconnect)
{
    web.Start(0);
    {
        TestPeer peer(Port());
        // There is no blank line at the end, so the head stays unfinished and no request event may
        // follow.
        peer.Send("GET /data/3 HTTP/1.1\r\nHost: x\r\n");
        // Waiting inside the block makes sure the header has been handled before the peer's
        // destructor closes the socket; otherwise the close could come first and the expected list
        // would vary.
        ASSERT_TRUE(WaitFor("server header Host 1"));
    }
    ASSERT_TRUE(WaitFor("server disconnect 1"));
    EXPECT_EQ(Of(1), (Events{"conn line", "server line", "conn header Host", "server header Host", "conn closed",
                             "server closed", "conn disconnect", "server disconnect"}));
    // Checked without a wait, so the connection must already be out of the lookup when its
    // disconnect event is recorded.
    EXPECT_EQ(web.FindConnection(1), nullptr);
}

TEST_F(WebServerTest, RefusedRequestsEndTheConnectionWithoutAResponse)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Content-Length not an integer", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n"},
        {"overlong line", "GET /" + std::string(HttpRequestLimits::MaxLineBytes, 'a')},
        {"too many header lines",
         [] {
             std::string text = "GET / HTTP/1.1\r\n";
             // The <= makes one line more than the limit: with a limit of 3 it would add 4.
             for (int i = 0; i <= HttpRequestLimits::MaxHeaderLines; ++i)
                 text += "H: v\r\n";
             return text;
         }()},
        {"head over its cap",
         [] {
             std::string text = "GET / HTTP/1.1\r\n";
             // Each value is half the line limit, which keeps the single lines short of it while
             // their sum grows past the head cap.
             while (text.size() <= HttpRequestLimits::MaxHeadBytes)
                 text += "H: " + std::string(HttpRequestLimits::MaxLineBytes / 2, 'v') + "\r\n";
             return text;
         }()},
        {"Content-Length too large", "POST / HTTP/1.1\r\nContent-Length: "
                                         + std::to_string(HttpRequestLimits::MaxContentLength + 1) + "\r\n\r\n"},
    };
    web.Start(0);
    int64_t id = 0;
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        // IDs count up from 1 in order of connection, and each case ends its connection before the
        // next begins, so the case number is the ID.
        ++id;
        TestPeer peer(Port());
        peer.Send(request);
        std::string received;
        EXPECT_TRUE(peer.ReadUntilClosed(received));
        EXPECT_EQ(received, "");
        ASSERT_TRUE(WaitFor("server disconnect " + std::to_string(id)));
        const Events mine = Of(id);
        EXPECT_EQ(std::count(mine.begin(), mine.end(), "conn request"), 0);
        // Just the tail is compared, because the line and header events before it depend on how
        // far each request got before it was refused.
        EXPECT_EQ(Events(mine.end() - 4, mine.end()),
                  (Events{"conn closed", "server closed", "conn disconnect", "server disconnect"}));
    }
}

TEST_F(WebServerTest, StopDropsConnectedPeersAndTheServerStartsAgain)
{
    LogCapture log;
    web.Start(0);
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 1; i <= 3; ++i) {
        peers.push_back(std::make_unique<TestPeer>(Port()));
        // A request line alone leaves the request open, so these peers are still waiting when Stop
        // comes. Waiting for each one in turn also ties peer i to ID i.
        peers.back()->Send("GET / HTTP/1.1\r\n");
        ASSERT_TRUE(WaitFor("server line " + std::to_string(i)));
    }
    // The events, the count and the state are compared right after this call with no wait, so Stop
    // has to return with all of them settled.
    web.Stop();
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(Of(i), (Events{"conn line", "server line", "conn closed", "server closed", "conn disconnect",
                                 "server disconnect"}));
    EXPECT_EQ(ConnectionCount(), 0u);
    EXPECT_EQ(web.SocketServer->GetState(0), TSocketServer::StateClosed);
    for (auto& peer : peers) {
        std::string received;
        EXPECT_TRUE(peer->ReadUntilClosed(received));
        EXPECT_EQ(received, "");
    }
    web.Stop(); // stopping twice does nothing
    // rfind with position 0 looks at the start of the line alone, so "ERROR" further inside a line
    // does not count.
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;

    // The handlers set in the fixture must survive a stop, since nothing installs them again. The
    // port is read anew because port 0 may give a different one.
    web.Start(0);
    EXPECT_EQ(RunCurl("http://127.0.0.1:" + std::to_string(Port()) + "/"), "ok\r\n");
}

TEST_F(WebServerTest, StartOnAPortInUseRaises)
{
    web.Start(0);
    TWebServer other;
    EXPECT_THROW(other.Start(Port()), platform::ETcpServerError);
}

TEST_F(WebServerTest, ManyPeersAtOnceAreEachAnsweredOnce)
{
    constexpr int Threads = 8, RequestsEach = 25;
    web.Start(0);
    // Read once before the threads start, so they share a plain constant and do not call into the
    // server object.
    const int port = Port();
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < RequestsEach; ++i) {
                TestPeer peer(port);
                peer.Send("GET /data/" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
                std::string received;
                // The ending covers the blank line after the head and the whole body, so an answer
                // cut short or sent twice in full head-and-body form with other bytes after it is
                // not counted.
                if (peer.ReadUntilClosed(received) && received.ends_with("\r\n\r\nok\r\n"))
                    ++answered;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(answered, Threads * RequestsEach);
    ASSERT_TRUE(WaitUntil([&] { return ConnectionCount() == 0; }));
    // 8 threads with 25 requests make 200 connections, so the IDs run from 1 to 200. Which thread
    // gets which ID is open, so the loop checks each ID by itself and not against a path.
    ASSERT_TRUE(WaitFor("server disconnect " + std::to_string(Threads * RequestsEach)));
    for (int id = 1; id <= Threads * RequestsEach; ++id) {
        const Events mine = Of(id);
        EXPECT_EQ(std::count(mine.begin(), mine.end(), "server request"), 1) << id;
        EXPECT_EQ(mine.back(), "server disconnect") << id;
    }
}

} // namespace
