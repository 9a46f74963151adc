// The socket client over TLS against Python TLS servers (tls_peer.py) on 127.0.0.1 with
// certificates from a test CA: what verifies, what does not and the reason given.
#include "TestSupport.h"

#include "TlsClient.h"
#include "uSocketClient_TcpClient.h"
#include "uSocketThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// tls_peer.py, started once for the whole suite: its CA file and its listeners' ports.
class TlsPeer {
public:
    // Starts the script and reads its lines of the form "name value" until one has no blank. "ca"
    // gives the CA file and every other name a listener's port, so "good 40001" would set
    // ports_["good"] to 40001. When a pipe or the start fails, caFile_ stays empty, which SetUp
    // reports.
    TlsPeer()
    {
        // The first pipe carries the script's output to the test, the second one the test's side
        // of the script's input.
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the writing end of its own input. Holding it, it would not see
        // the end of input when the test closes its copy.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {TAVVIK_PYTHON, TLS_PEER_SCRIPT, nullptr};
        const bool started =
            posix_spawn(&pid_, TAVVIK_PYTHON, &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // With the test's copy of the writing end closed, fgets meets the end of the file if the
        // script dies early, instead of blocking.
        close(out[1]);
        // Kept open for the life of this object, since closing it is the signal to end.
        input_ = in[1];
        if (!started) {
            close(out[0]);
            return;
        }
        FILE* lines = fdopen(out[0], "r");
        char line[4096];
        while (fgets(line, sizeof line, lines)) {
            const std::string text(line, strcspn(line, "\n"));
            const size_t blank = text.find(' ');
            if (blank == std::string::npos)
                break; // "ready"
            if (text.substr(0, blank) == "ca")
                caFile_ = text.substr(blank + 1);
            else
                ports_[text.substr(0, blank)] = std::stoi(text.substr(blank + 1));
        }
        fclose(lines);
    }
    ~TlsPeer()
    {
        // This has to come before waitpid, which would otherwise wait for a process that is itself
        // waiting for input.
        close(input_); // the peer ends when its input closes
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }

    const std::string& CaFile() const { return caFile_; }
    int Port(const std::string& listener) const
    {
        const auto found = ports_.find(listener);
        // An unknown listener gives port 0 rather than an exception.
        return found == ports_.end() ? 0 : found->second;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string caFile_;
    std::map<std::string, int> ports_;
};

TlsPeer* peer = nullptr;

class TlsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer = new TlsPeer(); }
    static void TearDownTestSuite()
    {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override
    {
        ASSERT_FALSE(peer->CaFile().empty()) << "tls_peer.py did not start";
        ASSERT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
    }
    void TearDown() override
    {
        EXPECT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
    }
};

// What one request over TLS gives: the body received (answer head left out) when the
// connection closed, or "error <number> '<message>'" of its first error.
std::string Fetch(const std::string& listener, const std::string& host, const std::string& caFile,
                  const std::string& path = "/")
{
    TSocketClient_TcpClient client;
    std::string received, error;
    bool closed = false;
    // The request is sent from the connect event, so nothing is written before the client reports
    // the connection as ready.
    client.OnConnect = [&] { client.SendData("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"); };
    client.OnDataArrival = [&](const std::string& data, const std::string&) { received += data; };
    client.OnClosed = [&] { closed = true; };
    client.OnError = [&](int32_t number, const std::string& message) {
        // Later errors are dropped, because the first one names the cause the tests compare with.
        if (error.empty())
            error = "error " + std::to_string(number) + " '" + message + "'";
    };
    client.SetScheme("https", caFile);
    client.Connect(host, peer->Port(listener));
    // Either a close or an error ends the wait. A server that does neither gives "no outcome",
    // which equals no expected text.
    if (!WaitUntil([&] { return closed || !error.empty(); }))
        return "no outcome";
    // An error wins over anything received, so a partial body is not taken for success.
    if (!error.empty())
        return error;
    // The answer head ends at the first empty line; its 4 bytes are skipped. Without an empty
    // line, the raw bytes are returned to show up in the failure message.
    const size_t body = received.find("\r\n\r\n");
    return body == std::string::npos ? "no answer: " + received : received.substr(body + 4);
}

// Builds the text in the form Fetch gives to an error, so that the two can be compared as whole
// strings.
std::string VerifyError(const std::string& host, const std::string& reason)
{
    return "error " + std::to_string(SocketError_Tls) + " 'the server's certificate for " + host
           + " does not verify: " + reason + "'";
}

} // namespace

