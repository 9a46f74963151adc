/*
 * Generates HTTP load against a server on the loopback interface, either as simulated players or
 * as closed-loop slots, and measures the answers. RunLoad deals the players or slots out to worker
 * threads, lets them run through warm-up and measured time, then merges their results. Each worker
 * is a single-threaded loop over an epoll set and a queue of timers, sharing only the read-only
 * options with the others. A due timer leads to Send, which opens a new connection for each
 * request; socket events move that connection on until Finish records the outcome and frees its
 * slot. AfterRequest then only queues timers, so one request never starts another from inside its
 * own handling.
 */
#include "LoadRun.h"

#include "AnswerReader.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <queue>
#include <random>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

// Events beyond this number are not lost: epoll reports them on the next turn of the loop.
constexpr int MaxEvents = 256;
// Applies to each worker's samples and again to the merged result.
constexpr size_t MaxFailureSamples = 10;
constexpr size_t ReceiveChunkBytes = 256 * 1024;
constexpr int LoginRetryMs = 1000; // a failed login is tried again after this
constexpr int ClosedRetryMs = 10;  // a failed closed-loop request waits this long
const char* const UserAgent = "Tavvik_Client/0.1";

using Micros = std::chrono::microseconds;

// The socket's pending error (SO_ERROR); 0 when none.
int PendingError(int fd)
{
    // Reading SO_ERROR also clears it, so a caller must keep the value if it needs it again.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

double SecondsOf(const timeval& t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double ProcessCpuSeconds()
{
    // RUSAGE_SELF covers all threads of the process, so the workers' time is summed.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return SecondsOf(usage.ru_utime) + SecondsOf(usage.ru_stime);
}

// The lines the game client's web client writes for one request, each ending in CRLF,
// then the body, in the sends that TSends names.
std::vector<std::string> RequestPieces(const std::string& method, const std::string& target,
                                       const std::string& body, int port, TLoadOptions::TSends sends, bool gzip)
{
    // Sent line by line, a GET without gzip makes 7 sends; a POST with a body makes 10, for its
    // two content headers and the body itself.
    std::vector<std::string> pieces;
    pieces.push_back(method + " " + target + " HTTP/1.1\r\n");
    pieces.push_back("Accept: */*\r\n");
    pieces.push_back("Host: 127.0.0.1" + (port == 80 ? std::string() : ":" + std::to_string(port)) + "\r\n");
    pieces.push_back(std::string("User-Agent: ") + UserAgent + "\r\n");
    pieces.push_back("Accept-Language: de\r\n");
    if (gzip)
        pieces.push_back("Accept-Encoding: gzip\r\n");
    if (!body.empty()) {
        pieces.push_back("Content-Length: " + std::to_string(body.size()) + "\r\n");
        pieces.push_back("Content-Type: application/x-www-form-urlencoded\r\n");
    }
    pieces.push_back("Connection: Close\r\n");
    pieces.push_back("\r\n");
    if (!body.empty())
        pieces.push_back(body);
    if (sends == TLoadOptions::TSends::Lines)
        return pieces;
    // With Network the request line goes out alone and everything else in a second send; otherwise
    // first is 0 and the whole request becomes one piece.
    const size_t first = sends == TLoadOptions::TSends::Network ? 1 : 0;
    std::string rest;
    for (size_t i = first; i < pieces.size(); ++i)
        rest += pieces[i];
    pieces.resize(first);
    pieces.push_back(std::move(rest));
    return pieces;
}

// One slot for a request and its connection, reused after Finish. The state runs from Free through
// Connecting, Waiting (only with a send delay), Sending and Receiving back to Free. Timers and
// epoll events name a slot by Index and Generation together, so those left over from an earlier
// request can be told apart.
struct TConn {
    enum class TState { Free, Connecting, Waiting, Sending, Receiving };
    TState State = TState::Free;
    uint32_t Generation = 0;
    int Index = 0; // in the worker's table; the epoll data and the timers name it
    int Fd = -1;
    TLoadAction Action = TLoadAction::Request;
    int Owner = -1;       // the player (or closed-loop slot) that sent it
    bool Counted = false; // sent after the warm-up
    std::vector<std::string> Pieces;
    size_t Piece = 0;
    size_t Offset = 0;
    TAnswerReader Answer;
    Clock::time_point Start, Connected, SendStart;
};

// Number is the player's number across all workers and makes up the nickname; ID is what the login
// answer gave and goes into the targets of later requests. DataPending keeps a player to one data
// request at a time.
struct TPlayer {
    int Number = 0;
    int32_t ID = 0;
    bool LoggedIn = false;
    bool DataPending = false;
};

// Login to FireTick belong to players, ClosedStart to closed-loop slots, and SendDelay and Timeout
// to a connection.
enum class TTimerKind { Login, DataTick, MoveTick, UseTick, FireTick, ClosedStart, SendDelay, Timeout };

struct TTimer {
    Clock::time_point When;
    TTimerKind Kind;
    int Index;           // player, slot or connection
    uint32_t Generation; // of the connection, for the connection timers
    // Together with std::greater this puts the earliest timer on top of the queue, which by
    // default would hold the latest there.
    bool operator>(const TTimer& other) const { return When > other.When; }
};

// One engine thread with its share of the players or closed-loop slots.
class TWorker {
public:
    TWorker(const TLoadOptions& options, std::vector<int> owners, Clock::time_point start,
            Clock::time_point measureFrom, Clock::time_point end, uint64_t seed)
        : options_(options),
          owners_(std::move(owners)),
          start_(start),
          measureFrom_(measureFrom),
          end_(end),
          random_(seed)
    {
    }

    void Run();
    // Written by the worker's thread without a lock; RunLoad reads it only after joining that
    // thread.
    TLoadResult Result;

private:
    // The end is exclusive: a moment equal to end_ is already outside.
    bool InWindow(Clock::time_point when) const { return when < end_; }
    bool Measured(Clock::time_point when) const { return when >= measureFrom_; }
    // Counters of the action for a request sent now; a scratch set during the warm-up.
    TActionStats& StatsFor(TLoadAction action, Clock::time_point now)
    {
        // Offered and Sent are chosen by the time of sending, and Finish chooses by Counted, which
        // is set from that same time. A request sent in the warm-up and answered after it
        // therefore stays out of the result altogether.
        return Measured(now) ? Result.Actions[size_t(action)] : warmup_;
    }
    // The generation matters only to connection timers; the others leave it at 0. Timers cannot be
    // withdrawn, so RunTimer has to recognise those that no longer apply.
    void Schedule(Clock::time_point when, TTimerKind kind, int index, uint32_t generation = 0)
    {
        timers_.push({when, kind, index, generation});
    }
    Clock::duration Uniform(double periodS)
    {
        std::uniform_real_distribution<double> spread(0, periodS);
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spread(random_)));
    }
    static Clock::duration Period(double seconds)
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    void RunTimer(const TTimer& timer, Clock::time_point now);
    void PlayerTick(TPlayer& player, TTimerKind kind, Clock::time_point now);
    void Send(TLoadAction action, int owner, const std::string& method, const std::string& target,
              const std::string& body, Clock::time_point now);
    void HandleEvent(TConn& conn, uint32_t events, Clock::time_point now);
    void StartSending(TConn& conn, Clock::time_point now);
    void ContinueSending(TConn& conn, Clock::time_point now);
    void Receive(TConn& conn, Clock::time_point now);
    void Finish(TConn& conn, const std::string& failure, Clock::time_point now);
    std::string CheckAnswer(TConn& conn);
    void AfterRequest(TLoadAction action, int owner, bool ok, Clock::time_point now);
    void Watch(TConn& conn, uint32_t events, int op);

    const TLoadOptions& options_;
    const std::vector<int> owners_;
    const Clock::time_point start_, measureFrom_, end_;
    TActionStats warmup_;
    std::mt19937_64 random_;
    int epoll_ = -1;
    std::priority_queue<TTimer, std::vector<TTimer>, std::greater<TTimer>> timers_;
    // Held by pointer so that a TConn& stays valid when the table grows.
    std::vector<std::unique_ptr<TConn>> conns_;
    std::vector<int> freeConns_;
    // Requests begun by Send and not yet through Finish; the loop may not end before this is 0.
    int open_ = 0;
    std::vector<TPlayer> players_; // indexed by the position in owners_
    // One buffer serves all connections of the worker, as each chunk is fed to its reader before
    // the next is received.
    std::vector<char> buffer_ = std::vector<char>(ReceiveChunkBytes);
    uint64_t dataRequests_ = 0; // for the sample of gzip answers inflated
    uint32_t connections_ = 0;  // for the source address of the next
};

