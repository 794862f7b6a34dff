/*
 * Tests the threading layer. It covers TThread subclasses started suspended or at once, joining in
 * the destructor, FreeOnTerminate, and capture of exceptions thrown by Execute; TEvent with manual
 * and auto reset, and WaitForAnyEvent; and the main-thread call queue (Synchronize, Queue,
 * CheckSynchronize), where a worker's call runs only when the main thread serves it. SetUp marks
 * the test thread as the main thread, so its waits serve the queue. TearDown clears the hooks and
 * drains leftover calls, so nothing carries over into the next test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/SysInfo.h"
#include "platform/Threads.h"

namespace {

// Generous bound for waits that should end almost at once; only a hang reaches it.
constexpr int LongWaitMs = 10000;

// A separate exception type lets the tests tell their own throws apart from any other exception.
QUILL_DECLARE_EXCEPTION(ETestSyncError, Exception);

// A thread whose body is a function; created suspended, started by the test.
class TFnThread : public TThread {
public:
    // The thread is created suspended, so FBody is set before Execute can run.
    explicit TFnThread(std::function<void(TFnThread&)> Body) : TThread(true), FBody(std::move(Body)) {}
    // Terminate ends bodies that poll Terminated, and the join completes before FBody and the
    // captured locals go away.
    ~TFnThread() override {
        Terminate();
        WaitFor();
    }
    using TThread::SynchronizeCall;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TFnThread&)> FBody;
};

// A thread created running: it starts itself once fully built.
class TRunningThread : public TThread {
public:
    // Start is called at the end of this constructor, after FSeen is bound, so Execute never sees
    // an unbound reference.
    explicit TRunningThread(std::atomic<uint64_t>& Seen) : TThread(false), FSeen(Seen) { Start(); }
    // The join finishes before the referenced counter can go out of scope.
    ~TRunningThread() override { WaitFor(); }

protected:
    void Execute() override { FSeen = GetCurrentThreadId(); }

private:
    std::atomic<uint64_t>& FSeen;
};

// Frees itself at the end; reports its destruction through an event.
class TSelfFreeingThread : public TThread {
public:
    TSelfFreeingThread(TEvent& Gone, TEvent& Go) : TThread(true), FGone(Gone), FGo(Go) {
        // Set before Start. The thread deletes itself after Execute, so the test must not touch
        // the pointer afterwards.
        FreeOnTerminate = true;
    }
    // Signalling from the destructor lets the test observe the deletion.
    ~TSelfFreeingThread() override { FGone.SetEvent(); }

protected:
    // The wait is bounded, so the thread still ends if Go is never set.
    void Execute() override { FGo.WaitFor(LongWaitMs); }

private:
    TEvent& FGone;
    TEvent& FGo;
};

// Some calls under test wait without a limit (TThread::WaitFor, the destructor). Should one of
// them hang, the watchdog ends the program with a message instead of leaving it stuck.
class TWatchdog {
public:
    TWatchdog()
        : FThread([this] {
              // 2 * LongWaitMs is 20000 ms, longer than any bounded wait in a test, so only a real
              // hang reaches the abort.
              if (!FDone.WaitFor(2 * LongWaitMs)) {
                  std::fprintf(stderr, "ThreadsTest: a wait hung, aborting\n");
                  std::abort();
              }
          }) {}
    ~TWatchdog() {
        // Releases the watchdog, then joins it before FDone is destroyed.
        FDone.SetEvent();
        FThread.join();
    }

private:
    // Declared before FThread, so the event exists before the thread starts using it.
    TEvent FDone;
    std::thread FThread;
};

class ThreadsTest : public ::testing::Test {
protected:
    // As a fixture member, the watchdog is built before SetUp and destroyed after TearDown, so it
    // covers the whole test.
    TWatchdog Watchdog;

    // Marks the calling thread as the main thread, which decides where synchronised calls run.
    void SetUp() override { SetMainThread(); }
    void TearDown() override {
        SetWakeMainThread(nullptr);
        SetQueueExceptionHandler(nullptr);
        // CheckSynchronize returns true while it ran something, so the loop stops once the queue
        // is empty.
        while (CheckSynchronize()) {
        }
    }
};

}  // namespace

TEST_F(ThreadsTest, SynchronizedCallsRunOnTheMainThreadWhileItWaits) {
    std::vector<int> Order;
    std::vector<bool> OnMain;
    TFnThread T([&](TFnThread& Self) {
        // SynchronizeCall blocks the worker until the main thread has run the call.
        for (int I = 0; I < 3; ++I)
            Self.SynchronizeCall([&, I] {
                Order.push_back(I);
                OnMain.push_back(IsMainThread());
            });
    });
    T.Start();
    T.WaitFor();  // serves the queue; would hang otherwise
    EXPECT_TRUE(T.Finished());
    EXPECT_EQ(Order, (std::vector<int>{0, 1, 2}));
    // All three calls ran on the main thread, in the order they were made.
    EXPECT_EQ(OnMain, (std::vector<bool>{true, true, true}));
}

TEST_F(ThreadsTest, ExceptionOfSynchronizedCallArrivesInTheWorker) {
    std::string Caught;
    bool MainSawIt = false;
    TFnThread T([&](TFnThread& Self) {
        try {
            // The exception thrown on the main thread is carried back and rethrown inside the
            // worker.
            Self.SynchronizeCall([] { throw ETestSyncError("dialog failed"); });
        } catch (const ETestSyncError& E) {
            Caught = E.ClassName() + ": " + E.Message();
        }
    });
    T.Start();
    try {
        T.WaitFor();
    } catch (...) {
        MainSawIt = true;
    }
    // WaitFor does not pass the exception on to the main thread, and FatalException stays empty
    // because the body caught it.
    EXPECT_FALSE(MainSawIt);
    EXPECT_EQ(Caught, "ETestSyncError: dialog failed");
    EXPECT_FALSE(T.FatalException());
}

TEST_F(ThreadsTest, SynchronizeOnTheMainThreadRunsAtOnce) {
    bool Ran = false;
    // On the main thread, Synchronize runs the call immediately, and its exception reaches the
    // caller directly.
    Synchronize([&] { Ran = true; });
    EXPECT_TRUE(Ran);
    EXPECT_THROW(Synchronize([] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST_F(ThreadsTest, QueuedCallsRunInOrderAtCheckSynchronize) {
    std::atomic<int> Wakes{0};
    // The wake hook runs once per Queue call, from whichever thread queued, which gives 2 below.
    SetWakeMainThread([&] { ++Wakes; });
    std::vector<int> Order;
    Queue([&] { Order.push_back(1); });  // also from the main thread: not run inline
    EXPECT_TRUE(Order.empty());
    std::thread Worker([&] { Queue([&] { Order.push_back(2); }); });
    Worker.join();
    EXPECT_EQ(Wakes.load(), 2);
    // One CheckSynchronize runs every queued call in FIFO order; the next call finds nothing and
    // returns false.
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(Order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(CheckSynchronize());

    bool FromWorker = true;
    // CheckSynchronize called off the main thread runs nothing and returns false.
    std::thread Other([&] { FromWorker = CheckSynchronize(); });
    Other.join();
    EXPECT_FALSE(FromWorker);
}

TEST_F(ThreadsTest, ExceptionsOfQueuedCalls) {
    std::vector<int> Ran;
    Queue([&] { Ran.push_back(1); });
    Queue([] { throw ETestSyncError("queued"); });
    Queue([&] { Ran.push_back(3); });
    // Without a handler the error comes out of CheckSynchronize after the rest ran.
    EXPECT_THROW(CheckSynchronize(), ETestSyncError);
    // The calls after the failing one still ran before the exception came out.
    EXPECT_EQ(Ran, (std::vector<int>{1, 3}));

    std::string Handled;
    // Once a handler is set, it receives the exception and CheckSynchronize returns normally with
    // true.
    SetQueueExceptionHandler([&](std::exception_ptr E) {
        try {
            std::rethrow_exception(E);
        } catch (const std::exception& Ex) {
            Handled = Ex.what();
        }
    });
    Queue([] { throw ETestSyncError("handled"); });
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(Handled, "handled");
}

TEST_F(ThreadsTest, ManualAndAutoResetEvents) {
    // The arguments mean (manual reset, initially set), as the following checks show.
    TEvent Manual(true, false);
    EXPECT_FALSE(Manual.WaitFor(0));
    Manual.SetEvent();
    EXPECT_TRUE(Manual.WaitFor(0));
    EXPECT_TRUE(Manual.WaitFor(0));  // stays set
    Manual.ResetEvent();
    EXPECT_FALSE(Manual.IsSet());

    TEvent Auto(false, true);
    EXPECT_TRUE(Auto.IsSet());
    EXPECT_TRUE(Auto.WaitFor(0));
    EXPECT_FALSE(Auto.WaitFor(0));  // the first wait reset it

    // Worker threads: one auto-reset signal releases exactly one waiter.
    TEvent Gate(false, false);
    std::atomic<int> Released{0};
    std::vector<std::thread> Waiters;
    for (int I = 0; I < 2; ++I)
        Waiters.emplace_back([&] {
            if (Gate.WaitFor(LongWaitMs)) ++Released;
        });
    Gate.SetEvent();
    // Polls for up to about one second for the first release before checking that only one waiter
    // got through.
    for (int I = 0; I < 500 && Released.load() == 0; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(Released.load(), 1);
    Gate.SetEvent();
    for (auto& W : Waiters) W.join();
    EXPECT_EQ(Released.load(), 2);
}

TEST_F(ThreadsTest, WaitForAnyEvent) {
    TEvent A, B, C(false, false);
    // -1 means the timeout ran out, and a timeout of 0 only polls.
    EXPECT_EQ(WaitForAnyEvent({&A, &B}, 0), -1);
    EXPECT_EQ(WaitForAnyEvent({&A, &B}, 20), -1);

    std::thread Setter([&] { B.SetEvent(); });
    // The result is the index of the event that was set.
    EXPECT_EQ(WaitForAnyEvent({&A, &B}, LongWaitMs), 1);
    Setter.join();

    C.SetEvent();
    // C is second in the list, so the result is 1.
    EXPECT_EQ(WaitForAnyEvent({&A, &C}, 0), 1);
    EXPECT_FALSE(C.IsSet());  // an auto-reset event is consumed by the wait

    // From a worker thread too.
    int Got = -2;
    std::thread Waiter([&] { Got = WaitForAnyEvent({&A, &C}, LongWaitMs); });
    A.SetEvent();
    Waiter.join();
    EXPECT_EQ(Got, 0);
}

TEST_F(ThreadsTest, MainThreadWaitsServeTheQueue) {
    // The event is set by a synchronised call: only a wait that serves the queue sees it.
    TEvent Done;
    TFnThread T([&](TFnThread& Self) { Self.SynchronizeCall([&] { Done.SetEvent(); }); });
    T.Start();
    // WaitForAnyEvent on the main thread serves the queue while it waits, which lets T's call set
    // Done.
    EXPECT_EQ(WaitForAnyEvent({&Done}, LongWaitMs), 0);

    TEvent Done2;
    TFnThread T2([&](TFnThread& Self) { Self.SynchronizeCall([&] { Done2.SetEvent(); }); });
    T2.Start();
    // TEvent::WaitFor on the main thread serves the queue in the same way.
    EXPECT_TRUE(Done2.WaitFor(LongWaitMs));

    std::atomic<bool> Served{false};
    TFnThread T3([&](TFnThread& Self) { Self.SynchronizeCall([&] { Served = true; }); });
    T3.Start();
    // Each SleepServingMainThread call serves the queue during its 10 ms, for at most 1000 rounds.
    for (int I = 0; I < 1000 && !Served.load(); ++I) SleepServingMainThread(10);
    EXPECT_TRUE(Served.load());
}

TEST_F(ThreadsTest, SuspendedStartAndThreadId) {
    std::atomic<uint64_t> Inside{0};
    TFnThread T([&](TFnThread&) { Inside = GetCurrentThreadId(); });
    // A suspended thread reports not started and ThreadID 0.
    EXPECT_FALSE(T.Started());
    EXPECT_EQ(T.ThreadID(), 0u);
    T.WaitFor();  // never started: returns at once
    EXPECT_EQ(Inside.load(), 0u);
    T.Start();
    // ThreadID is set by the time Start returns.
    EXPECT_NE(T.ThreadID(), 0u);
    T.Start();  // a second Start does nothing
    T.WaitFor();
    // ThreadID equals the id that GetCurrentThreadId returned inside Execute, not the caller's id.
    EXPECT_EQ(Inside.load(), T.ThreadID());
    EXPECT_NE(T.ThreadID(), GetCurrentThreadId());

    std::atomic<uint64_t> Seen{0};
    {
        // Started in its constructor and joined in its destructor, so Seen is set once the scope
        // ends.
        TRunningThread R(Seen);
        EXPECT_FALSE(R.CreatedSuspended());
        EXPECT_TRUE(R.Started());
    }
    EXPECT_NE(Seen.load(), 0u);
}

TEST_F(ThreadsTest, DestructorTerminatesAndJoins) {
    std::atomic<bool> SawTerminate{false};
    std::atomic<bool> Running{false};
    {
        TFnThread T([&](TFnThread& Self) {
            Running = true;
            // The body polls Terminated for up to about 10 s; the destructor's Terminate ends the
            // loop early.
            for (int I = 0; I < 10000 && !Self.Terminated(); ++I)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            SawTerminate = Self.Terminated();
        });
        T.Start();
        // Waiting until the body is running ensures the destructor meets a thread that is already
        // inside its loop.
        for (int I = 0; I < 5000 && !Running.load(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(SawTerminate.load());
}

TEST_F(ThreadsTest, FreeOnTerminateDeletesTheThread) {
    TEvent Gone, Go;
    // There is no delete: FreeOnTerminate frees the object once Execute returns.
    auto* T = new TSelfFreeingThread(Gone, Go);
    T->Start();
    // The thread is still blocked on Go, so it has not been deleted yet.
    EXPECT_FALSE(Gone.WaitFor(0));
    Go.SetEvent();
    EXPECT_TRUE(Gone.WaitFor(LongWaitMs));
}

TEST_F(ThreadsTest, ExecuteErrorsAndSelfWait) {
    // An exception from Execute is caught and stored; WaitFor does not rethrow it, and
    // FatalException returns it.
    TFnThread Failing([](TFnThread&) { throw ETestSyncError("execute failed"); });
    Failing.Start();
    Failing.WaitFor();
    ASSERT_TRUE(Failing.FatalException());
    EXPECT_THROW(std::rethrow_exception(Failing.FatalException()), ETestSyncError);

    bool Refused = false;
    TFnThread Self([&](TFnThread& Me) {
        try {
            // WaitFor called from the thread itself throws EThread instead of waiting on itself
            // forever.
            Me.WaitFor();
        } catch (const EThread&) {
            Refused = true;
        }
    });
    Self.Start();
    Self.WaitFor();
    EXPECT_TRUE(Refused);
}
