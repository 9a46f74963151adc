#include "TcpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {

constexpr int AcceptBackoffMs = 100; // out of descriptors: wait before accepting again

std::string ErrorText(int number)
{
    return std::generic_category().message(number);
}

std::string AddressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

std::string BindErrorText(int port, int number)
{
    const std::string prefix = "Could not listen on port " + std::to_string(port) + ": ";
    switch (number) {
    case EADDRINUSE:
        return prefix + "the address is already in use (another program listens there)";
    case EACCES:
        return prefix + "permission denied; a port below 1024 needs privileges "
                        "(run as root or choose a port of 1024 or more)";
    default:
        return prefix + ErrorText(number);
    }
}

} // namespace

// State shared by the component and its threads, so a thread that outlives its
// component still finds the registry it has to leave.
struct TcpServer::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<TcpServerWorker>> workers; // open connections
    int threads = 0;                                       // alive, parked or serving
};

// A parked thread that waits for its turn to accept.
struct TcpServer::Parked {
    std::condition_variable turn;
    bool promoted = false;
};

// One activation: its listening socket, the hooks taken when it began, and the parked
// threads. A few of them at a time wait in accept (many threads queueing on one
// listening socket contend for its lock in the kernel); the thread that accepts a
// connection serves it and hands its turn to the thread parked last, whose memory is the
// most likely to be still at hand. Everything but fd and the hooks is guarded by the
// shared mutex.
struct TcpServer::Listening {
    std::shared_ptr<Shared> shared;
    int fd = -1;
    Hook onConnect, onExecute, onDisconnect;
    bool open = true;            // false from Deactivate on: no further connection is taken
    int turns = 0;               // threads that have a turn at accept
    std::vector<Parked*> parked; // the other parked threads, the last parked at the back
};

TcpServerWorker::TcpServerWorker(int fd, std::string remoteAddress, std::string localAddress,
                                 int localPort)
    : fd_(fd),
      remoteAddress_(std::move(remoteAddress)),
      localAddress_(std::move(localAddress)),
      localPort_(localPort),
      servingThread_(std::this_thread::get_id())
{
}

TcpServerWorker::~TcpServerWorker()
{
    // The descriptor lives as long as the object, so Disconnect and Write from another
    // thread never reach a reused descriptor.
    close(fd_);
}

std::string TcpServerWorker::TakeInput()
{
    // On the stack: a request takes as many receives as its size needs, and the
    // parser above keeps only what it still has to read.
    char buffer[TcpServerLimits::MaxInputBytes];
    if (!connected_)
        return {}; // ended here: nothing more can arrive
    if (heldBack_)
        Push();
    ssize_t n;
    do
        n = recv(fd_, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        const int number = errno;
        connected_ = false;
        if (n < 0)
            throw ETcpServerError("Connection broken: " + ErrorText(number), number);
        return {};
    }
    // A stream socket's receive hands over everything queued, up to the buffer's size.
    return std::string(buffer, size_t(n));
}

void TcpServerWorker::Write(std::span<const std::string_view> pieces)
{
    if (!connected_)
        throw ETcpServerError("Could not send: " + ErrorText(EPIPE), EPIPE);
    const bool own = std::this_thread::get_id() == servingThread_;
    const int flags = MSG_NOSIGNAL | (own ? MSG_MORE : 0);
    size_t next = 0;   // the first piece not wholly sent
    size_t offset = 0; // the bytes of it sent already
    for (;;) {
        iovec vector[TcpServerLimits::MaxPiecesPerSend];
        msghdr message{};
        message.msg_iov = vector;
        for (size_t i = next; i < pieces.size() && message.msg_iovlen < std::size(vector); ++i) {
            const size_t skip = i == next ? offset : 0;
            if (pieces[i].size() > skip)
                vector[message.msg_iovlen++] = {const_cast<char*>(pieces[i].data() + skip),
                                                pieces[i].size() - skip};
        }
        if (message.msg_iovlen == 0)
            break;
        const ssize_t n = sendmsg(fd_, &message, flags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int number = errno;
            connected_ = false;
            throw ETcpServerError("Could not send: " + ErrorText(number), number);
        }
        for (size_t sent = size_t(n);; ++next, offset = 0) {
            if (next == pieces.size() || sent < pieces[next].size() - offset) {
                offset += sent;
                break;
            }
            sent -= pieces[next].size() - offset;
        }
    }
    if (own)
        heldBack_ = true;
}

