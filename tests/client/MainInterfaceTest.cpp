// The client main interface against a stand-in game server on 127.0.0.1: sending and
// matching requests, applying answers, re-sending with a back-off, and staying calm
// when the server is down.
#include "FakeGameServer.h"
#include "TestSupport.h"

#include "Convert.h"
#include "uConsts.h"
#include "uFileIO.h"
#include "uMainInterface.h"
#include "uSocketThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

using client::TMainInterface;

namespace {

using namespace std::chrono_literals;

// The count of running workers is static and so shared by the whole process. A worker left over
// from one test would therefore show up in the next, which is why the fixture waits here both
// before and after each test.
bool WorkersEnded()
{
    return WaitUntil([] { return TSocketThread::Running() == 0; });
}

// Compares whole lines, so a line that merely contains the text is not counted. The tests use it
// to prove that a message was logged exactly once rather than at least once.
int CountOf(const std::vector<std::string>& lines, const std::string& line)
{
    return int(std::count(lines.begin(), lines.end(), line));
}

// Searching backwards from position 0 can match at the very start alone, which makes rfind a
// prefix test: "ERROR: x" counts for "ERROR", "an ERROR" does not. An empty log gives 0.
int CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    return int(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Tells the kinds of request apart by the dynamic type of their action. The cast gives null for
// anything that is not a data request, so moves and logins waiting in the same list are left out
// of the count.
int PendingDataRequests(const TMainInterface& mi)
{
    return int(std::count_if(mi.Requests.begin(), mi.Requests.end(), [](const auto& request) {
        return dynamic_cast<const TAction_GetData*>(request->Action.get()) != nullptr;
    }));
}

// A main interface in a folder of its own, polling at the given interval.
class MainInterfaceTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a test that looks at the
    // number of workers does not start with those of an earlier one still alive.
    void SetUp() override { ASSERT_TRUE(WorkersEnded()); }
    // The order matters. The interface goes first, because while it lives its timer can start new
    // requests and the worker count need not stay at zero. The workers are waited for next, and
    // the events they left behind are processed last, while the log and the folder still exist.
    void TearDown() override
    {
        mi.reset();
        EXPECT_TRUE(WorkersEnded());
        ProcessEventsFor(20ms); // the deferred releases
    }

    // Writes both settings before building the interface, because the constructor reads them. A
    // second call in one test replaces the interface and leaves an earlier returned reference
    // dangling. It does not reset the counters, so a test that calls it in a loop must do that
    // itself.
    TMainInterface& Start(const std::string& serverURL, const std::string& intervalMs = "50")
    {
        // The interval is text, as in the settings file. Tests that want to see just the requests
        // they send themselves pass "100000": the first tick would come after 100 s, long after
        // such a test is over.
        WriteSetting(ProgramDir + "updateinterval", intervalMs);
        WriteSetting(ProgramDir + "serverurl", serverURL);
        mi = std::make_unique<TMainInterface>();
        mi->OnLoggedIn = [this] { ++loggedIn; };
        // Besides counting, this copies the user and the number of pending requests at the moment
        // of the call. A test can so check that both were already cleared when the callback ran,
        // and not merely some time later.
        mi->OnLoggedOut = [this] {
            ++loggedOut;
            requestsAtLogout = int(mi->Requests.size());
            userAtLogout = mi->UserID;
        };
        return *mi;
    }

    // Members are destroyed in reverse order, so the interface, declared after the folder and the
    // log, goes before them even where TearDown has not released it.
    ScratchProgramDir folder;
    LogCapture log;
    std::unique_ptr<TMainInterface> mi;
    int loggedIn = 0;
    int loggedOut = 0;
    // Both copies start at -1, which is neither an empty list nor the logged-out user 0. A check
    // for 0 can therefore not pass when the callback has not run.
    int requestsAtLogout = -1;
    int32_t userAtLogout = -1;
};

} // namespace

TEST_F(MainInterfaceTest, StartsLoggedOutWithTheDefaultsAndLogsThatItIsLoaded)
{
    // With this file gone the constructor has to fall back on its default and write it out. The
    // test builds the interface itself because Start would write both settings first.
    std::filesystem::remove(ProgramDir + "updateinterval");
    mi = std::make_unique<TMainInterface>();
    EXPECT_EQ(mi->ServerURL, "http://127.0.0.1:666/");
    EXPECT_EQ(ReadFileBytes(ProgramDir + "serverurl"), "http://127.0.0.1:666/\r\n");
    EXPECT_EQ(ReadFileBytes(ProgramDir + "updateinterval"), "300\r\n");
    EXPECT_EQ(mi->Timer->Interval, 300u);
    EXPECT_TRUE(mi->Timer->IsRunning());
    EXPECT_FALSE(mi->IsLoggedIn());
    EXPECT_EQ(mi->GameData->Width(), 0);
    // Compares the complete log, so an additional line at start-up fails the test as well.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"MainInterface loaded"});
}

TEST_F(MainInterfaceTest, AnUpdateIntervalThatIsNoIntegerMakesTheConstructorFail)
{
    // Each text is tried on the reading function and on the constructor: a setting that does not
    // convert must stop the interface from being built instead of being replaced by the default of
    // 300.
    for (const std::string bad : {"12x", "", "1.5"}) {
        WriteSetting(ProgramDir + "updateinterval", bad);
        EXPECT_THROW(client::UpdateInterval(), EConvertError) << bad;
        EXPECT_THROW(TMainInterface(), EConvertError) << bad;
    }
    // A leading blank is accepted by the conversion, in contrast to the trailing letter in "12x".
    WriteSetting(ProgramDir + "updateinterval", " 40");
    EXPECT_EQ(client::UpdateInterval(), 40);
}

TEST_F(MainInterfaceTest, AnHttpsServerThatFailsTlsIsTheStatusLinesReasonAndOneLineWhileItLasts)
{
    // A plain server behind an https:// URL (no path, so "/" is meant), answering at once
    // in the clear: the handshake fails, and the login is tried again.
    TestHttpServer server([](TestPeer& peer) {
        // The answer would log in user 7 if it were read in the clear. The check at the end that
        // nobody is logged in thus also shows that bytes sent without TLS are not taken as an
        // answer.
        peer.Send(TestHttpServer::Answer("", "login\r\n7"));
        peer.Close();
    });
    TMainInterface& m = Start("https://127.0.0.1:" + std::to_string(server.Port()));
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    const std::string reason = "the TLS handshake with 127.0.0.1 failed: ";
    ASSERT_TRUE(WaitUntil([&] { return m.StatusText().starts_with(reason); })) << m.StatusText();
    EXPECT_TRUE(m.StatusText().ends_with(", trying again")) << m.StatusText();
    // Tried again (after the back-off), and failed again for the same reason.
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() >= 3; }));
    // The lines are picked by the part of the reason that is fixed. What follows comes from the
    // failed handshake and is left open. With three connections accepted there was more than one
    // failure, yet a single line is expected.
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines())
        if (line.starts_with("ERROR: " + reason))
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines());
    // The logged address shows the slash put in after the port: the URL was given without a path,
    // and the request still went to "/login/0".
    EXPECT_TRUE(lines[0].ends_with(" (https://127.0.0.1:" + std::to_string(server.Port()) + "/login/0)"))
        << lines[0];
    EXPECT_FALSE(m.IsLoggedIn());
}

TEST_F(MainInterfaceTest, ACaFileThatCannotBeUsedMakesTheConstructorFail)
{
    // The named file does not exist in the scratch folder. The failure has to come from the
    // constructor, before any request is made, and not from the first connection that would need
    // the file.
    WriteSetting(ProgramDir + "cafile", ProgramDir + "missing.pem");
    EXPECT_THROW(TMainInterface(), EInOutError);
}

TEST_F(MainInterfaceTest, SetServerURLStoresTheTextUnchanged)
{
    TMainInterface& m = Start("http://127.0.0.1:1/");
    // The blanks at both ends must survive in the field and in the file. The file adds its own
    // line end, so an empty URL is stored as a bare line end rather than as an empty file.
    m.SetServerURL(" http://host:8666/game ");
    EXPECT_EQ(m.ServerURL, " http://host:8666/game ");
    EXPECT_EQ(ReadFileBytes(ProgramDir + "serverurl"), " http://host:8666/game \r\n");
    m.SetServerURL("");
    EXPECT_EQ(ReadFileBytes(ProgramDir + "serverurl"), "\r\n");
}

