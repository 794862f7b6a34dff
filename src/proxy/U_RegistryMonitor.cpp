#include "proxy/U_RegistryMonitor.h"

#include "log/U_LogFile.h"

TRegMonThread::TRegMonThread(bool CreateSuspended)
    : TThread(CreateSuspended),
      FStopEvent(std::make_shared<TEvent>(true, false)),
      FChangeEvent(std::make_shared<TEvent>(true, false)),
      FRegistry(std::make_unique<TRegistry>()) {
    if (!CreateSuspended) Start();
}

TRegMonThread::~TRegMonThread() {
    StopMonitor();
    for (;;) {
        try {
            WaitFor();
            break;
        } catch (...) {
            // A queued main-thread call failed while we served the queue; keep waiting.
        }
    }
    // The key goes first: closing it ends any notification still armed on it.
    FRegistry->CloseKey();
    FRegistry.reset();
}

void TRegMonThread::StopMonitor() {
    Terminate();
    FStopEvent->SetEvent();
}

std::string TRegMonThread::RootKeyName(HKEY RootKey) {
    switch (RootKey) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKCU";
    case HKEY_LOCAL_MACHINE: return "HKLM";
    case HKEY_USERS: return "HKEY_USERS";
    case HKEY_PERFORMANCE_DATA: return "HKEY_PERFORMANCE_DATA";
    case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    case HKEY_DYN_DATA: return "HKEY_DYN_DATA";
    default: return "UNKNOWN(" + std::to_string(static_cast<uint64_t>(RootKey)) + ")";
    }
}

bool TRegMonThread::OpenWatchedKey() {
    FRegistry->SetRootKey(FRootKey);
    if (!FRegistry->OpenKeyReadOnly(FKey)) {
        HostLog(this, "Can not open registry!", 0);
        return false;
    }
    return true;
}

bool TRegMonThread::ArmNotification() {
    const int32_t Result = RegNotifyChangeKeyValue(FRegistry->CurrentKey(), FWatchSubtree,
                                                   FNotifyFilter, FChangeEvent, true);
    if (Result != ERROR_SUCCESS) {
        HostLog(this, "Error attaching registry monitor!", 0);
        return false;
    }
    return true;
}

void TRegMonThread::DoChange() {
    if (OnChange) OnChange(this);
}

void TRegMonThread::Execute() {
    // Nothing leaves the thread: whatever goes wrong is logged here.
    try {
        if (!OpenWatchedKey() || !ArmNotification()) return;
        HostLog(this, "Starting registry monitor...", 2, RootKeyName(FRootKey) + "\\" + FKey);
        while (!Terminated()) {
            // The change event comes first: a change and a stop together still report the change.
            if (WaitForAnyEvent({FChangeEvent.get(), FStopEvent.get()}, -1) != 0) continue;
            FRegistry->CloseKey();
            SynchronizeCall([this] { DoChange(); });
            FChangeEvent->ResetEvent();
            // Each notification fires once: arm a new one on a freshly opened key.
            if (!OpenWatchedKey() || !ArmNotification()) return;
        }
        HostLog(this, "Registry monitor stopped.", 2);
    } catch (const std::exception& E) {
        HostLogException(this, "Registry monitor thread", E);
    } catch (...) {
        HostLogException(this, "Registry monitor thread", Exception("unknown exception"));
    }
}