void TcpServerWorker::Push()
{
    heldBack_ = false;
    // Setting TCP_NODELAY (set already, from the listening socket) sends whatever waits.
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TcpServerWorker::Disconnect()
{
    connected_ = false;
    if (std::this_thread::get_id() != servingThread_)
        End();
}

void TcpServerWorker::End()
{
    connected_ = false;
    // The FIN leaves with the last bytes held back.
    shutdown(fd_, SHUT_RDWR);
}

TcpServer::TcpServer() : shared_(std::make_shared<Shared>()) {}

TcpServer::~TcpServer()
{
    try {
        Deactivate();
    } catch (const ETcpServerError&) {
        // Workers left over: wait below until they are gone.
    }
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [this] { return shared_->threads == 0; });
}

void TcpServer::Activate(int port)
{
    Deactivate();
    if (port < 0 || port > 65535)
        throw ETcpServerError("Could not listen on port " + std::to_string(port)
                                  + ": not a valid port number",
                              EINVAL);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ETcpServerError(BindErrorText(port, errno), errno);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Every response goes out in a few whole pieces; do not hold the later ones back.
    // Accepted sockets take the option over from the listening one.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0
        || listen(fd, SOMAXCONN) < 0) {
        const int number = errno;
        close(fd);
        throw ETcpServerError(BindErrorText(port, number), number);
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

    auto listening = std::make_shared<Listening>();
    listening->shared = shared_;
    listening->fd = fd;
    listening->onConnect = OnConnect;
    listening->onExecute = OnExecute;
    listening->onDisconnect = OnDisconnect;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (!StartThread(listening)) {
        close(fd);
        throw ETcpServerError("Could not listen on port " + std::to_string(port)
                                  + ": no thread could be started",
                              EAGAIN);
    }
    listening_ = std::move(listening);
    boundPort_ = ntohs(address.sin_port);
    active_ = true;
}

void TcpServer::Deactivate()
{
    if (!active_)
        return;
    active_ = false;
    const std::shared_ptr<Listening> listening = std::move(listening_);
    std::unique_lock<std::mutex> lock(listening->shared->mutex);
    listening->open = false;
    for (Parked* parked : listening->parked)
        parked->turn.notify_one();
    // Every accept waiting on the socket returns at once, and any later one fails; the
    // descriptor is closed only when no thread has a turn at it.
    shutdown(listening->fd, SHUT_RDWR);
    shared_->changed.wait(lock, [&listening] { return listening->turns == 0; });
    close(listening->fd);

    for (const auto& worker : shared_->workers) {
        worker->Stop();
        worker->Disconnect();
    }
    // The hooks run on their threads meanwhile; nothing is held that they could need.
    for (int waited = 0; waited < TcpServerLimits::DeactivateWaitMs && !shared_->workers.empty();
         waited += TcpServerLimits::DeactivateStepMs)
        shared_->changed.wait_for(lock, std::chrono::milliseconds(TcpServerLimits::DeactivateStepMs),
                                  [this] { return shared_->workers.empty(); });
    if (!shared_->workers.empty())
        throw ETcpServerError(std::to_string(shared_->workers.size())
                                  + " connection thread(s) did not end within "
                                  + std::to_string(TcpServerLimits::DeactivateWaitMs) + " ms",
                              0);
}

// Called with the shared mutex held.
bool TcpServer::StartThread(const std::shared_ptr<Listening>& listening)
{
    auto arg = std::make_unique<std::shared_ptr<Listening>>(listening);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, TcpServerLimits::WorkerStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, &TcpServer::RunThread, arg.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        return false;
    arg.release();
    ++listening->shared->threads;
    return true;
}

