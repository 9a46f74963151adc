// The worker and receive threads with a recording handler, without sockets.
#include "TestSupport.h"
#include "TestHttpServer.h"

#include "Application.h"
#include "uSocketThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

// An action that counts its releases.
std::atomic<int> countedFreed{0};
class CountedAction : public TSocketAction {
public:
    // The counter is a global, so a test can still read it after the worker and its queue are
    // gone.
    ~CountedAction() override { ++countedFreed; }
};

// Tries one concrete type after another; a pointer dynamic_cast gives null on a mismatch. The
// payload is part of the text, so SendData with "1" gives "SendData 1" and can be told from
// "SendData 2". CountedAction ends up as "other".
std::string NameOf(const TSocketAction& action)
{
    if (dynamic_cast<const TSocketAction_Connect*>(&action))
        return "Connect";
    if (dynamic_cast<const TSocketAction_Disconnect*>(&action))
        return "Disconnect";
    if (auto* send = dynamic_cast<const TSocketAction_SendData*>(&action))
        return "SendData " + send->Data;
    if (dynamic_cast<const TSocketAction_CheckState*>(&action))
        return "CheckState";
    if (auto* data = dynamic_cast<const TSocketAction_OnDataArrival*>(&action))
        return "OnDataArrival " + data->Data;
    return "other";
}

bool IsEvent(const TSocketAction& action)
{
    return dynamic_cast<const TSocketAction_OnDataArrival*>(&action) != nullptr;
}

// Records what the handler is given, with "main" for calls with inMainThread and
// "thread" for the others, and the calling thread of each with its name.
class Recorder {
public:
    struct Caller {
        std::thread::id Id;
        std::string Name; // as the process's thread list shows it
    };

    // The returned function keeps a pointer to this recorder and to the gate, so both have to
    // outlive the worker's threads. The tests therefore wait for Running() to reach 0 before their
    // locals go out of scope.
    TSocketActionHandler Handler(TestGate* hold = nullptr)
    {
        return [this, hold](TSocketThread& worker, TSocketAction& action, bool inMainThread) {
            if (inMainThread) {
                // A call that claims the main thread but comes from another one is entered as
                // "main? ", which matches no expected entry and so fails the comparison.
                Add((platform::IsMainThread() ? "main " : "main? ") + NameOf(action));
                return;
            }
            // The entry is made before the gate is waited for. A test that sees it knows that the
            // worker has taken this action and can queue more behind it.
            Add((TSocketThread::OfThisThread() == &worker ? "thread " : "stranger ") + NameOf(action));
            // The gate holds up the worker's commands only; a probe passes, so the receive thread
            // is not stopped by it.
            if (hold && !dynamic_cast<TSocketAction_CheckState*>(&action))
                hold->Wait();
            // An event is handled twice: here on the worker, then again with inMainThread set once
            // it has been delivered. This gives the pair "thread OnDataArrival a", "main
            // OnDataArrival a".
            if (IsEvent(action))
                worker.DeliverToMainThread();
        };
    }

    void Add(const std::string& entry)
    {
        // Linux limits a thread name to 16 bytes with its terminating null. The name is that of
        // the calling thread, so it has to be read here and not later by the test.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> lock(mutex_);
        // Both lists grow under one lock, so equal indexes belong together; CallerOf relies on
        // this.
        entries_.push_back(entry);
        callers_.push_back({std::this_thread::get_id(), name});
    }

    // Returns a copy, which the caller can walk through while other threads go on adding entries.
    std::vector<std::string> Entries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

    bool Has(const std::string& entry) const
    {
        const auto all = Entries();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }

    // Gives the caller of the first matching entry. Without a match the result has an empty name
    // and an id that equals no running thread's.
    Caller CallerOf(const std::string& entry) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = std::find(entries_.begin(), entries_.end(), entry);
        return found == entries_.end() ? Caller{} : callers_[size_t(found - entries_.begin())];
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<Caller> callers_;
};

class SocketThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Running() is shared by all tests of the process. A worker left from an earlier test
        // would spoil the later checks for exactly 1 or 0.
        ASSERT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
    }
    void TearDown() override
    {
        EXPECT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
    }
};

} // namespace