TEST_F(MainInterfaceTest, LoginThenADataRequestPerTickForTheNewUser)
{
    // The server calls the handler on a thread of its own while the test body reads the count, so
    // the counter has to be atomic. The same holds for the other counters and flags that handlers
    // share with their tests.
    std::atomic<int> dataRequests{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        const std::string line = FakeGameServer::RequestLine(request);
        if (line == "POST /login/0 HTTP/1.1")
            return "login\r\n7";
        // The first answer builds a map. "an3|2" makes it 3 wide and 2 high, "tn1|user1" and
        // "tp1|255" give type 1 its name and picture, and "ap2|1|1" puts that type at cell (2, 1).
        // Later answers are empty lists, so the map must outlast them.
        if (line == "GET /data/7 HTTP/1.1")
            return ++dataRequests == 1 ? "data\r\nan3|2\r\ntn1|user1\r\ntp1|255\r\nap2|1|1\r\n" : "data\r\n";
        return std::nullopt;
    });
    TMainInterface& m = Start(server.URL());

    // Before login the timer ticks but sends nothing.
    ProcessEventsFor(200ms);
    // At the 50 ms interval about four ticks have passed by now. No connection at all was made, so
    // the ticks themselves check for a logged-in user.
    EXPECT_EQ(server.Accepted(), 0);

    m.SendAction(std::make_unique<TAction_Login>("Ann Bear"));
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1; }));
    EXPECT_EQ(m.UserID, 7);
    ASSERT_TRUE(WaitUntil([&] { return dataRequests >= 3; }));
    // A separate wait is needed because the count rises when the server gets a request, which is
    // before the client has applied the answer to it.
    ASSERT_TRUE(WaitUntil([&] { return m.GameData->Width() == 3; }));
    EXPECT_EQ(m.GameData->Height(), 2);
    // Fatal on purpose: the next line dereferences the pointer.
    ASSERT_NE(m.GameData->TypeAtCell(2, 1), nullptr);
    EXPECT_EQ(m.GameData->TypeAtCell(2, 1)->Picture(), "255");

    const std::vector<std::string> requests = server.Requests();
    const std::string& login = requests.at(0);
    EXPECT_EQ(FakeGameServer::RequestLine(login), "POST /login/0 HTTP/1.1");
    // The nickname is 8 bytes long with its blank. The body check below shows that it goes out as
    // it is, the blank not being encoded.
    EXPECT_NE(login.find("\r\nContent-Length: 8\r\nContent-Type: application/x-www-form-urlencoded\r\n"),
              std::string::npos);
    EXPECT_NE(login.find("\r\nConnection: Close\r\n"), std::string::npos);
    EXPECT_EQ(FakeGameServer::Body(login), "Ann Bear");
    // The second request has to be a data request, because nothing but the login is sent while
    // nobody is logged in.
    const std::string& data = requests.at(1);
    EXPECT_EQ(FakeGameServer::RequestLine(data), "GET /data/7 HTTP/1.1");
    EXPECT_EQ(data.find("Content-Type"), std::string::npos);
    EXPECT_EQ(FakeGameServer::Body(data), "");
    EXPECT_EQ(CountStartingWith(log.Lines(), "ERROR"), 0);
}

TEST_F(MainInterfaceTest, ALogoutAnsweredOKClearsTheUserAndShutsDownPendingRequests)
{
    // Declared before the server, so it is destroyed after it: the handler holds a reference to
    // the gate and may be waiting on it.
    TestGate releaseData;
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        const std::string line = FakeGameServer::RequestLine(request);
        if (line == "GET /logout/7 HTTP/1.1")
            return "ok\r\n";
        if (line == "GET /data/7 HTTP/1.1") {
            releaseData.Wait();
            return "data\r\nan5|5\r\n";
        }
        return std::nullopt;
    });
    // The long interval keeps the timer out of the way, and the user is set by hand in place of a
    // login. The two requests seen at the end are then exactly the two sent here.
    TMainInterface& m = Start(server.URL(), "100000");
    m.UserID = 7;
    m.SendAction(std::make_unique<TAction_GetData>());
    // The data request must have reached the server before the logout is sent. It is then known to
    // be in flight when the logout is answered, and the order of the request lines at the end is
    // fixed.
    ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));

    m.SendAction(std::make_unique<TAction_Logout>());
    ASSERT_TRUE(WaitUntil([&] { return loggedOut == 1; }));
    // Taken inside the callback: the user is cleared and the pending requests are dropped first,
    // and then the logout is announced.
    EXPECT_EQ(userAtLogout, 0);
    EXPECT_EQ(requestsAtLogout, 0);
    EXPECT_FALSE(m.IsLoggedIn());
    EXPECT_TRUE(m.Requests.empty());

    // The data request was shut down: its answer is never applied.
    releaseData.Open();
    ProcessEventsFor(300ms);
    // The late answer would have made the map 5 wide. A width of 0 shows that it was discarded
    // although the server did send it.
    EXPECT_EQ(m.GameData->Width(), 0);
    EXPECT_EQ(loggedOut, 1);
    EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{"GET /data/7 HTTP/1.1", "GET /logout/7 HTTP/1.1"}));
}

// An answer that breaks off counts as no answer, and the request is repeated. This differs from a
// connection closed without a single byte, which tests further down use for a server that does not
// know the user and which does not lead to a repeat.
TEST_F(MainInterfaceTest, AnUnansweredRequestIsSentAgainAfterABackOffWhileLoggedIn)
{
    std::atomic<int> dataRequests{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) != "GET /data/7 HTTP/1.1")
            return std::nullopt;
        // Attempts 1 and 2 break off and attempt 3 succeeds, which gives the count of exactly 3.
        // The timer cannot have added any of them, as its first tick is 100 s away.
        if (++dataRequests <= 2)
            return FakeGameServer::CutShort; // the answer breaks off
        return "data\r\nan4|4\r\n";
    });
    TMainInterface& m = Start(server.URL(), "100000");
    m.UserID = 7;
    m.SendAction(std::make_unique<TAction_GetData>());
    ASSERT_TRUE(WaitUntil([&] { return m.GameData->Width() == 4; }));
    EXPECT_EQ(dataRequests, 3);
    // The answer matched the last attempt only, and starts the back-off over.
    ASSERT_TRUE(WaitUntil([&] { return m.Requests.empty(); }));
    // After two failures the delay had grown. A complete answer sets it back, so the next outage
    // begins with short waits again.
    EXPECT_EQ(m.RetryDelayMs(), client::RetryBackoffStartMs);
}

// Each row: an answer that passes a bound of the answer parser, and the reason logged.
struct RefusedCase {
    // Becomes the last part of the test's name. GoogleTest accepts letters, digits and underscores
    // there, and each name must be unique within its suite.
    const char* name;
    std::string answer;
    // Just the part after "Answer refused: " in the log line.
    std::string reason;
};

// GoogleTest finds this function through the namespace of the type and prints the parameter with
// it. Without it a row would be shown as raw bytes. The other case types have one for the same
// reason.
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the fixture with the parameter interface, so a test has both Start and GetParam. The other
// parameterised fixtures are built the same way.
class MainInterfaceRefusedTest : public MainInterfaceTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused answer is handled apart from a missing one: instead of the short back-off, one long
// hold stops polls, repeats and key presses together. When it ends, polling resumes and the next
// complete answer clears the state.
TEST_P(MainInterfaceRefusedTest, ARefusedAnswerHoldsEveryRequestBackUntilItsHoldEnds)
{
    const RefusedCase& c = GetParam();
    std::atomic<int> dataRequests{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) != "GET /data/7 HTTP/1.1")
            return std::nullopt;
        // The second answer is the good one. A map 4 wide therefore proves that the hold has ended
        // and that a new request went out after it.
        return ++dataRequests == 1 ? FakeGameServer::Raw(c.answer) : "data\r\nan4|4\r\n";
    });
    TMainInterface& m = Start(server.URL());
    // Long enough that a loaded machine still looks while it lasts (3 s was seen to pass
    // unseen under ThreadSanitizer on two busy cores).
    m.RefusedHoldMs = 10000;
    m.ReloginAfterMs = 1000; // passed before the hold ends: the hold's time does not count
    m.UserID = 7;
    const std::string refused = "the server's answer was refused, trying again in ";
    ASSERT_TRUE(WaitUntil([&] { return m.StatusText().starts_with(refused); }));
    // The seconds left, rounded up: 10 s at the start (less on a machine slow to look).
    const std::string status = m.StatusText();
    ASSERT_TRUE(status.ends_with(" s")) << status;
    // stoi stops at the blank before the "s", so "10 s" gives 10.
    const int left = std::stoi(status.substr(refused.size()));
    EXPECT_TRUE(left >= 1 && left <= 10) << status;
    // Polls every 50 ms and the back-off (100 ms, 200 ms, 400 ms) would have sent three
    // more by now; the hold sends none, and presses are dropped.
    ProcessEventsFor(700ms);
    EXPECT_EQ(dataRequests, 1);
    // Sent while the hold lasts, so it is dropped with a log line and not queued. The loop at the
    // end would find it as a POST if it went out later.
    m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Left));
    // This waits out what is left of the 10 s hold, so the limit built into WaitUntil has to be
    // longer than RefusedHoldMs.
    ASSERT_TRUE(WaitUntil([&] { return m.GameData->Width() == 4; }));
    // The name is empty because the test set the user by hand and no nickname.
    EXPECT_EQ(m.StatusText(), "playing as ");
    EXPECT_EQ(m.RetryDelayMs(), client::RetryBackoffStartMs);
    const std::vector<std::string> lines = log.Lines();
    // The error is logged with code 0, since no system call failed: the parser itself gave up. The
    // prefix count that follows makes sure that no other error line stands beside this one.
    EXPECT_EQ(CountOf(lines, "TMainInterface.myWebClient_Error \"" + server.URL()
                                 + "data/7\", 0, \"Answer refused: " + c.reason + "\""),
              1);
    EXPECT_EQ(CountStartingWith(lines, "TMainInterface.myWebClient_Error"), 1);
    EXPECT_EQ(CountOf(lines, "no answer from the server: key presses are dropped until it answers"), 1);
    // Every request is a data request. So neither the dropped move nor a new login, due after 1000
    // ms if the hold's time did count, ever reached the server.
    for (const std::string& request : server.RequestLines())
        EXPECT_EQ(request, "GET /data/7 HTTP/1.1");
}

