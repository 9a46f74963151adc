// The TCP server component of the socket layer: listens on every local IPv4 address (or
// the address of its options, IPv4 or IPv6) and serves each accepted connection on one
// thread of its own, from connect to disconnect, through three hooks. Threads are reused:
// a thread done with its connection takes the next one waiting itself, without a sleep in
// between; else it waits idle in one epoll set in which the listening socket is armed for
// one wake-up at a time, so that a connection wakes at most one thread, which accepts it
// and re-arms the socket for the next (a new thread is started when none is left idle;
// beyond MaxIdleThreads, a thread idle for IdleThreadMs ends).
// No lock is shared by all connections. Descriptors are rationed: a reserve stays free
// for the rest of the program, and a connection beyond the limit is closed at once.
// Activate and Deactivate run on the owner's thread; the hooks and every operation of a
// TcpServerWorker run on the connection's own thread, except Disconnect and Write, which
// any thread may call.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// A socket failure: bind or listen refused, a broken connection, a deadline passed,
// workers left over. Number is the errno value (0 when none applies).
class ETcpServerError : public std::runtime_error {
public:
    ETcpServerError(const std::string& message, int number) : std::runtime_error(message), Number(number) {}
    const int Number;
};

// Limits of the component.
struct TcpServerLimits {
    static constexpr size_t WorkerStackBytes = 256 * 1024; // thousands of connections fit
    static constexpr int MaxIdleThreads = 128;             // idle threads that stay however long they wait
    static constexpr int IdleThreadMs = 5000;              // more end after this without a connection
    static constexpr size_t MaxInputBytes = 4 * 1024;      // one TakeInput returns at most this
    static constexpr size_t MaxPiecesPerSend = 64;         // a Write of more takes several calls
    static constexpr int DeactivateWaitMs = 5000;          // bounded wait for the workers
    static constexpr int DeactivateStepMs = 250;
    // Descriptors never used for connections: log file, settings, the window system,
    // threads of the libraries beneath. One of them is held open, so that a connection
    // can still be accepted and closed when the process has no other descriptor left.
    static constexpr int ReservedDescriptors = 64;
    // A descriptor limit above this, or none, counts as this.
    static constexpr int MaxDescriptorLimit = 1 << 20;
    static constexpr int AcceptBackoffMs = 100;   // out of memory: wait before accepting again
    static constexpr int ReportIntervalMs = 1000; // connections closed unserved: one line at most this often
    static constexpr int DeadlineSlackMs = 1000;  // a deadline is kept to within this
    static constexpr int DeferAcceptS = 1;        // DeferAccept: a silent connection is taken after this
};

// Set before Activate.
struct TcpServerOptions {
    // Where to listen: empty for every IPv4 address; an IPv4 or IPv6 address in its text
    // form ("::" is every address of both families).
    std::string Address;
    // A request must arrive within this of the connection or of the last answer, and a
    // Write must end within it; else the connection ends.
    std::chrono::milliseconds Deadline = std::chrono::seconds(30);
    // Connections open at once; 0, or more than the descriptor limit less the reserve
    // allows, means that many.
    int MaxConnections = 0;
    // Take a connection only once its first bytes have arrived, or about a second after it
    // was made if none have (the kernel's deferred accept): a client that connects and
    // writes later holds no thread meanwhile, and the deadline counts from then.
    bool DeferAccept = false;
    // Receives a line about connections closed unserved (out of descriptors, too many
    // open), at most once every ReportIntervalMs; runs on an accepting thread.
    std::function<void(const std::string&)> OnReport;
};

// True when the text is an Address that Activate takes.
bool IsListenAddress(const std::string& text);

class TcpServer;

// One accepted connection and the thread that serves it.
class TcpServerWorker : public std::enable_shared_from_this<TcpServerWorker> {
public:
    TcpServerWorker(int fd, const sockaddr_storage& remote, int localPort, std::chrono::milliseconds deadline);
    ~TcpServerWorker();
    TcpServerWorker(const TcpServerWorker&) = delete;
    TcpServerWorker& operator=(const TcpServerWorker&) = delete;

    // The peer's address as text: dotted IPv4 (also for an IPv4 peer of an IPv6 socket),
    // else IPv6.
    std::string RemoteAddress() const;
    // The accepted socket's own address (asked of the socket on every call).
    std::string LocalAddress() const;
    int LocalPort() const { return localPort_; }

