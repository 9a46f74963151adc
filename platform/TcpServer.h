// The TCP server component of the socket layer: listens on every local IPv4 address and
// serves each accepted connection on one thread of its own, from connect to disconnect,
// through three hooks. Threads are reused: a few parked threads wait in accept, the one
// that takes a connection hands its turn to another parked thread (or a new one when
// none is parked) and serves it, so the number of connections has no limit. Activate and
// Deactivate run on the owner's thread; the hooks and every operation of a
// TcpServerWorker run on the connection's own thread, except Disconnect and Write, which
// any thread may call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

// A socket failure: bind or listen refused, a broken connection, workers left over.
// Number is the errno value (0 when none applies).
class ETcpServerError : public std::runtime_error {
public:
    ETcpServerError(const std::string& message, int number)
        : std::runtime_error(message), Number(number)
    {
    }
    const int Number;
};

// Limits of the component.
struct TcpServerLimits {
    static constexpr size_t WorkerStackBytes = 256 * 1024; // thousands of connections fit
    static constexpr int MaxParkedThreads = 128;           // more idle threads end
    static constexpr int AcceptTurns = 2;                  // threads waiting in accept at once
    static constexpr size_t MaxInputBytes = 4 * 1024;      // one TakeInput returns at most this
    static constexpr size_t MaxPiecesPerSend = 64;         // a Write of more takes several calls
    static constexpr int DeactivateWaitMs = 5000;          // bounded wait for the workers
    static constexpr int DeactivateStepMs = 250;
};

// One accepted connection and the thread that serves it.
class TcpServerWorker : public std::enable_shared_from_this<TcpServerWorker> {
public:
    TcpServerWorker(int fd, std::string remoteAddress, std::string localAddress, int localPort);
    ~TcpServerWorker();
    TcpServerWorker(const TcpServerWorker&) = delete;
    TcpServerWorker& operator=(const TcpServerWorker&) = delete;

    const std::string& RemoteAddress() const { return remoteAddress_; }
    const std::string& LocalAddress() const { return localAddress_; }
    int LocalPort() const { return localPort_; }

    // False once the peer has closed, the connection broke or Disconnect was called.
    bool Connected() const { return connected_; }
    // Blocks until at least one byte has arrived or the connection has closed; returns
    // every byte available (at most MaxInputBytes), nothing when it closed. A broken
    // connection raises ETcpServerError.
    std::string TakeInput();
    // Returns once every byte is handed to the socket; raises ETcpServerError when the
    // connection is gone. Bytes written on the connection's own thread are held back
    // only until that thread waits for input or the connection ends, so that a response
    // written in pieces leaves in as few packets as its size allows (with the closing
    // FIN when it is the last); bytes from any other thread leave at once. The pieces
    // leave one after the other, in one system call when the socket takes them all.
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

    // Sends what Write held back.
    void Push();
    // Ends the socket, sending what is held back, then the FIN.
    void End();

    const int fd_;
    const std::string remoteAddress_;
    const std::string localAddress_;
    const int localPort_;
    const std::thread::id servingThread_; // the thread that accepted it serves it
    std::atomic<bool> connected_{true};
    std::atomic<bool> stopRequested_{false};
    bool heldBack_ = false; // the serving thread wrote bytes it has not pushed yet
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

    TcpServer();
    // Deactivates, then waits for every thread however long its hooks take: they may
    // still use their owner, which must outlive them.
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Binds every local address at the port (0 picks a free one) and starts accepting
    // with the hooks as they are now. Raises ETcpServerError naming the reason when the
    // port cannot be opened.
    void Activate(int port);
    // Stops accepting, disconnects every open connection and waits for the workers, at
    // most DeactivateWaitMs in DeactivateStepMs steps; raises ETcpServerError if some
    // remain. Must not be called from a worker.
    void Deactivate();
    bool Active() const { return active_; }
    // The port actually bound (meaningful while active).
    int BoundPort() const { return boundPort_; }

private:
    struct Shared;
    struct Parked;
    struct Listening;

    static bool StartThread(const std::shared_ptr<Listening>& listening);
    static void* RunThread(void* arg);
    // A thread's life: a turn at accept, serving what it accepted, parking in between.
    static void AcceptAndServe(const std::shared_ptr<Listening>& listening);
    static void Serve(const Listening& listening, TcpServerWorker& worker);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Listening> listening_; // while active
    std::atomic<bool> active_{false};
    std::atomic<int> boundPort_{0};
};

// The name of this machine.
std::string LocalHostName();

} // namespace platform