// In the first row a single header line of over 9000 characters breaks the bound of 8192 before
// any line end has arrived. The parser must refuse it while the line is still incomplete and must
// not wait for the rest.
INSTANTIATE_TEST_SUITE_P(Cases, MainInterfaceRefusedTest,
                         ::testing::Values(RefusedCase{"HeaderLineTooLong",
                                                       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(9000, 'a'),
                                                       "a line longer than 8192 bytes"},
                                           RefusedCase{"TooManyHeaderLines",
                                                       "HTTP/1.1 200 OK\r\n" +
                                                           [] {
                                                               std::string lines;
                                                               // 101 lines pass the bound of 100. No blank line
                                                               // follows them in the text, so the refusal has to
                                                               // come before the header is complete.
                                                               for (int i = 0; i < 101; ++i)
                                                                   lines += "X-Again: 1\r\n";
                                                               return lines;
                                                           }(),
                                                       "more than 100 header lines"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainInterfaceTest, AnUnansweredRequestIsDroppedWhileLoggedOutExceptALogin)
{
    std::atomic<int> logins{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        // The count goes up for logins alone, because the request line is compared first and &&
        // skips the rest if it differs. The first login is cut short and the second gets user 3.
        if (FakeGameServer::RequestLine(request) == "POST /login/0 HTTP/1.1" && ++logins == 2)
            return "login\r\n3";
        return FakeGameServer::CutShort;
    });
    TMainInterface& m = Start(server.URL(), "100000");
    m.SendAction(std::make_unique<TAction_GetData>());
    m.SendAction(std::make_unique<TAction_Use>());
    // Waits for both halves: the server has seen the two requests, and the client has given them
    // up. The 300 ms that follow are longer than the first back-off of 100 ms, so a repeat would
    // show.
    ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 2 && m.Requests.empty(); }));
    ProcessEventsFor(300ms);
    EXPECT_EQ(server.Requests().size(), 2u);

    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1; }));
    // The login was cut short just like the two requests before it but was repeated, as it is the
    // one request that makes sense without a user.
    EXPECT_EQ(logins, 2);
    EXPECT_EQ(m.UserID, 3);
}

TEST_F(MainInterfaceTest, AMoveAnsweredWithAnErrorIsLoggedAndNotSentAgain)
{
    FakeGameServer server([&](const std::string&) -> std::optional<std::string> { return "error\r\nno way"; });
    TMainInterface& m = Start(server.URL(), "100000");
    m.UserID = 7;
    m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Right));
    // An error answer is a complete answer. It ends the request with a log line, where a broken
    // connection would have led to a repeat.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("ERROR (Move-Action -> Error-Answer): got error"); }));
    ASSERT_TRUE(WaitUntil([&] { return m.Requests.empty(); }));
    ProcessEventsFor(300ms);
    EXPECT_EQ(server.RequestLines(), std::vector<std::string>{"POST /move/7 HTTP/1.1"});
    // The direction travels as its number: Right is sent as the body "3".
    EXPECT_EQ(FakeGameServer::Body(server.Requests().at(0)), "3");
}

TEST_F(MainInterfaceTest, ALoginAnswerThatDoesNotConvertIsLoggedAndTheLoginEndsWithItsConnection)
{
    std::atomic<int> logins{0};
    FakeGameServer server([&](const std::string&) -> std::optional<std::string> {
        // The first answer has the right form, but "x" is no user number. The conversion error is
        // logged and does not escape, the login is repeated, and the second answer gives user 5.
        return ++logins == 1 ? "login\r\nx" : "login\r\n5";
    });
    TMainInterface& m = Start(server.URL(), "100000");
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1; }));
    EXPECT_EQ(m.UserID, 5);
    EXPECT_EQ(logins, 2);
    EXPECT_TRUE(log.Contains("ERROR: 'x' is not a valid integer value"));
}

// Reset is the silent way out: it clears the user and the requests at once, without waiting for
// the server and without calling OnLoggedOut.
TEST_F(MainInterfaceTest, ResetLogsOutAndForgetsEveryRequestWithoutTellingAnyone)
{
    TestGate release;
    FakeGameServer server([&](const std::string&) -> std::optional<std::string> {
        release.Wait();
        return "ok\r\n";
    });
    TMainInterface& m = Start(server.URL(), "100000");
    m.UserID = 7;
    m.SendAction(std::make_unique<TAction_Fire>());
    m.SendAction(std::make_unique<TAction_Logout>());
    // Both requests have arrived and are held at the gate, so Reset meets requests that are really
    // under way. One of them is a logout, whose "ok" would otherwise announce the end of the
    // login.
    ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 2; }));
    m.Reset();
    EXPECT_FALSE(m.IsLoggedIn());
    EXPECT_TRUE(m.Requests.empty());
    release.Open();
    ProcessEventsFor(300ms);
    // The answers went out after Reset and must find no request to belong to. Had the "ok" still
    // been matched to the logout, this count would be 1.
    EXPECT_EQ(loggedOut, 0);
    EXPECT_EQ(server.Requests().size(), 2u);
}

