// The socket server and its TCP component with real peers on 127.0.0.1 (port 0).
#include "TcpServer.h"
#include "TestPeer.h"
#include "TestSupport.h"
#include "uSocketServer_IdTcpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <thread>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Events = std::vector<std::string>;

// A socket server whose events are written down as "connect 1", "data 1 xyz", ...
class SocketServerTest : public ::testing::Test {
protected:
    // The handlers write each event down before anything else happens. "data" is recorded before
    // onData runs, so whatever onData sends or throws comes later in the list than the bytes that
    // caused it.
    SocketServerTest()
    {
        server.OnConnect = [this](int64_t id) { events.Add("connect " + std::to_string(id)); };
        server.OnDataArrival = [this](int64_t id, const std::string& bytes) {
            events.Add("data " + std::to_string(id) + " " + bytes);
            if (onData)
                onData(id, bytes);
        };
        server.OnSendComplete = [this](int64_t id) { events.Add("sent " + std::to_string(id)); };
        server.OnClosed = [this](int64_t id) { events.Add("closed " + std::to_string(id)); };
    }

    // ID 0 stands for the listener. The tests listen on port 0 and let the system pick, so the
    // real port is known only after Listen.
    int Port() { return server.GetLocalPort(0); }
    // Looking does not remove an event, so a text recorded earlier satisfies the wait at once. A
    // test that expects the same text a second time has to wait on the event count instead.
    bool WaitFor(const std::string& event)
    {
        return WaitUntil([&] { return events.Has(event); });
    }

    // Declared before the server, and so destroyed after it: a handler that still runs while the
    // server is being destroyed finds the recorder and onData alive.
    EventRecorder events;
    std::function<void(int64_t, const std::string&)> onData; // set before peers connect
    TSocketServer_IdTcpServer server;
};

// The full life of a listener: closed, listening, two clients, stopped, listening again. The
// second Listen must start the IDs over instead of going on with 3.
TEST_F(SocketServerTest, IdsCountFromOneAgainAfterANewListen)
{
    EXPECT_EQ(server.GetState(0), TSocketServer::StateClosed);
    server.Listen(0);
    EXPECT_EQ(server.GetState(0), TSocketServer::StateListening);
    ASSERT_GT(Port(), 0);

    // The next peer is created only once this one's event is in, which fixes that first has ID 1
    // and second has ID 2.
    TestPeer first(Port());
    ASSERT_TRUE(WaitFor("connect 1"));
    TestPeer second(Port());
    ASSERT_TRUE(WaitFor("connect 2"));
    EXPECT_EQ(server.GetState(1), TSocketServer::StateConnected);
    EXPECT_EQ(server.GetState(2), TSocketServer::StateConnected);
    // An ID not given out yet reads as closed, the same as one whose connection has ended.
    EXPECT_EQ(server.GetState(3), TSocketServer::StateClosed);
    EXPECT_EQ(server.GetRemoteHost(1), "127.0.0.1");
    EXPECT_EQ(server.GetLocalHost(1), "127.0.0.1");
    EXPECT_EQ(server.GetLocalPort(1), Port());
    EXPECT_EQ(server.GetLocalHost(0), platform::LocalHostName());

    server.Disconnect(0);
    // Both OnClosed ran before Disconnect(0) returned.
    EXPECT_TRUE(events.Has("closed 1"));
    EXPECT_TRUE(events.Has("closed 2"));
    EXPECT_EQ(server.GetState(0), TSocketServer::StateClosed);
    EXPECT_EQ(server.GetState(1), TSocketServer::StateClosed);
    std::string rest;
    EXPECT_TRUE(first.ReadUntilClosed(rest));
    EXPECT_TRUE(second.ReadUntilClosed(rest));
    EXPECT_EQ(rest, "");

    server.Listen(0);
    TestPeer third(Port());
    // The count is awaited because "connect 1" is already in the list from the first round. Two
    // connects and two closes make four events, so the fifth must be the third peer's, and it has
    // to carry ID 1 again.
    ASSERT_TRUE(WaitUntil([&] { return events.Count() == 5; }));
    EXPECT_EQ(events.Events().back(), "connect 1");
}

