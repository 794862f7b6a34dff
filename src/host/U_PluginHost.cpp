#include "host/U_PluginHost.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "log/U_LogFile.h"
#include "npQuillPlugin.h"
#include "platform/FileSys.h"
#include "platform/Threads.h"
#include "settings/U_Settings.h"
#include "util/KvSysTools.h"
#include "util/OsUtils.h"
#include "web/U_InitSSL.h"

namespace {

// Per-thread COM initialisation of the plug-in's callers. Linux has no COM: the pair keeps the
// call sites (one initialisation per command, always released) and does nothing.
void ComInitialize() {}
void ComUninitialize() {}

class TComScope {
public:
    TComScope() { ComInitialize(); }
    ~TComScope() { ComUninitialize(); }
    TComScope(const TComScope&) = delete;
    TComScope& operator=(const TComScope&) = delete;
};

// The running program's path and file version; neither changes while it runs, and the reply
// writer asks for them once per reply.
struct TProgramInfo {
    std::string Path;
    std::string Version;
};

const TProgramInfo& ProgramInfo() {
    static const TProgramInfo Info = [] {
        TProgramInfo I;
        I.Path = GetExeFullName();
        I.Version = GetFileVersion(I.Path);
        return I;
    }();
    return Info;
}

// Hosts released while connection threads still existed; freed once those have ended.
std::mutex GReleasedLock;
std::vector<TPluginHost*> GReleasedHosts;

const TProcNames& PluginProcNames() {
    static const TProcNames Names = {"WS_Initialize", "WS_Execute", "WS_ExecuteEx", "WS_Shutdown"};
    return Names;
}

}  // namespace

TPluginHost* PluginHost = nullptr;

TPluginHost::TPluginHost() : TPluginHost(IniFilePath()) {}

TPluginHost::TPluginHost(const std::string& IniFileName)
    : FSettings(std::make_unique<THostSettings>(IniFileName)),
      FSlotPoints(MakeProcPoints({&FWSInitialize, &FWSExecute, &FWSExecuteEx, &FWSShutdown})) {
    FSettings->Load();
    FLastConnect.store(0.0);
}

TPluginHost::~TPluginHost() {
    StopServers();
    StopLeftoverListeners();
    if (WebHost() == this) {
        // A connection thread may have reached this host before it was taken out of reach.
        SetWebHost(nullptr);
        if (TServerThreadList* Threads = ServerThreads())
            Threads->WaitUntilEmpty(CurrentReceiveTimeout() + 5000);
    }
    {
        std::lock_guard<std::mutex> Lock(FCommandLock);
        FCommandsClosed = true;
    }
    // The stop sequence unloads the library before the host goes; should it still be registered,
    // the registry must neither write into the slots nor report to a host that no longer exists.
    DetachSlots();
    {
        std::lock_guard<TCriticalSection> Lock(LibLock());
        LibManager()->OnInfo = nullptr;
        LibManager()->OnError = nullptr;
    }
    FSettings.reset();
}

// ---- Servers --------------------------------------------------------------------------------

bool TPluginHost::IsRunning() const {
    return FSslDaemon.load() != nullptr && FHttpDaemon.load() != nullptr;
}

bool TPluginHost::StartServers() {
    if (IsRunning()) return false;
    HostLog(this, "Starting HTTP/HTTPS server...", 2);
    FSettings->LogCurrent();
    bool Result = false;
    try {
        const TListenerEvent OnConnect = [this](TObject* Sender) { UpdateLastConnect(Sender); };
        // The handlers must find this host before the first connection can arrive.
        SetWebHost(this);
        HostLog(this, "Starting HTTPS server...", 2);
        // A listener left by an earlier failed start would keep its port and its thread.
        StopListener(FSslDaemon);
        FSslDaemon.store(new TsslDaemon(&FSettings->Server_SSL(), OnConnect));
        HostLog(this, "Starting HTTP server...", 2);
        StopListener(FHttpDaemon);
        FHttpDaemon.store(new ThttpDaemon(&FSettings->Server_RPC(), OnConnect));
        Result = IsRunning();
        if (Result) HostLog(this, "HTTP/HTTPS server started!", 2);
    } catch (const std::exception& E) {
        HostLogException(this, "Starting HTTP/HTTPS server", E);
        Result = false;
    } catch (...) {
        HostLogException(this, "Starting HTTP/HTTPS server", Exception("Unknown exception"));
        Result = false;
    }
    return Result;
}

