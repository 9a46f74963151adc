// tavvik-load: plays simulated game clients, or a closed loop of connections, against a
// Tavvik server (or any HTTP server) on 127.0.0.1 for a bounded time, and reports the
// request rates, latencies, failures and the server's CPU time and peak memory.
// Exit status: 0 every request answered, 1 some failed, 2 usage, 3 set-up failed.
#include "LoadRun.h"
#include "ServerProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

constexpr double MaxDurationS = 3600; // every run is bounded

const char* const Usage = R"(usage: tavvik-load (--port N (--pid PID)... | --server PROGRAM [--area WxH] [--keep])
                   [players mode, the default]
                   [--players N] [--data-ms P] [--moves PER_S] [--use-every S] [--fire-every S]
                   [--ramp-ms MS]
                   [closed loop]
                   [--closed CONNECTIONS] [--method M] [--target PATH] [--body TEXT] [--login N]
                   [--duration S] [--warmup S] [--threads T] [--send-delay-ms MS] [--sends lines|network|whole]
                   [--timeout-ms MS] [--host 127.0.0.1] [--sources N] [--json FILE] [--on-measure COMMAND]
                   [--gzip [--inflate-every N]]
Players log in, then each polls data every P ms (default 300; no new poll while one is
pending), moves PER_S times a second (default 2) and uses and fires every S seconds
(default 10). Requests are written as the game client writes them: one connection each,
"Connection: Close", 100 ms after the connection (players mode). The client writes a line
at a time; over a network the lines after the first wait for its acknowledgement and
arrive together. --sends network (players mode's default) sends them so, the first line
and then the rest; lines sends each line alone, as loopback delivers the client's writes;
whole sends the request at once (the closed loop's default).
--warmup S plays S seconds first without counting them (the logins fall there);
--on-measure runs a shell command when the counted time begins (e.g. callgrind_control).
--gzip asks for gzip answers; of the gzip data answers every N-th (default 64) is inflated
and checked, and the change records are counted in those; every answer's bytes on the
wire are counted. An open request holds at most its answer's header and a few bytes.
The closed loop keeps CONNECTIONS connections busy on one target (default GET /data/1),
each sending the next request as soon as the previous answer has ended.
Only 127.0.0.1 is a target; connections come from N loopback addresses in turn (default
64: 127.0.0.1 to 127.0.0.64), so that the client ports of one address, each held a
while by the server's TIME_WAIT, do not run out at thousands of requests a second.
The server's CPU time and peak memory come from /proc of the given process ids, or of
the server that --server starts in a temporary folder.
)";

// Does not return, so the parsing code needs no error path after a call.
[[noreturn]] void UsageError(const std::string& message)
{
    std::fprintf(stderr, "tavvik-load: %s\n%s", message.c_str(), Usage);
    std::exit(2);
}

// Takes the whole text as one number: "12x" fails because parsing stops at the x, an empty text
// because nothing was read, and "1e999" because strtod sets errno. The range test is a negated
// "inside", so that "nan", for which both comparisons are false, is refused too. Both bounds are
// allowed values.
double NumberArg(const std::string& name, const char* text, double low, double high)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high))
        UsageError(name + " wants a number from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

// The range is checked first, then wholeness: "1e3" gives 1000, while "2.5" is refused. As the
// bounds are ints and are checked on the double, the conversion at the end cannot overflow.
int IntArg(const std::string& name, const char* text, int low, int high)
{
    const double value = NumberArg(name, text, low, high);
    if (value != std::floor(value))
        UsageError(name + " wants a whole number");
    return int(value);
}

// Load is what RunLoad gets; the other fields steer the server, the logins before the run, the
// measuring hook and the report.
struct TCommandLine {
    TLoadOptions Load;
    std::vector<pid_t> Pids;
    std::string ServerProgram;
    int AreaWidth = 0, AreaHeight = 0;
    bool Keep = false;
    int Logins = 0;
    std::string JsonFile;
    std::string OnMeasure;
    // These tell an explicit value from a default, even when both are the same, so that closed
    // mode changes only what the user left open.
    bool SendDelayGiven = false, SendsGiven = false;
};

// Walks the arguments once, left to right. An option given twice keeps its last value, except
// --pid, which collects. Checks that involve more than one option, and defaults that depend on the
// mode, wait until the loop has ended, so the order of the options does not matter.
TCommandLine ParseCommandLine(int argc, char** argv)
{
    TCommandLine c;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(Usage, stdout);
            std::exit(0);
        }
        // Flags without a value must be handled before the next argument is taken as one.
        if (name == "--keep") {
            c.Keep = true;
            continue;
        }
        if (name == "--gzip") {
            c.Load.Gzip = true;
            continue;
        }
        if (i + 1 >= argc)
            UsageError(name + " needs a value");
        // Moves i past the value, so the loop's own step lands on the next option. A value may
        // therefore begin with a dash.
        const char* value = argv[++i];
        TLoadOptions& o = c.Load;
        if (name == "--port")
            o.Port = IntArg(name, value, 1, 65535);
        else if (name == "--host") {
            // The name is checked but not stored, as the target address is fixed.
            if (std::string(value) != "127.0.0.1" && std::string(value) != "localhost")
                UsageError(std::string("refusing the target ") + value + ": only 127.0.0.1 is allowed");
        } else if (name == "--pid")
            c.Pids.push_back(pid_t(IntArg(name, value, 1, 1 << 30)));
        else if (name == "--server")
            c.ServerProgram = value;
        else if (name == "--area") {
            // sscanf must fill both numbers: "80x60" gives 2, while "80" gives 1 and is refused.
            // Zero is refused as well, because TServerProcess takes 0 to mean that no setting is
            // to be written.
            if (std::sscanf(value, "%dx%d", &c.AreaWidth, &c.AreaHeight) != 2 || c.AreaWidth < 1
                || c.AreaHeight < 1)
                UsageError("--area wants WIDTHxHEIGHT");
        } else if (name == "--players")
            o.Players = IntArg(name, value, 1, 100000);
        else if (name == "--data-ms")
            o.DataMs = IntArg(name, value, 1, 600000);
        else if (name == "--moves")
            o.MovesPerS = NumberArg(name, value, 0, 1000);
        else if (name == "--use-every")
            o.UseEveryS = NumberArg(name, value, 0, 3600);
        else if (name == "--fire-every")
            o.FireEveryS = NumberArg(name, value, 0, 3600);
        else if (name == "--ramp-ms")
            o.RampMs = IntArg(name, value, 0, 600000);
        else if (name == "--closed") {
            // Giving a connection count is what selects the closed loop.
            o.Mode = TLoadOptions::TMode::Closed;
            o.Connections = IntArg(name, value, 1, 100000);
        } else if (name == "--method")
            o.Method = value;
        else if (name == "--target") {
            o.Target = value;
            if (!o.Target.starts_with("/"))
                UsageError("--target wants a path beginning with /");
        } else if (name == "--body")
            o.Body = value;
        else if (name == "--login")
            c.Logins = IntArg(name, value, 0, 100000);
        else if (name == "--duration")
            o.DurationS = NumberArg(name, value, 0.1, MaxDurationS);
        else if (name == "--warmup")
            o.WarmupS = NumberArg(name, value, 0, MaxDurationS);
        else if (name == "--threads")
            o.Threads = IntArg(name, value, 1, 256);
        else if (name == "--send-delay-ms") {
            o.SendDelayMs = IntArg(name, value, 0, 60000);
            c.SendDelayGiven = true;
        } else if (name == "--sends") {
            const std::string sends = value;
            if (sends != "lines" && sends != "network" && sends != "whole")
                UsageError("--sends wants lines, network or whole");
            o.Sends = sends == "lines"     ? TLoadOptions::TSends::Lines
                      : sends == "network" ? TLoadOptions::TSends::Network
                                           : TLoadOptions::TSends::Whole;
            c.SendsGiven = true;
        } else if (name == "--timeout-ms")
            o.TimeoutMs = IntArg(name, value, 1, 600000);
        else if (name == "--inflate-every")
            o.InflateEvery = IntArg(name, value, 1, 1000000);
        else if (name == "--sources")
            o.Sources = IntArg(name, value, 1, 254);
        else if (name == "--json")
            c.JsonFile = value;
        else if (name == "--on-measure")
            c.OnMeasure = value;
        else
            UsageError("unknown option " + name);
    }
    // The two sides are equal when neither a server nor a port was given, or when both were.
    // Exactly one of them gets through, since with --server the port is chosen later by
    // TServerProcess.
    if (c.ServerProgram.empty() == (c.Load.Port == 0))
        UsageError("give either --port (with --pid) or --server");
    // With --server the list may stay empty here; main fills it once the child runs.
    if (c.ServerProgram.empty() && c.Pids.empty())
        UsageError("--port needs the server's --pid to measure it");
    // A closed loop measures the server, not the client's pauses: whole requests at once.
    if (c.Load.Mode == TLoadOptions::TMode::Closed) {
        // For example, --closed 8 --send-delay-ms 100 keeps the 100 ms and still sends whole
        // requests.
        if (!c.SendDelayGiven)
            c.Load.SendDelayMs = 0;
        if (!c.SendsGiven)
            c.Load.Sends = TLoadOptions::TSends::Whole;
    }
    return c;
}

