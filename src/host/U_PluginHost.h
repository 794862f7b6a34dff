#pragma once
// The plugin host: the one central object. This unit holds the plug-in library side: the four
// entry-point slots, loading and unloading through the library registry, the library's path and
// version, and the command exchange with WS_ExecuteEx.
#include <string>

#include "lib/KvLibUtils.h"
#include "platform/SysBase.h"

// The plug-in file, always asked for by this bare name so that the system's library search
// applies (the program's own folder first).
inline constexpr const char* PluginLibraryName = "libnpQuillPlugin.so";

// Something other than a standard exception left the plug-in library.
QUILL_DECLARE_EXCEPTION(EPluginException, Exception);

class TPluginHost : public TObject {
public:
    TPluginHost();
    ~TPluginHost() override;
    TPluginHost(const TPluginHost&) = delete;
    TPluginHost& operator=(const TPluginHost&) = delete;

    // ---- Plug-in library ----------------------------------------------------------------

    // Loads the library through the registry and binds all four entry points; on success logs
    // the version and calls WS_Initialize. False when the library is missing, does not load or
    // lacks an entry point; the hold taken on a library that lacks one is given back.
    bool LoadPluginLibrary();
    // Calls WS_Shutdown when bound, releases the host's hold on the library (the registry clears
    // the slots with the last release) and removes the report callbacks. The registry's unload
    // result; false when the host holds no library.
    bool UnloadPluginLibrary();
    bool IsLibraryLoaded();
    // Full path of the loaded library file; empty when not loaded.
    std::string GetLibraryPath();
    // File version of the loaded library file; empty when not loaded.
    std::string GetLibraryVersion();
    // Hands Request to WS_ExecuteEx in two calls (size, then data) and returns the library's
    // reply in Reply. True when the command went through; Reply is empty otherwise.
    // Safe to call from any number of threads at once.
    bool ProcessCommand(const std::string& Request, std::string& Reply);

    // Report callbacks of the registry: info at level 2, errors at level 0 of the host log.
    void LibManagerInfo(TObject* Sender, const std::string& Text, const std::string& Detail);
    void LibManagerError(TObject* Sender, const std::string& Text, const std::string& Detail);

private:
    // Writes null into the four slots and takes them out of the registry's bindings, so that
    // the registry never writes into them again.
    void DetachSlots();

    // Entry-point slots, in the order of the registry's arrays; null while nothing is bound.
    void* FWSInitialize = nullptr;
    void* FWSExecute = nullptr;
    void* FWSExecuteEx = nullptr;
    void* FWSShutdown = nullptr;
    // The addresses of the four slots as handed to the registry (it finds them by identity).
    TProcPoints FSlotPoints;
    // Holds this host has on the library in the registry; it releases no more than it took.
    int FLibraryHolds = 0;
};
