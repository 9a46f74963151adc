/*
 * Sleeps until resumed, then makes one handler call outside the lock, so that Resume can be called
 * while a receive blocks. A stop request wins over a pending resume. Stop joins the thread, so it
 * must come from another one.
 */
#include "uSocketCheckStateThread.h"

#include "ThreadName.h"
#include "uSocketThread.h"
#include "uWakeWaiter.h"

#include <memory>

TSocketCheckStateThread::TSocketCheckStateThread(TSocketActionHandler handler, TSocketThread& worker)
    : handler_(std::move(handler)), worker_(worker), thread_([this] { Run(); })
{
}

TSocketCheckStateThread::~TSocketCheckStateThread()
{
    Stop();
}

void TSocketCheckStateThread::Resume()
{
    ChangeAndWake(mutex_, wake_, [this] { resumed_ = true; });
}

void TSocketCheckStateThread::Stop()
{
    ChangeAndWake(mutex_, wake_, [this] { terminated_ = true; });
    if (thread_.joinable())
        thread_.join();
}

void TSocketCheckStateThread::Run()
{
    platform::NameThisThread(TSocketThread::ReceiveThreadName);
    TSocketThread::BindThisThread(&worker_);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return resumed_ || terminated_; });
            if (terminated_)
                break;
            // Cleared before the receive starts, so that a resume arriving during it is kept; two
            // of them start only one more.
            resumed_ = false;
        }
        const auto probe = std::make_unique<TSocketAction_CheckState>();
        handler_(worker_, *probe, false);
    }
    handler_ = nullptr;
}
