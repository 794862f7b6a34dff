#pragma once
// Threads, main-thread synchronisation, locks and events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SysBase.h"

using TCriticalSection = std::recursive_mutex;

// Marks the calling thread as the main thread (done at program start; tests call it too).
void SetMainThread();
bool IsMainThread();

// Queues Proc for the main thread and blocks until it has run there; an exception raised by
// Proc is raised again in the calling thread. Called on the main thread it runs Proc at once.
void Synchronize(const std::function<void()>& Proc);
// Queues Proc for the main thread without waiting.
void Queue(const std::function<void()>& Proc);
// Runs the calls queued for the main thread; returns true when any ran. Main thread only.
bool CheckSynchronize();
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
    // Waits up to TimeoutMs (negative: forever); true when signalled.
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
class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended);
    ~TThread() override;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    // Sets the terminate flag; Execute is expected to look at Terminated() and return.
    virtual void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }
    // Blocks until Execute has returned (on the main thread, serving the queue meanwhile).
    void WaitFor();
    bool Finished() const { return FFinished.load(); }
    // When set before the thread ends, the thread deletes itself after Execute.
    std::atomic<bool> FreeOnTerminate{false};
    uint64_t ThreadID() const { return FThreadId.load(); }

protected:
    virtual void Execute() = 0;
    // Runs Proc on the main thread while this thread waits.
    void SynchronizeCall(const std::function<void()>& Proc) { Synchronize(Proc); }

private:
    void Run();
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FStarted{false};
    std::atomic<uint64_t> FThreadId{0};
    std::mutex FFinishMutex;
    std::condition_variable FFinishCond;
};