TEST_F(TlsClientTest, TheCertificateAndTheHostAreVerified)
{
    const std::string& ca = peer->CaFile();
    // Host is both the address connected to and the name the certificate is checked against. The
    // same listener can therefore pass for one host and fail for another. An empty CaFile leaves
    // the choice to the system's store.
    struct Case {
        const char* Name;
        const char* Listener;
        const char* Host;
        std::string CaFile;
        std::string Expected;
    };
    const Case cases[] = {
        // Only a name is sent as SNI, never an address.
        {"good, by name", "good", "localhost", ca, "good sni=localhost\n"},
        {"good, by address", "good", "127.0.0.1", ca, "good sni=none\n"},
        {"the test CA is not in the system's store", "good", "127.0.0.1", "",
         VerifyError("127.0.0.1", "unable to get local issuer certificate")},
        {"another name", "wronghost", "localhost", ca, VerifyError("localhost", "hostname mismatch")},
        {"another address", "wronghost", "127.0.0.1", ca, VerifyError("127.0.0.1", "IP address mismatch")},
        {"expired", "expired", "127.0.0.1", ca, VerifyError("127.0.0.1", "certificate has expired")},
        {"signed by an unknown CA", "unknownca", "127.0.0.1", ca,
         VerifyError("127.0.0.1", "unable to get local issuer certificate")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Fetch(c.Listener, c.Host, c.CaFile), c.Expected) << c.Name;
}

TEST_F(TlsClientTest, AServerThatDoesNotSpeakTlsFailsTheHandshake)
{
    const std::string outcome = Fetch("plain", "127.0.0.1", peer->CaFile());
    // Only the start of the message is compared; what follows is the detail of the failed
    // handshake and is left open.
    const std::string prefix =
        "error " + std::to_string(SocketError_Tls) + " 'the TLS handshake with 127.0.0.1 failed: ";
    EXPECT_EQ(outcome.substr(0, prefix.size()), prefix) << outcome;
}

TEST_F(TlsClientTest, ALongAnswerArrivesWholeOverManyRecords)
{
    std::string expected = "good sni=none\n";
    // "good sni=none\n" has 14 bytes, so 30000 rounds of ten digits reach 300014 exactly. A TLS
    // record holds at most 16384 bytes of data, so the answer needs at least 19 records.
    while (expected.size() < 14 + 300000)
        expected += "0123456789";
    expected.resize(14 + 300000);
    EXPECT_EQ(Fetch("good", "127.0.0.1", peer->CaFile(), "/300000"), expected);
}

TEST_F(TlsClientTest, AnUnreadableCaFileIsReportedByTheCheck)
{
    ScratchProgramDir dir;
    const std::string notCertificates = dir.Path() + "notes.pem";
    WriteFileBytes(notCertificates, "no certificate here\n");
    // An empty result means that the file can be used.
    EXPECT_EQ(platform::CheckCaFile(peer->CaFile()), "");
    // One path does not exist and the other exists but holds no certificate; both must be reported
    // with the same opening and the path in quotes.
    for (const std::string& path : {dir.Path() + "missing.pem", notCertificates}) {
        const std::string problem = platform::CheckCaFile(path);
        // rfind from position 0 only matches at the very start, so this tests a prefix and leaves
        // the reason after it open.
        EXPECT_EQ(problem.rfind("the CA file \"" + path + "\" cannot be used: ", 0), 0u) << problem;
    }
}
