// The server processes a load run measures: their CPU time, resident memory and threads
// read from /proc, and a Tavvik_Server that tavvik-load starts itself in a temporary
// folder (settings written there, headless, stopped with SIGTERM). Main thread only.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

struct TProcessSample {
    double CpuS = 0;     // user + system time of every thread, ended ones included
    long PeakRssKiB = 0; // VmHWM
    long RssKiB = 0;     // VmRSS
    long Threads = 0;
    bool Ok = false; // every process could be read
};

// The sum over the processes.
TProcessSample SampleProcesses(const std::vector<pid_t>& pids);

// A free TCP port on 127.0.0.1 at the time of asking.
int FreeLoopbackPort();

// Blocks until something accepts on 127.0.0.1:port or the time is up.
bool WaitForPort(int port, int timeoutMs);

class TServerProcess {
public:
    // Copies the program into a new temporary folder, writes "serverport" (a free port)
    // and the given area size (0: the server's default), and starts it there.
    TServerProcess(const std::string& program, int areaWidth, int areaHeight);
    // Stop, then removes the folder unless Keep.
    ~TServerProcess();
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    pid_t Pid() const { return pid_; }
    int Port() const { return port_; }
    const std::string& Folder() const { return folder_; }
    // SIGTERM, then a bounded wait, then SIGKILL. Returns the exit status (-1 killed).
    int Stop();

    bool Keep = false;

private:
    void WriteSetting(const std::string& key, const std::string& value) const;

    std::string folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace bench
