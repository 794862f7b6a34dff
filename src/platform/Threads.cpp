#include "platform/Threads.h"

#include <algorithm>
#include <deque>

#include "platform/SysInfo.h"

// One waiting call of WaitForAnyEvent: every event it waits for, and the main-thread queue when
// it waits on the main thread, signal it.
struct TWaiter {
    std::mutex M;
    std::condition_variable CV;
    bool Signalled = false;

    void Signal() {
        {
            std::lock_guard<std::mutex> Lock(M);
            Signalled = true;
        }
        CV.notify_all();
    }
};

// The waiters registered with one event (shared, so that a waiter can always unregister).
struct TEventWaiters {
    std::mutex M;
    std::vector<TWaiter*> List;

    void Add(TWaiter* W) {
        std::lock_guard<std::mutex> Lock(M);
        List.push_back(W);
    }
    void Remove(TWaiter* W) {
        std::lock_guard<std::mutex> Lock(M);
        List.erase(std::remove(List.begin(), List.end(), W), List.end());
    }
    void SignalAll() {
        std::lock_guard<std::mutex> Lock(M);
        for (TWaiter* W : List) W->Signal();
    }
};

// Start-up handshake between Start() and the new thread; shared, so that neither side depends on
// the other's lifetime.
struct TThreadStartGate {
    std::mutex M;
    std::condition_variable CV;
    bool Running = false;
};

namespace {

struct TSyncItem {
    std::function<void()> Proc;
    bool Waited = false;  // Synchronize (someone waits) or Queue
    bool Done = false;
    std::exception_ptr Error;
};

struct TSyncState {
    std::mutex M;
    std::condition_variable DoneCV;
    std::deque<std::shared_ptr<TSyncItem>> Items;
    std::function<void()> Wake;
    std::function<void(std::exception_ptr)> QueueErrorHandler;
    TEventWaiters MainWaiters;  // main-thread waits to wake when a call is queued
};

TSyncState& Sync() {
    static TSyncState S;
    return S;
}

std::mutex MainIdMutex;

// The main thread's id. Taken at the first use, and that happens at the latest during static
// initialisation (below), which runs on the main thread.
std::thread::id& MainThreadId() {
    static std::thread::id Id = std::this_thread::get_id();
    return Id;
}
const bool MainThreadKnown = (MainThreadId(), true);

void Enqueue(std::shared_ptr<TSyncItem> Item) {
    TSyncState& S = Sync();
    std::function<void()> Wake;
    {
        std::lock_guard<std::mutex> Lock(S.M);
        S.Items.push_back(std::move(Item));
        Wake = S.Wake;
    }
    S.MainWaiters.SignalAll();
    if (Wake) Wake();
}

// Unregisters a waiter from everything it was registered with, also when the wait raises.
class TWaiterRegistration {
public:
    // The waiter must outlive the registration: removal waits for a signal in progress.
    TWaiterRegistration(TWaiter& W, std::vector<std::shared_ptr<TEventWaiters>> Lists, bool Main)
        : FWaiter(W), FLists(std::move(Lists)), FMain(Main) {
        for (auto& L : FLists) L->Add(&FWaiter);
        if (FMain) Sync().MainWaiters.Add(&FWaiter);
    }
    ~TWaiterRegistration() {
        for (auto& L : FLists) L->Remove(&FWaiter);
        if (FMain) Sync().MainWaiters.Remove(&FWaiter);
    }
    TWaiterRegistration(const TWaiterRegistration&) = delete;
    TWaiterRegistration& operator=(const TWaiterRegistration&) = delete;

private:
    TWaiter& FWaiter;
    std::vector<std::shared_ptr<TEventWaiters>> FLists;
    bool FMain;
};

}  // namespace

void SetMainThread() {
    std::lock_guard<std::mutex> Lock(MainIdMutex);
    MainThreadId() = std::this_thread::get_id();
}

bool IsMainThread() {
    std::lock_guard<std::mutex> Lock(MainIdMutex);
    return MainThreadId() == std::this_thread::get_id();
}

void Synchronize(const std::function<void()>& Proc) {
    if (IsMainThread()) {
        Proc();
        return;
    }
    auto Item = std::make_shared<TSyncItem>();
    Item->Proc = Proc;
    Item->Waited = true;
    Enqueue(Item);
    TSyncState& S = Sync();
    {
        std::unique_lock<std::mutex> Lock(S.M);
        S.DoneCV.wait(Lock, [&] { return Item->Done; });
    }
    if (Item->Error) std::rethrow_exception(Item->Error);
}

void Queue(const std::function<void()>& Proc) {
    auto Item = std::make_shared<TSyncItem>();
    Item->Proc = Proc;
    Enqueue(std::move(Item));
}

bool CheckSynchronize() {
    if (!IsMainThread()) return false;
    TSyncState& S = Sync();
    std::deque<std::shared_ptr<TSyncItem>> Batch;
    std::function<void(std::exception_ptr)> Handler;
    {
        std::lock_guard<std::mutex> Lock(S.M);
        Batch.swap(S.Items);
        Handler = S.QueueErrorHandler;
    }
    if (Batch.empty()) return false;
    std::exception_ptr QueuedError;
    for (auto& Item : Batch) {
        std::exception_ptr Error;
        try {
            Item->Proc();
        } catch (...) {
            Error = std::current_exception();
        }
        if (Item->Waited) {
            {
                std::lock_guard<std::mutex> Lock(S.M);
                Item->Error = Error;
                Item->Done = true;
            }
            S.DoneCV.notify_all();
        } else if (Error) {
            if (Handler)
                Handler(Error);
            else if (!QueuedError)
                QueuedError = Error;
        }
    }
    if (QueuedError) std::rethrow_exception(QueuedError);
    return true;
}

