#pragma once
// A thread that watches one registry key and reports each change of its values or direct
// subkeys to its owner on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Registry.h"
#include "platform/Threads.h"

// Usage: create suspended, set FKey (and OnChange; the root, subtree switch and filter may be
// changed too), Start(). To end it: StopMonitor(), WaitFor(), delete. A stopped monitor cannot
// be restarted: create a new one.
class TRegMonThread : public TThread {
public:
    explicit TRegMonThread(bool CreateSuspended);
    // Stops the thread when the owner has not, then closes the watched key.
    ~TRegMonThread() override;

    // Asks the thread to end and wakes it from its wait. Any thread, any state.
    void StopMonitor();

    // The root key as the log names it: "HKCU", "HKLM", the long names of the other predefined
    // roots, or "UNKNOWN(<unsigned decimal value>)".
    static std::string RootKeyName(HKEY RootKey);

    // Raised on the main thread after each change, the monitor as sender; the monitor thread
    // waits meanwhile. An exception it raises ends the monitor (and is logged).
    std::function<void(TObject* Sender)> OnChange;
    // What is watched. Set before the thread starts; the thread only reads them.
    HKEY FRootKey = HKEY_CURRENT_USER;
    std::string FKey;
    bool FWatchSubtree = false;
    uint32_t FNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

protected:
    void Execute() override;
    // Runs on the main thread: raises OnChange.
    void DoChange();
    // Opens FKey below FRootKey read-only; logs and returns false when it cannot.
    bool OpenWatchedKey();
    // Arms the one-shot notification of the open key on FChangeEvent; logs and returns false
    // when the registry refuses.
    bool ArmNotification();

private:
    // Both manual-reset. The change event is shared with the registry's watcher, so a watcher
    // still pending can never set an event that is gone.
    std::shared_ptr<TEvent> FStopEvent;
    std::shared_ptr<TEvent> FChangeEvent;
    std::unique_ptr<TRegistry> FRegistry;
};