TEST_F(SocketServerTest, TwoSendsInOnePassGiveOneSendCompleteBeforeTheNextWait)
{
    // Two sends within one handler call. The peer reads them as one run of three bytes, "<a>", and
    // the list must show a single "sent 1" for the pair.
    onData = [this](int64_t id, const std::string& bytes) {
        server.SendData(id, "<" + bytes);
        server.SendData(id, ">");
    };
    server.Listen(0);
    TestPeer peer(Port());
    peer.Send("a");
    EXPECT_EQ(peer.ReadAtLeast(3), "<a>");
    // The notice comes without further input.
    ASSERT_TRUE(WaitFor("sent 1"));
    // Sent only after the first notice is in, so that "data 1 b" cannot be recorded ahead of it
    // and the exact order checked at the end is fixed.
    peer.Send("b");
    EXPECT_EQ(peer.ReadAtLeast(3), "<b>");
    // "sent 1" is in the list already, so the second one is awaited by count: connect, data, sent,
    // data, sent. Closing the peer only then keeps "closed 1" last.
    ASSERT_TRUE(WaitUntil([&] { return events.Count() == 5; }));
    peer.Close();
    ASSERT_TRUE(WaitFor("closed 1"));
    EXPECT_EQ(events.Events(), (Events{"connect 1", "data 1 a", "sent 1", "data 1 b", "sent 1", "closed 1"}));
}

TEST_F(SocketServerTest, PiecesLeaveInOrderWhenTheSocketTakesThemInParts)
{
    // More pieces than one system call takes, empty ones among them, and more bytes
    // than the socket buffers hold, so that most calls send only a part.
    std::vector<std::string> texts;
    std::string expected;
    // Piece 0 is empty, as is every fifth after it; piece 1 has 7919 bytes of 'b', and piece 8 has
    // 63352 % 60000 = 3352 bytes of 'i'. Neighbouring pieces differ in their letter, so a lost,
    // repeated or swapped part shows in the comparison.
    for (int i = 0; i < 3 * int(platform::TcpServerLimits::MaxPiecesPerSend); ++i) {
        texts.emplace_back(size_t(i % 5 == 0 ? 0 : (i * 7919) % 60000), char('a' + i % 26));
        expected += texts.back();
    }
    // Views into texts, not copies: texts must neither change nor go away while a send may still
    // be reading from them.
    const std::vector<std::string_view> pieces(texts.begin(), texts.end());
    onData = [&](int32_t id, const std::string&) { server.SendData(id, pieces); };
    server.Listen(0);
    TestPeer peer(Port());
    peer.Send("go");
    EXPECT_EQ(peer.ReadAtLeast(expected.size(), std::chrono::seconds(20)), expected);
    server.Disconnect(0); // the worker is done with the pieces before they go
}

TEST_F(SocketServerTest, APeerThatDoesNotReadItsAnswerHoldsUpNoOtherClient)
{
    const std::string large(32 * 1024 * 1024, 'x'); // far more than the socket buffers hold
    onData = [&](int64_t id, const std::string& bytes) {
        if (bytes == "big")
            server.SendData(id, large);
        else
            server.SendData(id, "<" + bytes + ">");
    };
    server.Listen(0);
    // This peer asks for the large answer and then never reads, so the socket buffers fill and the
    // rest of the answer cannot leave the server.
    TestPeer stalled(Port());
    stalled.Send("big");
    ASSERT_TRUE(WaitFor("data 1 big"));
    TestPeer other(Port());
    ASSERT_TRUE(WaitFor("connect 2"));
    other.Send("a");
    EXPECT_EQ(other.ReadAtLeast(3), "<a>");
    // Still connected, which shows that the second client was served beside the unfinished answer
    // and not because the first connection had been dropped.
    EXPECT_EQ(server.GetState(1), TSocketServer::StateConnected);
    // Closing the peer must also end a connection whose answer is still unfinished; otherwise
    // "closed 1" would not come.
    stalled.Close();
    ASSERT_TRUE(WaitFor("closed 1"));
}

