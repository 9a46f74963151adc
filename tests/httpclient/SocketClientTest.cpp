// The TCP socket client against scripted servers on 127.0.0.1.
#include "TestHttpServer.h"
#include "TestSupport.h"

#include "TcpClient.h"
#include "uSocketClient_TcpClient.h"
#include "uSocketThread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace {

// Every event of one socket client, in order: "connect", "closed", "sent",
// "data <bytes>", "error <number> '<message>'".
struct SocketEvents {
    // The handlers hold a pointer to this object, so it must stay where it is while the client can
    // raise events. A test may replace single handlers afterwards; its own handler then adds to
    // Log itself, which keeps all events in one order.
    explicit SocketEvents(TSocketClient& client)
    {
        client.OnConnect = [this] { Log.push_back("connect"); };
        client.OnClosed = [this] { Log.push_back("closed"); };
        client.OnSendComplete = [this] { Log.push_back("sent"); };
        client.OnDataArrival = [this](const std::string& data, const std::string& remoteHost) {
            Log.push_back("data " + data);
            // Pieces and RemoteHosts grow together, one entry for each data event.
            Pieces.push_back(data);
            RemoteHosts.push_back(remoteHost);
        };
        client.OnError = [this](int32_t number, const std::string& message) {
            Log.push_back("error " + std::to_string(number) + " '" + message + "'");
        };
    }
    bool Has(const std::string& entry) const { return std::find(Log.begin(), Log.end(), entry) != Log.end(); }

    std::vector<std::string> Log;
    std::vector<std::string> Pieces;
    std::vector<std::string> RemoteHosts;
};

// The count of running workers is shared by the whole process, not kept per client, so this waits
// for the workers of every client.
bool WorkersEnded()
{
    return WaitUntil([] { return TSocketThread::Running() == 0; });
}

class SocketClientTest : public ::testing::Test {
protected:
    // A worker left over from an earlier test would spoil the counts checked in this one.
    void SetUp() override { ASSERT_TRUE(WorkersEnded()); }
    // The test's local clients are destroyed by now, so even a worker that was idly waiting for a
    // command has to end.
    void TearDown() override { EXPECT_TRUE(WorkersEnded()); }
};

} // namespace

TEST_F(SocketClientTest, APeerClosingWithoutSendingGivesConnectThenClosed)
{
    TestHttpServer server([](TestPeer& peer) { peer.Close(); });
    TSocketClient_TcpClient client;
    SocketEvents events(client);
    uint8_t stateWhenConnected = 0;
    std::string localHost;
    int32_t localPort = 0;
    // Takes the place of the handler set by SocketEvents. The state is read inside the event,
    // while the connection is up; after "closed" it is back to not connected.
    client.OnConnect = [&] {
        events.Log.push_back("connect");
        stateWhenConnected = client.GetState();
        localHost = client.GetLocalHost();
        localPort = client.GetLocalPort();
    };
    EXPECT_EQ(client.GetState(), SocketState_NotConnected);
    client.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(WaitUntil([&] { return events.Has("closed"); }));
    EXPECT_EQ(events.Log, (std::vector<std::string>{"connect", "closed"}));
    EXPECT_EQ(stateWhenConnected, SocketState_Connected);
    EXPECT_EQ(localHost, "127.0.0.1");
    EXPECT_GT(localPort, 0);
    EXPECT_EQ(client.GetState(), SocketState_NotConnected);
    // The remote host and port outlive the connection.
    EXPECT_EQ(client.GetRemoteHost(), "127.0.0.1");
    EXPECT_EQ(client.GetRemotePort(), server.Port());
    EXPECT_TRUE(WorkersEnded());
}

TEST_F(SocketClientTest, AHostNameIsLookedUp)
{
    TestHttpServer server([](TestPeer& peer) { peer.Close(); });
    TSocketClient_TcpClient client;
    SocketEvents events(client);
    // The same events are expected as with a numeric address: the lookup raises none of its own.
    client.Connect("localhost", server.Port());
    ASSERT_TRUE(WaitUntil([&] { return events.Has("closed"); }));
    EXPECT_EQ(events.Log, (std::vector<std::string>{"connect", "closed"}));
}

