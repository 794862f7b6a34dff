#pragma once
// Threads, main-thread synchronisation, locks and events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SysBase.h"

using TCriticalSection = std::recursive_mutex;

// Misuse of a thread object (a thread waiting for itself).
QUILL_DECLARE_EXCEPTION(EThread, Exception);

// Marks the calling thread as the main thread (done at program start; tests call it too).
void SetMainThread();
bool IsMainThread();

// Queues Proc for the main thread and blocks until it has run there; an exception raised by
// Proc is raised again in the calling thread. Called on the main thread it runs Proc at once.
void Synchronize(const std::function<void()>& Proc);
// Queues Proc for the main thread without waiting (also when called on the main thread: it runs
// at the next CheckSynchronize, never inside Queue).
void Queue(const std::function<void()>& Proc);
// Runs the calls queued for the main thread; returns true when any ran. Main thread only (false
// elsewhere). An exception of a synchronised call goes back to the thread that waits for it; an
// exception of a queued call goes to the handler set with SetQueueExceptionHandler, or, without
// one, is raised again here (by every call that serves the queue) after the rest ran.
bool CheckSynchronize();
void SetQueueExceptionHandler(std::function<void(std::exception_ptr)> Handler);
// Called whenever a call is queued (the application wakes its event loop from here).
void SetWakeMainThread(std::function<void()> Wake);
// Sleeps up to Ms milliseconds; on the main thread it keeps serving the queue meanwhile.
void SleepServingMainThread(int Ms);

// A manual-reset or auto-reset event.
class TEvent {
public:
    explicit TEvent(bool ManualReset = true, bool InitialState = false);
    void SetEvent();
    void ResetEvent();
    // Waits up to TimeoutMs (negative: forever); true when signalled. An auto-reset event is reset
    // by the wait that sees it set. On the main thread the queue is served while waiting.
    bool WaitFor(int TimeoutMs);
    bool IsSet() const;

private:
    friend int WaitForAnyEvent(const std::vector<TEvent*>& Events, int TimeoutMs);
    bool ConsumeIfSet();
    mutable std::mutex FMutex;
    std::condition_variable FCond;
    bool FManualReset;
    bool FState;
    std::shared_ptr<struct TEventWaiters> FWaiters;
};
// Waits until any event is set; returns its index, or -1 on time-out (negative: forever).
// On the main thread the queue of synchronised calls is served while waiting.
int WaitForAnyEvent(const std::vector<TEvent*>& Events, int TimeoutMs);

// Thread base: created suspended or running, terminate flag, wait, free on terminate.
//
// A base-class constructor cannot start a thread that calls the derived Execute: the derived
// part does not exist yet. So the thread always begins with Start(). A class created running
// (CreateSuspended false) calls Start() as the last statement of its own constructor; an owner
// that created a thread suspended calls Start() when it is ready.
//
// The destructor of a thread that does not free itself sets the terminate flag and waits for the
// end of Execute. It runs after the derived destructor, so a derived class whose Execute uses its
// own members (or needs more than the flag to stop, such as an event) stops the thread in its
// own destructor: Terminate(); WaitFor();. An exception that escapes Execute ends the thread and
// is kept in FatalException().
class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended);
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the thread (once; later calls do nothing). Returns when the thread runs, its
    // ThreadID known.
    void Start();
    bool Started() const { return FStarted.load(); }
    bool CreatedSuspended() const { return FCreateSuspended; }
    // Sets the terminate flag; Execute is expected to look at Terminated() and return.
    virtual void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }
    // Blocks until Execute has returned (on the main thread, serving the queue meanwhile).
    // Returns at once for a thread never started; raises EThread when called by the thread itself.
    // Not for a thread that frees itself: it may be gone by then.
    void WaitFor();
    bool Finished() const { return FFinished.load(); }
    // When set before the thread ends, the thread deletes itself after Execute.
    std::atomic<bool> FreeOnTerminate{false};
    uint64_t ThreadID() const { return FThreadId.load(); }
    // The exception that ended Execute, or null. Read it after the thread finished.
    std::exception_ptr FatalException() const { return FFatalException; }

protected:
    virtual void Execute() = 0;
    // Runs Proc on the main thread while this thread waits.
    void SynchronizeCall(const std::function<void()>& Proc) { Synchronize(Proc); }

private:
    void Run(std::shared_ptr<struct TThreadStartGate> Gate);
    const bool FCreateSuspended;
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FStarted{false};
    std::atomic<uint64_t> FThreadId{0};
    std::exception_ptr FFatalException;
    std::mutex FStateMutex;          // guards FThread (start, join, detach)
    TEvent FFinishedEvent{true, false};
};