TEST_F(SocketServerTest, AFailingHandlerEndsTheConnectionWithOneClosedAndNothingMore)
{
    // The bytes are handed over before the throw. They must still reach the peer, but the failed
    // pass gives no "sent 1", which the exact event list below confirms.
    onData = [this](int64_t id, const std::string&) {
        server.SendData(id, "partial");
        throw std::runtime_error("request failed");
    };
    server.Listen(0);
    TestPeer peer(Port());
    peer.Send("x");
    std::string received;
    EXPECT_TRUE(peer.ReadUntilClosed(received));
    EXPECT_EQ(received, "partial");
    ASSERT_TRUE(WaitFor("closed 1"));
    TestPeer other(Port()); // the server goes on serving
    ASSERT_TRUE(WaitFor("connect 2"));
    EXPECT_EQ(events.Events(), (Events{"connect 1", "data 1 x", "closed 1", "connect 2"}));
}

TEST_F(SocketServerTest, APeerThatConnectsAndClosesGetsConnectThenClosed)
{
    server.Listen(0);
    {
        // The inner block ends the peer's life, and with it the connection, without a byte sent.
        // The connect is awaited first so that the server has taken the connection before it
        // closes.
        TestPeer peer(Port());
        ASSERT_TRUE(WaitFor("connect 1"));
    }
    ASSERT_TRUE(WaitFor("closed 1"));
    EXPECT_EQ(events.Events(), (Events{"connect 1", "closed 1"}));
    EXPECT_EQ(server.GetState(1), TSocketServer::StateClosed);
}

TEST_F(SocketServerTest, WithDeferredAcceptAPeerIsTakenWhenItsFirstBytesArrive)
{
    // Set before Listen, as the option concerns how the listening socket hands over connections.
    server.Options.DeferAccept = true;
    onData = [this](int64_t id, const std::string& bytes) { server.SendData(id, "<" + bytes); };
    server.Listen(0);
    TestPeer peer(Port());
    // Silent, it is the kernel's: no thread of the server has seen it yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(events.Has("connect 1"));
    peer.Send("a");
    EXPECT_EQ(peer.ReadAtLeast(2), "<a");
    peer.Close();
    ASSERT_TRUE(WaitFor("closed 1"));
    // Deferring changes when the connection is taken, not the order of events: the connect still
    // comes before the data that triggered it.
    EXPECT_EQ(events.Events(), (Events{"connect 1", "data 1 a", "sent 1", "closed 1"}));
}

TEST_F(SocketServerTest, UnknownIdsDoNothing)
{
    server.Disconnect(5); // not listening
    server.SendData(5, "x");
    server.Listen(0);
    TestPeer peer(Port());
    ASSERT_TRUE(WaitFor("connect 1"));
    server.Disconnect(5);
    server.SendData(5, "x");
    server.SendData(0, "x"); // the listener's record has no connection
    // Client 1 is the only one there, so bytes sent to an unknown ID or to the listener and
    // wrongly routed would show up here, and a wrong Disconnect would close the peer.
    EXPECT_TRUE(peer.StaysOpenAndSilent(std::chrono::milliseconds(100)));
    EXPECT_EQ(server.GetState(1), TSocketServer::StateConnected);

    server.Disconnect(1);
    std::string received;
    EXPECT_TRUE(peer.ReadUntilClosed(received));
    ASSERT_TRUE(WaitFor("closed 1"));
    // A repeated Disconnect must not report the close again; the exact list below would show a
    // second "closed 1".
    server.Disconnect(1); // gone now
    EXPECT_EQ(events.Events(), (Events{"connect 1", "closed 1"}));
}

TEST_F(SocketServerTest, ClosedHandlersMayCallBackWhileTheListenerStops)
{
    // Replaces the fixture's handler with one that calls back into the server for the very
    // connection being closed. If the server held a lock these calls need while it ran the
    // handler, Disconnect(0) below would hang.
    server.OnClosed = [this](int64_t id) {
        server.SendData(id, "x");
        server.Disconnect(id);
        events.Add("closed " + std::to_string(id) + " state " + std::to_string(server.GetState(id)));
    };
    server.Listen(0);
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 1; i <= 5; ++i) {
        peers.push_back(std::make_unique<TestPeer>(Port()));
        // One peer at a time, so that IDs 1 to 5 are known to be connected before the listener
        // stops.
        ASSERT_TRUE(WaitFor("connect " + std::to_string(i)));
    }
    // Returns after the close handlers have run, which is why the events are checked below without
    // waiting.
    server.Disconnect(0);
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(events.Has("closed " + std::to_string(i) + " state 1"));
}