// One blocking login, as the client sends it; the new user's ID.
int32_t LogIn(int port, const std::string& nickname)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        throw std::runtime_error(std::string("login: ") + std::strerror(errno));
    // The nickname is the whole body, with no line end after it, so its size in bytes is the
    // Content-Length.
    const std::string request =
        "POST /login/0 HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nUser-Agent: Tavvik_Client/0.1\r\nAccept-Language: de\r\nContent-Length: "
        + std::to_string(nickname.size())
        + "\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: Close\r\n\r\n" + nickname;
    // MSG_NOSIGNAL turns a connection already closed by the server into an error here, instead of
    // a SIGPIPE that would end the process. On this blocking socket a short count means that
    // sending broke off.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        throw std::runtime_error("login: send failed");
    std::string response;
    char chunk[4096];
    // The request asks for the connection to be closed, so the end of the stream marks the end of
    // the answer and no length has to be parsed. The loop depends on the server closing its side.
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
        response.append(chunk, size_t(n));
    close(fd);
    // Matches the blank line that ends the header together with the first body line, so the word
    // login within a header line cannot match. The pattern is 11 characters long, the ID starts
    // right after it, and stol stops at the line end: an ID line of 7 gives 7. If no number
    // follows, stol throws, and main reports that like any other failed login.
    const size_t body = response.find("\r\n\r\nlogin\r\n");
    if (body == std::string::npos)
        throw std::runtime_error("login: no login answer");
    return int32_t(std::stol(response.substr(body + 11)));
}

