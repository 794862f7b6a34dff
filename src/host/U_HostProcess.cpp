#include "host/U_HostProcess.h"

#include <mutex>

#include "host/U_PluginHost.h"
#include "lib/KvLibUtils.h"
#include "log/U_LogFile.h"
#include "platform/Threads.h"
#include "settings/U_Settings.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

namespace {

bool GStarted = false;

// Frees every library still registered. The callbacks are removed first, so that nothing is
// reported; each library clears the variables bound to it before its module goes.
void FreeRegisteredLibraries() {
    std::lock_guard<TCriticalSection> Lock(LibLock());
    TKvLibManager* Manager = LibManager();
    Manager->OnInfo = nullptr;
    Manager->OnError = nullptr;
    TKvLibManager::TKvLibList* List = Manager->GetLibraries();
    while (List->Count() > 0) List->Delete(List->Count() - 1);
}

}  // namespace

void HostProcessStartup() {
    if (GStarted) return;
    GStarted = true;
    SetMainThread();
    UseSettingsFileForLog();
    CreateHostLoger();
    SSLDataLock();
    WebServerStartup();
}

bool HostProcessShutdown() {
    if (!GStarted) return true;
    GStarted = false;
    FreePluginHost();
    // False when connection threads were still running at the end of the wait: whatever they
    // may still touch stays.
    const bool Drained = WebServerShutdown();
    if (Drained) FreeReleasedPluginHosts();
    ClearTempFiles();
    FreeHostLoger();
    if (Drained) FreeRegisteredLibraries();
    return Drained;
}