void TWorker::Run()
{
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (options_.Mode == TLoadOptions::TMode::Players) {
        // Sized once before the loop: PlayerTick derives a player's index from its address, and
        // the timers hold such indexes.
        players_.resize(owners_.size());
        for (size_t i = 0; i < owners_.size(); ++i) {
            players_[i].Number = owners_[i];
            // The global number is used, not the position in this worker, so logins are spread
            // evenly over the ramp whatever the thread count: with RampMs 1000 and 4 players,
            // number 2 logs in after 500 ms. The 64-bit product cannot overflow.
            const auto offset =
                std::chrono::milliseconds(int64_t(options_.RampMs) * owners_[i] / std::max(1, options_.Players));
            Schedule(start_ + offset, TTimerKind::Login, int(i));
        }
    } else {
        for (size_t i = 0; i < owners_.size(); ++i)
            Schedule(start_, TTimerKind::ClosedStart, int(i));
    }

    epoll_event events[MaxEvents];
    for (;;) {
        Clock::time_point now = Clock::now();
        while (!timers_.empty() && timers_.top().When <= now) {
            // Copied before the pop, because the handler may push new timers and reorder the
            // queue.
            const TTimer timer = timers_.top();
            timers_.pop();
            // How late the loop got to this timer, a sign of the load generator itself being
            // overloaded. Timeouts are left out, as most often they only find their request
            // already done.
            if (timer.Kind != TTimerKind::Timeout && Measured(timer.When) && InWindow(timer.When))
                Result.LagUs.push_back(uint32_t(std::chrono::duration_cast<Micros>(now - timer.When).count()));
            RunTimer(timer, now);
        }
        // After the end no new requests start, but the open ones are still waited for; their
        // Timeout timers bound that wait. Ticks left in the queue are dropped.
        if (now >= end_ && open_ == 0)
            break;
        // Waiting at most 100 ms lets the loop notice the end even when no timer or event is near.
        int waitMs = 100;
        if (!timers_.empty()) {
            // Rounded up: with 0.4 ms to go, rounding down would give a wait of 0 and spin until
            // the timer is due. An overdue timer gives a negative count, clamped to 0.
            const auto until = std::chrono::ceil<std::chrono::milliseconds>(timers_.top().When - now);
            waitMs = int(std::clamp<int64_t>(until.count(), 0, 100));
        }
        const int n = epoll_wait(epoll_, events, MaxEvents, waitMs);
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            // The low half of the data is the slot and the high half its generation, as Watch
            // packs them. If epoll_wait fails, n is negative and the loop is skipped.
            TConn& conn = *conns_[uint32_t(events[i].data.u64)];
            if (conn.State != TConn::TState::Free && conn.Generation == uint32_t(events[i].data.u64 >> 32))
                HandleEvent(conn, events[i].events, now);
        }
    }
    close(epoll_);
}