TEST_F(SocketThreadTest, CommandsRunOnTheWorkerAndEventsOnTheMainThreadInQueueOrder)
{
    Recorder recorder;
    auto worker = TSocketThread::Start(recorder.Handler());
    worker->AddAction(std::make_unique<TSocketAction_Connect>());
    worker->AddAction(std::make_unique<TSocketAction_OnDataArrival>("a"));
    worker->AddAction(std::make_unique<TSocketAction_Disconnect>());
    worker->AddAction(std::make_unique<TSocketAction_CheckState>());
    worker->AddAction(std::make_unique<TSocketAction_SendData>("x"));
    worker->AddAction(std::make_unique<TSocketAction_OnDataArrival>("b"));
    // The probe is handled on a thread of its own, so the last event says nothing about it and
    // both have to be waited for.
    ASSERT_TRUE(
        WaitUntil([&] { return recorder.Has("main OnDataArrival b") && recorder.Has("thread CheckState"); }));

    std::vector<std::string> ordered;
    // The probe's place among the worker's entries depends on scheduling, so it is left out of the
    // ordered comparison and counted separately.
    for (const std::string& entry : recorder.Entries())
        if (entry != "thread CheckState")
            ordered.push_back(entry);
    // The disconnect waits until the main thread has handled the event queued before it.
    const std::vector<std::string> expected = {
        "thread Connect",    "thread OnDataArrival a", "main OnDataArrival a", "thread Disconnect",
        "thread SendData x", "thread OnDataArrival b", "main OnDataArrival b",
    };
    EXPECT_EQ(ordered, expected);
    // The probe reached the handler once, on the receive thread, never on the worker.
    const auto all = recorder.Entries();
    EXPECT_EQ(std::count(all.begin(), all.end(), "thread CheckState"), 1);
    const Recorder::Caller receiver = recorder.CallerOf("thread CheckState");
    const Recorder::Caller commands = recorder.CallerOf("thread Connect");
    EXPECT_NE(receiver.Id, commands.Id);
    EXPECT_NE(receiver.Id, std::this_thread::get_id());
    // Each is named, so that a count of the client's threads can tell the socket threads.
    EXPECT_EQ(commands.Name, TSocketThread::WorkerThreadName);
    EXPECT_EQ(receiver.Name, TSocketThread::ReceiveThreadName);
    worker->Terminate();
    EXPECT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
}

TEST_F(SocketThreadTest, AfterTheStopRequestQueuedActionsAreFreedUnhandled)
{
    Recorder recorder;
    TestGate hold;
    countedFreed = 0;
    auto worker = TSocketThread::Start(recorder.Handler(&hold));
    // The worker gets stuck in this action at the gate, which keeps the three actions queued below
    // from being taken before the stop request.
    worker->AddAction(std::make_unique<TSocketAction_Connect>());
    ASSERT_TRUE(WaitUntil([&] { return recorder.Has("thread Connect"); }));
    worker->AddAction(std::make_unique<TSocketAction_OnDataArrival>("never"));
    worker->AddAction(std::make_unique<CountedAction>());
    worker->AddAction(std::make_unique<CountedAction>());
    worker->Terminate();
    // The gate opens only after the stop request. The other way round, the worker could take the
    // next action before it learned of the stop.
    hold.Open();
    ASSERT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
    // Gives up the test's own reference before the count is read, so that it keeps no worker with
    // unfreed actions alive.
    worker.reset();
    EXPECT_EQ(recorder.Entries(), std::vector<std::string>{"thread Connect"});
    EXPECT_EQ(countedFreed.load(), 2);
}

TEST_F(SocketThreadTest, ASuccessorStartsOnlyAfterItsRetiredPredecessorHasHandledItsQueue)
{
    Recorder recorder;
    TestGate hold;
    auto first = TSocketThread::Start(recorder.Handler(&hold));
    first->AddAction(std::make_unique<TSocketAction_SendData>("1"));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Has("thread SendData 1"); }));
    first->AddAction(std::make_unique<TSocketAction_SendData>("2"));
    // Unlike Terminate, retiring lets the queue run out: "2" is still waiting here and is expected
    // to be handled.
    first->Retire();
    // The successor has no gate in its handler. If it did not wait for the first worker, "3" could
    // be recorded while "1" is still held.
    auto second = TSocketThread::Start(recorder.Handler(), first);
    second->AddAction(std::make_unique<TSocketAction_SendData>("3"));
    hold.Open();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Has("thread SendData 3"); }));
    const std::vector<std::string> expected = {"thread SendData 1", "thread SendData 2", "thread SendData 3"};
    EXPECT_EQ(recorder.Entries(), expected);
    // The retired worker has ended on its own; the successor waits for more.
    EXPECT_TRUE(WaitUntil([] { return TSocketThread::Running() == 1; }));
    second->Terminate();
    EXPECT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
}

// Two threads append 2000 actions each while the worker keeps emptying the queue and going to
// sleep. One missed wake-up at the end would leave actions queued and the count short of 4000.
TEST_F(SocketThreadTest, NoWakeUpIsLostUnderConcurrentAppends)
{
    std::atomic<int> handled{0};
    auto worker = TSocketThread::Start([&](TSocketThread&, TSocketAction&, bool) { ++handled; });
    constexpr int PerThread = 2000;
    auto append = [&] {
        for (int i = 0; i < PerThread; ++i)
            worker->AddAction(std::make_unique<TSocketAction_Disconnect>());
    };
    std::thread other(append);
    append();
    other.join();
    // The stop request has to come after this wait, because actions still queued at that point are
    // freed without being counted.
    EXPECT_TRUE(WaitUntil([&] { return handled == 2 * PerThread; }));
    worker->Terminate();
    EXPECT_TRUE(WaitUntil([] { return TSocketThread::Running() == 0; }));
}