// The times are in milliseconds, while the samples they come from are in microseconds.
struct TSummary {
    uint64_t Offered = 0, Ok = 0, Failed = 0, Skipped = 0;
    double P50Ms = 0, P99Ms = 0, MaxMs = 0;
};

// Sorts the caller's vector in place, so its order is lost. An empty vector gives 0 for all three
// results.
void Percentiles(std::vector<uint32_t>& us, double& p50, double& p99, double& max)
{
    p50 = p99 = max = 0;
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    const auto at = [&us](double q) {
        // Picks an existing sample without interpolating: of ten samples, q 0.50 takes index 5 and
        // q 0.99 takes index 9 (cut down from 9.9). The min keeps the index inside the vector.
        return us[std::min(us.size() - 1, size_t(q * double(us.size())))] / 1000.0;
    };
    p50 = at(0.50);
    p99 = at(0.99);
    max = us.back() / 1000.0;
}

// Every action but the login: the steady play (or the closed loop's target).
TSummary Summarise(TLoadResult& result)
{
    TSummary s;
    // Percentiles of single actions cannot be combined into one for all of them, so the samples
    // are pooled and ranked together.
    std::vector<uint32_t> all;
    for (int i = 0; i < LoadActionCount; ++i) {
        if (TLoadAction(i) == TLoadAction::Login)
            continue;
        TActionStats& a = result.Actions[size_t(i)];
        s.Offered += a.Offered;
        s.Ok += a.Ok;
        s.Failed += a.Failed;
        s.Skipped += a.Skipped;
        all.insert(all.end(), a.LatencyUs.begin(), a.LatencyUs.end());
    }
    Percentiles(all, s.P50Ms, s.P99Ms, s.MaxMs);
    return s;
}