void TWorker::RunTimer(const TTimer& timer, Clock::time_point now)
{
    switch (timer.Kind) {
    case TTimerKind::Login:
    case TTimerKind::DataTick:
    case TTimerKind::MoveTick:
    case TTimerKind::UseTick:
    case TTimerKind::FireTick:
        // Judged by when the tick was due, so one that is due in time but handled late still
        // counts as offered load. Each tick queues its successor, and the chain breaks here once
        // that falls past the end.
        if (InWindow(timer.When))
            PlayerTick(players_[size_t(timer.Index)], timer.Kind, now);
        return;
    case TTimerKind::ClosedStart:
        // A closed-loop slot has no timetable, so the present time decides whether it may start
        // another request.
        if (InWindow(now))
            Send(TLoadAction::Request, timer.Index, options_.Method, options_.Target, options_.Body, now);
        return;
    case TTimerKind::SendDelay:
    case TTimerKind::Timeout: {
        TConn& conn = *conns_[size_t(timer.Index)];
        // A finished request leaves its Timeout in the queue. It lapses here, since the slot is
        // either free or carries a newer generation.
        if (conn.State == TConn::TState::Free || conn.Generation != timer.Generation)
            return;
        if (timer.Kind == TTimerKind::SendDelay) {
            if (conn.State == TConn::TState::Waiting)
                StartSending(conn, now);
        } else {
            Finish(conn, "no answer within " + std::to_string(options_.TimeoutMs) + " ms", now);
        }
        return;
    }
    }
}

