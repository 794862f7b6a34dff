/*
 * Provides environment, process, module and OS-version queries on Linux through libc, /proc and
 * the dynamic loader. Environment look-ups try the exact name, then any case, then folder
 * fall-backs, and %Name% expansion is built on them. Module functions pass dlopen handles around
 * as HMODULE values, with 0 meaning failure or, for GetModuleFileName, the executable. Per-thread
 * state holds the last LoadLibrary error and the thread id; the executable's load address and the
 * OS version are computed once per process.
 */
#include "platform/SysInfo.h"

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/FileSys.h"
#include "platform/SysBase.h"

extern char** environ;

namespace {

// HOME wins when set and non-empty; otherwise the password entry of the real user id is read with
// the reentrant getpwuid_r, and an empty string means neither gave a folder.
std::string HomeDir() {
    const char* Home = std::getenv("HOME");
    if (Home != nullptr && *Home != '\0') return Home;
    struct passwd Pw {};
    struct passwd* Result = nullptr;
    std::vector<char> Buf(16384);
    if (getpwuid_r(getuid(), &Pw, Buf.data(), Buf.size(), &Result) == 0 && Result != nullptr &&
        Result->pw_dir != nullptr)
        return Result->pw_dir;
    return std::string();
}

// An XDG base folder: the variable when it holds an absolute path, otherwise the home fall-back.
std::string XdgDir(const char* Var, const char* HomeRelative) {
    const char* V = std::getenv(Var);
    // A relative value is ignored, so XDG_CONFIG_HOME=cfg falls back to the home folder plus
    // ".config".
    if (V != nullptr && V[0] == '/') return V;
    const std::string Home = HomeDir();
    if (Home.empty()) return std::string();
    return IncludeTrailingPathDelimiter(Home) + HomeRelative;
}

// Names compare ignoring case, so "appdata" works too; the result is also false when the mapped
// folder comes out empty, e.g. when no home could be found.
bool FallbackVariable(const std::string& Name, std::string& Value) {
    if (SameText(Name, "AppData")) {
        Value = XdgDir("XDG_CONFIG_HOME", ".config");
    } else if (SameText(Name, "LocalAppData")) {
        Value = XdgDir("XDG_DATA_HOME", ".local/share");
    } else if (SameText(Name, "Temp") || SameText(Name, "Tmp")) {
        Value = GetTempDir();
    } else if (SameText(Name, "UserProfile")) {
        Value = HomeDir();
    } else {
        return false;
    }
    return !Value.empty();
}

// Per thread: a test override replaces the real id, and CachedThreadId saves the system call after
// the first query on each thread.
thread_local uint64_t ThreadIdOverride = 0;
thread_local uint64_t CachedThreadId = 0;
thread_local std::string LoaderError;

std::string ExePath() {
    std::vector<char> Buf(4096);
    for (;;) {
        // readlink neither terminates nor reports truncation; a result that fills the buffer may
        // be cut, so the buffer doubles and the read repeats.
        const ssize_t N = ::readlink("/proc/self/exe", Buf.data(), Buf.size());
        if (N < 0) return std::string();
        if (static_cast<size_t>(N) < Buf.size()) return std::string(Buf.data(), static_cast<size_t>(N));
        Buf.resize(Buf.size() * 2);
    }
}

std::string MakeAbsolute(const std::string& Path) {
    if (Path.empty() || Path[0] == '/') return Path;
    std::string P = Path;
    // Only one leading "./" is dropped; ".." parts and any later "./" stay as they are.
    if (P.rfind("./", 0) == 0) P.erase(0, 2);
    return IncludeTrailingPathDelimiter(GetCurrentDir()) + P;
}

struct TFindByBaseName {
    std::string BaseName;
    std::string Found;
};

int FindByBaseNameCallback(struct dl_phdr_info* Info, size_t, void* Data) {
    auto* Find = static_cast<TFindByBaseName*>(Data);
    // Objects reported without a name are skipped; returning 1 ends dl_iterate_phdr at the first
    // object whose file name equals BaseName.
    if (Info->dlpi_name == nullptr || Info->dlpi_name[0] == '\0') return 0;
    const std::string Name = Info->dlpi_name;
    if (ExtractFileName(Name) == Find->BaseName) {
        Find->Found = Name;
        return 1;
    }
    return 0;
}

int ExeBaseCallback(struct dl_phdr_info* Info, size_t, void* Data) {
    // The first object reported is the executable; its lowest loaded segment is its start.
    uintptr_t Lowest = UINTPTR_MAX;
    for (int I = 0; I < Info->dlpi_phnum; ++I) {
        const ElfW(Phdr)& Ph = Info->dlpi_phdr[I];
        if (Ph.p_type == PT_LOAD && Ph.p_vaddr < Lowest) Lowest = Ph.p_vaddr;
    }
    *static_cast<uintptr_t*>(Data) = Info->dlpi_addr + (Lowest == UINTPTR_MAX ? 0 : Lowest);
    return 1;
}

// Release of the form "6.1.0-18-amd64": up to three leading numbers.
void ParseRelease(const std::string& Release, TOSVersionInfo& Info) {
    uint32_t* Parts[3] = {&Info.Major, &Info.Minor, &Info.Build};
    size_t Pos = 0;
    // E.g. "6.1.0-18-amd64" gives 6, 1 and 0, stopping at the "-"; "5.15" sets only Major and
    // Minor, and fields not reached keep their previous values.
    for (int I = 0; I < 3; ++I) {
        if (Pos >= Release.size() || Release[Pos] < '0' || Release[Pos] > '9') break;
        uint64_t V = 0;
        while (Pos < Release.size() && Release[Pos] >= '0' && Release[Pos] <= '9') {
            V = V * 10 + static_cast<uint64_t>(Release[Pos] - '0');
            if (V > UINT32_MAX) V = UINT32_MAX;
            ++Pos;
        }
        *Parts[I] = static_cast<uint32_t>(V);
        if (Pos < Release.size() && Release[Pos] == '.') ++Pos;
        else break;
    }
}

// The PRETTY_NAME value of an os-release file, its shell quoting removed.
std::string ReadPrettyName(const std::string& FileName) {
    std::ifstream In(FileName);
    std::string Line;
    while (std::getline(In, Line)) {
        if (Line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // The 12 skipped characters are "PRETTY_NAME=" itself; only the first such line counts,
        // even when its value is empty.
        std::string V = Trim(Line.substr(12));
        if (V.size() >= 2 && (V[0] == '"' || V[0] == '\'') && V.back() == V[0]) {
            const char Q = V[0];
            std::string Out;
            for (size_t I = 1; I + 1 < V.size(); ++I) {
                // Inside double quotes a backslash is dropped and the next character kept, so "A
                // \"B\"" gives A "B"; a backslash just before the closing quote is kept, and
                // single quotes take everything literally.
                if (Q == '"' && V[I] == '\\' && I + 2 < V.size()) ++I;
                Out += V[I];
            }
            return Out;
        }
        return V;
    }
    return std::string();
}

}  // namespace

bool GetEnvironmentVariable(const std::string& Name, std::string& Value) {
    if (Name.empty() || Name.find('=') != std::string::npos) return false;
    if (const char* V = std::getenv(Name.c_str())) {
        Value = V;
        return true;
    }
    // Only after getenv misses is environ scanned ignoring case, so "path" finds PATH, and the
    // first such entry wins.
    for (char** E = environ; E != nullptr && *E != nullptr; ++E) {
        const char* Eq = std::strchr(*E, '=');
        if (Eq == nullptr) continue;
        if (SameText(std::string(*E, static_cast<size_t>(Eq - *E)), Name)) {
            Value = Eq + 1;
            return true;
        }
    }
    return FallbackVariable(Name, Value);
}

std::string ExpandEnvironmentStrings(const std::string& Text) {
    std::string Out;
    size_t Pos = 0;
    while (Pos < Text.size()) {
        const size_t Open = Text.find('%', Pos);
        // Without a complete %...% pair left, the rest is copied verbatim after the loop, so "50%"
        // stays "50%".
        if (Open == std::string::npos) break;
        const size_t Close = Text.find('%', Open + 1);
        if (Close == std::string::npos) break;
        Out.append(Text, Pos, Open - Pos);
        const std::string Name = Text.substr(Open + 1, Close - Open - 1);
        std::string Value;
        if (!Name.empty() && GetEnvironmentVariable(Name, Value)) {
            Out += Value;  // values are inserted as they are, never expanded again
            Pos = Close + 1;
        } else {
            // Undefined: the first percent sign and the name stay; the closing percent sign may
            // open the next variable ("%Undefined%Temp%" keeps "%Undefined" and expands "%Temp%").
            Out.append(Text, Open, Close - Open);
            Pos = Close;
        }
    }
    Out.append(Text, Pos, std::string::npos);
    return Out;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint64_t GetCurrentThreadId() {
    if (ThreadIdOverride != 0) return ThreadIdOverride;
    // gettid is asked once per thread; 0 is never a real thread id, so it marks the cache as
    // empty.
    if (CachedThreadId == 0) CachedThreadId = static_cast<uint64_t>(::syscall(SYS_gettid));
    return CachedThreadId;
}

void SetThreadIdForTesting(uint64_t Id) { ThreadIdOverride = Id; }

std::string GetComputerName() {
    char Buf[256] = {};
    // One byte is held back and the buffer starts zeroed, so the name stays terminated even when
    // gethostname cuts it; the result is further cut to 15 characters.
    if (::gethostname(Buf, sizeof Buf - 1) != 0) return std::string();
    std::string Name(Buf);
    if (Name.size() > 15) Name.resize(15);
    return Name;
}

std::string GetModuleFileName(HMODULE Module) {
    if (Module == 0) return ExePath();
    struct link_map* Map = nullptr;
    if (::dlinfo(reinterpret_cast<void*>(Module), RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr)
        return std::string();
    if (Map->l_name == nullptr || Map->l_name[0] == '\0') return ExePath();  // the executable
    // The path is the one the loader was given, which may be relative; it is made absolute against
    // the current folder at the time of this call.
    return MakeAbsolute(Map->l_name);
}

std::string GetModuleFileNameOfAddress(const void* Address) {
    Dl_info Info{};
    if (Address == nullptr || ::dladdr(Address, &Info) == 0) return std::string();
    // Addresses in the executable are answered with ExePath rather than dli_fname, found by
    // comparing the object's base with the cached load address.
    if (reinterpret_cast<uintptr_t>(Info.dli_fbase) == GetExecutableLoadAddress()) return ExePath();
    if (Info.dli_fname == nullptr) return std::string();
    return MakeAbsolute(Info.dli_fname);
}

HMODULE GetModuleHandle(const std::string& Name) {
    const std::string FileName = NormalizePath(Name);
    if (FileName.empty()) return 0;
    void* H = ::dlopen(FileName.c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (H == nullptr && FileName.find('/') == std::string::npos) {
        // A bare name also finds a module loaded from any folder, by its file name.
        if (FileName == ExtractFileName(ExePath())) {
            H = ::dlopen(nullptr, RTLD_LAZY);
        } else {
            TFindByBaseName Find{FileName, {}};
            ::dl_iterate_phdr(FindByBaseNameCallback, &Find);
            if (!Find.Found.empty()) H = ::dlopen(Find.Found.c_str(), RTLD_NOLOAD | RTLD_LAZY);
        }
    }
    ::dlerror();  // a failed look-up is not a loader error of the caller
    if (H == nullptr) return 0;
    // The look-up took a reference of its own; the module stays loaded by its other holders.
    ::dlclose(H);
    return reinterpret_cast<HMODULE>(H);
}

uintptr_t GetExecutableLoadAddress() {
    // The lambda runs once, on the first call, and C++ makes that initialisation thread-safe, so
    // later calls only read the cached value.
    static const uintptr_t Base = [] {
        uintptr_t B = 0;
        ::dl_iterate_phdr(ExeBaseCallback, &B);
        return B;
    }();
    return Base;
}

HMODULE LoadLibrary(const std::string& FileName) {
    std::string Path = NormalizePath(FileName);
    if (Path.empty()) {
        LoaderError = "empty library name";
        return 0;
    }
    // A relative path is fixed now, so that the module's name does not depend on later
    // changes of the current folder.
    if (Path.find('/') != std::string::npos) {
        Path = MakeAbsolute(Path);
    } else {
        // A bare name is looked for in the program's own folder first, as the RUNPATH $ORIGIN of
        // our executables asks; doing it here keeps that order also where the loader's own
        // search is bypassed (sanitizer runtimes intercept dlopen and lose the caller's RUNPATH).
        const std::string Beside = ExtractFilePath(GetModuleFileName(0)) + Path;
        if (FileExists(Beside)) Path = Beside;
    }
    // RTLD_NOW resolves every symbol at load, so a missing symbol fails here with a loader message
    // instead of at a later call; RTLD_LOCAL keeps the module's symbols out of the look-up for
    // modules loaded afterwards.
    void* H = ::dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (H == nullptr) {
        const char* Err = ::dlerror();
        // The loader's own message is preferred; success clears the stored error, so
        // LastLoaderError reflects only the latest call on this thread.
        LoaderError = Err != nullptr ? Err : "cannot load " + FileName;
        return 0;
    }
    LoaderError.clear();
    return reinterpret_cast<HMODULE>(H);
}

void* GetProcAddress(HMODULE Module, const std::string& Name) {
    if (Module == 0 || Name.empty()) return nullptr;
    ::dlerror();
    void* P = ::dlsym(reinterpret_cast<void*>(Module), Name.c_str());
    ::dlerror();
    return P;
}

bool FreeLibrary(HMODULE Module) {
    if (Module == 0) return false;
    return ::dlclose(reinterpret_cast<void*>(Module)) == 0;
}

std::string LastLoaderError() { return LoaderError; }

const TOSVersionInfo& GetOSVersion() {
    // Kernel numbers come from uname and the distribution name from os-release;
    // /usr/lib/os-release is read only when /etc/os-release gives no PRETTY_NAME.
    static const TOSVersionInfo Info = [] {
        TOSVersionInfo I;
        struct utsname U {};
        if (::uname(&U) == 0) ParseRelease(U.release, I);
        I.CSDVersion = ReadPrettyName("/etc/os-release");
        if (I.CSDVersion.empty()) I.CSDVersion = ReadPrettyName("/usr/lib/os-release");
        return I;
    }();
    return Info;
}

bool IsOperatingSystem64Bit() {
    struct utsname U {};
    if (::uname(&U) != 0) return sizeof(void*) == 8;
    const std::string M = U.machine;
    // Machine names such as x86_64, aarch64 or ppc64le contain "64"; s390x and alpha do not and
    // are listed on their own.
    return M.find("64") != std::string::npos || M == "s390x" || M == "alpha";
}

std::string SearchPath(const std::string& FileName) {
    const std::string Name = NormalizePath(FileName);
    if (Name.empty()) return std::string();
    if (Name[0] == '/') return FileExists(Name) ? Name : std::string();

    std::vector<std::string> Dirs;
    // Search order: the executable's folder, the current folder, the system library folders, the
    // multiarch ones for this build, then each PATH entry; the first existing candidate wins.
    Dirs.push_back(ExtractFileDir(ExePath()));
    Dirs.push_back(GetCurrentDir());
    Dirs.push_back("/lib");
    Dirs.push_back("/usr/lib");
#if defined(__x86_64__)
    const char* Multiarch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
    const char* Multiarch = "aarch64-linux-gnu";
#elif defined(__i386__)
    const char* Multiarch = "i386-linux-gnu";
#elif defined(__arm__)
    const char* Multiarch = "arm-linux-gnueabihf";
#else
    const char* Multiarch = nullptr;
#endif
    if (Multiarch != nullptr) {
        Dirs.push_back(std::string("/lib/") + Multiarch);
        Dirs.push_back(std::string("/usr/lib/") + Multiarch);
    }
    if (const char* Path = std::getenv("PATH")) {
        const std::string P = Path;
        size_t Start = 0;
        for (;;) {
            const size_t Colon = P.find(':', Start);
            const std::string Dir = P.substr(Start, Colon == std::string::npos ? std::string::npos : Colon - Start);
            if (!Dir.empty()) Dirs.push_back(Dir);
            if (Colon == std::string::npos) break;
            Start = Colon + 1;
        }
    }
    for (const auto& Dir : Dirs) {
        // The executable's folder is empty when ExePath fails and is skipped here, as are empty
        // PATH entries.
        if (Dir.empty()) continue;
        const std::string Candidate = MakeAbsolute(IncludeTrailingPathDelimiter(Dir) + Name);
        if (FileExists(Candidate)) return Candidate;
    }
    return std::string();
}