// Each row: an action, the answer body it gets (none: no answer), the error line.
struct AnswerCase {
    const char* name;
    // A function and not a finished action: the rows must be copyable, which a unique_ptr is not,
    // and every run gets an action of its own.
    std::function<std::unique_ptr<TAction>()> action;
    // Null stands for no answer at all, which is not the same as an answer with an empty body.
    const char* body;
    const char* line;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class MainInterfaceAnswerTest : public MainInterfaceTest, public ::testing::WithParamInterface<AnswerCase> {};

// A custom action of no known kind.
class TAction_Jump : public TAction {
public:
    // The word alone does not make the action known. It is of none of the types that HandleAnswer
    // handles, so the log calls it "unknown-Action" and not by this word.
    std::string ActionWord() const override { return "jump"; }
};

// Hands the answer straight to HandleAnswer, without a server or a request. It gets plain
// pointers, and the two unique_ptr of the test keep the ownership.
TEST_P(MainInterfaceAnswerTest, AnswersThatDoNotFitTheActionAreLogged)
{
    TMainInterface& m = Start("http://127.0.0.1:1/", "100000");
    m.UserID = 4;
    const AnswerCase& c = GetParam();
    const std::unique_ptr<TAction> action = c.action();
    const std::unique_ptr<TActionAnswer> answer = c.body ? ParseActionAnswer(c.body) : nullptr;
    // Building the interface has already logged a line, so the test compares with the count at
    // this point: exactly one line more is allowed.
    const size_t before = log.Lines().size();
    m.HandleAnswer(action.get(), answer.get());
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
    // The user must stay as it was, also in the row where a fire action gets a login answer with
    // number 9: such an answer counts only for a login.
    EXPECT_EQ(m.UserID, 4);
    EXPECT_EQ(loggedIn + loggedOut, 0);
}

// Each line names the action and the answer by kind and then gives one of three endings. "bad
// answer" stands for a kind that does not fit or no answer, "got error" for the game's own error,
// and "unknown action" for an action of no known type, whatever its answer.
INSTANTIATE_TEST_SUITE_P(
    Table, MainInterfaceAnswerTest,
    ::testing::Values(AnswerCase{"LoginOK", [] { return std::make_unique<TAction_Login>("a"); }, "ok\r\n",
                                 "ERROR (Login-Action -> OK-Answer): bad answer"},
                      AnswerCase{"LoginError", [] { return std::make_unique<TAction_Login>("a"); },
                                 "error\r\ntaken", "ERROR (Login-Action -> Error-Answer): got error"},
                      AnswerCase{"LogoutData", [] { return std::make_unique<TAction_Logout>(); }, "data\r\n",
                                 "ERROR (Logout-Action -> Data-Answer): bad answer"},
                      AnswerCase{"UseNone", [] { return std::make_unique<TAction_Use>(); }, nullptr,
                                 "ERROR (Use-Action -> unknown-Answer): bad answer"},
                      AnswerCase{"FireLogin", [] { return std::make_unique<TAction_Fire>(); }, "login\r\n9",
                                 "ERROR (Fire-Action -> Login-Answer): bad answer"},
                      AnswerCase{"DataOK", [] { return std::make_unique<TAction_GetData>(); }, "ok\r\n",
                                 "ERROR (GetData-Action -> OK-Answer): bad answer"},
                      AnswerCase{"JumpOK", [] { return std::make_unique<TAction_Jump>(); }, "ok\r\n",
                                 "ERROR (unknown-Action -> OK-Answer): unknown action"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection closed without a byte is taken as the sign that the server does not know the user.
// The move is given up, and the client logs in again with the nickname it has kept.
TEST_F(MainInterfaceTest, ARequestClosedWithoutAResponseIsNotSentAgainAndLogsInAgainAtOnce)
{
    std::atomic<int> logins{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        // Numbers the logins, so the first one gives user 1. The ID in the later request lines
        // then tells which login they belong to: the first move goes to /move/7, the second to
        // /move/1.
        if (FakeGameServer::RequestLine(request) == "POST /login/0 HTTP/1.1")
            return "login\r\n" + std::to_string(++logins);
        return std::nullopt; // a restarted server does not know the user
    });
    TMainInterface& m = Start(server.URL(), "100000");
    m.UserID = 7;
    m.Nickname = "Ann";
    m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Left));
    // No events have been processed since the move was sent, so the client cannot know of the
    // refusal yet.
    EXPECT_EQ(m.StatusText(), "playing as Ann");
    ASSERT_TRUE(WaitUntil([&] { return logins == 1 && m.Requests.empty(); }));
    EXPECT_EQ(m.UserID, 1);
    // The refusal of the next request comes too soon after: the login waits its period,
    // and the status line says it is due.
    m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Left));
    ASSERT_TRUE(WaitUntil([&] { return m.StatusText() == "logging in again as Ann"; }));
    ProcessEventsFor(300ms);
    // The second refusal came right after a login. The new login is put off, so a server that
    // refuses everything is not flooded with logins; the count stays at 1 while the status already
    // announces the next one.
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(CountOf(server.RequestLines(), "POST /move/7 HTTP/1.1"), 1);
    EXPECT_EQ(CountOf(server.RequestLines(), "POST /move/1 HTTP/1.1"), 1);
    EXPECT_EQ(CountStartingWith(log.Lines(), "the server closed \"" + server.URL()
                                                 + "move/7\" without an answer: "
                                                   "it has forgotten user 7; logging in again as \"Ann\""),
              1);
    EXPECT_EQ(CountStartingWith(log.Lines(), "ERROR"), 0);
}

// Each row: a server that is down, refusing, or breaking every answer off.
struct DownCase {
    const char* name;
    // True gives a server that accepts each connection and breaks off its answer, false a port
    // with nobody listening. The two fail at different places and are logged with different codes.
    bool listening;
};

void PrintTo(const DownCase& c, std::ostream* os)
{
    *os << c.name;
}

class MainInterfaceServerDownTest : public MainInterfaceTest, public ::testing::WithParamInterface<DownCase> {};