TEST_F(SocketServerTest, APortInUseIsReportedAndLeavesTheServerClosed)
{
    server.Listen(0);
    TSocketServer_IdTcpServer second;
    try {
        // The first server still holds this port, so Listen must throw. FAIL is reached only if it
        // does not, and it leaves the test at once.
        second.Listen(Port());
        FAIL() << "a second listener on the same port";
    } catch (const platform::ETcpServerError& error) {
        EXPECT_NE(std::string(error.what()).find("already in use"), std::string::npos) << error.what();
        // The exception carries the system's error number beside the text, so a caller can tell
        // this case apart without parsing the message.
        EXPECT_EQ(error.Number, EADDRINUSE);
    }
    EXPECT_EQ(second.GetState(0), TSocketServer::StateClosed);
}

TEST_F(SocketServerTest, IdsPastThirtyTwoBitsStayRightInEveryLookup)
{
    onData = [this](int64_t id, const std::string& bytes) { server.SendData(id, "<" + bytes + ">"); };
    // Takes effect at the next Listen, so it is set while the server is not listening.
    server.FirstID = 2147483646; // two below 2^31
    server.Listen(0);
    std::vector<std::unique_ptr<TestPeer>> peers;
    // The first four IDs step across 2^31, where a signed 32-bit copy would turn 2147483648 into
    // -2147483648. The last is 2^32, which cut to 32 bits becomes 0, the listener's own ID.
    const std::vector<int64_t> ids = {2147483646, 2147483647, 2147483648, 2147483649, 4294967296};
    for (const int64_t id : ids) {
        // Counting up to 2^32 would take too many connections, so the server is restarted there.
        // Clearing the peers of the first round makes peers[0] the one with ID 4294967296.
        if (id == 4294967296) {
            server.Disconnect(0);
            server.FirstID = id;
            server.Listen(0);
            peers.clear();
        }
        peers.push_back(std::make_unique<TestPeer>(Port()));
        ASSERT_TRUE(WaitFor("connect " + std::to_string(id)));
    }
    ASSERT_EQ(peers.size(), 1u);
    peers.push_back(std::make_unique<TestPeer>(Port()));
    ASSERT_TRUE(WaitFor("connect 4294967297"));
    for (const int64_t id : {4294967296LL, 4294967297LL}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(server.GetState(id), TSocketServer::StateConnected);
        EXPECT_EQ(server.GetRemoteHost(id), "127.0.0.1");
    }
    // Each answer reaches its own peer, the ID it was sent to.
    peers[1]->Send("b");
    // The later peer asks first, so an answer sent by order of connection or to a shortened ID
    // would end up at the wrong one.
    EXPECT_EQ(peers[1]->ReadAtLeast(3), "<b>");
    peers[0]->Send("a");
    EXPECT_EQ(peers[0]->ReadAtLeast(3), "<a>");
    // Cut to 32 bits this would be Disconnect(0) and stop the listener with all its connections.
    // The check that 4294967297 is still connected rules that out.
    server.Disconnect(4294967296);
    ASSERT_TRUE(WaitFor("closed 4294967296"));
    EXPECT_EQ(server.GetState(4294967297), TSocketServer::StateConnected);
    // An ID from the round before the restart; it must not be found among the new connections.
    EXPECT_EQ(server.GetState(2147483648), TSocketServer::StateClosed);
}

