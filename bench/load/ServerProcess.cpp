/*
 * Samples the CPU time and memory of running processes from /proc, and runs one server as a child
 * process in a temporary folder of its own. A sample adds up the figures of the given processes
 * and is marked bad if one of them cannot be read. Construction goes in a fixed order: folder,
 * copy of the program, port, setting files, fork, then a wait until the port answers, so a
 * finished object has a server that takes connections. From then on the stored process id decides
 * whether there is still a child to stop.
 */
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

// Bounds two waits: for the new server to listen, and for it to end after SIGTERM.
constexpr int StopWaitMs = 15000;
constexpr int PollStepMs = 20;

// Fields 14 and 15 of /proc/PID/stat (after the parenthesised name): utime, stime.
bool ReadCpu(pid_t pid, double& seconds)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    // The name in parentheses may itself hold spaces or a ')', so the search runs from the end.
    // Skipping two characters, the bracket and the space, makes the first field read number 3,
    // which is where index starts.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            // The kernel counts in clock ticks: at 100 ticks a second, utime 250 and stime 50 give
            // 3.0 s.
            seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
            return true;
        }
    }
    return false;
}

// Adds the process's VmHWM, VmRSS and Threads to the sample's.
bool ReadStatus(pid_t pid, TProcessSample& sample)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const struct {
        const char* name;
        long TProcessSample::*field;
    } fields[] = {{"VmHWM:", &TProcessSample::PeakRssKiB},
                  {"VmRSS:", &TProcessSample::RssKiB},
                  {"Threads:", &TProcessSample::Threads}};
    int found = 0;
    std::string line;
    while (std::getline(status, line))
        for (const auto& f : fields)
            if (line.starts_with(f.name)) {
                // stol skips the blanks after the name and stops before the unit, so "VmRSS: 2048
                // kB" adds 2048.
                sample.*f.field += std::stol(line.substr(std::strlen(f.name)));
                ++found;
            }
    // A process that has exited but is not yet reaped has no Vm lines, so it fails here.
    return found == int(std::size(fields));
}

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return address;
}

} // namespace

TProcessSample SampleProcesses(const std::vector<pid_t>& pids)
{
    TProcessSample sample;
    sample.Ok = !pids.empty();
    for (const pid_t pid : pids) {
        double cpu = 0;
        if (!ReadCpu(pid, cpu) || !ReadStatus(pid, sample)) {
            sample.Ok = false;
            continue;
        }
        sample.CpuS += cpu;
    }
    return sample;
}

int FreeLoopbackPort()
{
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
    // before returning so that the server can bind the port.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    close(fd);
    return ntohs(address.sin_port);
}

bool WaitForPort(int port, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try takes a new socket, as one whose connect failed cannot be relied on for
        // another.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(port);
        const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (open)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollStepMs));
    }
    return false;
}

TServerProcess::TServerProcess(const std::string& program, int areaWidth, int areaHeight)
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "tavvik-load-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    folder_ = pattern;
    const fs::path exe = fs::path(folder_) / fs::path(program).filename();
    fs::copy_file(program, exe);
    port_ = FreeLoopbackPort();
    WriteSetting("serverport", std::to_string(port_));
    if (areaWidth > 0)
        WriteSetting("areawidth", std::to_string(areaWidth));
    if (areaHeight > 0)
        WriteSetting("areaheight", std::to_string(areaHeight));
    // Every player comes from 127.0.0.1: no cap on users or connections.
    for (const char* cap : {"maxusers", "maxusersperaddress", "maxconnectionsperaddress"})
        WriteSetting(cap, "0");

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The server echoes every log line to standard output when headless.
        const int out = open((folder_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (chdir(folder_.c_str()) == 0)
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        // _exit ends the child without running the parent's exit handlers or flushing its copied
        // stdio buffers.
        _exit(127);
    }
    if (!WaitForPort(port_, StopWaitMs))
        throw std::runtime_error("the server in " + folder_ + " did not start listening");
}

TServerProcess::~TServerProcess()
{
    Stop();
    if (!Keep && !folder_.empty()) {
        // The error_code overload reports a failure without throwing, which a destructor must not
        // do.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

int TServerProcess::Stop()
{
    if (pid_ <= 0)
        return 0;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StopWaitMs);
    // waitpid gives 0 while the child is still running, and reaps it once it has ended.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(PollStepMs));
    }
    // From here on Stop does nothing and returns 0, so the destructor may follow an explicit call.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TServerProcess::WriteSetting(const std::string& key, const std::string& value) const
{
    std::ofstream(folder_ + "/" + key, std::ios::binary) << value << "\r\n";
}

} // namespace bench