TEST_P(MainInterfaceServerDownTest, StaysCalmWhileLoggedIn)
{
    std::unique_ptr<FakeGameServer> closing;
    std::string url = "http://127.0.0.1:" + std::to_string(TestHttpServer::UnusedPort()) + "/";
    if (GetParam().listening) {
        closing = std::make_unique<FakeGameServer>([](const std::string&) { return FakeGameServer::CutShort; });
        url = closing->URL();
    }
    // A poll every 20 ms against waits of up to 2 s: about a hundred ticks fall into the longest
    // wait. If each of them added a data request, the peaks measured below would show it.
    TMainInterface& m = Start(url, "20");
    m.UserID = 7;
    m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Left));

    // The attempts back off from 100 ms, doubling to 2 s; watched until the wait is at its
    // longest and for that long again (on a loaded machine the attempts come later, never
    // more of them).
    int mostData = 0;
    int mostRequests = 0;
    int mostThreads = 0;
    // Keeps the highest values seen, because a pile-up could be gone again by the time the test
    // ends.
    const auto watch = [&] {
        mostData = std::max(mostData, PendingDataRequests(m));
        mostRequests = std::max(mostRequests, int(m.Requests.size()));
        mostThreads = std::max(mostThreads, TSocketThread::Running());
    };
    // The sampling sits inside the condition, so the peaks are also taken while the back-off
    // grows. The delay goes 100, 200, 400, 800, 1600 and would then be 3200, but is held at the
    // 2000 ms maximum.
    EXPECT_TRUE(WaitUntil([&] {
        watch();
        return m.RetryDelayMs() == client::RetryBackoffMaxMs;
    }));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(client::RetryBackoffMaxMs);
    while (std::chrono::steady_clock::now() < end) {
        ProcessEventsFor(5ms);
        watch();
    }
    // Exactly 1 says two things: polling did not stop, and a tick adds nothing while a data
    // request is still waiting.
    EXPECT_EQ(mostData, 1);
    EXPECT_LE(mostRequests, 2); // the data request and the move
    EXPECT_LE(mostThreads, 2 * 2);
    EXPECT_EQ(m.RetryDelayMs(), client::RetryBackoffMaxMs);
    // 100 + 200 + 400 + 800 + 1600 ms: about six attempts of each request.
    const std::vector<std::string> lines = log.Lines();
    EXPECT_LE(lines.size(), 30u);
    // The reason shows once while it lasts, not at every attempt of either request.
    const std::string error = "TMainInterface.myWebClient_Error \"" + url;
    ASSERT_EQ(CountStartingWith(lines, error), 1) << ::testing::PrintToString(lines);
    // The iterator can be dereferenced because the fatal check above has established that there is
    // exactly one such line.
    const std::string logged =
        *std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(error); });
    if (closing) {
        // About six attempts of each of the two requests make 12 connections. The bound of 16
        // leaves some room above that.
        EXPECT_LE(closing->Accepted(), 16);
        EXPECT_TRUE(logged.ends_with(", 0, \"Server disconnected\"")) << logged;
    } else {
        // When nobody listens, the line carries the system's error number and an empty text. When
        // the server breaks off it is the reverse, code 0 with a text.
        EXPECT_TRUE(logged.ends_with(", " + std::to_string(ECONNREFUSED) + ", \"\"")) << logged;
    }
    EXPECT_EQ(CountOf(lines, "not connected"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MainInterfaceServerDownTest,
                         ::testing::Values(DownCase{"NoServerListening", false},
                                           DownCase{"ClosingUnanswered", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each row: a server URL as typed and the address requests are built on.
TEST(ServerBaseURL, AURLWithNoPathMeansTheRootAndAnyOtherStandsAsTyped)
{
    const struct {
        const char* typed;
        const char* base;
    } cases[] = {
        {"http://127.0.0.1:666", "http://127.0.0.1:666/"},
        {"http://127.0.0.1:666/", "http://127.0.0.1:666/"},
        {"HTTP://Host", "HTTP://Host/"},
        {"host:8080", "host:8080/"},
        {"http://h:1/game", "http://h:1/game"},
        {"http://h:1/game/", "http://h:1/game/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client::ServerBaseURL(c.typed), c.base) << c.typed;
}

TEST_F(MainInterfaceTest, AnUpdateIntervalBelowOneIsRefused)
{
    // These texts all convert to an integer, down to the lowest 32-bit value. What refuses them is
    // therefore the check of the range and not the conversion.
    for (const std::string bad : {"0", "-5", "-2147483648"}) {
        WriteSetting(ProgramDir + "updateinterval", bad);
        EXPECT_THROW(client::UpdateInterval(), std::runtime_error) << bad;
        try {
            // The constructor is expected to throw, so the next line is reached just when the
            // value was accepted. The try block is there to compare the message, which
            // EXPECT_THROW cannot do.
            TMainInterface refused;
            ADD_FAILURE() << bad << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "the setting \"updateinterval\" is " + bad + " ms; it must be at least 1");
        }
    }
    // The smallest value allowed, right beside the refused 0.
    WriteSetting(ProgramDir + "updateinterval", "1");
    EXPECT_EQ(client::UpdateInterval(), 1);
}

TEST_F(MainInterfaceTest, TheAnswerDeadlineIsTenUpdateIntervalsAndAtLeastFiveSeconds)
{
    // The rows sit on the edges of the rule. 500 times ten is exactly the floor of 5000, and 501
    // gives 5010 and is the first to pass it. Ten times 2147483647 does not fit into 32 bits, so
    // the deadline stops at that maximum instead of wrapping round.
    for (const auto& [interval, deadline] :
         {std::pair{"20", 5000}, {"500", 5000}, {"501", 5010}, {"3000", 30000}, {"2147483647", 2147483647}}) {
        Start("http://127.0.0.1:1/", interval);
        EXPECT_EQ(mi->AnswerDeadlineMs, deadline) << interval;
    }
}

// Each row: the headers of a login answer and the session token read from them.
TEST_F(MainInterfaceTest, TheSessionTokenComesFromTheLoginAnswersCookie)
{
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string token;
        // Whether reading these headers logs a line. A missing cookie is normal and stays silent;
        // a cookie whose value is empty or not hexadecimal gives no token and one line.
        bool logged;
    } cases[] = {
        {"none", {{"Server", "Tavvik_Server/0.1"}}, "", false},
        {"session", {{"Set-Cookie", "tavvik_session=00ff9A; Path=/; HttpOnly; SameSite=Strict"}}, "00ff9A", false},
        {"name in any case", {{"set-cookie", "tavvik_session=ab; Path=/game/"}}, "ab", false},
        {"without attributes", {{"Set-Cookie", "tavvik_session=12"}}, "12", false},
        {"another cookie", {{"Set-Cookie", "other=ab"}, {"Set-Cookie", "tavvik_session=cd; Path=/"}}, "cd", false},
        {"not hex", {{"Set-Cookie", "tavvik_session=ab\x01\r\nX: 1; Path=/"}}, "", true},
        {"empty", {{"Set-Cookie", "tavvik_session=; Path=/"}}, "", true},
    };
    for (const auto& c : cases) {
        TWebClient_Header headers;
        // The headers go in by the order of the row. In the row with another cookie both have the
        // same name, so the search must go on past the first Set-Cookie to find the session.
        for (const auto& [name, value] : c.headers)
            headers.Add(NewOneHeader(name, value));
        const size_t before = log.Lines().size();
        EXPECT_EQ(client::ReadSessionToken(headers), c.token) << c.name;
        EXPECT_EQ(log.Lines().size(), before + (c.logged ? 1 : 0)) << c.name;
    }
    // The refused value holds a control character and a line break. The log line may say that a
    // token was refused, but must not carry these bytes along.
    EXPECT_FALSE(log.Contains("ab\x01")) << "the refused value is never logged";
}

// Each row: what the login answer carries; the Cookie line every later request of that
// login carries ("" for none: those requests are as they were before sessions).
struct SessionCase {
    const char* name;
    std::string loginHead;
    std::string cookieLine;
};

void PrintTo(const SessionCase& c, std::ostream* os)
{
    *os << c.name;
}

class MainInterfaceSessionTest : public MainInterfaceTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(MainInterfaceSessionTest, LaterRequestsOfTheLoginCarryItsCookie)
{
    const SessionCase& c = GetParam();
    std::atomic<int> logins{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        const std::string line = FakeGameServer::RequestLine(request);
        // The first login gets user 7 and the second user 8, so the data and logout requests for 7
        // belong to the first. The answer is written out by hand because the row puts a header
        // line of its own into it.
        if (line == "POST /login/0 HTTP/1.1")
            return FakeGameServer::Raw("HTTP/1.1 200 OK\r\n" + c.loginHead
                                       + "Content-Type: text/plain\r\n"
                                         "Connection: Close\r\n\r\nlogin\r\n"
                                       + std::to_string(7 + logins++));
        if (line == "GET /logout/7 HTTP/1.1")
            return "ok\r\n";
        if (line.find("/data/") != std::string::npos)
            return "data\r\n";
        return "ok\r\n";
    });
    TMainInterface& m = Start(server.URL());
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1; }));
    m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Up));
    m.SendAction(std::make_unique<TAction_Fire>());
    // Waiting for two polls makes the count at the end certain: with the move, the fire and the
    // logout, at least five requests must carry the cookie.
    ASSERT_TRUE(WaitUntil([&] { return CountStartingWith(server.RequestLines(), "GET /data/7") >= 2; }));
    m.SendAction(std::make_unique<TAction_Logout>());
    ASSERT_TRUE(WaitUntil([&] { return loggedOut == 1; }));
    // The token ends with its login. The second login sent next would otherwise take the old
    // cookie along, which the loop below forbids for every login request.
    EXPECT_EQ(m.SessionToken, "");
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 2; }));

    int later = 0;
    for (const std::string& request : server.Requests()) {
        if (request.empty())
            continue; // shut down at the logout before it was written
        const std::string line = FakeGameServer::RequestLine(request);
        const bool login = line.rfind("POST /login/", 0) == 0;
        const bool carries = request.find("\r\nCookie: ") != std::string::npos;
        if (login || c.cookieLine.empty()) {
            EXPECT_FALSE(carries) << line;
        } else {
            // Checks the place as well as the text: the cookie line is followed at once by the
            // Connection line and the blank line that ends the header, so none of the later GET
            // requests has a body here.
            EXPECT_NE(request.find("\r\n" + c.cookieLine + "\r\nConnection: Close\r\n\r\n"), std::string::npos)
                << request;
            ++later;
        }
    }
    // Move, fire, two data requests and the logout.
    EXPECT_GE(later, c.cookieLine.empty() ? 0 : 5);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MainInterfaceSessionTest,
    ::testing::Values(SessionCase{"NoSession", "", ""},
                      SessionCase{"Session",
                                  "Set-Cookie: tavvik_session=0123456789abcdef0123456789abcdef; Path=/; "
                                  "HttpOnly; SameSite=Strict\r\n",
                                  "Cookie: tavvik_session=0123456789abcdef0123456789abcdef"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainInterfaceTest, AHeldOpenRequestEndsAtItsDeadlineAndPollingGoesOn)
{
    TestGate release;
    std::atomic<int> dataRequests{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) != "GET /data/7 HTTP/1.1")
            return std::nullopt;
        if (++dataRequests <= 2) {
            // The wait ends after 10 s even if the gate stays shut. It must be longer than the
            // client's deadline of 1000 ms, or the server would close first and the client would
            // see a refusal in place of a timeout.
            release.Wait(10s); // accepted and never answered
            return std::nullopt;
        }
        return "data\r\nan4|4\r\n";
    });
    TMainInterface& m = Start(server.URL(), "20");
    // At this interval the deadline would be the floor of 5000 ms. It is shortened before the user
    // is set, so the first request already runs under it.
    m.AnswerDeadlineMs = 1000;
    m.UserID = 7;
    // The first two requests are held to their deadline, so five mean that at least three more
    // followed. Polling has thus survived both timeouts.
    ASSERT_TRUE(WaitUntil([&] { return dataRequests >= 5; }));
    EXPECT_EQ(m.GameData->Width(), 4);
    // The two held requests in a row are one failure, logged once (a slow machine may let
    // an answered one run late too, a failure of its own).
    EXPECT_GE(CountOf(log.Lines(), "no complete answer from the server within 1000 ms: \"" + server.URL()
                                       + "data/7\" ends unanswered"),
              1);
    // Lets a handler that still waits at the gate finish at once and not sit out its 10 s.
    release.Open();
}

TEST_F(MainInterfaceTest, DuringAnOutageNewPressesAreDroppedWithOneLineAndTheMovesInFlightAreSentAgain)
{
    std::atomic<bool> down{true};
    std::atomic<int> moves{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) != "POST /move/7 HTTP/1.1")
            return "data\r\n";
        ++moves;
        // The two results have different types, so one of them is spelled out as an optional to
        // give the conditional expression its type.
        return down ? std::optional<std::string>(FakeGameServer::CutShort) : "ok\r\n";
    });
    TMainInterface& m = Start(server.URL(), "100000");
    m.UserID = 7;
    m.Nickname = "Ann";
    m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Right));
    m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Down));
    ASSERT_TRUE(WaitUntil([&] { return m.StatusText().rfind("the server is not answering (", 0) == 0; }));
    // The presses come after the outage is known. They are dropped at the moment they are made, so
    // the list does not grow and the server is not hit by 90 old moves when it comes back.
    for (int i = 0; i < 90; ++i)
        m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Right));
    m.SendAction(std::make_unique<TAction_Use>());
    m.SendAction(std::make_unique<TAction_Fire>());
    EXPECT_LE(m.Requests.size(), 2u);
    ProcessEventsFor(500ms);
    EXPECT_EQ(CountOf(log.Lines(), "no answer from the server: key presses are dropped until it answers"), 1);
    EXPECT_EQ(m.StatusText().rfind("the server is not answering (", 0), 0u);

    // The server answers again: the two moves in flight arrive once each, and play goes on.
    down = false;
    // The two moves sent before the outage are kept and repeated until they are answered, which
    // empties the list.
    ASSERT_TRUE(WaitUntil([&] { return m.Requests.empty(); }));
    EXPECT_EQ(m.StatusText(), "playing as Ann");
    // Taken while nothing is in flight, so the next move must raise the count by exactly one.
    const int resentMoves = moves;
    m.SendAction(std::make_unique<TAction_Move>(TAction_Move::Left));
    ASSERT_TRUE(WaitUntil([&] { return m.Requests.empty() && moves == resentMoves + 1; }));
    int bodies[4] = {};
    // Uses the body of each request as an index, which works as long as nothing but moves was
    // sent. A use or fire that slipped through would have an empty body and make stoi throw.
    for (const std::string& request : server.Requests())
        ++bodies[std::stoi(FakeGameServer::Body(request))];
    EXPECT_EQ(bodies[TAction_Move::Left], 1);
    EXPECT_GE(bodies[TAction_Move::Down], 2); // sent, and sent again
    // Right and Down were sent together and repeated together, so their counts agree. A single one
    // of the 90 presses reaching the server would put Right ahead.
    EXPECT_EQ(bodies[TAction_Move::Right], bodies[TAction_Move::Down]) << "none of the 90 presses went out";
}