void TWorker::PlayerTick(TPlayer& player, TTimerKind kind, Clock::time_point now)
{
    const int index = int(&player - players_.data());
    const std::string id = std::to_string(player.ID);
    switch (kind) {
    case TTimerKind::Login:
        Send(TLoadAction::Login, index, "POST", "/login/0", "player" + std::to_string(player.Number), now);
        return;
    case TTimerKind::DataTick: {
        TActionStats& stats = StatsFor(TLoadAction::Data, now);
        ++stats.Offered;
        // The previous data answer is still outstanding: the tick counts as offered but is not
        // sent, so a slow server shows up as skipped ticks and not as a growing pile of requests.
        if (player.DataPending) {
            ++stats.Skipped;
        } else {
            player.DataPending = true;
            Send(TLoadAction::Data, index, "GET", "/data/" + id, "", now);
        }
        // Counted from now, not from when the tick was due, so a late loop shifts the following
        // ticks and does not send a burst to catch up.
        Schedule(now + std::chrono::milliseconds(options_.DataMs), kind, index);
        return;
    }
    case TTimerKind::MoveTick:
        ++StatsFor(TLoadAction::Move, now).Offered;
        // The body is a digit from 0 to 3. Unlike data requests, moves go out even while an
        // earlier one is unanswered.
        Send(TLoadAction::Move, index, "POST", "/move/" + id, std::to_string(random_() % 4), now);
        // 4 moves per second give a period of 250 ms. AfterRequest starts this tick only for a
        // rate above 0, so there is no division by zero.
        Schedule(now + Period(1 / options_.MovesPerS), kind, index);
        return;
    case TTimerKind::UseTick:
        ++StatsFor(TLoadAction::Use, now).Offered;
        Send(TLoadAction::Use, index, "GET", "/use/" + id, "", now);
        Schedule(now + Period(options_.UseEveryS), kind, index);
        return;
    case TTimerKind::FireTick:
        ++StatsFor(TLoadAction::Fire, now).Offered;
        Send(TLoadAction::Fire, index, "GET", "/fire/" + id, "", now);
        Schedule(now + Period(options_.FireEveryS), kind, index);
        return;
    default: return;
    }
}

