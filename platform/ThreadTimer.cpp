#include "ThreadTimer.h"

#include "Application.h"

#include <QObject>
#include <QTimerEvent>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace platform {

namespace {

// Qt delivers a QObject's timer events on the thread it lives on: the thread that
// started the first timer. Every timer of the programs is started on the main thread.
class TimerHost : public QObject {
public:
    uint32_t Add(uint32_t periodMs, ThreadTimerCallback callback)
    {
        // Like the window system's thread timers, periods are kept between 10 ms and
        // 2^31 - 1 ms: a period of 0 must not spin the message loop.
        const uint32_t period = std::clamp<uint32_t>(periodMs, MinPeriodMs, MaxPeriodMs);
        const int id = startTimer(int(period), Qt::PreciseTimer);
        if (id <= 0)
            return 0;
        callbacks_[id] = callback;
        return uint32_t(id);
    }

    void Remove(uint32_t id)
    {
        if (callbacks_.erase(int(id)))
            killTimer(int(id));
        pending_.erase(int(id));
    }

protected:
    // Qt never re-enters one timer's timerEvent, so a tick is handed on as a posted
    // call: a handler that runs a nested loop (a modal dialog) then sees the next tick
    // of its own timer, as the design expects. One pending tick per timer at most.
    void timerEvent(QTimerEvent* event) override
    {
        const int id = event->timerId();
        if (!callbacks_.count(id) || !pending_.insert(id).second)
            return;
        QMetaObject::invokeMethod(
            this, [this, id] { Deliver(id); }, Qt::QueuedConnection);
    }

private:
    void Deliver(int id)
    {
        if (!pending_.erase(id))
            return; // cancelled meanwhile
        const auto it = callbacks_.find(id);
        if (it == callbacks_.end())
            return;
        const ThreadTimerCallback callback = it->second;
        RunGuarded([&] { callback(uint32_t(id)); });
    }

    std::unordered_map<int, ThreadTimerCallback> callbacks_;
    std::unordered_set<int> pending_;
};

TimerHost& Host()
{
    // Never destroyed: it must outlive the QApplication's last timer.
    static TimerHost* host = new TimerHost;
    return *host;
}

} // namespace

uint32_t SetThreadTimer(uint32_t periodMs, ThreadTimerCallback callback)
{
    return Host().Add(periodMs, callback);
}

void KillThreadTimer(uint32_t id)
{
    Host().Remove(id);
}

} // namespace platform
