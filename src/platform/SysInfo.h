#pragma once
// Process and system queries: environment, modules, machine name, OS version.
#include <cstdint>
#include <string>

// Expands %Name% from the process environment. Windows names that Linux lacks fall back to their
// XDG equivalents: AppData = $XDG_CONFIG_HOME or ~/.config, LocalAppData = $XDG_DATA_HOME or
// ~/.local/share, Temp and Tmp = $TMPDIR or /tmp, UserProfile = $HOME. Names are matched exactly
// first, then ignoring ASCII case. An undefined name stays as written, with its percent signs.
std::string ExpandEnvironmentStrings(const std::string& Text);
// Value of one environment variable with the fall-backs above; false when undefined.
bool GetEnvironmentVariable(const std::string& Name, std::string& Value);

// Process id; kernel thread id of the calling thread.
uint32_t GetCurrentProcessId();
uint64_t GetCurrentThreadId();
// Replaces the thread id that GetCurrentThreadId reports on the calling thread (tests); 0 resets.
void SetThreadIdForTesting(uint64_t Id);

// Host name cut to 15 characters; empty when the call fails.
std::string GetComputerName();

// Module handles: 0 means the executable. Handles are dlopen handles.
using HMODULE = uintptr_t;
// Full path of a module (0: the executable, from /proc/self/exe); empty on failure.
std::string GetModuleFileName(HMODULE Module);
// Full path of the module (executable or shared library) that contains Address.
std::string GetModuleFileNameOfAddress(const void* Address);
// Handle of an already loaded module by file name or path (no load); 0 when not loaded.
HMODULE GetModuleHandle(const std::string& Name);
// Load address of the executable (the tracer's ID).
uintptr_t GetExecutableLoadAddress();

// Dynamic libraries.
HMODULE LoadLibrary(const std::string& FileName);  // 0 on failure; LastLoaderError() says why
void* GetProcAddress(HMODULE Module, const std::string& Name);
bool FreeLibrary(HMODULE Module);
// The loader's own message for the calling thread's last failed load, or "".
std::string LastLoaderError();

// Operating-system version: kernel major, minor and patch level; the distribution's PRETTY_NAME.
struct TOSVersionInfo {
    uint32_t Major = 0;
    uint32_t Minor = 0;
    uint32_t Build = 0;
    std::string CSDVersion;
};
// Queried once, at the first call.
const TOSVersionInfo& GetOSVersion();
// Whether the running system is 64-bit.
bool IsOperatingSystem64Bit();

// Standard file search: the program's folder, the current folder, the system library folders,
// then PATH. Empty when not found.
std::string SearchPath(const std::string& FileName);