// Prints the figures and, if a file was named, writes them as one JSON object too. Rates are
// divided by the nominal duration, not by the elapsed time, which runs on until the last answer is
// in. The result is not const because Percentiles sorts its vectors.
void Report(const TCommandLine& c, TLoadResult& result, const TProcessSample& before, const TProcessSample& after)
{
    const TLoadOptions& o = c.Load;
    const bool players = o.Mode == TLoadOptions::TMode::Players;
    const double d = o.DurationS;
    if (players)
        std::
            printf("players %d, %.1f s after %.1f s of warm-up, data every %d ms, %.2f moves/s, use every %.1f s, "
                   "fire every %.1f s\n",
                   o.Players, d, o.WarmupS, o.DataMs, o.MovesPerS, o.UseEveryS, o.FireEveryS);
    else
        std::printf("closed loop: %d connections, %s %s, %.1f s\n", o.Connections, o.Method.c_str(),
                    o.Target.c_str(), d);
    std::printf("%-8s %10s %10s %10s %8s %8s %8s %8s %8s\n", "action", "offered/s", "sent/s", "ok/s", "failed",
                "skipped", "p50 ms", "p99 ms", "max ms");
    for (int i = 0; i < LoadActionCount; ++i) {
        TActionStats& a = result.Actions[size_t(i)];
        // An action that did not occur gets no row here; the JSON still lists it.
        if (a.Offered == 0 && a.Sent == 0)
            continue;
        double p50, p99, max;
        // Percentiles reorders its input, so the row works on a copy.
        std::vector<uint32_t> copy = a.LatencyUs;
        Percentiles(copy, p50, p99, max);
        std::printf("%-8s %10.1f %10.1f %10.1f %8llu %8llu %8.2f %8.2f %8.2f\n", LoadActionName(TLoadAction(i)),
                    double(a.Offered) / d, double(a.Sent) / d, double(a.Ok) / d, (unsigned long long)a.Failed,
                    (unsigned long long)a.Skipped, p50, p99, max);
    }
    const TSummary s = Summarise(result);
    // The summary leaves logins out, so their failures are added here. The failed count thus
    // covers more than the offered and achieved figures printed beside it.
    const uint64_t failed = s.Failed + result.Actions[size_t(TLoadAction::Login)].Failed;
    // The counters run from the start of each process. The difference leaves what was used between
    // the two samples, the second of which is taken after RunLoad has returned.
    const double cpu = after.CpuS - before.CpuS;
    // Skipped polls count as offered, so they lower the percentage: 1000 offered, 50 of them
    // skipped, and 940 answered make 94.00 %.
    std::printf("offered %.1f/s, achieved %.1f/s (%.2f %%), failed %llu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                double(s.Offered) / d, double(s.Ok) / d,
                s.Offered ? 100.0 * double(s.Ok) / double(s.Offered) : 0.0, (unsigned long long)failed, s.P50Ms,
                s.P99Ms, s.MaxMs);
    std::printf("received %.1f MB (%.1f MB/s), %llu change records in %llu of %llu data answers read\n",
                double(result.BytesReceived) / 1e6, double(result.BytesReceived) / 1e6 / d,
                (unsigned long long)result.RecordsDelivered, (unsigned long long)result.DataAnswersRead,
                (unsigned long long)result.DataAnswers);
    // The server spends CPU time on logins too, so they belong in the divisor of the time per
    // request.
    const uint64_t answered = s.Ok + result.Actions[size_t(TLoadAction::Login)].Ok;
    // The difference means something only if both samples are complete.
    if (after.Ok && before.Ok) {
        std::printf("server: CPU %.2f s (%.2f s per second), %.1f us per answered request", cpu, cpu / d,
                    answered ? cpu * 1e6 / double(answered) : 0.0);
        // Records are counted only in the answers that were read, so the CPU time is first cut to
        // their share. With 2 s of CPU, 100 of 6400 answers read and 1000 records in them, this
        // gives 2,000,000 us * 100 / 6400 / 1000 = 31.25 us.
        if (result.RecordsDelivered)
            std::printf(", %.3f us per delivered record", cpu * 1e6 * double(result.DataAnswersRead)
                                                              / double(result.DataAnswers)
                                                              / double(result.RecordsDelivered));
        // Memory is not a difference: VmHWM is the highest value since the process began, so the
        // peak may date from before the counted time. With several processes their peaks are
        // added, even if they fell at different moments.
        std::printf(", peak memory %.1f MiB, at the end %.1f MiB and %ld threads\n",
                    double(after.PeakRssKiB) / 1024, double(after.RssKiB) / 1024, after.Threads);
    } else {
        std::printf("server: could not read /proc of the server\n");
    }
    double lagP50 = 0, lagP99 = 0, lagMax = 0;
    Percentiles(result.LagUs, lagP50, lagP99, lagMax);
    std::printf("load generator: CPU %.2f s, run %.2f s, its timers late by p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                result.LoadCpuS, result.ElapsedS, lagP50, lagP99, lagMax);
    for (const auto& failure : result.FailureSamples)
        std::printf("failure: %s\n", failure.c_str());

    if (c.JsonFile.empty())
        return;
    // The latencies of each action apart: small answers (moves) and large ones (data).
    std::string actions;
    // The samples may be sorted in place now, as nothing after this needs their order.
    for (int i = 0; i < LoadActionCount; ++i) {
        TActionStats& a = result.Actions[size_t(i)];
        double p50, p99, max;
        Percentiles(a.LatencyUs, p50, p99, max);
        actions += std::string(actions.empty() ? "" : ", ") + "\"" + LoadActionName(TLoadAction(i))
                   + "\": {\"ok\": " + std::to_string(a.Ok) + ", \"failed\": " + std::to_string(a.Failed)
                   + ", \"p50_ms\": " + std::to_string(p50) + ", \"p99_ms\": " + std::to_string(p99)
                   + ", \"max_ms\": " + std::to_string(max) + "}";
    }
    std::ofstream json(c.JsonFile);
    // The CPU figure is written even when a sample failed, so a reader of the file must look at
    // server_ok first. Of players and connections, the one that does not belong to the mode is 0.
    json << "{\"mode\": \"" << (players ? "players" : "closed") << "\", \"players\": " << (players ? o.Players : 0)
         << ", \"connections\": " << (players ? 0 : o.Connections) << ", \"duration_s\": " << d
         << ", \"warmup_s\": " << o.WarmupS << ", \"elapsed_s\": " << result.ElapsedS
         << ", \"offered_per_s\": " << double(s.Offered) / d << ", \"achieved_per_s\": " << double(s.Ok) / d
         << ", \"skipped\": " << s.Skipped << ", \"failed\": " << failed << ", \"p50_ms\": " << s.P50Ms
         << ", \"p99_ms\": " << s.P99Ms << ", \"max_ms\": " << s.MaxMs << ", \"answered\": " << answered
         << ", \"bytes_received\": " << result.BytesReceived << ", \"records\": " << result.RecordsDelivered
         << ", \"data_answers\": " << result.DataAnswers << ", \"data_answers_read\": " << result.DataAnswersRead
         << ", \"server_ok\": " << (after.Ok && before.Ok ? "true" : "false") << ", \"server_cpu_s\": " << cpu
         << ", \"server_peak_rss_kib\": " << after.PeakRssKiB << ", \"server_rss_kib\": " << after.RssKiB
         << ", \"server_threads\": " << after.Threads << ", \"load_cpu_s\": " << result.LoadCpuS
         << ", \"load_lag_p99_ms\": " << lagP99 << ", \"load_lag_max_ms\": " << lagMax
         << ", \"actions\": {" << actions << "}}\n";
}

void RaiseDescriptorLimit()
{
    // A process may raise its soft limit up to the hard one without privileges. Each open
    // connection takes a descriptor, so thousands of players can exhaust a low soft limit. If
    // either call fails, the run goes on with the limit it had.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    TCommandLine c = ParseCommandLine(argc, argv);
    // Done before the server is started, because a child process inherits the limits and so gets
    // the raised one too.
    RaiseDescriptorLimit();
    // Declared outside the try block so that the server lives through the whole run. Its
    // destructor stops it when main returns, after the last sample and the report.
    std::unique_ptr<TServerProcess> server;
    try {
        if (!c.ServerProgram.empty()) {
            server = std::make_unique<TServerProcess>(c.ServerProgram, c.AreaWidth, c.AreaHeight);
            server->Keep = c.Keep;
            // From here on a started server is handled like one given by --port and --pid; process
            // ids from the command line are replaced.
            c.Load.Port = server->Port();
            c.Pids = {server->Pid()};
            std::printf("server %s started in %s on port %d (pid %d)\n", c.ServerProgram.c_str(),
                        server->Folder().c_str(), server->Port(), int(server->Pid()));
        }
        // These logins have ended before RunLoad starts, so they are not in its counts. The first
        // one that fails ends the program with status 3.
        for (int i = 1; i <= c.Logins; ++i)
            LogIn(c.Load.Port, "bench" + std::to_string(i));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tavvik-load: %s\n", error.what());
        return 3;
    }
    TProcessSample before;
    // RunLoad blocks, so the variables captured by reference outlive its use of the hook. The
    // command runs to its end before the sample is taken, which keeps CPU time the server uses
    // meanwhile out of the difference. A failing command is reported, and the run goes on.
    TLoadResult result = RunLoad(c.Load, [&] {
        if (!c.OnMeasure.empty() && std::system(c.OnMeasure.c_str()) != 0)
            std::fprintf(stderr, "tavvik-load: --on-measure command failed: %s\n", c.OnMeasure.c_str());
        before = SampleProcesses(c.Pids);
    });
    // Must be taken while the server still runs, as its /proc entry goes away with it.
    const TProcessSample after = SampleProcesses(c.Pids);
    Report(c, result, before, after);
    // Brings the report out before main returns, because stopping a server started here can take
    // many seconds.
    std::fflush(stdout);
    // Logins are included, so one counted login failure is enough for status 1.
    uint64_t failed = 0;
    for (const auto& action : result.Actions)
        failed += action.Failed;
    return failed ? 1 : 0;
}
