#pragma once
// The file-writing core of the log: records are collected as bytes in a pending buffer and
// written in batches to a file whose name comes from a template, either at once on the
// caller's thread (synchronous) or by a writer thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log/KvThreads.h"
#include "platform/DateTime.h"
#include "platform/SysBase.h"
#include "platform/Threads.h"

QUILL_DECLARE_EXCEPTION(EKvLoger, Exception);

class TKvLoger;
class TKvLogerThread;

// The open log file as handed to OnNewFile: bytes written go to the file at once.
class TKvLogStream {
public:
    virtual ~TKvLogStream() = default;
    // Writes all Count bytes; raises on failure.
    virtual void Write(const void* Data, size_t Count) = 0;
    void WriteText(const std::string& Text) { Write(Text.data(), Text.size()); }
    // Current size of the file in bytes.
    virtual int64_t Size() = 0;
};

using TKvLogerErrorEvent = std::function<void(TKvLoger* Sender, const std::exception& E)>;
using TKvLogerNewFileEvent = std::function<void(TKvLoger* Sender, TKvLogStream& Stream)>;
using TKvLogerExpandFileNameEvent =
    std::function<void(const std::string& Template, std::string& Name)>;
using TKvLogerNextFileNameEvent = std::function<void(
    TKvLoger* Sender, const std::string& CurrentName, std::string& NewName)>;

// How ErrorMode 0 shows its message box. The application installs a hook that shows a real
// dialog; without one the caption and text go to standard error. An empty function removes it.
using TLogerMessageBoxHook = std::function<void(const std::string& Caption, const std::string& Text)>;
void SetLogerMessageBoxHook(TLogerMessageBoxHook Hook);

// Names the file of each batch, writes the batch and retries. Owned by its logger. The file
// state (NeedNewFile, CurrentFileName, LastDate) is guarded by the logger's writer lock; the
// batch buffer is only touched by the one flow that flushes (the writer thread, or in
// synchronous mode the caller holding the logger's lock).
class TKvLogerWriter {
public:
    explicit TKvLogerWriter(TKvLoger* AOwner) : Owner(AOwner) {}

    TKvLoger* const Owner;
    // The calendar day on which the name was last checked for a change of date.
    TDateTime LastDate = 0;
    // While set, the file name is evaluated again before the next batch.
    bool NeedNewFile = true;
    // The file that batches are appended to.
    std::string CurrentFileName;
    // The batch being written.
    std::string Buffer;

    // Chooses the file for the next batch; NeedNewFile is false afterwards.
    std::string GetFileName();
    // True when the file is missing (or no regular file), of size 0 or holds only the UTF-8 byte
    // order mark. A file whose bytes cannot be read is not empty: it must not be truncated.
    static bool IsEmptyFile(const std::string& Name);
    // Writes the batch buffer to the file of GetFileName; raises EKvLoger on failure.
    void WriteToFile();
    // Up to WriteAttempts calls of WriteToFile; after the last failure HandleError. Never raises.
    bool TryWrite();
    // The batch buffer or the logger's pending buffer holds bytes.
    bool HasData();
    // Takes the pending bytes over and writes them. Never raises.
    void Flush();
};

// Writer thread of an asynchronous logger: flushes the pending bytes every 100 ms and, when told
// to stop, drains them before it ends. It frees itself.
class TKvLogerThread : public TThread {
public:
    explicit TKvLogerThread(TKvLogerWriter* AWriter);
    TKvLogerWriter* const Writer;
    void Terminate() override;
    // True when the calling thread is this writer thread.
    bool IsCurrentThread() const;

protected:
    void Execute() override;

private:
    std::atomic<std::thread::id> FRunId{};
};

class TKvLoger : public TKvThreadSafetyClass {
public:
    TKvLoger();
    // Switches the logger off first, so a running writer thread drains what is pending.
    ~TKvLoger() override;

    // Records are accepted and written.
    bool Active() const { return FActive.load(); }
    void SetActive(bool Value);
    // File name template; path variables such as %Date% are expanded for each evaluation.
    std::string FileName() const;
    void SetFileName(const std::string& Template);
    // Each record is written at once on the caller's thread; no writer thread runs.
    bool Synchronous() const { return FSynchronous.load(); }
    void SetSynchronous(bool Value);
    // Finest date or time unit in the template: 0 none, 1 year .. 6 second.
    uint8_t TimeUnit() const { return FTimeUnit.load(); }
    // Message of the last final write error (ErrorMode 1).
    std::string LastError() const;
    // The file that batches currently go to.
    std::string CurrentFileName() const;

    // A new file begins with the UTF-8 byte order mark.
    std::atomic<bool> Utf8{true};
    // When above 0, a file that has reached this size is left for a new one before the next batch.
    std::atomic<int32_t> MaxFileSize{0};
    // Attempts per batch and the pause after a failed attempt that is not the last.
    std::atomic<int32_t> WriteAttempts{5};
    std::atomic<int32_t> RetryDelay{500};
    // Without OnError: 0 message box, 1 LastError, anything else nothing.
    std::atomic<uint8_t> ErrorMode{1};
    // A final write error switches the logger off.
    std::atomic<bool> DeactivateOnError{true};

    // Events; set them before the logger is switched on.
    TKvLogerErrorEvent OnError;
    TKvLogerNewFileEvent OnNewFile;
    TKvLogerExpandFileNameEvent OnExpandFileName;
    virtual void SetOnNextFileName(TKvLogerNextFileNameEvent Event);
    const TKvLogerNextFileNameEvent& OnNextFileName() const { return FOnNextFileName; }

    // Appends Count bytes to the pending buffer. Takes no lock: callers hold Lock around a record.
    virtual void WriteBuffer(const void* Data, int64_t Count);
    void WriteBuffer(const std::string& Text) { WriteBuffer(Text.data(), static_cast<int64_t>(Text.size())); }
    virtual void InitDefaults();
    // The template with its path variables expanded, or the answer of OnExpandFileName.
    virtual std::string ExpandFileName(const std::string& Template);

    // Size of the pending buffer, read under the lock.
    int64_t PendingSize();
    // Under the lock: the writer's batch buffer becomes the pending bytes; the pending buffer empties.
    void MoveBufferToWriter();
    // Report of a final write error: OnError or ErrorMode, then off when DeactivateOnError is set.
    void HandleError(const std::exception& E);

    TKvLogerWriter& Writer() { return FWriter; }

protected:
    // Switches off and waits for a writer thread to drain. Descendants whose events the writer
    // thread may still call run this in their own destructor, while they are whole.
    void Shutdown();

private:
    friend class TKvLogerWriter;
    friend class TKvLogerThread;

    void StartThread();
    void StopThread();
    void ThreadEnded();

    std::atomic<bool> FActive{false};
    std::atomic<bool> FSynchronous{false};
    std::atomic<uint8_t> FTimeUnit{0};
    std::string FFileName;
    std::string FLastError;
    TKvLogerNextFileNameEvent FOnNextFileName;

    std::string FBuffer;  // pending bytes, guarded by FLock
    TKvLogerWriter FWriter;
    // Guards the template, the writer's file state and LastError. Taken after FLock, never before.
    mutable std::recursive_mutex FWriterLock;

    // The running writer thread; written by the starting side, cleared by the thread at its end.
    std::mutex FThreadMutex;
    std::condition_variable FThreadCond;
    TKvLogerThread* FThread = nullptr;
};
