#include "TcpServer.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {

std::string ErrorText(int number)
{
    return std::generic_category().message(number);
}

std::string AddressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&six))
            return inet_ntop(AF_INET6, &six, text, sizeof text);
        return inet_ntop(AF_INET, &six.s6_addr[12], text, sizeof text);
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    return text;
}

// The socket address to listen on for the address text and port; false when the text is
// none of the forms TcpServerOptions::Address takes.
bool ListenSocketAddress(const std::string& text, int port, sockaddr_storage& address, socklen_t& length)
{
    address = {};
    auto& four = reinterpret_cast<sockaddr_in&>(address);
    auto& six = reinterpret_cast<sockaddr_in6&>(address);
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &four.sin_addr) == 1) {
        four.sin_family = AF_INET;
        four.sin_port = htons(uint16_t(port));
        if (text.empty())
            four.sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof four;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &six.sin6_addr) == 1) {
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(uint16_t(port));
        length = sizeof six;
        return true;
    }
    return false;
}

std::string BindErrorText(int port, int number)
{
    const std::string prefix = "Could not listen on port " + std::to_string(port) + ": ";
    switch (number) {
    case EADDRINUSE: return prefix + "the address is already in use (another program listens there)";
    case EACCES:
        return prefix
               + "permission denied; a port below 1024 needs privileges "
                 "(run as root or choose a port of 1024 or more)";
    default: return prefix + ErrorText(number);
    }
}