// A peer that sends no whole request in time, or does not take its answer, is ended by
// the deadline; one that is answered gets a new deadline for its next request.
TEST_F(SocketServerTest, DeadlinesEndSilentSlowAndNonReadingPeersOnly)
{
    using namespace std::chrono;
    const milliseconds deadline(500);
    const std::string large(32 * 1024 * 1024, 'x'); // far more than the socket buffers hold
    onData = [&](int64_t id, const std::string& bytes) {
        // Only input containing '!' counts as a whole request here. Anything else is taken without
        // an answer, so the deadline set for that request goes on running.
        if (bytes.find('!') != std::string::npos)
            server.SendData(id, bytes == "big!" ? large : "<" + bytes + ">");
    };
    server.Options.Deadline = deadline;
    server.Listen(0);
    struct Case {
        const char* name;
        std::function<void(TestPeer&)> act; // what the peer does for 2 to 2.5 deadlines
        bool ended;
    };
    const auto pause = [](milliseconds time) { std::this_thread::sleep_for(time); };
    const std::vector<Case> cases = {
        {"silent", [&](TestPeer&) { pause(deadline * 5 / 2); }, true},
        {"a byte every tenth of the deadline",
         [&](TestPeer& peer) {
             // At most 25 steps of 50 ms, 1250 ms or 2.5 deadlines, so bytes that keep coming must
             // not push the deadline back. The loop stops once the server has closed the
             // connection. The 2 is this case's position in the table, so moving the case means
             // changing it.
             for (int i = 0; i < 25 && !events.Has("closed 2"); ++i) {
                 peer.Send("s");
                 pause(deadline / 10);
             }
         },
         true},
        {"not reading a large answer",
         [&](TestPeer& peer) {
             peer.Send("big!");
             pause(deadline * 5 / 2);
         },
         true},
        {"answered, then asking again well within each deadline, for longer than one",
         [&](TestPeer& peer) {
             // Ten rounds with 100 ms pauses last at least 1000 ms, twice the deadline, while each
             // single request comes well within 500 ms. The connection survives only if an answer
             // starts a new deadline.
             for (int i = 0; i < 10; ++i) {
                 peer.Send("a!");
                 EXPECT_EQ(peer.ReadAtLeast(4), "<a!>");
                 pause(deadline / 5);
             }
         },
         false},
    };
    int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens exactly one connection, so the IDs follow the table from 1.
        ++id;
        // Lives to the end of the round, so a "closed" seen before then comes from the server and
        // not from the peer going away.
        TestPeer peer(Port());
        ASSERT_TRUE(WaitFor("connect " + std::to_string(id)));
        c.act(peer);
        // A deadline is kept to within the slack; a sanitized server beside other load was
        // seen to end the non-reading peer 1.19 s after its request (the 32 MiB answer is
        // slow to build and write there), near the 2.5 deadlines the case waits.
        const std::string closed = "closed " + std::to_string(id);
        const milliseconds slack(platform::TcpServerLimits::DeadlineSlackMs);
        if (c.ended)
            EXPECT_TRUE(WaitUntil([&] { return events.Has(closed); }, slack));
        else
            EXPECT_FALSE(events.Has(closed));
        EXPECT_EQ(server.GetState(id), c.ended ? TSocketServer::StateClosed : TSocketServer::StateConnected);
    }
}

// The component beneath, on its own.
TEST(TcpServer, APrivilegedPortWithoutPrivilegesSaysSo)
{
    // Checked in a child without root rights; the port is never opened.
    const int port = 80;
    // The child cannot report through the test framework's state, as it has its own copy of
    // memory, so it sends its message through this pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Stays as it is when Activate does not throw, which tells the parent that the port could
        // be opened.
        std::string message = "bound";
        // Rights are given up only when the test runs as root; any other user goes straight to the
        // attempt.
        if (geteuid() == 0 && setuid(65534) != 0)
            message = "setuid failed";
        else
            try {
                platform::TcpServer server;
                server.Activate(port);
            } catch (const platform::ETcpServerError& error) {
                message = error.what();
            }
        (void)!write(fds[1], message.data(), message.size());
        // Leaves without running the exit handlers or flushing the buffers inherited from the
        // parent, which would otherwise happen twice, and keeps the child out of the remaining
        // tests.
        _exit(0);
    }
    // The parent's copy of the write end must go first: as long as one is open, the read loop
    // below never sees the end of the data.
    close(fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, size_t(n));
    close(fds[0]);
    // Collects the child so that it does not stay behind as a zombie.
    waitpid(child, nullptr, 0);
    if (message == "bound")
        GTEST_SKIP() << "this machine lets anyone open port " << port;
    EXPECT_NE(message.find("permission denied"), std::string::npos) << message;
    EXPECT_NE(message.find("needs privileges"), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(port)), std::string::npos) << message;
}