// For a move the same closing means that the user is forgotten and leads to a new login. For a
// logout the wish is already fulfilled, so it counts as done and nothing is logged as an error.
TEST_F(MainInterfaceTest, ALogoutTheServerClosesUnansweredLogsOut)
{
    FakeGameServer server([](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) == "GET /logout/7 HTTP/1.1")
            return std::nullopt; // a restarted server does not know user 7
        return "data\r\n";
    });
    TMainInterface& m = Start(server.URL(), "100000");
    m.UserID = 7;
    // Set by hand so that there is something to clear; the field would be empty without a login.
    m.SessionToken = "ab";
    m.SendAction(std::make_unique<TAction_Logout>());
    ASSERT_TRUE(WaitUntil([&] { return loggedOut == 1; }));
    EXPECT_FALSE(m.IsLoggedIn());
    EXPECT_EQ(m.SessionToken, "");
    EXPECT_TRUE(m.Requests.empty());
    EXPECT_TRUE(log.Contains("the server closed the logout without an answer: logged out"));
    EXPECT_EQ(CountStartingWith(log.Lines(), "ERROR"), 0);
}

// Here the new server does not refuse the old user but answers with empty lists. The client has to
// notice from the missing snapshots alone that its login is gone, and gets there by
// ReloginAfterMs.
TEST_F(MainInterfaceTest, AfterARestartOfTheServerTheClientLogsInAgainAndPlaysOn)
{
    std::atomic<bool> restarted{false};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        const std::string line = FakeGameServer::RequestLine(request);
        if (line == "POST /login/0 HTTP/1.1")
            return restarted ? "login\r\n1" : "login\r\n7";
        if (line == "GET /data/7 HTTP/1.1") // the old server snapshots; the new one knows no user 7
            return restarted ? "data\r\n" : "data\r\nan3|3\r\ntn1|user7\r\ntp1|255\r\nap1|1|1\r\n";
        if (line == "GET /data/1 HTTP/1.1")
            return "data\r\nan5|5\r\n";
        return std::nullopt; // moves of the unknown user are closed unanswered
    });
    TMainInterface& m = Start(server.URL(), "20");
    int lost = 0;
    m.OnLoginLost = [&] { ++lost; };
    m.ReloginAfterMs = 1000; // longer than a starved test may miss polls for
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1 && m.GameData->Width() == 3; }));
    // Longer than the 1000 ms after which a login counts as lost. Nothing may happen, because
    // every snapshot starts that period again.
    ProcessEventsFor(1500ms); // snapshots keep coming: no new login
    EXPECT_EQ(loggedIn, 1);

    restarted = true;
    ASSERT_TRUE(WaitUntil([&] { return m.UserID == 1 && m.GameData->Width() == 5; }));
    // The loss is reported once through OnLoginLost, and the new login through OnLoggedIn.
    // OnLoggedOut stays silent, since for the player the game goes on.
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(loggedIn, 2);
    EXPECT_EQ(loggedOut, 0);
    EXPECT_EQ(m.StatusText(), "playing as Ann");
    const std::vector<std::string> lines = log.Lines();
    // The whole seconds since the last snapshot: 1 s, more on a machine slow to poll.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("no snapshot from the server for ")
                                       && l.ends_with(" s: it has forgotten user 7; logging in again as \"Ann\"");
                            }),
              1)
        << ::testing::PrintToString(lines);
    const std::vector<std::string> requests = server.Requests();
    // The last request is most likely a poll, whose body is empty. In that case the first request
    // is looked at instead, which was the login.
    EXPECT_EQ(FakeGameServer::Body(requests.back().rfind("POST /login/", 0) == 0 ? requests.back()
                                                                                 : requests.at(0)),
              "Ann");
    EXPECT_EQ(CountOf(server.RequestLines(), "POST /login/0 HTTP/1.1"), 2);
}

TEST_F(MainInterfaceTest, AServerURLWithoutAPathReachesTheRoot)
{
    FakeGameServer server([](const std::string& request) -> std::optional<std::string> {
        return FakeGameServer::RequestLine(request) == "POST /login/0 HTTP/1.1" ? "login\r\n3" : "data\r\n";
    });
    const std::string port = std::to_string(server.Port());
    for (const std::string& url : {"http://127.0.0.1:" + port, "127.0.0.1:" + port}) {
        // The counter lives in the fixture and still holds the login of the round before; without
        // this the wait below would end at once.
        loggedIn = 0;
        TMainInterface& m = Start(url, "100000");
        m.SendAction(std::make_unique<TAction_Login>("Ann"));
        ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1; })) << url;
        // The slash is added just for building requests. The field keeps what was typed, in the
        // first round with a scheme and in the second without.
        EXPECT_EQ(m.ServerURL, url);
        EXPECT_EQ(CountStartingWith(log.Lines(), "ERROR"), 0) << url;
    }
    EXPECT_EQ(server.RequestLines(),
              (std::vector<std::string>{"POST /login/0 HTTP/1.1", "POST /login/0 HTTP/1.1"}));
}

TEST_F(MainInterfaceTest, TheStatusTextSaysWhatIsGoingOn)
{
    TestGate answerLogin;
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) == "POST /login/0 HTTP/1.1") {
            answerLogin.Wait();
            return "login\r\n3";
        }
        return "data\r\n";
    });
    TMainInterface& m = Start(server.URL(), "100000");
    EXPECT_EQ(m.StatusText(), "logged out");
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    // The login is held at the gate, so this state lasts until the gate is opened and cannot be
    // missed.
    EXPECT_EQ(m.StatusText(), "logging in as Ann");
    answerLogin.Open();
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1; }));
    EXPECT_EQ(m.StatusText(), "playing as Ann");
    m.Reset();
    EXPECT_EQ(m.StatusText(), "logged out");
}

TEST_F(MainInterfaceTest, ALogoutUnderWayIsNotUndoneByLoggingInAgain)
{
    TestGate answerLogout;
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) == "GET /logout/7 HTTP/1.1") {
            answerLogout.Wait();
            return "ok\r\n";
        }
        return "data\r\n";
    });
    TMainInterface& m = Start(server.URL(), "20");
    m.UserID = 7;
    m.Nickname = "Ann";
    // With 0 the last snapshot is too old at every poll, and the answers here hold no snapshot
    // either. A new login would be due all the time, and the logout under way is what must hold it
    // back.
    m.ReloginAfterMs = 0; // no snapshot for too long
    m.SendAction(std::make_unique<TAction_Logout>());
    ProcessEventsFor(300ms);
    // Some fifteen polls later the user is still logged in: the logout takes effect with its
    // answer and not when it is sent.
    EXPECT_TRUE(m.IsLoggedIn());
    answerLogout.Open();
    ASSERT_TRUE(WaitUntil([&] { return loggedOut == 1; }));
    ProcessEventsFor(100ms);
    EXPECT_EQ(CountOf(server.RequestLines(), "POST /login/0 HTTP/1.1"), 0);
}