void TPluginHost::StopServers() {
    if (!IsRunning()) {
        StopLeftoverListeners();
        return;
    }
    HostLog(this, "Stopping HTTP/HTTPS server...", 2);
    try {
        HostLog(this, "Stopping HTTPS server...", 2);
        StopListener(FSslDaemon);
        HostLog(this, "Stopping HTTP server...", 2);
        StopListener(FHttpDaemon);
        HostLog(this, "HTTP/HTTPS server stopped!", 2);
    } catch (const std::exception& E) {
        HostLogException(this, "Stopping HTTP/HTTPS server", E);
    } catch (...) {
        HostLogException(this, "Stopping HTTP/HTTPS server", Exception("Unknown exception"));
    }
}

void TPluginHost::StopListener(std::atomic<ThttpDaemon*>& Field) {
    ThttpDaemon* Daemon = Field.load();
    if (Daemon == nullptr) return;
    // The listener is destroyed and the field cleared even when a step before raises.
    struct TRelease {
        std::atomic<ThttpDaemon*>& Field;
        ThttpDaemon* Daemon;
        ~TRelease() {
            Field.store(nullptr);
            delete Daemon;
        }
    } Release{Field, Daemon};
    Daemon->SetOnConnect(nullptr);
    Daemon->FreeOnTerminate = false;
    Daemon->Terminate();
    Daemon->WaitFor();
}

void TPluginHost::StopLeftoverListeners() {
    StopListener(FSslDaemon);
    StopListener(FHttpDaemon);
}

void TPluginHost::UpdateLastConnect(TObject* /*Sender*/) { FLastConnect.store(Now()); }

std::string TPluginHost::StatusText() {
    const TProgramInfo& Program = ProgramInfo();
    std::string Result = "Путь к хост-приложению: " + Program.Path + "\r\n" +
                         "Версия хост-приложения: " + Program.Version;
    if (IsRunning()) {
        // The ports of the settings as they are now, not those the listeners bound.
        Result += "\r\nРежим: HTTP/HTTPS\r\nПорты: " + std::to_string(FSettings->Server_RPC().Port()) +
                  " / " + std::to_string(FSettings->Server_SSL().Port());
    } else {
        Result += "\r\nСервер не запущен!";
    }
    if (IsLibraryLoaded())
        Result += "\r\nБиблиотека: " + GetLibraryPath() + "\r\nВерсия библиотеки: " + GetLibraryVersion();
    else
        Result += "\r\nБиблиотека не загружена!";
    Result += "\r\n" + AddressCheckText();
    Result += "\r\n" + OpenSSLCheckText();
    if (HostLogIsActive())
        Result += "\r\nФайл журнала: " + HostLogFileName();
    else
        Result += "\r\nЖурнал не ведется!";
    return Result;
}

std::string TPluginHost::ServerName() {
    const TProgramInfo& Program = ProgramInfo();
    return ChangeFileExt(ExtractFileName(Program.Path), "") + "/" + Program.Version;
}

TDomainListPlus* TPluginHost::DomainList() { return &FSettings->Server().DomainList(); }

// ---- Plug-in library ------------------------------------------------------------------------