TEST_F(SocketClientTest, A2500ByteAnswerArrivesInOrderInPiecesOfAtMost1000Bytes)
{
    std::string pattern;
    // 1000 is no multiple of 26 (it leaves 12), so a second full piece starts with "m" and not
    // with "a", and swapped pieces would not match the pattern.
    for (int i = 0; i < 2500; ++i)
        pattern.push_back(char('a' + i % 26));
    TestHttpServer server([&](TestPeer& peer) {
        peer.Send(pattern);
        peer.Close();
    });
    TSocketClient_TcpClient client;
    SocketEvents events(client);
    client.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(WaitUntil([&] { return events.Has("closed"); }));

    std::string joined;
    for (const std::string& piece : events.Pieces) {
        EXPECT_LE(piece.size(), size_t(TSocketClient_TcpClient::ReceiveBufferSize));
        joined += piece;
    }
    EXPECT_EQ(joined, pattern);
    // 2500 bytes in pieces of at most 1000 need three or more. TCP may split the stream further,
    // so an exact number cannot be expected.
    EXPECT_GE(events.Pieces.size(), 3u);
    EXPECT_EQ(events.Log.front(), "connect");
    EXPECT_EQ(events.Log.back(), "closed");
    EXPECT_EQ(std::count(events.Log.begin(), events.Log.end(), "closed"), 1);
    for (const std::string& host : events.RemoteHosts)
        EXPECT_EQ(host, "127.0.0.1");
}

TEST_F(SocketClientTest, ARefusedConnectionGivesTheErrorNumberAndNoClosed)
{
    TSocketClient_TcpClient client;
    SocketEvents events(client);
    client.Connect("127.0.0.1", TestHttpServer::UnusedPort());
    ASSERT_TRUE(WaitUntil([&] { return !events.Log.empty(); }));
    // The idle worker waits for the next command; nothing else arrives meanwhile.
    ProcessEventsFor(std::chrono::milliseconds(100));
    // No connection was made, so there is no "closed" after the error. The message is empty; the
    // number alone carries the reason.
    EXPECT_EQ(events.Log, std::vector<std::string>{"error " + std::to_string(ECONNREFUSED) + " ''"});
    // Pins the Linux number, since the number itself is what the event passes on.
    EXPECT_EQ(ECONNREFUSED, 111);
    EXPECT_EQ(client.GetState(), SocketState_NotConnected);
}

TEST_F(SocketClientTest, EachSendIsOneSendWithItsOwnSendComplete)
{
    // The client ends the connection itself once both notices are in: a close by the
    // server could overtake the second notice on its way to the main thread.
    TestHttpServer server([](TestPeer& peer) {
        peer.ReadRequest();
        peer.WaitForClientClose();
    });
    TSocketClient_TcpClient client;
    SocketEvents events(client);
    // Both sends are issued from inside the connect event. The first is not a whole request, as
    // the blank line that ends the headers comes with the second.
    client.OnConnect = [&] {
        events.Log.push_back("connect");
        client.SendData("GET / HTTP/1.1\r\n");
        client.SendData("\r\n");
    };
    client.OnSendComplete = [&] {
        events.Log.push_back("sent");
        // The notice is logged before it is counted, so this holds at the second one and the
        // connection ends only after both.
        if (std::count(events.Log.begin(), events.Log.end(), "sent") == 2)
            client.Disconnect();
    };
    client.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(WaitUntil([&] { return events.Has("closed"); }));
    EXPECT_EQ(events.Log, (std::vector<std::string>{"connect", "sent", "sent", "closed"}));
    // The peer's thread records the request in its own time.
    ASSERT_TRUE(WaitUntil([&] { return !server.Requests().empty(); }));
    // The server sees one request, because TCP keeps no boundary between the two sends; the two
    // notices come from the client's side alone.
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n"});
}

TEST_F(SocketClientTest, DisconnectEndsTheConnectionWithClosed)
{
    // Written by the peer's thread and read by the test's, hence atomic.
    std::atomic<bool> serverSawClose{false};
    TestHttpServer server([&](TestPeer& peer) { serverSawClose = peer.WaitForClientClose(); });
    TSocketClient_TcpClient client;
    SocketEvents events(client);
    client.Disconnect(); // not connected: nothing queued, nothing raised
    client.Connect("127.0.0.1", server.Port());
    // Waiting for the connect event first makes this the end of an established connection, not of
    // an attempt.
    ASSERT_TRUE(WaitUntil([&] { return events.Has("connect"); }));
    client.Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return events.Has("closed"); }));
    EXPECT_EQ(events.Log, (std::vector<std::string>{"connect", "closed"}));
    EXPECT_TRUE(WaitUntil([&] { return serverSawClose.load(); }));
}