    // False once the peer has closed, the connection broke or Disconnect was called.
    bool Connected() const { return connected_; }
    // Blocks until at least one byte has arrived or the connection has closed; returns
    // every byte available (at most MaxInputBytes), nothing when it closed. A broken
    // connection, or no complete request within the deadline (counted from the
    // connection or from the first wait after an answer), raises ETcpServerError.
    std::string TakeInput();
    // Returns once every byte is handed to the socket; raises ETcpServerError when the
    // connection is gone or the bytes could not be handed over within the deadline.
    // Bytes written on the connection's own thread are held back only until that thread
    // waits for input or the connection ends, so that a response written in pieces
    // leaves in as few packets as its size allows (with the closing FIN when it is the
    // last); bytes from any other thread leave at once. The pieces leave one after the
    // other, in one system call when the socket takes them all.
    void Write(std::span<const std::string_view> pieces);
    void Write(std::string_view bytes) { Write({&bytes, 1}); }
    // Ends the connection: a blocked TakeInput or Write returns at once, bytes held back
    // leave first. Called on the connection's own thread, the socket itself is ended
    // once the disconnect hook has returned, so that what that hook does is done before
    // the peer sees the end. Never blocks.
    void Disconnect();

    // The owner's reference slot, used by the hooks on this worker's thread only.
    void* Reference = nullptr;
    // Asks the worker to run no further execute hook.
    void Stop() { stopRequested_ = true; }
    bool StopRequested() const { return stopRequested_; }

private:
    friend class TcpServer;
    using Clock = std::chrono::steady_clock;

    // Sends what Write held back.
    void Push();
    // Ends the socket, sending what is held back, then the FIN.
    void End();
    // Lowers the socket's timeout (SO_RCVTIMEO or SO_SNDTIMEO) to what is left until
    // the deadline, when that is markedly less than it is now; false when it has passed.
    bool Arm(int option, std::atomic<long>& armedMs, Clock::time_point deadline);

    const int fd_;
    const sockaddr_storage remote_;
    const int localPort_;
    const std::chrono::milliseconds deadline_;
    const std::thread::id servingThread_; // the thread that accepted it serves it
    std::atomic<bool> connected_{true};
    std::atomic<bool> stopRequested_{false};
    bool heldBack_ = false;             // the serving thread wrote bytes it has not pushed yet
    Clock::time_point requestDeadline_; // serving thread only
    std::atomic<long> receiveArmedMs_;  // the socket's timeouts as set now
    std::atomic<long> sendArmedMs_;
};

class TcpServer {
public:
    using Hook = std::function<void(TcpServerWorker&)>;

    // Set before Activate; each runs on the connection's thread. OnConnect once, then
    // OnExecute again and again while connected and not stopped, then OnDisconnect once;
    // after it the socket is closed and the thread ends. An exception out of OnConnect or
    // OnExecute ends the connection (OnDisconnect still runs); one out of OnDisconnect is
    // dropped.
    Hook OnConnect;
    Hook OnExecute;
    Hook OnDisconnect;
    TcpServerOptions Options;

    TcpServer();
    // Deactivates, then waits for every thread however long its hooks take: they may
    // still use their owner, which must outlive them.
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Binds every local address at the port (0 picks a free one) and starts accepting
    // with the hooks and options as they are now. Raises ETcpServerError naming the
    // reason when the port cannot be opened.
    void Activate(int port);
    // Stops accepting, disconnects every open connection and waits for its threads, at
    // most DeactivateWaitMs in DeactivateStepMs steps; raises ETcpServerError if some
    // remain. Must not be called from a worker.
    void Deactivate();
    bool Active() const { return active_; }
    // The port actually bound (meaningful while active).
    int BoundPort() const { return boundPort_; }
    // The connections allowed at once in this activation.
    int MaxConnections() const { return maxConnections_; }

private:
    struct Shared;
    struct Slot;
    struct Listening;

    static bool StartThread(const std::shared_ptr<Listening>& listening);
    static void* RunThread(void* arg);
    // A thread's life: waiting idle for a connection, serving it, and again.
    static void AcceptAndServe(const std::shared_ptr<Listening>& listening, Slot& slot);
    // Takes a waiting connection, else waits idle until one is accepted; -1 when the
    // thread is to end.
    static int AwaitConnection(Listening& listening, sockaddr_storage& remote);
    static void Serve(const Listening& listening, TcpServerWorker& worker);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Listening> listening_; // while active
    std::atomic<bool> active_{false};
    std::atomic<int> boundPort_{0};
    std::atomic<int> maxConnections_{0};
};

// The name of this machine.
std::string LocalHostName();

// The process's descriptor limit (its soft limit, at most MaxDescriptorLimit).
int DescriptorLimit();

} // namespace platform
