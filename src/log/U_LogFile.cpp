#include "log/U_LogFile.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

// Calls hold the lock shared for their whole record; FreeHostLoger takes it exclusively, so it
// waits for records in flight and no call can reach a freed logger.
std::shared_mutex HostLogerLock;
THostLoger* GHostLoger = nullptr;

}  // namespace

void CreateHostLoger() {
    std::unique_lock<std::shared_mutex> Guard(HostLogerLock);
    if (GHostLoger) return;
    GHostLoger = new THostLoger();
    try {
        // The first call loads the configuration, once for the whole run.
        GHostLoger->IsActive();
    } catch (...) {
    }
}

void FreeHostLoger() {
    THostLoger* Loger = nullptr;
    {
        std::unique_lock<std::shared_mutex> Guard(HostLogerLock);
        Loger = GHostLoger;
        GHostLoger = nullptr;
    }
    delete Loger;
}

THostLoger* HostLoger() {
    std::shared_lock<std::shared_mutex> Guard(HostLogerLock);
    return GHostLoger;
}

bool HostLogIsActive() {
    try {
        std::shared_lock<std::shared_mutex> Guard(HostLogerLock);
        return GHostLoger && GHostLoger->IsActive();
    } catch (...) {
        return false;
    }
}

std::string HostLogFileName() {
    try {
        std::shared_lock<std::shared_mutex> Guard(HostLogerLock);
        return GHostLoger ? GHostLoger->GetFileName() : std::string();
    } catch (...) {
        return std::string();
    }
}

void HostLog(const TObject* Sender, const std::string& Text, uint8_t Level, const std::string& Detail) {
    try {
        std::shared_lock<std::shared_mutex> Guard(HostLogerLock);
        if (!GHostLoger || !GHostLoger->IsActive()) return;
        if (Level == 4) return;
        std::vector<std::string> Names;
        if (!Detail.empty()) Names.push_back(Detail);
        if (Level == 0)
            GHostLoger->TraceError(Sender, Text, Names, {});
        else
            GHostLoger->TraceMessage(Sender, Text, Names, {});
    } catch (...) {
        // Logging never fails its caller.
    }
}

void HostLogException(const TObject* Sender, const std::string& Context, const std::exception& E) {
    try {
        std::string Text = "Exception " + ExceptionClassName(E) + ": " + E.what();
        if (!Context.empty()) Text = Context + ": " + Text;
        HostLog(Sender, Text, 0, std::string());
    } catch (...) {
    }
}