bool TPluginHost::LoadPluginLibrary() {
    {
        std::lock_guard<TCriticalSection> Lock(LibLock());
        LibManager()->OnInfo = [this](TObject* Sender, const std::string& Text,
                                      const std::string& Detail) {
            LibManagerInfo(Sender, Text, Detail);
        };
        LibManager()->OnError = [this](TObject* Sender, const std::string& Text,
                                       const std::string& Detail) {
            LibManagerError(Sender, Text, Detail);
        };
    }
    // The registry writes the slots: no command may read them meanwhile. Commands already
    // running keep the entry point they read, which stays valid.
    {
        std::lock_guard<std::mutex> Lock(FCommandLock);
        FCommandsClosed = true;
    }
    const bool Result = LoadDynLibrary(PluginLibraryName, FSlotPoints, PluginProcNames(), nullptr);
    if (!Result) {
        // A library that loaded but lacks an entry point was never initialised: give the hold
        // back and clear the slots, so that no command reaches it and no shutdown is called.
        {
            std::lock_guard<TCriticalSection> Lock(LibLock());
            if (LibManager()->FindByName(PluginLibraryName) != nullptr) {
                DetachSlots();
                UnloadDynLibrary(PluginLibraryName);
            }
        }
        OpenCommands();
        return false;
    }
    ++FLibraryHolds;
    OpenCommands();
    HostLog(this, "Library version: " + GetLibraryVersion(), 2);
    try {
        reinterpret_cast<WS_Initialize_Proc>(FWSInitialize)();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& E) {
        HostLogException(this, "Library initialization", E);
    } catch (...) {
        HostLogException(this, "Library initialization",
                         EPluginException("Unknown exception raised in the plug-in library"));
    }
    return true;
}

bool TPluginHost::UnloadPluginLibrary() {
    // Stopping the servers does not wait for connection threads, and one of them may be inside
    // the library: the library goes only when no command runs in it any more.
    if (!CloseCommands()) {
        OpenCommands();
        HostLog(this, "Commands still running in the library: it is not unloaded", 1);
        return false;
    }
    if (FWSShutdown != nullptr) {
        // The library is released whatever its shutdown does.
        try {
            reinterpret_cast<WS_Shutdown_Proc>(FWSShutdown)();
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& E) {
            HostLogException(this, "Library shutdown", E);
        } catch (...) {
            HostLogException(this, "Library shutdown",
                             EPluginException("Unknown exception raised in the plug-in library"));
        }
    }
    bool Result = false;
    if (FLibraryHolds > 0) {
        --FLibraryHolds;
        Result = UnloadDynLibrary(PluginLibraryName);
    }
    OpenCommands();
    std::lock_guard<TCriticalSection> Lock(LibLock());
    LibManager()->OnInfo = nullptr;
    LibManager()->OnError = nullptr;
    return Result;
}

bool TPluginHost::CloseCommands() {
    using Clock = std::chrono::steady_clock;
    const auto Deadline = Clock::now() + std::chrono::milliseconds(std::max(FCommandWaitMs.load(), 0));
    const bool OnMain = IsMainThread();
    std::unique_lock<std::mutex> Lock(FCommandLock);
    FCommandsClosed = true;
    while (FCommandsRunning > 0) {
        const auto Left = Deadline - Clock::now();
        if (Left <= Clock::duration::zero()) return false;
        if (OnMain) {
            // Keep serving the main thread's queue between short waits.
            FCommandDone.wait_for(Lock, std::min<Clock::duration>(std::chrono::milliseconds(50), Left));
            Lock.unlock();
            CheckSynchronize();
            Lock.lock();
        } else {
            FCommandDone.wait_for(Lock, Left);
        }
    }
    return true;
}

void TPluginHost::OpenCommands() {
    std::lock_guard<std::mutex> Lock(FCommandLock);
    FCommandsClosed = false;
}

bool TPluginHost::IsLibraryLoaded() {
    return LibManager()->FindByName(PluginLibraryName) != nullptr;
}

std::string TPluginHost::GetLibraryPath() {
    std::string Result;
    if (IsLibraryLoaded()) {
        // Looked up again and read at once under the lock: an unload may come in between.
        std::lock_guard<TCriticalSection> Lock(LibLock());
        if (TKvDynLibrary* Lib = LibManager()->FindByName(PluginLibraryName)) Result = Lib->FileName;
    }
    return Result;
}

std::string TPluginHost::GetLibraryVersion() {
    std::string Result;
    if (IsLibraryLoaded()) Result = GetFileVersion(GetLibraryPath());
    return Result;
}

