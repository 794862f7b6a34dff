#include "host/U_PluginHost.h"

#include <cxxabi.h>

#include <climits>
#include <cstdint>
#include <mutex>

#include "log/U_LogFile.h"
#include "npQuillPlugin.h"
#include "util/OsUtils.h"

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

const TProcNames& PluginProcNames() {
    static const TProcNames Names = {"WS_Initialize", "WS_Execute", "WS_ExecuteEx", "WS_Shutdown"};
    return Names;
}

}  // namespace

TPluginHost::TPluginHost()
    : FSlotPoints(MakeProcPoints({&FWSInitialize, &FWSExecute, &FWSExecuteEx, &FWSShutdown})) {}

TPluginHost::~TPluginHost() {
    // The stop sequence unloads the library before the host goes; should it still be registered,
    // the registry must neither write into the slots nor report to a host that no longer exists.
    DetachSlots();
    std::lock_guard<TCriticalSection> Lock(LibLock());
    LibManager()->OnInfo = nullptr;
    LibManager()->OnError = nullptr;
}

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
    const bool Result = LoadDynLibrary(PluginLibraryName, FSlotPoints, PluginProcNames(), nullptr);
    if (!Result) {
        // A library that loaded but lacks an entry point was never initialised: give the hold
        // back and clear the slots, so that no command reaches it and no shutdown is called.
        std::lock_guard<TCriticalSection> Lock(LibLock());
        if (LibManager()->FindByName(PluginLibraryName) != nullptr) {
            DetachSlots();
            UnloadDynLibrary(PluginLibraryName);
        }
        return false;
    }
    ++FLibraryHolds;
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
    std::lock_guard<TCriticalSection> Lock(LibLock());
    LibManager()->OnInfo = nullptr;
    LibManager()->OnError = nullptr;
    return Result;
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
    try {
        // The slot is read once: it changes only while no server is running.
        const auto Execute = reinterpret_cast<WS_ExecuteEx_Proc>(FWSExecuteEx);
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
