#include "TcpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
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

// State shared by the component and its worker threads, so a worker that outlives its
// component still finds the registry it has to leave.
struct TcpServer::Shared {
    std::mutex mutex;
    std::condition_variable workerEnded;
    std::vector<std::shared_ptr<TcpServerWorker>> workers;
};

// What a new worker thread is handed; its hooks are copies, taken at accept time.
struct TcpServer::WorkerStart {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<TcpServerWorker> worker;
    Hook onConnect, onExecute, onDisconnect;
};

TcpServerWorker::TcpServerWorker(int fd, std::string remoteAddress, std::string localAddress,
                                 int localPort)
    : fd_(fd),
      remoteAddress_(std::move(remoteAddress)),
      localAddress_(std::move(localAddress)),
      localPort_(localPort)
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
    std::string input(TcpServerLimits::MaxInputBytes, '\0');
    ssize_t n;
    do
        n = recv(fd_, input.data(), input.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        const int number = errno;
        connected_ = false;
        if (n < 0)
            throw ETcpServerError("Connection broken: " + ErrorText(number), number);
        return {};
    }
    size_t taken = size_t(n);
    while (taken < input.size()) {
        n = recv(fd_, input.data() + taken, input.size() - taken, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break; // nothing more for now, or a close that the next call reports
        if (n > 0)
            taken += size_t(n);
    }
    input.resize(taken);
    return input;
}

void TcpServerWorker::Write(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int number = errno;
            connected_ = false;
            throw ETcpServerError("Could not send: " + ErrorText(number), number);
        }
        sent += size_t(n);
    }
}

void TcpServerWorker::Disconnect()
{
    connected_ = false;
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
    shared_->workerEnded.wait(lock, [this] { return shared_->workers.empty(); });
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
    if (pipe2(wakeFds_, O_CLOEXEC) < 0) {
        const int number = errno;
        close(fd);
        throw ETcpServerError("Could not listen: " + ErrorText(number), number);
    }
    listenFd_ = fd;
    boundPort_ = ntohs(address.sin_port);
    active_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void TcpServer::Deactivate()
{
    if (!active_)
        return;
    active_ = false;
    const char wake = 1;
    while (write(wakeFds_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    acceptThread_.join();
    close(listenFd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
    listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;

    std::unique_lock<std::mutex> lock(shared_->mutex);
    for (const auto& worker : shared_->workers) {
        worker->Stop();
        worker->Disconnect();
    }
    // The hooks run on their workers meanwhile; nothing is held that they could need.
    for (int waited = 0; waited < TcpServerLimits::DeactivateWaitMs && !shared_->workers.empty();
         waited += TcpServerLimits::DeactivateStepMs)
        shared_->workerEnded.wait_for(lock,
                                      std::chrono::milliseconds(TcpServerLimits::DeactivateStepMs),
                                      [this] { return shared_->workers.empty(); });
    if (!shared_->workers.empty())
        throw ETcpServerError(std::to_string(shared_->workers.size())
                                  + " connection thread(s) did not end within "
                                  + std::to_string(TcpServerLimits::DeactivateWaitMs) + " ms",
                              0);
}

void TcpServer::AcceptLoop()
{
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0)
            continue; // EINTR
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            StartWorker(fd);
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if (poll(&fds[1], 1, AcceptBackoffMs) > 0)
                return;
        }
    }
}

void TcpServer::StartWorker(int fd)
{
    // Every response goes out in a few whole pieces; do not hold the later ones back.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in remote{}, local{};
    socklen_t length = sizeof remote;
    getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
    length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);

    auto start = std::make_unique<WorkerStart>();
    start->shared = shared_;
    start->worker = std::make_shared<TcpServerWorker>(fd, AddressText(remote), AddressText(local),
                                                      ntohs(local.sin_port));
    start->onConnect = OnConnect;
    start->onExecute = OnExecute;
    start->onDisconnect = OnDisconnect;

    std::lock_guard<std::mutex> lock(shared_->mutex);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, TcpServerLimits::WorkerStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    shared_->workers.push_back(start->worker);
    if (pthread_create(&thread, &attributes, &TcpServer::RunWorker, start.get()) == 0)
        start.release();
    else
        shared_->workers.pop_back(); // no thread to be had: the connection is dropped
    pthread_attr_destroy(&attributes);
}

void* TcpServer::RunWorker(void* arg)
{
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
    TcpServerWorker& worker = *start->worker;
    bool connected = true;
    try {
        if (start->onConnect)
            start->onConnect(worker);
    } catch (...) {
        connected = false;
    }
    try {
        while (connected && !worker.StopRequested() && worker.Connected()) {
            if (start->onExecute)
                start->onExecute(worker);
            else
                worker.TakeInput();
        }
    } catch (...) {
        // The connection ends; the disconnect hook below still runs.
    }
    try {
        if (start->onDisconnect)
            start->onDisconnect(worker);
    } catch (...) {
        // Nothing is left to tell.
    }
    worker.Disconnect();

    Shared& shared = *start->shared;
    std::lock_guard<std::mutex> lock(shared.mutex);
    std::erase(shared.workers, start->worker);
    start->worker.reset(); // closes the socket
    shared.workerEnded.notify_all();
    return nullptr;
}

std::string LocalHostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) < 0)
        return "localhost";
    return name;
}

} // namespace platform