void* TcpServer::RunThread(void* arg)
{
    std::shared_ptr<Listening> listening = std::move(*static_cast<std::shared_ptr<Listening>*>(arg));
    delete static_cast<std::shared_ptr<Listening>*>(arg);
    AcceptAndServe(listening);
    const std::shared_ptr<Shared> shared = listening->shared;
    listening.reset(); // the hook copies go before the owner may go
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->threads;
    shared->changed.notify_all();
    return nullptr;
}

void TcpServer::AcceptAndServe(const std::shared_ptr<Listening>& listening)
{
    Shared& shared = *listening->shared;
    // Ends this thread's turn at accept; Deactivate waits for the last one.
    const auto endTurn = [&] {
        --listening->turns;
        shared.changed.notify_all();
    };
    std::unique_lock<std::mutex> lock(shared.mutex);
    for (;;) {
        // Park: take a turn at accept when one is free, else wait to be handed one.
        if (!listening->open)
            return;
        if (listening->turns < TcpServerLimits::AcceptTurns) {
            ++listening->turns;
        } else {
            if (int(listening->parked.size()) >= TcpServerLimits::MaxParkedThreads)
                return; // plenty parked already
            Parked self;
            listening->parked.push_back(&self);
            self.turn.wait(lock, [&] { return self.promoted || !listening->open; });
            if (!self.promoted) {
                std::erase(listening->parked, &self);
                return;
            }
            if (!listening->open) {
                endTurn();
                return;
            }
        }
        lock.unlock();

        sockaddr_in remote{};
        socklen_t length = sizeof remote;
        const int fd = accept4(listening->fd, reinterpret_cast<sockaddr*>(&remote), &length,
                               SOCK_CLOEXEC);
        const int number = errno;
        std::shared_ptr<TcpServerWorker> worker;
        if (fd >= 0) {
            sockaddr_in local{};
            length = sizeof local;
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            worker = std::make_shared<TcpServerWorker>(fd, AddressText(remote), AddressText(local),
                                                       ntohs(local.sin_port));
        }

        lock.lock();
        if (!listening->open) {
            endTurn();
            return; // a connection accepted meanwhile is dropped with its worker
        }
        if (!worker) {
            endTurn();
            // Out of descriptors or memory: wait before accepting again.
            if (number == EMFILE || number == ENFILE || number == ENOBUFS || number == ENOMEM)
                shared.changed.wait_for(lock, std::chrono::milliseconds(AcceptBackoffMs),
                                        [&listening] { return !listening->open; });
            continue;
        }
        shared.workers.push_back(worker);
        // The turn goes on while this connection is served: to the thread parked last,
        // or, with none parked, to a new thread. Without a thread to be had, this one
        // takes a turn again once it is done.
        if (!listening->parked.empty()) {
            Parked* next = listening->parked.back();
            listening->parked.pop_back();
            next->promoted = true;
            next->turn.notify_one();
        } else {
            endTurn();
            StartThread(listening);
        }
        lock.unlock();

        Serve(*listening, *worker);

        lock.lock();
        std::erase(shared.workers, worker);
        shared.changed.notify_all();
        lock.unlock();
        worker.reset(); // closes the socket unless a writer on another thread still holds it
        lock.lock();
    }
}

void TcpServer::Serve(const Listening& listening, TcpServerWorker& worker)
{
    bool connected = true;
    try {
        if (listening.onConnect)
            listening.onConnect(worker);
    } catch (...) {
        connected = false;
    }
    try {
        while (connected && !worker.StopRequested() && worker.Connected()) {
            if (listening.onExecute)
                listening.onExecute(worker);
            else
                worker.TakeInput();
        }
    } catch (...) {
        // The connection ends; the disconnect hook below still runs.
    }
    try {
        if (listening.onDisconnect)
            listening.onDisconnect(worker);
    } catch (...) {
        // Nothing is left to tell.
    }
    worker.End();
}

std::string LocalHostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) < 0)
        return "localhost";
    return name;
}

} // namespace platform
