#pragma once
// The plugin host: the one central object. It owns the settings and the two listeners of the
// local web server, starts and stops them, records when the last connection arrived and builds
// the status report; and it holds the plug-in library side: the four entry-point slots, loading
// and unloading through the library registry, the library's path and version, and the command
// exchange with WS_ExecuteEx. The web server's handlers reach it through IWebHost.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "lib/KvLibUtils.h"
#include "platform/DateTime.h"
#include "platform/SysBase.h"
#include "web/U_WebServer.h"

class THostSettings;

// The plug-in file, always asked for by this bare name so that the system's library search
// applies (the program's own folder first).
inline constexpr const char* PluginLibraryName = "libnpQuillPlugin.so";

// How long UnloadPluginLibrary waits for commands still running in the library.
constexpr int PluginCommandWaitMs = 30000;

// Something other than a standard exception left the plug-in library.
QUILL_DECLARE_EXCEPTION(EPluginException, Exception);

class TPluginHost : public TObject, public IWebHost {
public:
    // Settings from the file IniFilePath() chooses.
    TPluginHost();
    // Settings from the given INI file.
    explicit TPluginHost(const std::string& IniFileName);
    // Stops the servers; the plug-in library is not unloaded here (the stop sequence did that).
    // While this host serves the web server's handlers it first takes itself out of their
    // reach and waits (bounded) until no connection thread is left that may still use it.
    ~TPluginHost() override;
    TPluginHost(const TPluginHost&) = delete;
    TPluginHost& operator=(const TPluginHost&) = delete;

    // ---- Servers ------------------------------------------------------------------------------

    THostSettings& Settings() { return *FSettings; }
    // When the last connection was accepted by either server (local time); 0 before the first.
    // Written by the listener threads, read anywhere.
    TDateTime LastConnect() const { return FLastConnect.load(); }

    // Creates the HTTPS and then the HTTP listener and makes this host the one the handlers
    // use. True when both listeners exist afterwards and were created by this call; false at
    // once (nothing logged) while running. A port that cannot be bound is reported by the
    // listener and does not change the result.
    bool StartServers();
    // Stops the HTTPS and then the HTTP listener and waits for their threads; connection
    // threads still serving are not waited for. Does nothing visible while not running.
    void StopServers();
    // Both listeners exist.
    bool IsRunning() const;
    // Called on a listener's thread after each accepted connection.
    void UpdateLastConnect(TObject* Sender);

    // The status report: program, server mode and ports, library, address check, OpenSSL
    // check and log file; lines separated by CR LF.
    std::string StatusText() override;
    // The program's file name without extension, "/", and its file version.
    std::string ServerName() override;
    TDomainListPlus* DomainList() override;

    // ---- Plug-in library ----------------------------------------------------------------

    // Loads the library through the registry and binds all four entry points; on success logs
    // the version and calls WS_Initialize. False when the library is missing, does not load or
    // lacks an entry point; the hold taken on a library that lacks one is given back.
    bool LoadPluginLibrary();
    // Waits until no command is running in the library (bounded by the command wait; false,
    // logged and nothing unloaded when one is still running then), calls WS_Shutdown when
    // bound, releases the host's hold on the library (the registry clears the slots with the
    // last release) and removes the report callbacks. The registry's unload result; false when
    // the host holds no library.
    bool UnloadPluginLibrary();
    bool IsLibraryLoaded();
    // Full path of the loaded library file; empty when not loaded.
    std::string GetLibraryPath();
    // File version of the loaded library file; empty when not loaded.
    std::string GetLibraryVersion();
    // Hands Request to WS_ExecuteEx in two calls (size, then data) and returns the library's
    // reply in Reply. True when the command went through; Reply is empty otherwise.
    // Safe to call from any number of threads at once.
    bool ProcessCommand(const std::string& Request, std::string& Reply) override;

    // Report callbacks of the registry: info at level 2, errors at level 0 of the host log.
    void LibManagerInfo(TObject* Sender, const std::string& Text, const std::string& Detail);
    void LibManagerError(TObject* Sender, const std::string& Text, const std::string& Detail);

    // How long UnloadPluginLibrary waits for running commands (PluginCommandWaitMs unless set).
    void SetCommandWaitMs(int Ms) { FCommandWaitMs.store(Ms); }

private:
    // Writes null into the four slots and takes them out of the registry's bindings, so that
    // the registry never writes into them again.
    void DetachSlots();
    // Stops one listener and clears its field, whatever happens on the way.
    void StopListener(std::atomic<ThttpDaemon*>& Field);
    // Stops whatever listener a failed start left behind, without log lines.
    void StopLeftoverListeners();
    // Closes the way into the library for new commands and waits up to the command wait until
    // no command runs in it; true when none does. Reopen with OpenCommands.
    bool CloseCommands();
    void OpenCommands();

    std::unique_ptr<THostSettings> FSettings;
    std::atomic<TDateTime> FLastConnect{0.0};

    // Entry-point slots, in the order of the registry's arrays; null while nothing is bound.
    void* FWSInitialize = nullptr;
    void* FWSExecute = nullptr;
    void* FWSExecuteEx = nullptr;
    void* FWSShutdown = nullptr;
    // The addresses of the four slots as handed to the registry (it finds them by identity).
    TProcPoints FSlotPoints;
    // Holds this host has on the library in the registry; it releases no more than it took.
    int FLibraryHolds = 0;

    // Commands running in the library. While closed, commands find no executor; the slots are
    // only written (load, unload) while closed, and read under the lock.
    std::mutex FCommandLock;
    std::condition_variable FCommandDone;
    int FCommandsRunning = 0;
    bool FCommandsClosed = false;
    std::atomic<int> FCommandWaitMs{PluginCommandWaitMs};

    // The listeners, owned; null while stopped. Atomic because the status report reads them
    // on connection threads.
    std::atomic<ThttpDaemon*> FSslDaemon{nullptr};
    std::atomic<ThttpDaemon*> FHttpDaemon{nullptr};
};

// The one plugin host of the program: created by the main window, null before and after.
extern TPluginHost* PluginHost;

// Releases PluginHost and sets it to null: stops its servers and takes it out of the handlers'
// reach. Connection threads that still exist may have reached it already; the object is then
// freed by HostProcessShutdown once they have ended, otherwise at once.
void FreePluginHost();
// Frees the hosts FreePluginHost had to leave alive, once no connection thread exists; true
// when none is left. HostProcessShutdown calls it.
bool FreeReleasedPluginHosts();