// A second Connect, with or without a Disconnect before it: the first connection is
// closed before the second is made, and only the second one's events arrive.
class SecondConnectTest : public SocketClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondConnectTest, OnlyTheNewConnectionDeliversEvents)
{
    const bool disconnectFirst = GetParam();
    std::atomic<bool> firstSawClose{false};
    // Sends at once, so its data may already be on the way when the client switches to the second
    // server. Those bytes must not show up as an event.
    TestHttpServer first([&](TestPeer& peer) {
        peer.Send("from-first");
        firstSawClose = peer.WaitForClientClose();
    });
    TestHttpServer second([](TestPeer& peer) {
        peer.Send("from-second");
        peer.Close();
    });
    TSocketClient_TcpClient client;
    SocketEvents events(client);
    client.OnConnect = [&] {
        events.Log.push_back("connect");
        // The second connection raises this event too; without the return it would start a third.
        if (events.Log.size() > 1)
            return;
        // From inside the first connection's own event.
        if (disconnectFirst)
            client.Disconnect();
        client.Connect("127.0.0.1", second.Port());
    };
    client.Connect("127.0.0.1", first.Port());
    // The first connection ends without a "closed" event, so this one can only belong to the
    // second.
    ASSERT_TRUE(WaitUntil([&] { return events.Has("closed"); }));
    // Waiting for the workers as well gives stray events of the first connection time to appear
    // before the log is compared.
    ASSERT_TRUE(WorkersEnded());
    EXPECT_EQ(events.Log, (std::vector<std::string>{"connect", "connect", "data from-second", "closed"}));
    EXPECT_TRUE(WaitUntil([&] { return firstSawClose.load(); })); // the peer's thread tells it
    EXPECT_EQ(second.Accepted(), 1);
}

// Runs the test once with false and once with true, and the function turns the value into a
// readable test name.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutDisconnect, SecondConnectTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DisconnectFirst" : "ConnectOnly"; });

TEST_F(SocketClientTest, AFailingReceiveEndsTheConnectionOnceWithErrorThenClosed)
{
    // Holds the reset back until the client has raised its data event. An earlier reset could
    // overtake the reading of "x", and the error would come in place of the data.
    TestGate dataSeen;
    TestHttpServer server([&](TestPeer& peer) {
        peer.Send("x");
        // Resets only if the gate was opened, not when the wait gave up.
        if (dataSeen.Wait())
            peer.Reset();
    });
    TSocketClient_TcpClient client;
    SocketEvents events(client);
    client.OnDataArrival = [&](const std::string& data, const std::string&) {
        events.Log.push_back("data " + data);
        dataSeen.Open();
    };
    client.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(WaitUntil([&] { return events.Has("closed"); }));
    ASSERT_TRUE(WorkersEnded());
    // A failure gives two events, the error first and then "closed", each of them once.
    const std::vector<std::string> expected = {"connect", "data x", "error " + std::to_string(ECONNRESET) + " ''",
                                               "closed"};
    EXPECT_EQ(events.Log, expected);
}

namespace {

// Connects the TCP component to the server and writes a request, noting its errors.
void ConnectAndRequest(platform::TTcpClient& client, int port, std::vector<int>& errors)
{
    platform::TTcpClientNotifications notifications;
    // Errors arrive through this notification besides the return values, so a test can check that
    // the two agree.
    notifications.OnError = [&errors](int error) { errors.push_back(error); };
    client.SetNotifications(notifications);
    client.SetRemoteHost("127.0.0.1");
    client.SetRemotePort(std::to_string(port));
    ASSERT_TRUE(client.Connect());
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    // SendBuf returns the number of bytes taken, and the whole request is expected to go in one
    // call.
    ASSERT_EQ(client.SendBuf(request.data(), int(request.size())), int(request.size()));
}

} // namespace