void SetTimeout(int fd, int option, long ms)
{
    const timeval value{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

long MillisecondsOf(std::chrono::milliseconds duration)
{
    return long(duration.count());
}

int64_t MillisecondsNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int OpenSpare()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

// State shared by the component and its threads, so a thread that outlives its
// component still finds the registry it has to leave. Threads register and leave under
// the mutex; connections do not touch it.
struct TcpServer::Shared {
    std::mutex mutex;
    std::condition_variable changed; // waited for by Deactivate and the destructor only
    int threads = 0;                 // alive, idle or serving
    std::list<Slot*> slots;          // one per thread
};

// A thread's connection, where Deactivate finds it; its own mutex, so that connections
// on different threads share no lock.
struct TcpServer::Slot {
    std::mutex mutex;
    std::shared_ptr<TcpServerWorker> worker; // the connection being served, if any
    std::list<Slot*>::iterator self;
};

// One activation: its listening socket in an epoll set of its own, the hooks and options
// taken when it began, and the counts its threads keep without a lock.
struct TcpServer::Listening {
    std::shared_ptr<Shared> shared;
    int fd = -1;
    int epoll = -1;
    std::atomic<int> spare{-1}; // a reserved descriptor; -1 while a thread has it closed
    int port = 0;
    int maxConnections = 1;
    Hook onConnect, onExecute, onDisconnect;
    TcpServerOptions options;
    std::atomic<bool> open{true};  // false from Deactivate on: no further connection is taken
    std::atomic<int> accepting{0}; // threads that may still use fd, epoll or spare
    std::atomic<int> idle{0};      // threads waiting in the epoll set
    std::atomic<int> connections{0};
    // Connections closed unserved since the last report, and when that was.
    std::atomic<int> droppedFull{0}, droppedNoDescriptor{0};
    std::atomic<int64_t> lastReportMs{-TcpServerLimits::ReportIntervalMs};

    // Arms the listening socket for one more wake-up of one idle thread.
    void Rearm()
    {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
    }

    void LeaveAccepting()
    {
        if (--accepting == 0 && !open) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->changed.notify_all();
        }
    }

    // A connection closed unserved; reported at most once every ReportIntervalMs.
    void Dropped(std::atomic<int>& counter)
    {
        ++counter;
        const int64_t now = MillisecondsNow();
        int64_t last = lastReportMs;
        if (now - last < TcpServerLimits::ReportIntervalMs || !lastReportMs.compare_exchange_strong(last, now))
            return;
        if (const int n = droppedNoDescriptor.exchange(0); n && options.OnReport)
            options.OnReport("out of descriptors: " + std::to_string(n) + " connection(s) closed unserved");
        if (const int n = droppedFull.exchange(0); n && options.OnReport)
            options.OnReport(std::to_string(maxConnections) + " connections open (maxconnections): "
                             + std::to_string(n) + " connection(s) closed unserved");
    }

    // Counts one more open connection; false (nothing counted) when maxConnections are
    // open already.
    bool CountConnection()
    {
        int open = connections;
        do {
            if (open >= maxConnections)
                return false;
        } while (!connections.compare_exchange_weak(open, open + 1));
        return true;
    }

    // Out of descriptors: the reserved one takes the connection, which is closed at
    // once rather than left waiting in the backlog. A thread that finds it taken by
    // another waits a moment instead.
    void DropWithSpare()
    {
        if (const int held = spare.exchange(-1); held >= 0)
            close(held);
        const int fd = accept4(this->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            Dropped(droppedNoDescriptor);
        }
        const int reopened = OpenSpare();
        if (reopened >= 0) {
            if (const int other = spare.exchange(reopened); other >= 0)
                close(other);
        }
        if (fd < 0 || reopened < 0) // another thread took the descriptor meanwhile
            std::this_thread::sleep_for(std::chrono::milliseconds(TcpServerLimits::AcceptBackoffMs));
    }

    // Accepts a waiting connection without blocking: its descriptor, counted, or -1 when
    // none was taken (none waits, or the one waiting was closed unserved).
    int Accept(sockaddr_storage& remote)
    {
        socklen_t length = sizeof remote;
        const int taken = accept4(fd, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
        const int number = errno;
        if (taken >= 0 && CountConnection())
            return taken;
        if (taken >= 0) {
            close(taken);
            Dropped(droppedFull);
        } else if (number == EMFILE || number == ENFILE) {
            DropWithSpare();
        } else if (number == ENOBUFS || number == ENOMEM) {
            std::this_thread::sleep_for(std::chrono::milliseconds(TcpServerLimits::AcceptBackoffMs));
        }
        // Else none waits, or it was aborted meanwhile.
        return -1;
    }
};

bool IsListenAddress(const std::string& text)
{
    sockaddr_storage address;
    socklen_t length;
    return ListenSocketAddress(text, 0, address, length);
}

TcpServerWorker::TcpServerWorker(int fd, const sockaddr_storage& remote, int localPort,
                                 std::chrono::milliseconds deadline)
    : fd_(fd),
      remote_(remote),
      localPort_(localPort),
      deadline_(deadline),
      servingThread_(std::this_thread::get_id()),
      requestDeadline_(Clock::now() + deadline),
      receiveArmedMs_(MillisecondsOf(deadline)),
      sendArmedMs_(MillisecondsOf(deadline))
{
}

TcpServerWorker::~TcpServerWorker()
{
    // The descriptor lives as long as the object, so Disconnect and Write from another
    // thread never reach a reused descriptor.
    close(fd_);
}

std::string TcpServerWorker::RemoteAddress() const
{
    return AddressText(remote_);
}

std::string TcpServerWorker::LocalAddress() const
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return AddressText(local);
}

bool TcpServerWorker::Arm(int option, std::atomic<long>& armedMs, Clock::time_point deadline)
{
    const long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0)
        return false;
    if (left + TcpServerLimits::DeadlineSlackMs < armedMs) {
        armedMs = left;
        SetTimeout(fd_, option, left);
    }
    return true;
}