void SetQueueExceptionHandler(std::function<void(std::exception_ptr)> Handler) {
    TSyncState& S = Sync();
    std::lock_guard<std::mutex> Lock(S.M);
    S.QueueErrorHandler = std::move(Handler);
}

void SetWakeMainThread(std::function<void()> Wake) {
    TSyncState& S = Sync();
    std::lock_guard<std::mutex> Lock(S.M);
    S.Wake = std::move(Wake);
}

void SleepServingMainThread(int Ms) {
    if (Ms < 0) Ms = 0;
    if (IsMainThread())
        WaitForAnyEvent({}, Ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// ---- TEvent ----------------------------------------------------------------------------------

TEvent::TEvent(bool ManualReset, bool InitialState)
    : FManualReset(ManualReset), FState(InitialState), FWaiters(std::make_shared<TEventWaiters>()) {}

void TEvent::SetEvent() {
    // A waiter may free the event as soon as it sees it set: after the lock is released only
    // the shared waiter list, held here, is touched.
    const std::shared_ptr<TEventWaiters> Waiters = FWaiters;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        FState = true;
        FCond.notify_all();
    }
    Waiters->SignalAll();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> Lock(FMutex);
    FState = false;
}

bool TEvent::IsSet() const {
    std::lock_guard<std::mutex> Lock(FMutex);
    return FState;
}

bool TEvent::ConsumeIfSet() {
    std::lock_guard<std::mutex> Lock(FMutex);
    if (!FState) return false;
    if (!FManualReset) FState = false;
    return true;
}

bool TEvent::WaitFor(int TimeoutMs) {
    if (IsMainThread()) return WaitForAnyEvent({this}, TimeoutMs) == 0;
    std::unique_lock<std::mutex> Lock(FMutex);
    const auto Ready = [this] { return FState; };
    if (TimeoutMs < 0)
        FCond.wait(Lock, Ready);
    else if (!FCond.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), Ready))
        return false;
    if (!FManualReset) FState = false;
    return true;
}

int WaitForAnyEvent(const std::vector<TEvent*>& Events, int TimeoutMs) {
    const bool Main = IsMainThread();
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    std::vector<std::shared_ptr<TEventWaiters>> Lists;
    Lists.reserve(Events.size());
    for (TEvent* E : Events) Lists.push_back(E->FWaiters);
    TWaiter W;
    // Registered before the first look at the events: a SetEvent after that look still wakes us.
    TWaiterRegistration Registration(W, std::move(Lists), Main);
    for (;;) {
        for (size_t I = 0; I < Events.size(); ++I)
            if (Events[I]->ConsumeIfSet()) return static_cast<int>(I);
        if (Main && CheckSynchronize()) continue;  // a served call may have set an event
        std::unique_lock<std::mutex> Lock(W.M);
        if (!W.Signalled) {
            if (TimeoutMs < 0) {
                W.CV.wait(Lock, [&] { return W.Signalled; });
            } else if (!W.CV.wait_until(Lock, Deadline, [&] { return W.Signalled; })) {
                Lock.unlock();
                // Last look: an event set right at the deadline still counts.
                for (size_t I = 0; I < Events.size(); ++I)
                    if (Events[I]->ConsumeIfSet()) return static_cast<int>(I);
                return -1;
            }
        }
        W.Signalled = false;
    }
}

// ---- TThread ---------------------------------------------------------------------------------

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {}

TThread::~TThread() {
    if (!FStarted.load()) return;
    {
        std::lock_guard<std::mutex> Lock(FStateMutex);
        // A thread that frees itself has detached; nothing to wait for.
        if (!FThread.joinable() || FThread.get_id() == std::this_thread::get_id()) return;
    }
    FTerminated.store(true);
    for (;;) {
        try {
            WaitFor();
            break;
        } catch (...) {
            // An error of a queued main-thread call surfaced while waiting; keep waiting.
        }
    }
}

void TThread::Start() {
    auto Gate = std::make_shared<TThreadStartGate>();
    {
        std::lock_guard<std::mutex> Lock(FStateMutex);
        if (FStarted.load()) return;
        FThread = std::thread([this, Gate] { Run(Gate); });
        FStarted.store(true);
    }
    std::unique_lock<std::mutex> Lock(Gate->M);
    Gate->CV.wait(Lock, [&] { return Gate->Running; });
}

void TThread::Run(std::shared_ptr<TThreadStartGate> Gate) {
    {
        // Start() has stored FThread once it lets go of the lock.
        std::lock_guard<std::mutex> Lock(FStateMutex);
    }
    FThreadId.store(GetCurrentThreadId());
    {
        std::lock_guard<std::mutex> Lock(Gate->M);
        Gate->Running = true;
    }
    Gate->CV.notify_all();
    Gate.reset();

    try {
        Execute();
    } catch (...) {
        FFatalException = std::current_exception();
    }
    FFinished.store(true);
    if (FreeOnTerminate.load()) {
        {
            std::lock_guard<std::mutex> Lock(FStateMutex);
            FThread.detach();
        }
        delete this;
        return;
    }
    FFinishedEvent.SetEvent();
}

void TThread::WaitFor() {
    if (!FStarted.load()) return;
    {
        std::lock_guard<std::mutex> Lock(FStateMutex);
        if (FThread.joinable() && FThread.get_id() == std::this_thread::get_id())
            throw EThread("Thread cannot wait for itself");
    }
    if (IsMainThread())
        WaitForAnyEvent({&FFinishedEvent}, -1);
    else
        FFinishedEvent.WaitFor(-1);
    std::lock_guard<std::mutex> Lock(FStateMutex);
    if (FThread.joinable()) FThread.join();
}