TEST(TcpServer, ThousandsOfConnectionsFitOnSmallStacks)
{
    constexpr int Peers = 1000;
    std::atomic<int> connected{0};
    std::atomic<size_t> stackBytes{0};
    platform::TcpServer server;
    // Runs on the thread that serves the connection, so pthread_self gives the stack to be
    // measured.
    server.OnConnect = [&](platform::TcpServerWorker&) {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        size_t size = 0;
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        // Stored before the counter goes up, so once the count reaches the number of peers a size
        // is certain to be there. Later workers overwrite earlier ones; the value checked is the
        // last one written.
        stackBytes = size;
        ++connected;
    };
    server.OnExecute = [](platform::TcpServerWorker& worker) { worker.TakeInput(); };
    server.Activate(0);
    // The peers are kept so that all 1000 connections are open at the same time.
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < Peers; ++i)
        peers.push_back(std::make_unique<TestPeer>(server.BoundPort()));
    ASSERT_TRUE(WaitUntil([&] { return connected == Peers; }, std::chrono::seconds(30)));
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer enlarges every stack it is asked for.
    EXPECT_GE(stackBytes, platform::TcpServerLimits::WorkerStackBytes);
#else
    EXPECT_EQ(stackBytes, platform::TcpServerLimits::WorkerStackBytes);
#endif
    server.Deactivate();
    EXPECT_FALSE(server.Active());
}

TEST(TcpServer, ThreadsTakingConnectionsAtOnceKeepTheCapAndLeaveNoneWaiting)
{
    // Peers in closed loops, more than the cap: threads done with a connection take the
    // next waiting one while an idle thread is woken for another.
    constexpr int Cap = 3, Loops = 8, ConnectionsPerLoop = 60;
    std::atomic<int> open{0}, peak{0};
    platform::TcpServer server;
    server.Options.MaxConnections = Cap;
    server.OnConnect = [&](platform::TcpServerWorker&) {
        const int now = ++open;
        // Raises peak to now unless it is already as high. If another thread changes peak in
        // between, the exchange fails and reloads seen: with now 3 and seen 2, a peak that has
        // just become 3 ends the loop.
        for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
    };
    server.OnExecute = [](platform::TcpServerWorker& worker) {
        // A pass without input leaves the connection open; the answer and the close wait for the
        // peer's byte.
        if (!worker.TakeInput().empty()) {
            // Held a moment, so that connections wait while others end.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            worker.Write("y");
            worker.Disconnect();
        }
    };
    server.OnDisconnect = [&](platform::TcpServerWorker&) { --open; };
    server.Activate(0);
    std::atomic<int> served{0}, refused{0}, other{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < Loops; ++i)
        loops.emplace_back([&] {
            for (int n = 0; n < ConnectionsPerLoop; ++n) {
                TestPeer peer(server.BoundPort());
                peer.Send("x");
                std::string received;
                // Every connection is answered or closed unserved, none left in the backlog.
                const bool closed = peer.ReadUntilClosed(received);
                // Sorts each connection into one of three counters: closed after exactly "y",
                // closed without a byte, or anything else, such as a read that did not end in a
                // close.
                ++(closed && received == "y" ? served : closed && received.empty() ? refused : other);
            }
        });
    for (std::thread& loop : loops)
        loop.join();
    server.Deactivate();
    EXPECT_EQ(other, 0);
    // 8 loops of 60 make 480 connections. Both outcomes are allowed, since the cap may turn some
    // away, but none may be missing.
    EXPECT_EQ(served + refused, Loops * ConnectionsPerLoop);
    // Without this, a server that refused everyone would pass.
    EXPECT_GT(served, 0);
    EXPECT_LE(peak, Cap);
}