namespace {

// The page is 30 characters and two line ends of 2 bytes each, which gives the Content-Length of
// 34. The length has to match, or the answer would count as cut short and not as a complete 502.
const std::string BadGateway = FakeGameServer::Raw(
    "HTTP/1.1 502 Bad Gateway\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: 34\r\n\r\n"
    "<html><h1>502 Bad Gateway</h1>\r\n\r\n");

// Without a Content-Length the end of the body is known from the chunks alone, so a client that
// did not decode them would read the chunk sizes as part of the game's answer.
std::string ChunkedAnswer(const std::string& body)
{
    return FakeGameServer::Raw("HTTP/1.1 200 OK\r\nServer: nginx\r\nTransfer-Encoding: chunked\r\n\r\n"
                               + TestHttpServer::Chunked(body, 3));
}

// Each row: what the server (or a proxy before it) answers to the first login, the
// second one being answered "login 5"; whether the client then plays (it tried again by
// itself) or is logged out with the menu free; the log line it leaves.
struct LoginAnswerCase {
    const char* name;
    // Sent as it stands for the first login. Raw answers bring their own status line, the plain
    // ones are just the body.
    std::string first; // "" closes the login unanswered
    int32_t user;      // 0: logged out
    // How often the server must have seen a login: 2 where the client tried again by itself, 1
    // where the first answer settled it.
    int logins;
    std::string line; // "{port}" stands for the server's port; "": no ERROR line
};

void PrintTo(const LoginAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class MainInterfaceLoginAnswerTest : public MainInterfaceTest,
                                     public ::testing::WithParamInterface<LoginAnswerCase> {};

} // namespace

TEST_P(MainInterfaceLoginAnswerTest, ALoginEndsPlayingOrLoggedOutWhateverItsAnswer)
{
    const LoginAnswerCase& c = GetParam();
    std::atomic<int> logins{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) != "POST /login/0 HTTP/1.1")
            return "data\r\n";
        // The count goes up before the row's answer is chosen, so the first login alone gets it
        // and a second always succeeds as user 5.
        if (++logins > 1)
            return "login\r\n5";
        if (c.first.empty())
            return std::nullopt;
        return c.first;
    });
    TMainInterface& m = Start(server.URL(), "100000");
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    // A login ends in one of the two callbacks, and their sum covers both. A failed login also
    // calls OnLoggedOut although nobody was logged in, which is what tells the user interface that
    // it is over.
    ASSERT_TRUE(WaitUntil([&] { return loggedIn + loggedOut == 1 && m.Requests.empty(); }));
    EXPECT_EQ(loggedIn, c.user != 0 ? 1 : 0);
    EXPECT_EQ(logins, c.logins);
    EXPECT_EQ(m.UserID, c.user);
    EXPECT_EQ(m.StatusText(), c.user != 0 ? "playing as Ann" : "logged out");
    std::string line = c.line;
    // The port is chosen when the server starts, long after the rows were built, so it is filled
    // in here. The placeholder is 6 characters long, braces included.
    if (const size_t at = line.find("{port}"); at != std::string::npos)
        line.replace(at, 6, std::to_string(server.Port()));
    if (line.empty())
        EXPECT_EQ(CountStartingWith(log.Lines(), "ERROR"), 0) << ::testing::PrintToString(log.Lines());
    else
        EXPECT_EQ(CountOf(log.Lines(), line), 1) << ::testing::PrintToString(log.Lines());
}

// The rows fall into two groups. A 502 and an answer cut short say nothing about the login, so it
// is tried again. A closed connection, a 404, a strange page and the game's own error do settle
// it, and the client ends logged out after one attempt.
INSTANTIATE_TEST_SUITE_P(
    Table, MainInterfaceLoginAnswerTest,
    ::testing::Values(
        LoginAnswerCase{"proxy_502_is_no_answer_and_tried_again", BadGateway, 5, 2,
                        "the server is not answering: \"http://127.0.0.1:{port}/login/0\" got 502 Bad Gateway; "
                        "trying again"},
        LoginAnswerCase{"cut_short_is_no_answer_and_tried_again", FakeGameServer::CutShort, 5, 2,
                        "TMainInterface.myWebClient_Error \"http://127.0.0.1:{port}/login/0\", 0, \"Server "
                        "disconnected\""},
        LoginAnswerCase{"closed_unanswered", "", 0, 1,
                        "ERROR: the server closed the login of \"Ann\" without an answer: logged out"},
        LoginAnswerCase{"not_found", FakeGameServer::Raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), 0,
                        1, "ERROR: the server refused \"http://127.0.0.1:{port}/login/0\": 404 Not Found"},
        LoginAnswerCase{"a_page_that_is_no_game_answer", "<html>", 0, 1,
                        "ERROR (Login-Action -> unknown-Answer): bad answer"},
        LoginAnswerCase{"the_games_error_answer", "error\r\ntaken", 0, 1,
                        "ERROR (Login-Action -> Error-Answer): got error"},
        LoginAnswerCase{"chunked_through_a_proxy", ChunkedAnswer("login\r\n3"), 3, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Each row: the world's refusal of a login; the status line and the one log line it
// gives while it lasts.
struct FullCase {
    const char* name;
    std::string refusal;
    // Compared as a prefix, because the seconds after it count down.
    std::string status; // without its "N s" at the end
    std::string line;
};

void PrintTo(const FullCase& c, std::ostream* os)
{
    *os << c.name;
}

class MainInterfaceFullTest : public MainInterfaceTest, public ::testing::WithParamInterface<FullCase> {};

} // namespace

TEST_P(MainInterfaceFullTest, AFullWorldIsShownAndTheLoginTriedAgainNoMoreOftenThanItsPeriod)
{
    const FullCase& c = GetParam();
    std::atomic<bool> full{true};
    std::mutex mutex;
    // The times are noted on the server's side and are not atomic like the flag, so the handler
    // and the test both take the mutex to reach them.
    std::vector<std::chrono::steady_clock::time_point> logins;
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) != "POST /login/0 HTTP/1.1")
            return "data\r\n";
        const std::lock_guard lock(mutex);
        logins.push_back(std::chrono::steady_clock::now());
        return full ? c.refusal : "login\r\n4";
    });
    TMainInterface& m = Start(server.URL(), "100000");
    // Both refusals carry "Retry-After: 0", so the server asks for no wait at all. The 300 ms come
    // from this lower bound, which is what the test measures.
    m.FullRetryMinMs = 300;
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    ASSERT_TRUE(WaitUntil([&] { return m.StatusText().starts_with(c.status); })) << m.StatusText();
    ASSERT_TRUE(WaitUntil([&] {
        // The lock lasts for one check of the condition. Held across the whole wait it would block
        // the handler, and the third login could not be noted.
        const std::lock_guard lock(mutex);
        return logins.size() >= 3;
    }));
    full = false;
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1; }));
    EXPECT_EQ(m.StatusText(), "playing as Ann");
    // There were at least two refusals by now and still a single line: the message is logged when
    // the state begins and not at every attempt.
    EXPECT_EQ(CountOf(log.Lines(), c.line), 1) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(CountStartingWith(log.Lines(), "ERROR"), 0);
    const std::lock_guard lock(mutex);
    // Measures the gaps between neighbouring logins as they arrived, the successful last one
    // included, on a clock that cannot be set back.
    for (size_t i = 1; i < logins.size(); ++i)
        EXPECT_GE(logins[i] - logins[i - 1], 300ms) << "login " << i;
}

// The second line of the refusal is a number that reappears in the text: "full" with 1000 becomes
// "1000 players", and "addressfull" with 16 becomes the 16 in brackets. The first word decides
// between the two messages.
INSTANTIATE_TEST_SUITE_P(
    Table, MainInterfaceFullTest,
    ::testing::Values(
        FullCase{"world_full",
                 FakeGameServer::Raw("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Type: "
                                     "text/plain\r\n\r\nfull\r\n1000"),
                 "the world is full (1000 players), trying again in ",
                 "the world is full (1000 players): the login is tried again every 0 s"},
        FullCase{"address_full",
                 FakeGameServer::Raw("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 0\r\nContent-Type: "
                                     "text/plain\r\n\r\naddressfull\r\n16"),
                 "too many players from this address (16), trying again in ",
                 "too many players from this address (16): the login is tried again every 0 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainInterfaceTest, AProxyAnswering502WhileLoggedInIsAnOutageWithOneLineAndNoNewLogin)
{
    std::atomic<bool> down{false};
    std::atomic<int> logins{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) == "POST /login/0 HTTP/1.1")
            return "login\r\n" + std::to_string(++logins);
        if (down)
            return BadGateway;
        // Every answer is a full snapshot, so as long as the server is reachable the client has no
        // reason to doubt its login.
        return ChunkedAnswer("data\r\nan3|3\r\ntn1|user1\r\ntp1|255\r\n");
    });
    TMainInterface& m = Start(server.URL(), "20");
    // A poll looks for the missed snapshots before it asks: a test starved for longer than
    // the period between two polls would log in again, so the period is not a short one.
    m.ReloginAfterMs = 1000;
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1 && m.GameData->Width() == 3; }));
    down = true;
    ASSERT_TRUE(WaitUntil([&] { return m.StatusText().starts_with("the server is not answering ("); }));
    // Well past the missed snapshots' period: the server is away, it has not forgotten.
    ProcessEventsFor(1500ms);
    EXPECT_TRUE(m.StatusText().starts_with("the server is not answering (")) << m.StatusText();
    down = false;
    // The status returns by itself with the first good answer. The same user 1 and the login count
    // of 1 then show that the outage was ridden out on the old login.
    ASSERT_TRUE(WaitUntil([&] { return m.StatusText() == "playing as Ann"; }));
    ProcessEventsFor(100ms);
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(m.UserID, 1);
    // Dozens of polls could have run into the 502, but the line appears when the outage starts and
    // is not repeated.
    EXPECT_EQ(CountStartingWith(log.Lines(), "the server is not answering: "), 1);
    EXPECT_EQ(CountStartingWith(log.Lines(), "ERROR"), 0);
}