void TWorker::Send(TLoadAction action, int owner, const std::string& method, const std::string& target,
                   const std::string& body, Clock::time_point now)
{
    TActionStats& stats = StatsFor(action, now);
    // The other actions were already counted as offered in PlayerTick, where a tick may also be
    // skipped.
    if (action == TLoadAction::Login || action == TLoadAction::Request)
        ++stats.Offered;
    ++stats.Sent;

    int index;
    if (freeConns_.empty()) {
        index = int(conns_.size());
        conns_.push_back(std::make_unique<TConn>());
        conns_.back()->Index = index;
    } else {
        index = freeConns_.back();
        freeConns_.pop_back();
    }
    TConn& conn = *conns_[size_t(index)];
    // From here on, timers and events of the slot's previous request no longer match.
    ++conn.Generation;
    conn.Action = action;
    conn.Owner = owner;
    conn.Counted = Measured(now);
    conn.Pieces = RequestPieces(method, target, body, options_.Port, options_.Sends, options_.Gzip);
    conn.Piece = conn.Offset = 0;
    // Of gzip data answers only a sample is inflated; every answer's bytes are counted.
    const bool inflate = action != TLoadAction::Data || ++dataRequests_ % uint64_t(options_.InflateEvery) == 0;
    // Counted per worker: with InflateEvery 10 the worker's 10th, 20th and 30th data requests are
    // read to their text. InflateEvery must not be 0, as it is a divisor.
    conn.Answer = TAnswerReader(inflate);
    // Stamped now, not at the loop's turn: the timers run before it in the same turn are
    // the load generator's time, not the server's.
    conn.Start = conn.Connected = conn.SendStart = Clock::now();
    conn.State = TConn::TState::Connecting;
    // Raised before anything can fail, because Finish lowers it on each path, including the early
    // returns below.
    ++open_;

    conn.Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (conn.Fd < 0) {
        Finish(conn, std::string("socket: ") + std::strerror(errno), now);
        return;
    }
    if (options_.Sources > 1) {
        // The port is chosen at connect, for the whole address pair, not at bind.
        const int one = 1;
        sockaddr_in source{};
        source.sin_family = AF_INET;
        // With Sources 3 a worker's connections take the loopback address plus 0, 1, 2, then 0
        // again. Each source address has its own range of ports, so many short connections do not
        // run out of them.
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + connections_++ % uint32_t(options_.Sources));
        if (setsockopt(conn.Fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) < 0
            || bind(conn.Fd, reinterpret_cast<sockaddr*>(&source), sizeof source) < 0) {
            Finish(conn, std::string("bind: ") + std::strerror(errno), now);
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(options_.Port));
    // On a non-blocking socket EINPROGRESS is the normal result; the socket becoming writable then
    // tells that the attempt has ended, well or badly.
    if (connect(conn.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
        Finish(conn, std::string("connect: ") + std::strerror(errno), now);
        return;
    }
    Watch(conn, EPOLLOUT, EPOLL_CTL_ADD);
    // The limit covers the whole request, with connecting and any send delay included. Requests
    // that failed above are already finished and need none.
    Schedule(now + std::chrono::milliseconds(options_.TimeoutMs), TTimerKind::Timeout, index, conn.Generation);
}

void TWorker::Watch(TConn& conn, uint32_t events, int op)
{
    epoll_event event{};
    event.events = events;
    // The connection's generation too: a closed socket stays in the epoll set while
    // another process still holds it (a child of the on-measure command's fork, before
    // its exec), and its late events must not reach the request that took its slot.
    event.data.u64 = uint64_t(conn.Generation) << 32 | uint32_t(conn.Index);
    epoll_ctl(epoll_, op, conn.Fd, &event);
}

void TWorker::HandleEvent(TConn& conn, uint32_t events, Clock::time_point now)
{
    switch (conn.State) {
    case TConn::TState::Connecting: {
        // Writable alone does not mean connected; the pending error tells whether the attempt
        // succeeded.
        if (const int error = PendingError(conn.Fd); error != 0) {
            Finish(conn, std::string("connect: ") + std::strerror(error), now);
            return;
        }
        conn.Connected = now;
        if (options_.SendDelayMs > 0) {
            conn.State = TConn::TState::Waiting;
            // Writability is no longer watched: an idle socket is nearly always writable, and the
            // level-triggered epoll would wake the loop on every turn of the delay.
            Watch(conn, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
            Schedule(now + std::chrono::milliseconds(options_.SendDelayMs), TTimerKind::SendDelay, conn.Index,
                     conn.Generation);
        } else {
            StartSending(conn, now);
        }
        return;
    }
    case TConn::TState::Waiting:
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            // How it ended: a reset, bytes unasked for, or an orderly close.
            const int error = PendingError(conn.Fd);
            char byte = 0;
            // Peeks without blocking: a positive count means data, 0 an orderly close and a
            // negative one an error in errno.
            const ssize_t n = recv(conn.Fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const std::string how = error != 0 ? std::strerror(error)
                                    : n > 0    ? "bytes unasked for"
                                    : n == 0   ? "end of stream"
                                               : std::string("receive: ") + std::strerror(errno);
            Finish(conn, "closed by the server before the request was written (" + how + ")", now);
        }
        return;
    case TConn::TState::Sending:
        if (events & (EPOLLHUP | EPOLLERR))
            Finish(conn, "connection lost while the request was written", now);
        else
            ContinueSending(conn, now);
        return;
    // Hang-ups need no case of their own here, as recv reports them after the data that came
    // before.
    case TConn::TState::Receiving: Receive(conn, now); return;
    case TConn::TState::Free: return;
    }
}

void TWorker::StartSending(TConn& conn, Clock::time_point now)
{
    conn.SendStart = Clock::now(); // as Start
    conn.State = TConn::TState::Sending;
    ContinueSending(conn, now);
}

// Sends until the request is written or the socket buffer is full. Piece and Offset remember the
// place, so the next writable event resumes there.
void TWorker::ContinueSending(TConn& conn, Clock::time_point now)
{
    while (conn.Piece < conn.Pieces.size()) {
        const std::string& piece = conn.Pieces[conn.Piece];
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the whole process.
        const ssize_t n = send(conn.Fd, piece.data() + conn.Offset, piece.size() - conn.Offset, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Watch(conn, EPOLLOUT, EPOLL_CTL_MOD);
            return;
        }
        if (n < 0) {
            Finish(conn, std::string("send: ") + std::strerror(errno), now);
            return;
        }
        // A send may take only part: of a 100-byte piece 60 may go, and the next send starts at
        // Offset 60 with the other 40.
        conn.Offset += size_t(n);
        if (conn.Offset == piece.size()) {
            ++conn.Piece;
            conn.Offset = 0;
        }
    }
    // Only now is reading watched; whatever the server answered earlier is still in the socket
    // buffer and triggers the event at once.
    conn.State = TConn::TState::Receiving;
    Watch(conn, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
}

void TWorker::Receive(TConn& conn, Clock::time_point now)
{
    // Reads until the socket is empty or closed. The request asked for "Connection: Close", so the
    // end of the stream marks the end of the answer.
    for (;;) {
        const ssize_t n = recv(conn.Fd, buffer_.data(), buffer_.size(), 0);
        if (n > 0) {
            // Bytes as they came over the connection, so a gzip body counts with its compressed
            // size.
            if (conn.Counted)
                Result.BytesReceived += uint64_t(n);
            if (const std::string& failure = conn.Answer.Feed(std::string_view(buffer_.data(), size_t(n)));
                !failure.empty()) {
                Finish(conn, failure, now);
                return;
            }
            continue;
        }
        if (n == 0) {
            Finish(conn, CheckAnswer(conn), now);
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        Finish(conn, std::string("receive: ") + std::strerror(errno), now);
        return;
    }
}

// Empty when the answer is the one this action expects; else what is wrong with it.
std::string TWorker::CheckAnswer(TConn& conn)
{
    const TAnswerReader& answer = conn.Answer;
    if (std::string failure = conn.Answer.End(); !failure.empty())
        return failure;
    if (!answer.StatusLine().starts_with("HTTP/1.1 200 "))
        return "status " + std::string(answer.StatusLine());
    const std::string_view body = answer.BodyStart();
    // True only when the kept start is the entire body: "ok\r\n" keeps 4 of 4 bytes, while a
    // 5000-byte body keeps just its first KeptBodyBytes.
    const bool whole = answer.BodyTextBytes() == body.size();
    switch (conn.Action) {
    case TLoadAction::Login: {
        if (!body.starts_with("login\r\n") || !whole)
            return "login answer expected";
        // 7 is the length of "login\r\n".
        const std::string_view digits = body.substr(7);
        int32_t id = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        // The number must fill the rest of the body: "12" passes, while "12x", an empty rest or a
        // value beyond 32 bits is refused.
        if (error != std::errc() || end != digits.data() + digits.size())
            return "login answer without a user ID";
        players_[size_t(conn.Owner)].ID = id;
        return {};
    }
    case TLoadAction::Data: {
        // A gzip answer outside the sample: only its header was examined, so it adds to
        // DataAnswers but not to DataAnswersRead, the count that belongs to RecordsDelivered.
        if (!answer.TextRead()) {
            if (conn.Counted)
                ++Result.DataAnswers;
            return {};
        }
        if (!body.starts_with("data\r\n"))
            return "data answer expected";
        if (conn.Counted) {
            // The first line is "data" itself: 41 lines are 40 records. The check above guarantees
            // at least one line, so the unsigned count cannot wrap.
            Result.RecordsDelivered += answer.BodyLines() - 1;
            ++Result.DataAnswers;
            ++Result.DataAnswersRead;
        }
        return {};
    }
    case TLoadAction::Move:
    case TLoadAction::Use:
    case TLoadAction::Fire: return body == "ok\r\n" && whole ? std::string() : "ok answer expected";
    case TLoadAction::Request: return {};
    }
    return {};
}

// Every request ends here, whether answered, failed, refused or timed out. An empty failure means
// success.
void TWorker::Finish(TConn& conn, const std::string& failure, Clock::time_point now)
{
    TActionStats& stats = conn.Counted ? Result.Actions[size_t(conn.Action)] : warmup_;
    if (failure.empty()) {
        ++stats.Ok;
        // The deliberate wait before the request is written is the client's, not the server's.
        const auto latency = (conn.Connected - conn.Start) + (now - conn.SendStart);
        stats.LatencyUs.push_back(uint32_t(std::chrono::duration_cast<Micros>(latency).count()));
    } else {
        ++stats.Failed;
        if (conn.Counted && Result.FailureSamples.size() < MaxFailureSamples)
            Result.FailureSamples.push_back(std::string(LoadActionName(conn.Action)) + ": " + failure);
    }
    // Fd is still -1 when socket() itself failed.
    if (conn.Fd >= 0)
        close(conn.Fd); // also leaves the epoll set
    conn.Fd = -1;
    conn.State = TConn::TState::Free;
    conn.Answer = TAnswerReader();
    freeConns_.push_back(conn.Index);
    --open_;
    AfterRequest(conn.Action, conn.Owner, failure.empty(), now);
}

void TWorker::AfterRequest(TLoadAction action, int owner, bool ok, Clock::time_point now)
{
    if (action == TLoadAction::Request) {
        // Queued even when due at once, so that a slot's next request starts from the loop and not
        // from within Finish.
        Schedule(ok ? now : now + std::chrono::milliseconds(ClosedRetryMs), TTimerKind::ClosedStart, owner);
        return;
    }
    TPlayer& player = players_[size_t(owner)];
    if (action == TLoadAction::Data) {
        // Cleared whatever the outcome, or the player would skip its data ticks for the rest of
        // the run.
        player.DataPending = false;
        return;
    }
    // Move, use and fire have already queued their next tick in PlayerTick.
    if (action != TLoadAction::Login)
        return;
    if (!ok) {
        Schedule(now + std::chrono::milliseconds(LoginRetryMs), TTimerKind::Login, owner);
        return;
    }
    player.LoggedIn = true;
    // Each tick starts at a random point of its first period, so that players who log in together
    // do not act in step: with DataMs 500, somewhere from 0 to 500 ms.
    Schedule(now + Uniform(options_.DataMs / 1000.0), TTimerKind::DataTick, owner);
    // A rate or period of 0 switches the action off.
    if (options_.MovesPerS > 0)
        Schedule(now + Uniform(1 / options_.MovesPerS), TTimerKind::MoveTick, owner);
    if (options_.UseEveryS > 0)
        Schedule(now + Uniform(options_.UseEveryS), TTimerKind::UseTick, owner);
    if (options_.FireEveryS > 0)
        Schedule(now + Uniform(options_.FireEveryS), TTimerKind::FireTick, owner);
}

} // namespace

const char* LoadActionName(TLoadAction action)
{
    // Indexed by the action's value, so the order here must be that of TLoadAction.
    static const char* const names[LoadActionCount] = {"login", "data", "move", "use", "fire", "request"};
    return names[size_t(action)];
}

void TActionStats::Merge(TActionStats&& other)
{
    Offered += other.Offered;
    Skipped += other.Skipped;
    Sent += other.Sent;
    Ok += other.Ok;
    Failed += other.Failed;
    // Latencies end up one worker after another, not sorted.
    LatencyUs.insert(LatencyUs.end(), other.LatencyUs.begin(), other.LatencyUs.end());
}

TLoadResult RunLoad(const TLoadOptions& options, const std::function<void()>& onMeasureStart)
{
    const int owners = options.Mode == TLoadOptions::TMode::Players ? options.Players : options.Connections;
    // No more threads than players or slots: 8 threads for 3 players become 3. With none at all
    // there is still one worker, with an empty share.
    const int threadCount = std::clamp(options.Threads, 1, std::max(1, owners));
    std::vector<std::vector<int>> shares(static_cast<size_t>(threadCount));
    // Dealt out in turn: 5 owners on 2 threads give 0, 2, 4 and 1, 3.
    for (int i = 0; i < owners; ++i)
        shares[size_t(i % threadCount)].push_back(i);

    // All workers get the same three moments, so their warm-up and measured time coincide.
    const Clock::time_point start = Clock::now();
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const Clock::time_point measureFrom = start + seconds(options.WarmupS);
    const Clock::time_point end = measureFrom + seconds(options.DurationS);
    std::vector<std::unique_ptr<TWorker>> workers;
    std::random_device seeds;
    for (auto& share : shares)
        workers.push_back(std::make_unique<TWorker>(options, std::move(share), start, measureFrom, end,
                                                    (uint64_t(seeds()) << 32) | seeds()));
    std::vector<std::thread> threads;
    // The lambda refers to the element in workers, so that vector must not change until the
    // threads are joined.
    for (auto& worker : workers)
        threads.emplace_back([&worker] { worker->Run(); });
    std::thread measureStart([&] {
        std::this_thread::sleep_until(measureFrom);
        if (onMeasureStart)
            onMeasureStart();
    });
    measureStart.join();
    // Read after the callback has returned, so CPU time spent up to then, its own included, is not
    // part of LoadCpuS.
    const double cpuAtMeasureStart = ProcessCpuSeconds();
    for (auto& thread : threads)
        thread.join();

    TLoadResult result;
    // Runs until the last worker has stopped, waiting for open requests included: with DurationS
    // 10 and a last answer 0.3 s late, about 10.3.
    result.ElapsedS = std::chrono::duration<double>(Clock::now() - measureFrom).count();
    result.LoadCpuS = ProcessCpuSeconds() - cpuAtMeasureStart;
    for (auto& worker : workers) {
        TLoadResult& part = worker->Result;
        for (int i = 0; i < LoadActionCount; ++i)
            result.Actions[size_t(i)].Merge(std::move(part.Actions[size_t(i)]));
        result.BytesReceived += part.BytesReceived;
        result.RecordsDelivered += part.RecordsDelivered;
        result.DataAnswers += part.DataAnswers;
        result.DataAnswersRead += part.DataAnswersRead;
        result.LagUs.insert(result.LagUs.end(), part.LagUs.begin(), part.LagUs.end());
        // The limit holds for the total, so samples of the first workers take precedence.
        for (auto& sample : part.FailureSamples)
            if (result.FailureSamples.size() < MaxFailureSamples)
                result.FailureSamples.push_back(std::move(sample));
    }
    return result;
}

} // namespace bench