TEST(TcpClient, AResetThatASendReportedFirstIsAnErrorOfTheReceiveToo)
{
    TestGate reset;
    TestHttpServer server([&](TestPeer& peer) {
        peer.ReadRequest();
        peer.Reset();
        reset.Open();
    });
    platform::TTcpClient client;
    std::vector<int> errors;
    ConnectAndRequest(client, server.Port(), errors);
    // From here on the server has issued its reset, though the client's socket may learn of it a
    // little later.
    ASSERT_TRUE(reset.Wait());
    // More of the request: once the reset is here, a send reports it (and takes the
    // socket's error with it).
    bool failed = false;
    // At most 1000 attempts with 5 ms between them, so about five seconds before the test gives
    // up.
    for (int i = 0; i < 1000 && !failed; ++i) {
        failed = client.SendBuf("x", 1) < 0;
        if (!failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(failed);
    char buffer[16];
    // With the pending error already consumed by the send, a bare receive on the socket would
    // return 0, the same as an orderly close. The component has to give -1 and report ECONNRESET a
    // second time.
    EXPECT_EQ(client.ReceiveBuf(buffer, sizeof buffer), -1);
    EXPECT_EQ(errors, (std::vector<int>{ECONNRESET, ECONNRESET}));
}

TEST(TcpClient, ThePeersOrderlyCloseIsAnEndOfStream)
{
    TestHttpServer server([](TestPeer& peer) {
        peer.ReadRequest();
        peer.Close();
    });
    platform::TTcpClient client;
    std::vector<int> errors;
    ConnectAndRequest(client, server.Port(), errors);
    char buffer[16];
    // Zero means the end of the stream and raises no error notification, unlike the -1 after a
    // reset.
    EXPECT_EQ(client.ReceiveBuf(buffer, sizeof buffer), 0);
    EXPECT_TRUE(errors.empty());
}

TEST_F(SocketClientTest, ShutdownWhileTheReceiveIsBlockedEndsEverythingSilently)
{
    std::atomic<bool> serverSawClose{false};
    TestHttpServer server([&](TestPeer& peer) { serverSawClose = peer.WaitForClientClose(); });
    TSocketClient_TcpClient client;
    SocketEvents events(client);
    client.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(WaitUntil([&] { return events.Has("connect"); }));
    ASSERT_EQ(client.GetState(), SocketState_Connected);
    // The peer sends nothing, so the worker sits in its receive and must be woken by this call;
    // otherwise the wait for the workers below would fail. The state changes at once, before the
    // worker has ended.
    client.Shutdown();
    EXPECT_EQ(client.GetState(), SocketState_NotConnected);
    ASSERT_TRUE(WorkersEnded());
    EXPECT_TRUE(WaitUntil([&] { return serverSawClose.load(); }));
    // Ignored from now on.
    client.Connect("127.0.0.1", server.Port());
    client.SendData("late");
    client.Disconnect();
    // Checked without waiting: the calls after the shutdown must not start a worker at all.
    EXPECT_EQ(TSocketThread::Running(), 0);
    EXPECT_EQ(events.Log, std::vector<std::string>{"connect"});
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(SocketClientTest, DestroyingTheClientInItsOnClosedIsSafe)
{
    TestHttpServer server([](TestPeer& peer) {
        peer.Send("bye");
        peer.Close();
    });
    // Held by pointer so that the handler below can destroy it. No connect handler is set, which
    // is why the log starts with the data.
    auto client = std::make_unique<TSocketClient_TcpClient>();
    std::vector<std::string> log;
    client->OnDataArrival = [&](const std::string& data, const std::string&) { log.push_back("data " + data); };
    // The reset destroys the client that is raising this event, and with it the handler being run.
    // It therefore comes last, and nothing captured is used after it; the log belongs to the test
    // and survives.
    client->OnClosed = [&] {
        log.push_back("closed");
        client.reset();
    };
    client->Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(WaitUntil([&] { return client == nullptr; }));
    ASSERT_TRUE(WorkersEnded());
    EXPECT_EQ(log, (std::vector<std::string>{"data bye", "closed"}));
}

TEST_F(SocketClientTest, DestroyingTheClientWhileItConnectsIsSafe)
{
    TestHttpServer server([](TestPeer& peer) { peer.WaitForClientClose(); });
    // No events are processed between the rounds, so each client is destroyed before its connect
    // event could be delivered, at whatever stage its worker has reached.
    for (int i = 0; i < 20; ++i) {
        auto client = std::make_unique<TSocketClient_TcpClient>();
        // Uses nothing of the client, so a late event would show as a plain test failure.
        client->OnConnect = [] { ADD_FAILURE() << "event after destruction"; };
        client->Connect("127.0.0.1", server.Port());
        client->SendData("x");
    }
    // This wait runs the event loop, so a notice still queued for a destroyed client would come up
    // here. The workers of all 20 rounds have to end.
    EXPECT_TRUE(WorkersEnded());
}