std::string TcpServerWorker::TakeInput()
{
    // On the stack: a request takes as many receives as its size needs, and the
    // parser above keeps only what it still has to read.
    char buffer[TcpServerLimits::MaxInputBytes];
    if (!connected_)
        return {}; // ended here: nothing more can arrive
    if (heldBack_) {
        Push();
        // An answer went out: the next request has its own time.
        requestDeadline_ = Clock::now() + deadline_;
        if (receiveArmedMs_ != MillisecondsOf(deadline_)) {
            receiveArmedMs_ = MillisecondsOf(deadline_);
            SetTimeout(fd_, SO_RCVTIMEO, receiveArmedMs_);
        }
    }
    ssize_t n = -1;
    int number = ETIMEDOUT;
    while (Arm(SO_RCVTIMEO, receiveArmedMs_, requestDeadline_)) {
        n = recv(fd_, buffer, sizeof buffer, 0);
        number = errno;
        if (n >= 0 || number != EINTR)
            break;
    }
    if (n <= 0) {
        connected_ = false;
        if (n == 0)
            return {};
        if (number == EAGAIN || number == EWOULDBLOCK || number == ETIMEDOUT)
            throw ETcpServerError("Connection timed out: no complete request within "
                                      + std::to_string(deadline_.count()) + " ms",
                                  ETIMEDOUT);
        throw ETcpServerError("Connection broken: " + ErrorText(number), number);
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
    const Clock::time_point deadline = Clock::now() + deadline_;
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
        int number = ETIMEDOUT;
        ssize_t n = -1;
        if (Arm(SO_SNDTIMEO, sendArmedMs_, deadline)) {
            n = sendmsg(fd_, &message, flags);
            number = errno;
        }
        if (n < 0 && number == EINTR)
            continue;
        if (n < 0) {
            connected_ = false;
            if (number == EAGAIN || number == EWOULDBLOCK)
                number = ETIMEDOUT;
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
    if (sendArmedMs_ != MillisecondsOf(deadline_)) {
        sendArmedMs_ = MillisecondsOf(deadline_);
        SetTimeout(fd_, SO_SNDTIMEO, sendArmedMs_);
    }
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
        throw ETcpServerError("Could not listen on port " + std::to_string(port) + ": not a valid port number",
                              EINVAL);
    sockaddr_storage address;
    socklen_t length;
    if (!ListenSocketAddress(Options.Address, port, address, length))
        throw ETcpServerError("Could not listen on port " + std::to_string(port) + ": \"" + Options.Address
                                  + "\" is not an IPv4 or IPv6 address",
                              EINVAL);
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw ETcpServerError(BindErrorText(port, errno), errno);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // "::" takes IPv4 peers as well, whatever the system's default.
    const int off = 0;
    if (address.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Accepted sockets take these over from the listening one. Every response goes out
    // in a few whole pieces: do not hold the later ones back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (Options.DeferAccept)
        setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &TcpServerLimits::DeferAcceptS,
                   sizeof TcpServerLimits::DeferAcceptS);
    SetTimeout(fd, SO_RCVTIMEO, MillisecondsOf(Options.Deadline));
    SetTimeout(fd, SO_SNDTIMEO, MillisecondsOf(Options.Deadline));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) < 0 || listen(fd, SOMAXCONN) < 0) {
        const int number = errno;
        close(fd);
        throw ETcpServerError(BindErrorText(port, number), number);
    }
    length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int boundPort = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                                              : reinterpret_cast<sockaddr_in&>(address).sin_port);

    auto listening = std::make_shared<Listening>();
    listening->shared = shared_;
    listening->fd = fd;
    listening->port = boundPort;
    listening->onConnect = OnConnect;
    listening->onExecute = OnExecute;
    listening->onDisconnect = OnDisconnect;
    listening->options = Options;
    const int allowed = std::max(1, DescriptorLimit() - TcpServerLimits::ReservedDescriptors);
    listening->maxConnections = Options.MaxConnections > 0 ? std::min(Options.MaxConnections, allowed) : allowed;
    listening->epoll = epoll_create1(EPOLL_CLOEXEC);
    listening->spare = OpenSpare();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    const bool watched = listening->epoll >= 0 && epoll_ctl(listening->epoll, EPOLL_CTL_ADD, fd, &event) == 0;
    const int number = errno;
    const auto fail = [&](const std::string& reason, int code) {
        close(fd);
        if (listening->epoll >= 0)
            close(listening->epoll);
        if (listening->spare >= 0)
            close(listening->spare);
        throw ETcpServerError("Could not listen on port " + std::to_string(port) + ": " + reason, code);
    };
    if (!watched)
        fail(ErrorText(number), number);
    if (!StartThread(listening))
        fail("no thread could be started", EAGAIN);
    maxConnections_ = listening->maxConnections;
    boundPort_ = listening->port;
    listening_ = std::move(listening);
    active_ = true;
}

void TcpServer::Deactivate()
{
    if (!active_)
        return;
    active_ = false;
    const std::shared_ptr<Listening> listening = std::move(listening_);
    listening->open = false;
    // The listening socket reports its end to one idle thread, which passes it on as it
    // leaves; the descriptors are closed only when no thread can use them any more.
    shutdown(listening->fd, SHUT_RDWR);
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [&listening] { return listening->accepting == 0; });
    close(listening->fd);
    close(listening->epoll);
    if (listening->spare >= 0)
        close(listening->spare);

    for (Slot* slot : shared_->slots) {
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        if (slot->worker) {
            slot->worker->Stop();
            slot->worker->Disconnect();
        }
    }
    // The hooks run on their threads meanwhile; nothing is held that they could need.
    for (int waited = 0; waited < TcpServerLimits::DeactivateWaitMs && shared_->threads > 0;
         waited += TcpServerLimits::DeactivateStepMs)
        shared_->changed.wait_for(lock, std::chrono::milliseconds(TcpServerLimits::DeactivateStepMs),
                                  [this] { return shared_->threads == 0; });
    if (shared_->threads > 0)
        throw ETcpServerError(std::to_string(shared_->threads) + " connection thread(s) did not end within "
                                  + std::to_string(TcpServerLimits::DeactivateWaitMs) + " ms",
                              0);
}