// Each row: what the server answers the first data request after an outage longer than
// the period in which it replaces every pending list by a snapshot, and whether the
// client logs in again at that answer.
struct AfterOutageCase {
    const char* name;
    std::string answer;
    bool logsInAgain;
};

void PrintTo(const AfterOutageCase& c, std::ostream* os)
{
    *os << c.name;
}

class MainInterfaceAfterOutageTest : public MainInterfaceTest,
                                     public ::testing::WithParamInterface<AfterOutageCase> {};

TEST_P(MainInterfaceAfterOutageTest, TheFirstAnswerAfterALongOutageMustBeASnapshot)
{
    std::atomic<bool> down{false};
    std::atomic<bool> back{false};
    std::atomic<int> logins{0};
    std::atomic<int> dataAfterOutage{0};
    // Four phases share this handler: the login, normal play with snapshots, the outage, and the
    // row's answer once the server is back. Only user 1 gets the row's answer; after a new login
    // user 2 is given snapshots again.
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) == "POST /login/0 HTTP/1.1")
            return "login\r\n" + std::to_string(++logins);
        if (down)
            return BadGateway; // a proxy whose world is away, or refuses the request
        if (back && FakeGameServer::RequestLine(request) == "GET /data/1 HTTP/1.1") {
            ++dataAfterOutage;
            return GetParam().answer;
        }
        return ChunkedAnswer("data\r\nan3|3\r\ntn1|user1\r\ntp1|255\r\n");
    });
    TMainInterface& m = Start(server.URL(), "20");
    m.ReloginAfterMs = 60000; // only the answer after the outage is a sign here
    m.SnapshotDueAfterMs = 300;
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    ASSERT_TRUE(WaitUntil([&] { return loggedIn == 1 && m.GameData->Width() == 3; }));
    down = true;
    ASSERT_TRUE(WaitUntil([&] { return m.StatusText().starts_with("the server is not answering ("); }));
    // 600 ms against a period of 300 ms, so the outage is clearly long enough that a server which
    // still knew the user would have to send a snapshot first.
    ProcessEventsFor(std::chrono::milliseconds(2 * m.SnapshotDueAfterMs));
    // Set before the outage is ended. In the opposite order a poll between the two lines could
    // still get the ordinary snapshot, and the row's answer would no longer be the first one after
    // the outage.
    back = true;
    down = false;
    // Logged in again at the first answer, or still playing three answers later.
    ASSERT_TRUE(WaitUntil([&] { return GetParam().logsInAgain ? m.UserID == 2 : dataAfterOutage >= 3; }))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(logins, GetParam().logsInAgain ? 2 : 1);
    if (GetParam().logsInAgain) {
        // One answer was enough. Waiting for a second empty one would show here as a count of 2.
        EXPECT_EQ(dataAfterOutage, 1);
    }
    EXPECT_EQ(m.StatusText(), "playing as Ann");
    EXPECT_EQ(CountStartingWith(log.Lines(), "no snapshot in the server's first answer after "),
              GetParam().logsInAgain ? 1 : 0)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(CountStartingWith(log.Lines(), "ERROR"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MainInterfaceAfterOutageTest,
                         ::testing::Values(AfterOutageCase{"AnEmptyAnswerOfARestartedServer", "data\r\n", true},
                                           AfterOutageCase{"TheSnapshotOfAServerThatKnowsTheUser",
                                                           "data\r\nan3|3\r\ntn1|user1\r\ntp1|255\r\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An ID can be given to a different player after a restart, and then snapshots keep coming. What
// gives it away is the picture of the user's own type, which the client compares with the one it
// remembers for this login.
TEST_F(MainInterfaceTest, ASnapshotShowingItsAreaTypeInAnotherPictureLogsInAgainOnce)
{
    std::atomic<int> logins{0};
    std::atomic<int> picture{255};
    std::atomic<bool> useAnswered{false};
    std::atomic<int> dataAfterUse{0};
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        const std::string line = FakeGameServer::RequestLine(request);
        if (line == "POST /login/0 HTTP/1.1")
            return "login\r\n" + std::to_string(++logins == 1 ? 1 : 2);
        if (line == "GET /use/1 HTTP/1.1") {
            // Changed before the flag is set, so that a data answer which is counted as coming
            // after the use already carries the new picture.
            picture = 4242; // the user's own use: its new picture is its own
            useAnswered = true;
            return "ok\r\n";
        }
        if (useAnswered)
            ++dataAfterUse;
        const std::string id = line == "GET /data/1 HTTP/1.1" ? "1" : "2";
        // For user 1 this gives the type "user1" with the current picture, for user 2 the type
        // "user2" with the same one. The picture is read anew for each answer, so a change shows
        // in the next poll.
        return "data\r\nan3|3\r\ntn" + id + "|user" + id + "\r\ntp" + id + "|" + std::to_string(picture.load())
               + "\r\n";
    });
    TMainInterface& m = Start(server.URL(), "20");
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    // Waits for the type and not just for the login: the client has to know picture 255 before the
    // use changes it.
    ASSERT_TRUE(WaitUntil([&] { return m.UserID == 1 && m.GameData->TypeByName("user1"); }));
    m.SendAction(std::make_unique<TAction_Use>());
    // Data requests go one at a time: by the fourth after the use, one asked for after
    // the use had ended has been applied.
    ASSERT_TRUE(WaitUntil([&] { return dataAfterUse >= 4; }));
    // The picture went from 255 to 4242 without a new login, because the user's own use is an
    // accepted reason for a change.
    EXPECT_EQ(logins, 1);
    // The server was restarted and a new player holds ID 1 in another picture.
    picture = 777;
    ASSERT_TRUE(WaitUntil([&] { return m.UserID == 2; })) << ::testing::PrintToString(log.Lines());
    // About ten more polls, in which user 2 is shown in picture 777. The new login starts with
    // that picture as its own, so it does not count as a change again.
    ProcessEventsFor(200ms);
    EXPECT_EQ(logins, 2);
    // The line names 4242 and not 255: the picture the client compares with is the one after the
    // use, not the one it first saw.
    EXPECT_EQ(CountOf(log.Lines(), "the server's snapshot shows area type 1 in picture 777, not the 4242 of this "
                                   "login: it has forgotten user 1; logging in again as \"Ann\""),
              1)
        << ::testing::PrintToString(log.Lines());
}

TEST_F(MainInterfaceTest, TheSendDelayAndCompressionSettingsAreCheckedAndUsed)
{
    // The rows are a delay below and above its range, one that does not convert, and a switch that
    // is neither 0 nor 1. They fail in different ways, so the type of the exception is left open.
    for (const auto& [file, bad] : std::vector<std::pair<std::string, std::string>>{{"senddelay", "-1"},
                                                                                    {"senddelay", "1001"},
                                                                                    {"senddelay", "1x"},
                                                                                    {"compression", "2"},
                                                                                    {"compression", "yes"}}) {
        WriteSetting(ProgramDir + file, bad);
        EXPECT_ANY_THROW(TMainInterface()) << file << " " << bad;
        // Each bad file is removed before the next row. Otherwise a later row could fail because
        // of an earlier file, and the defaults below could not be read.
        std::filesystem::remove(ProgramDir + file);
    }
    EXPECT_EQ(client::SendDelay(), 100);
    EXPECT_FALSE(client::Compression());
    EXPECT_FALSE(std::filesystem::exists(ProgramDir + "senddelay")) << "no file is written for a default";

    const std::string data = "data\r\nan4|2\r\ntn1|user1\r\ntp1|255\r\n";
    FakeGameServer server([&](const std::string& request) -> std::optional<std::string> {
        if (FakeGameServer::RequestLine(request) == "POST /login/0 HTTP/1.1")
            return "login\r\n1";
        // A request that does not offer gzip is closed unanswered, so the map can appear only if
        // the setting really changed the request header.
        if (request.find("Accept-Encoding: gzip\r\n") == std::string::npos)
            return std::nullopt;
        const std::string gz = TestHttpServer::Gzipped(data);
        // The length counts the compressed bytes, which are what travels. The data is 4 wide after
        // unpacking, so the width checked below proves that the client unpacked it.
        return FakeGameServer::Raw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
                                   + std::to_string(gz.size()) + "\r\n\r\n" + gz);
    });
    // 0 is allowed and turns the delay down to nothing, while -1 was refused above.
    WriteSetting(ProgramDir + "senddelay", "0");
    WriteSetting(ProgramDir + "compression", "1");
    TMainInterface& m = Start(server.URL(), "20");
    m.SendAction(std::make_unique<TAction_Login>("Ann"));
    ASSERT_TRUE(WaitUntil([&] { return m.GameData->Width() == 4; })) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(CountStartingWith(log.Lines(), "ERROR"), 0);
}
