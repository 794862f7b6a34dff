/*
 * Moves log bytes from callers to files. Records are appended to the logger's pending buffer under
 * its lock. Flush swaps them into the writer's batch buffer, and TryWrite calls WriteToFile up to
 * WriteAttempts times. WriteToFile names the file with GetFileName, creates or opens it, and
 * writes the byte order mark and the OnNewFile header before the batch when the file is new. A
 * final failure goes to HandleError, which reports it and by default switches the logger off. In
 * asynchronous mode a self-freeing TKvLogerThread runs the Flush loop, and StartThread, StopThread
 * and ThreadEnded coordinate it through FThreadMutex and FThreadCond.
 */
#include "log/KvLoger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/FileSys.h"
#include "util/KvSysTools.h"
#include "util/OsUtils.h"

namespace {

const unsigned char Utf8Bom[3] = {0xEF, 0xBB, 0xBF};

std::mutex MessageBoxHookMutex;
TLogerMessageBoxHook MessageBoxHook;

// The hook is copied under the mutex and called outside it, so a slow hook, or one that installs
// another hook, does not block SetLogerMessageBoxHook.
void ShowLogerMessageBox(const std::string& Caption, const std::string& Text) {
    TLogerMessageBoxHook Hook;
    {
        std::lock_guard<std::mutex> Guard(MessageBoxHookMutex);
        Hook = MessageBoxHook;
    }
    if (Hook) {
        Hook(Caption, Text);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", Caption.c_str(), Text.c_str());
    std::fflush(stderr);
}

std::string SysErrorText(int Code) {
    // A code of 0 is reported as EIO, so a failed call whose errno is unset never yields a
    // "success" message.
    if (Code == 0) Code = EIO;
    return std::generic_category().message(Code);
}

// The log file opened for one batch.
class TKvFileStream : public TKvLogStream {
public:
    explicit TKvFileStream(int Fd) : FFd(Fd) {}

    void Write(const void* Data, size_t Count) override {
        const char* P = static_cast<const char*>(Data);
        // The loop covers partial writes, and a write interrupted by a signal (EINTR) is repeated
        // instead of failing the batch.
        while (Count > 0) {
            const ssize_t N = ::write(FFd, P, Count);
            if (N < 0) {
                if (errno == EINTR) continue;
                throw EKvLoger(SysErrorText(errno));
            }
            P += N;
            Count -= static_cast<size_t>(N);
        }
    }

    int64_t Size() override {
        struct stat St {};
        // fstat on the open descriptor gives the whole file size, earlier contents included, not
        // only the bytes of this batch.
        if (::fstat(FFd, &St) != 0) throw EKvLoger(SysErrorText(errno));
        return static_cast<int64_t>(St.st_size);
    }

private:
    int FFd;
};

// Finest unit of a date-time pattern: second 6, minute 5, hour 4, day 3, month 2, year 1.
uint8_t UnitOfFormat(const std::string& Format) {
    // The letters match case-insensitively anywhere in the pattern, with N for minutes and M for
    // months. "yyyymmdd" has no S, N or H but has D, so it gives 3, while "hhnnss" gives 6 and an
    // empty pattern 0.
    const std::string U = UpperCase(Format);
    if (U.find('S') != std::string::npos) return 6;
    if (U.find('N') != std::string::npos) return 5;
    if (U.find('H') != std::string::npos) return 4;
    if (U.find('D') != std::string::npos) return 3;
    if (U.find('M') != std::string::npos) return 2;
    if (U.find('Y') != std::string::npos) return 1;
    return 0;
}

// The largest unit among the %Name|Format% variables of a template. A "%" without a closing
// partner ends the scan.
uint8_t ScanTimeUnit(const std::string& Template) {
    // For "Log_%Date%.log" the variable Date has no format, takes "yyyymmdd" and gives 3. For
    // "%Time|hh%" the explicit "hh" gives 4. A variable such as %Temp% gives 0.
    uint8_t Unit = 0;
    size_t Pos = 0;
    while (true) {
        const size_t Open = Template.find('%', Pos);
        if (Open == std::string::npos) break;
        const size_t Close = Template.find('%', Open + 1);
        if (Close == std::string::npos) break;
        const std::string Var = Template.substr(Open + 1, Close - Open - 1);
        Pos = Close + 1;

        std::string Name = Var;
        std::string Format;
        const size_t Bar = Var.find('|');
        if (Bar != std::string::npos) {
            Name = Var.substr(0, Bar);
            Format = Var.substr(Bar + 1);
        }
        if (Format.empty()) {
            if (SameText(Name, "Date"))
                Format = "yyyymmdd";
            else if (SameText(Name, "Time"))
                Format = "hhnnss";
            else if (SameText(Name, "DateTime"))
                Format = "yyyymmdd_hhnnss";
        }
        const uint8_t U = UnitOfFormat(Format);
        if (U > Unit) Unit = U;
    }
    return Unit;
}

}  // namespace

void SetLogerMessageBoxHook(TLogerMessageBoxHook Hook) {
    std::lock_guard<std::mutex> Guard(MessageBoxHookMutex);
    // An empty function removes the hook, sending ErrorMode 0 messages to standard error again.
    MessageBoxHook = std::move(Hook);
}

// ---- TKvLogerWriter -------------------------------------------------------------------------

std::string TKvLogerWriter::GetFileName() {
    std::lock_guard<std::recursive_mutex> Guard(Owner->FWriterLock);
    // This clears NeedNewFile on every way out, including an exception from OnNextFileName or
    // ExpandFileName.
    struct TClearNeedNewFile {
        bool& Flag;
        ~TClearNeedNewFile() { Flag = false; }
    } ClearOnExit{NeedNewFile};

    const TKvLogerNextFileNameEvent& OnNext = Owner->FOnNextFileName;
    // OnNextFileName is asked only when a new file is needed; the first time, it is handed the
    // unexpanded template. Its answer is taken as it stands, without expansion or the empty-file
    // check.
    if (NeedNewFile && OnNext) {
        if (CurrentFileName.empty()) CurrentFileName = Owner->FFileName;
        std::string NewName;
        OnNext(Owner, CurrentFileName, NewName);
        CurrentFileName = NewName;
        return CurrentFileName;
    }
    const uint8_t Unit = Owner->TimeUnit();
    // A template without a date or time variable keeps its name until a new file is needed.
    if (Unit == 0 && !NeedNewFile && !CurrentFileName.empty()) return CurrentFileName;

    // Units of an hour or finer are evaluated before every batch. Day, month and year units are
    // evaluated only when the calendar day changes: for a unit of 3, batches at 23:59 and 00:01
    // fall on different days, so the second is re-evaluated.
    bool Evaluate = NeedNewFile || CurrentFileName.empty() || Unit >= 4;
    if (Unit >= 1 && Unit <= 3) {
        const TDateTime Today = std::floor(Now());
        if (Today != LastDate) {
            Evaluate = true;
            LastDate = Today;
        }
    }
    if (!Evaluate) return CurrentFileName;

    CurrentFileName = Owner->ExpandFileName(Owner->FFileName);
    // A file that already holds data (an earlier run's, or the previous period's) is never
    // appended to: the first free numbered sibling is used instead.
    if (!::IsEmptyFile(CurrentFileName)) CurrentFileName = MakeUniqueFileName(CurrentFileName);
    return CurrentFileName;
}

bool TKvLogerWriter::IsEmptyFile(const std::string& Name) {
    // Asked before every batch, so it costs one stat in the usual case of a file with data.
    const std::string Path = NormalizePath(Name);
    struct stat St {};
    // A missing path, or one that is not a regular file, counts as empty. WriteToFile then creates
    // it, or for a non-regular path fails when it opens it.
    if (::stat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return true;
    if (St.st_size == 0) return true;
    if (St.st_size != static_cast<off_t>(sizeof(Utf8Bom))) return false;
    // Exactly three bytes: empty when they are the byte order mark. A file that cannot be read
    // is not known to be empty and is appended to, never truncated.
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return false;
    unsigned char Head[sizeof(Utf8Bom)] = {0, 0, 0};
    const ssize_t N = ::pread(Fd, Head, sizeof(Head), 0);
    ::close(Fd);
    return N == static_cast<ssize_t>(sizeof(Head)) && std::memcmp(Head, Utf8Bom, sizeof(Head)) == 0;
}

void TKvLogerWriter::WriteToFile() {
    std::lock_guard<std::recursive_mutex> Guard(Owner->FWriterLock);
    CurrentFileName = GetFileName();
    const std::string Name = CurrentFileName;
    const bool NewFile = IsEmptyFile(Name);
    if (NewFile) {
        const std::string Dir = ExtractFileDir(Name);
        if (!Dir.empty() && !DirectoryExists(Dir)) {
            // errno is reset first, so a ForceDirectories failure that sets no errno is still
            // reported, as EIO.
            errno = 0;
            if (!ForceDirectories(Dir)) {
                const int Code = errno;
                throw EKvLoger("Error create directory \"" + Dir + "\" : " + SysErrorText(Code));
            }
        }
    }

    int Fd = -1;
    try {
        const std::string Path = NormalizePath(Name);
        int Flags = O_WRONLY | O_APPEND | O_CLOEXEC;
        // A new file is truncated, so a lone byte order mark is dropped and the file restarts
        // under the current Utf8 setting.
        if (NewFile) Flags |= O_CREAT | O_TRUNC;
        Fd = ::open(Path.c_str(), Flags, 0666);
        if (Fd < 0) throw EKvLoger(SysErrorText(errno));

        TKvFileStream Stream(Fd);
        if (NewFile) {
            if (Owner->Utf8) Stream.Write(Utf8Bom, sizeof(Utf8Bom));
            // The byte order mark and the OnNewFile header come before the batch. A failure in
            // OnNewFile fails the whole attempt.
            if (Owner->OnNewFile) Owner->OnNewFile(Owner, Stream);
        }
        Stream.Write(Buffer.data(), Buffer.size());
        // The batch is cleared only after all of it is written; on an exception it stays in Buffer
        // for the next attempt.
        Buffer.clear();
        const int32_t MaxSize = Owner->MaxFileSize;
        // Size is checked after the batch. With MaxFileSize 1000, a file that reaches 1200 bytes
        // is left for the next batch, so a file can pass the limit by up to one batch.
        if (MaxSize > 0) NeedNewFile = Stream.Size() >= MaxSize;

        const int Rc = ::close(Fd);
        Fd = -1;
        // An error on close is also a failed attempt.
        if (Rc != 0) throw EKvLoger(SysErrorText(errno));
    } catch (const std::exception& E) {
        if (Fd >= 0) ::close(Fd);
        // Every failure is wrapped with the file name, so retries and HandleError get one
        // exception type.
        throw EKvLoger("Error write to file \"" + Name + "\": " + E.what());
    } catch (...) {
        if (Fd >= 0) ::close(Fd);
        throw EKvLoger("Error write to file \"" + Name + "\": unknown error");
    }
}

bool TKvLogerWriter::TryWrite() {
    std::lock_guard<std::recursive_mutex> Guard(Owner->FWriterLock);
    const int32_t Attempts = Owner->WriteAttempts;
    // With WriteAttempts below 1, nothing is written or reported, and the batch stays in Buffer.
    if (Attempts < 1) return false;
    for (int32_t Attempt = 1;; ++Attempt) {
        try {
            WriteToFile();
            return true;
        } catch (const std::exception& E) {
            if (Attempt >= Attempts) {
                // HandleError runs on the flushing thread, which is the writer thread in
                // asynchronous mode.
                Owner->HandleError(E);
                return false;
            }
        } catch (...) {
            if (Attempt >= Attempts) {
                Owner->HandleError(EKvLoger("Unknown error"));
                return false;
            }
        }
        // With the defaults of 5 attempts and 500 ms, there are at most 4 pauses, about 2 seconds,
        // before the error is reported.
        const int32_t Delay = Owner->RetryDelay;
        if (Delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Delay));
        // Choose the file again: a file that holds data and cannot be written is left for the
        // next numbered name.
        NeedNewFile = true;
    }
}

// Buffer is read without a lock because only the flushing flow touches it.
bool TKvLogerWriter::HasData() { return !Buffer.empty() || Owner->PendingSize() > 0; }

void TKvLogerWriter::Flush() {
    try {
        Owner->MoveBufferToWriter();
        if (!Buffer.empty()) TryWrite();
    } catch (const std::exception& E) {
        Owner->HandleError(E);
    } catch (...) {
        Owner->HandleError(EKvLoger("Unknown error"));
    }
}

// ---- TKvLogerThread -------------------------------------------------------------------------

TKvLogerThread::TKvLogerThread(TKvLogerWriter* AWriter) : TThread(true), Writer(AWriter) {}

// The notify wakes an idle Execute at once instead of after its 100 ms wait.
void TKvLogerThread::Terminate() {
    TThread::Terminate();
    Writer->Owner->FThreadCond.notify_all();
}

// FRunId holds a default id until Execute starts, and that never equals the id of a running
// thread.
bool TKvLogerThread::IsCurrentThread() const { return FRunId.load() == std::this_thread::get_id(); }

void TKvLogerThread::Execute() {
    FRunId = std::this_thread::get_id();
    TKvLoger* Loger = Writer->Owner;
    try {
        // After Terminate, the loop keeps flushing until neither buffer holds bytes. It waits only
        // when idle and not told to stop.
        while (!Terminated() || Writer->HasData()) {
            Writer->Flush();
            if (!Terminated() && !Writer->HasData()) {
                std::unique_lock<std::mutex> Guard(Loger->FThreadMutex);
                Loger->FThreadCond.wait_for(Guard, std::chrono::milliseconds(100),
                                            [this] { return Terminated(); });
            }
        }
    } catch (...) {
    }
    // The last touch of the logger: after this it may be destroyed at any moment.
    Loger->ThreadEnded();
}

// ---- TKvLoger -------------------------------------------------------------------------------

TKvLoger::TKvLoger() : FWriter(this) { InitDefaults(); }

TKvLoger::~TKvLoger() { Shutdown(); }

void TKvLoger::Shutdown() {
    // SetActive(false) stops a thread only when the state actually changes, so StopThread is
    // called again here.
    SetActive(false);
    // Also when the logger was already off: a writer thread told to stop may still be draining.
    StopThread();
}

void TKvLoger::InitDefaults() {
    {
        std::lock_guard<std::recursive_mutex> Guard(FWriterLock);
        FFileName = "C:\\Log.log";
        // FTimeUnit 0 matches this template, which holds no variables.
        FTimeUnit = 0;
        FLastError.clear();
    }
    Utf8 = true;
    MaxFileSize = 0;
    WriteAttempts = 5;
    RetryDelay = 500;
    ErrorMode = 1;
    DeactivateOnError = true;
}

std::string TKvLoger::FileName() const {
    std::lock_guard<std::recursive_mutex> Guard(FWriterLock);
    return FFileName;
}

void TKvLoger::SetFileName(const std::string& Template) {
    std::lock_guard<std::recursive_mutex> Guard(FWriterLock);
    // A template that differs only in letter case is ignored and forces no new file.
    if (SameText(Template, FFileName)) return;
    FFileName = Template;
    FWriter.NeedNewFile = true;
    FWriter.CurrentFileName.clear();
    // Forcing a new name and clearing the current one make the next batch evaluate the new
    // template.
    FTimeUnit = ScanTimeUnit(Template);
}

std::string TKvLoger::LastError() const {
    std::lock_guard<std::recursive_mutex> Guard(FWriterLock);
    return FLastError;
}

std::string TKvLoger::CurrentFileName() const {
    std::lock_guard<std::recursive_mutex> Guard(FWriterLock);
    return FWriter.CurrentFileName;
}

void TKvLoger::SetOnNextFileName(TKvLogerNextFileNameEvent Event) {
    std::lock_guard<std::recursive_mutex> Guard(FWriterLock);
    FOnNextFileName = std::move(Event);
}

void TKvLoger::WriteBuffer(const void* Data, int64_t Count) {
    // A zero or negative Count appends nothing.
    if (Count > 0) FBuffer.append(static_cast<const char*>(Data), static_cast<size_t>(Count));
}

std::string TKvLoger::ExpandFileName(const std::string& Template) {
    if (OnExpandFileName) {
        std::string Name;
        OnExpandFileName(Template, Name);
        return Name;
    }
    // Without OnExpandFileName, only path variables of the template are expanded.
    return ExpandPathVars(Template);
}

int64_t TKvLoger::PendingSize() {
    TKvLockGuard Guard(*this);
    return static_cast<int64_t>(FBuffer.size());
}

void TKvLoger::MoveBufferToWriter() {
    TKvLockGuard Guard(*this);
    // The swap, then clear, discards whatever the batch buffer still held, so a batch left by a
    // final failure is dropped at the next Flush.
    FWriter.Buffer.swap(FBuffer);
    FBuffer.clear();
}

void TKvLoger::HandleError(const std::exception& E) {
    try {
        if (OnError) {
            OnError(this, E);
        } else {
            switch (ErrorMode.load()) {
                case 0:
                    ShowLogerMessageBox("Object: " + ClassName(),
                                        "Error write log to file \"" + FileName() + "\":\r\n" + E.what());
                    break;
                case 1: {
                    std::lock_guard<std::recursive_mutex> Guard(FWriterLock);
                    FLastError = E.what();
                    break;
                }
                default:
                    break;
            }
        }
    } catch (...) {
        // A failing report must not reach the code that handed the record over.
    }
    // On the writer thread this reaches StopThread, which then only tells the thread to stop.
    if (DeactivateOnError) SetActive(false);
}

void TKvLoger::SetActive(bool Value) {
    // exchange makes a repeated call with the same value do nothing.
    if (FActive.exchange(Value) == Value) return;
    // In synchronous mode no thread is started, and StopThread finds none.
    if (!Value || FSynchronous)
        StopThread();
    else
        StartThread();
}

void TKvLoger::SetSynchronous(bool Value) {
    if (FSynchronous.load() == Value) return;
    if (Value) {
        // A writer thread and a synchronous caller must never write at the same time: the
        // thread drains what is pending and ends before records are written synchronously.
        StopThread();
        FSynchronous = true;
    } else {
        FSynchronous = false;
        // The flag is cleared first, so the thread starting now writes alone.
        if (Active()) StartThread();
    }
}

void TKvLoger::StartThread() {
    std::unique_lock<std::mutex> Guard(FThreadMutex);
    if (FThread) {
        // A running thread that has not been told to stop is kept. A call from the writer thread
        // itself returns, because it cannot wait for its own end.
        if (!FThread->Terminated() || FThread->IsCurrentThread()) return;
        // A thread told to stop is still draining: let it end before a new one starts.
        while (FThread) FThreadCond.wait_for(Guard, std::chrono::milliseconds(100));
    }
    TKvLogerThread* Thread = new TKvLogerThread(&FWriter);
    // The thread frees itself; FThread is only a pointer that ThreadEnded clears.
    Thread->FreeOnTerminate = true;
    FThread = Thread;
    Thread->Start();
}

void TKvLoger::StopThread() {
    std::unique_lock<std::mutex> Guard(FThreadMutex);
    if (!FThread) return;
    FThread->Terminate();
    // Reached on the writer thread itself (a final write error handled there): only tell it.
    if (FThread->IsCurrentThread()) return;
    while (FThread) FThreadCond.wait_for(Guard, std::chrono::milliseconds(100));
}

void TKvLoger::ThreadEnded() {
    std::lock_guard<std::mutex> Guard(FThreadMutex);
    // Clearing under FThreadMutex and notifying releases both StopThread and StartThread waiters.
    FThread = nullptr;
    FThreadCond.notify_all();
}
