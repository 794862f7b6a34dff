#pragma once
// The host log: one process-wide logger and the two calls every unit reports through.
#include <cstdint>
#include <exception>
#include <string>

#include "log/KvPluginLogerBase.h"
#include "platform/SysBase.h"

// The process-wide host logger; configured once, at its creation, from the settings INI file.
class THostLoger : public TKvPluginLogerBase {};

// Level 0 error, 1 warning, 2 progress/status, 3 dump of a request or reply, 5 notice;
// 4 is never written. Never raises and never fails its caller.
void HostLog(const TObject* Sender, const std::string& Text, uint8_t Level = 2,
             const std::string& Detail = std::string());
// Logs Context + ": " + "Exception " + class name + ": " + message as an error
// (without the context and its separator when Context is empty).
void HostLogException(const TObject* Sender, const std::string& Context, const std::exception& E);

// Lifetime of the host logger, explicit: created at process start before any unit logs and
// freed after the last one; before creation and after release both calls do nothing.
void CreateHostLoger();
void FreeHostLoger();
// The host logger, or null when it does not exist. The pointer is only valid until
// FreeHostLoger; HostLog and HostLogException are the calls to use from other threads.
THostLoger* HostLoger();
// What the status report shows, read safely from any thread: whether the host log is being
// written, and its file name (empty when no host logger exists).
bool HostLogIsActive();
std::string HostLogFileName();
