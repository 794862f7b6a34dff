#pragma once
// Shared by the test suites: a fresh temporary folder removed with everything in it at the end,
// and an environment variable changed for the life of an object.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace testsupport {

// The system's temporary folder: $TMPDIR when set and not empty, /tmp otherwise, without a
// trailing slash.
inline std::string SystemTempDir() {
    const char* Env = std::getenv("TMPDIR");
    std::string Dir = Env != nullptr && *Env != '\0' ? std::string(Env) : std::string("/tmp");
    while (Dir.size() > 1 && Dir.back() == '/') Dir.pop_back();
    return Dir;
}

// A fresh folder <system temporary folder>/<Prefix>_XXXXXX; std::runtime_error when it cannot
// be made. The destructor removes it with everything in it, read-only sub-folders included.
class TTestTempDir {
public:
    explicit TTestTempDir(const std::string& Prefix = "quill_test") {
        std::string Pattern = SystemTempDir() + "/" + Prefix + "_XXXXXX";
        if (::mkdtemp(Pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + Pattern);
        FPath = Pattern;
    }
    ~TTestTempDir() {
        if (FPath.empty()) return;
        // Restore write permission everywhere first, so that read-only test folders go too.
        ::nftw(FPath.c_str(), [](const char* P, const struct stat* S, int, struct FTW*) {
            if (S_ISDIR(S->st_mode)) ::chmod(P, 0700);
            return 0;
        }, 16, FTW_PHYS);
        ::nftw(FPath.c_str(), [](const char* P, const struct stat*, int, struct FTW*) {
            return ::remove(P);
        }, 16, FTW_DEPTH | FTW_PHYS);
    }
    TTestTempDir(const TTestTempDir&) = delete;
    TTestTempDir& operator=(const TTestTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    // Path + "/" + Name.
    std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

// Sets an environment variable (or, with a null pointer or std::nullopt, removes it) and puts
// the earlier state back on destruction.
class TScopedEnv {
public:
    TScopedEnv(std::string Name, const char* Value) : FName(std::move(Name)) {
        if (const char* Old = std::getenv(FName.c_str())) FOld = Old;
        Set(Value);
    }
    TScopedEnv(std::string Name, const std::string& Value) : TScopedEnv(std::move(Name), Value.c_str()) {}
    TScopedEnv(std::string Name, const std::optional<std::string>& Value)
        : TScopedEnv(std::move(Name), Value ? Value->c_str() : nullptr) {}
    ~TScopedEnv() { Set(FOld ? FOld->c_str() : nullptr); }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    void Set(const char* Value) {
        if (Value)
            ::setenv(FName.c_str(), Value, 1);
        else
            ::unsetenv(FName.c_str());
    }
    std::string FName;
    std::optional<std::string> FOld;
};

}  // namespace testsupport