bool TPluginHost::ProcessCommand(const std::string& Request, std::string& Reply) {
    Reply.clear();
    bool Result = false;
    HostLog(this, "Processing command...", 2);
    TComScope Com;
    // The slot is read once, under the lock, and the command counts as running until it is
    // done, so that the library is not unloaded under it.
    WS_ExecuteEx_Proc Execute = nullptr;
    {
        std::lock_guard<std::mutex> Lock(FCommandLock);
        if (!FCommandsClosed && FWSExecuteEx != nullptr) {
            Execute = reinterpret_cast<WS_ExecuteEx_Proc>(FWSExecuteEx);
            ++FCommandsRunning;
        }
    }
    struct TCommandDone {
        TPluginHost& Host;
        bool Counted;
        ~TCommandDone() {
            if (!Counted) return;
            std::lock_guard<std::mutex> Lock(Host.FCommandLock);
            --Host.FCommandsRunning;
            Host.FCommandDone.notify_all();
        }
    } Done{*this, Execute != nullptr};
    try {
        if (Execute == nullptr) {
            HostLog(this, "No executor! Library not loaded?", 0);
        } else {
            if (Request.size() >= static_cast<size_t>(INT32_MAX))
                throw EPluginException("Request too large for the plug-in library");
            // c_str() is the request followed by a zero byte (a single zero byte when empty).
            const char* RequestData = Request.c_str();
            const int32_t RequestSize = static_cast<int32_t>(Request.size()) + 1;
            int32_t ReplySize = 0;
            Result = WS_SUCCEEDED(
                Execute(RequestData, RequestSize, nullptr, &ReplySize, WS_EXCHANGE_PREPARE));
            if (!Result) {
                HostLog(this, "ProcessCommand: Error preparing reply!", 0);
            } else if (ReplySize > 0) {
                // The library writes straight into the reply; its length stays what the first
                // call reported, whatever the second call stores.
                Reply.resize(static_cast<size_t>(ReplySize));
                Result = WS_SUCCEEDED(
                    Execute(RequestData, RequestSize, Reply.data(), &ReplySize, WS_EXCHANGE_RECEIVE));
                if (!Result) HostLog(this, "ProcessCommand: Error receiving reply!", 0);
            }
            if (Result) HostLog(this, "Command processed.", 2);
        }
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& E) {
        HostLogException(this, "Processing error", E);
        Result = false;
    } catch (...) {
        HostLogException(this, "Processing error",
                         EPluginException("Unknown exception raised in the plug-in library"));
        Result = false;
    }
    // A failed command hands back nothing, not a half-written buffer.
    if (!Result) Reply.clear();
    return Result;
}

void TPluginHost::LibManagerInfo(TObject* Sender, const std::string& Text,
                                 const std::string& Detail) {
    HostLog(Sender, Text, 2, Detail);
}

void TPluginHost::LibManagerError(TObject* Sender, const std::string& Text,
                                  const std::string& Detail) {
    HostLog(Sender, Text, 0, Detail);
}

void TPluginHost::DetachSlots() {
    std::lock_guard<TCriticalSection> Lock(LibLock());
    if (TKvDynLibrary* Lib = LibManager()->FindByName(PluginLibraryName)) Lib->RemovePoints(FSlotPoints);
    FWSInitialize = nullptr;
    FWSExecute = nullptr;
    FWSExecuteEx = nullptr;
    FWSShutdown = nullptr;
}

// ---- The process-wide host ------------------------------------------------------------------

void FreePluginHost() {
    TPluginHost* Host = PluginHost;
    PluginHost = nullptr;
    if (Host == nullptr) return;
    Host->StopServers();
    if (WebHost() == Host) SetWebHost(nullptr);
    // No new connection thread can reach the host now; one that exists may have already.
    TServerThreadList* Threads = ServerThreads();
    if (Threads != nullptr && Threads->LiveCount() > 0) {
        std::lock_guard<std::mutex> Lock(GReleasedLock);
        GReleasedHosts.push_back(Host);
        return;
    }
    delete Host;
}

bool FreeReleasedPluginHosts() {
    TServerThreadList* Threads = ServerThreads();
    if (Threads != nullptr && Threads->LiveCount() > 0) return false;
    std::vector<TPluginHost*> Hosts;
    {
        std::lock_guard<std::mutex> Lock(GReleasedLock);
        Hosts.swap(GReleasedHosts);
    }
    for (TPluginHost* Host : Hosts) delete Host;
    return true;
}