bool TcpServer::StartThread(const std::shared_ptr<Listening>& listening)
{
    // Counted before it exists, so that Deactivate waits for it; created without the
    // lock, which every thread takes as it begins and ends.
    {
        std::lock_guard<std::mutex> lock(listening->shared->mutex);
        ++listening->shared->threads;
    }
    auto arg = std::make_unique<std::shared_ptr<Listening>>(listening);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, TcpServerLimits::WorkerStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, &TcpServer::RunThread, arg.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (started) {
        static_cast<void>(arg.release()); // the thread owns it now
        return true;
    }
    std::lock_guard<std::mutex> lock(listening->shared->mutex);
    --listening->shared->threads;
    listening->shared->changed.notify_all();
    return false;
}

void* TcpServer::RunThread(void* arg)
{
    std::shared_ptr<Listening> listening = std::move(*static_cast<std::shared_ptr<Listening>*>(arg));
    delete static_cast<std::shared_ptr<Listening>*>(arg);
    const std::shared_ptr<Shared> shared = listening->shared;
    Slot slot;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        slot.self = shared->slots.insert(shared->slots.end(), &slot);
    }
    AcceptAndServe(listening, slot);
    listening.reset(); // the hook copies go before the owner may go
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->slots.erase(slot.self);
    --shared->threads;
    shared->changed.notify_all();
    return nullptr;
}

void TcpServer::AcceptAndServe(const std::shared_ptr<Listening>& listening, Slot& slot)
{
    for (;;) {
        sockaddr_storage remote{};
        const int fd = AwaitConnection(*listening, remote);
        if (fd < 0)
            return;
        // With no thread left idle, a new one waits for the next connection.
        if (listening->idle == 0)
            StartThread(listening);
        auto worker = std::make_shared<TcpServerWorker>(fd, remote, listening->port, listening->options.Deadline);
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            slot.worker = worker;
        }
        // Only now, with the connection where Deactivate finds it.
        listening->LeaveAccepting();

        Serve(*listening, *worker);

        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            slot.worker.reset();
        }
        worker.reset(); // closes the socket unless a writer on another thread still holds it
        --listening->connections;
    }
}

int TcpServer::AwaitConnection(Listening& listening, sockaddr_storage& remote)
{
    ++listening.accepting;
    if (!listening.open) {
        listening.LeaveAccepting();
        return -1;
    }
    // A connection that waits already is taken at once, without a sleep in between. With
    // no other connection open, one that comes is taken by an idle thread woken for it, and
    // the accept here would find none.
    if (listening.connections > 0) {
        if (const int fd = listening.Accept(remote); fd >= 0)
            return fd; // still counted as accepting until the caller has registered it
    }
    ++listening.idle;
    for (;;) {
        // The thread idle the shortest is woken first: one idle for long is not needed
        // and ends, unless it is among the MaxIdleThreads that stay.
        epoll_event event{};
        const int woken = epoll_wait(listening.epoll, &event, 1, TcpServerLimits::IdleThreadMs);
        if (woken < 0)
            continue; // interrupted
        if (woken == 0) {
            int idle = listening.idle;
            while (idle > TcpServerLimits::MaxIdleThreads && !listening.idle.compare_exchange_weak(idle, idle - 1)) {
            }
            if (idle <= TcpServerLimits::MaxIdleThreads)
                continue;
            listening.LeaveAccepting();
            return -1;
        }
        // Only this thread is woken for the listening socket until it is re-armed.
        if (!listening.open) {
            listening.Rearm(); // wakes the next idle thread, which ends too
            --listening.idle;
            listening.LeaveAccepting();
            return -1;
        }
        // A thread done with its connection may have taken this one meanwhile.
        const int fd = listening.Accept(remote);
        if (fd >= 0)
            --listening.idle;
        listening.Rearm();
        if (fd >= 0)
            return fd;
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

int DescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return TcpServerLimits::MaxDescriptorLimit;
    return int(std::min<rlim_t>(limit.rlim_cur, TcpServerLimits::MaxDescriptorLimit));
}

} // namespace platform