TEST(TcpServer, DeactivationWaitsBoundedAndReportsWorkersLeftOver)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> connected{false}, entered{false};
    auto server = std::make_unique<platform::TcpServer>();
    server->OnConnect = [&](platform::TcpServerWorker&) { connected = true; };
    server->OnExecute = [](platform::TcpServerWorker& worker) { worker.TakeInput(); };
    // Holds the worker in its hook until the test lets go, so Deactivate cannot see it end in
    // time. The flag is set before the wait to prove that the worker got this far.
    server->OnDisconnect = [&](platform::TcpServerWorker&) {
        entered = true;
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked under the lock, so a wake-up without cause does not let the
        // worker go, and a release set earlier is not missed.
        released.wait(lock, [&] { return release; });
    };
    server->Activate(0);
    TestPeer peer(server->BoundPort());
    // Deactivate has a worker to wait for only once the connection has been taken.
    ASSERT_TRUE(WaitUntil([&] { return connected.load(); }));
    try {
        server->Deactivate();
        FAIL() << "a worker stuck in its hook was not reported";
    } catch (const platform::ETcpServerError& error) {
        EXPECT_NE(std::string(error.what()).find("did not end within 5000 ms"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(entered);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    server.reset(); // waits for the released worker
}

} // namespace

namespace {

// True when a TCP connection to the loopback address (IPv4 or IPv6 text) and port is
// accepted; the connection is closed again.
bool Reaches(const std::string& address, int port)
{
    // One zeroed buffer serves both families; four and six are views of it, so the family set
    // through either is what ss_family reads below.
    sockaddr_storage remote{};
    socklen_t length;
    auto& four = reinterpret_cast<sockaddr_in&>(remote);
    auto& six = reinterpret_cast<sockaddr_in6&>(remote);
    // inet_pton returns 1 only for valid text of the family asked for, so the text itself picks
    // the branch. Text of neither family gives false without opening a socket.
    if (inet_pton(AF_INET, address.c_str(), &four.sin_addr) == 1) {
        four.sin_family = AF_INET;
        four.sin_port = htons(uint16_t(port));
        length = sizeof four;
    } else if (inet_pton(AF_INET6, address.c_str(), &six.sin6_addr) == 1) {
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(uint16_t(port));
        length = sizeof six;
    } else {
        return false;
    }
    const int fd = socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that could not be created, for instance on a machine without IPv6, counts as not
    // reached.
    const bool reached = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&remote), length) == 0;
    if (fd >= 0)
        close(fd);
    return reached;
}

} // namespace

TEST(TcpServer, ListensOnTheAddressOfItsOptionsAndNamesEachPeerByItsOwn)
{
    struct Case {
        const char* Address;
        std::vector<std::string> Reached;
        std::vector<std::string> NotReached;
        std::vector<std::string> Peers; // sorted; a loopback peer comes from 127.0.0.1
    };
    const Case cases[] = {
        {"", {"127.0.0.1", "127.0.0.2"}, {"::1"}, {"127.0.0.1", "127.0.0.1"}},
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}, {"127.0.0.1"}},
        {"::1", {"::1"}, {"127.0.0.1"}, {"::1"}},
        // Both families; an IPv4 peer is named in dotted form, not as ::ffff:127.0.0.1.
        {"::", {"127.0.0.1", "::1"}, {}, {"127.0.0.1", "::1"}},
    };
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<std::string> peers;
        platform::TcpServer server;
        server.Options.Address = c.Address;
        server.OnConnect = [&](platform::TcpServerWorker& worker) {
            // The connections may be taken on several threads at once, so the list is filled under
            // the lock.
            std::lock_guard<std::mutex> lock(mutex);
            peers.push_back(worker.RemoteAddress());
        };
        server.OnExecute = [](platform::TcpServerWorker& worker) { worker.TakeInput(); };
        server.Activate(0);
        for (const std::string& address : c.Reached)
            EXPECT_TRUE(Reaches(address, server.BoundPort())) << c.Address << " from " << address;
        for (const std::string& address : c.NotReached)
            EXPECT_FALSE(Reaches(address, server.BoundPort())) << c.Address << " from " << address;
        // A connect succeeds in the kernel before the server's hook has run, so the names may
        // still be on their way when the last one returns.
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return peers.size() == c.Reached.size();
        })) << c.Address;
        // Stops the workers before the list is sorted and compared without the lock.
        server.Deactivate();
        std::sort(peers.begin(), peers.end());
        EXPECT_EQ(peers, c.Peers) << c.Address;
    }
}

TEST(TcpServer, AnAddressThatIsNoneOfTheFormsIsRefusedBeforeAnythingListens)
{
    // A host name, too few parts, a part above 255, a letter that is no hex digit, a leading
    // space, brackets and an added port. The check function and Activate must agree on each, and
    // the server must stay inactive after the throw.
    for (const char* text : {"localhost", "1.2.3", "127.0.0.256", "::g", " 127.0.0.1", "[::1]", "0.0.0.0:80"}) {
        EXPECT_FALSE(platform::IsListenAddress(text)) << text;
        platform::TcpServer server;
        server.Options.Address = text;
        EXPECT_THROW(server.Activate(0), platform::ETcpServerError) << text;
        EXPECT_FALSE(server.Active()) << text;
    }
    for (const char* text : {"", "0.0.0.0", "127.0.0.1", "::", "::1"})
        EXPECT_TRUE(platform::IsListenAddress(text)) << text;
}
