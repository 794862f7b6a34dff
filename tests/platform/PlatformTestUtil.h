#pragma once
// Small helpers for the platform tests: a temporary folder and scoped environment changes.
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileSys.h"

// A fresh folder under $TMPDIR, removed with everything in it at the end of the test.
class TTempFolder {
public:
    TTempFolder() {
        std::string Templ = GetTempDir() + "/quill_platform_XXXXXX";
        std::vector<char> Buf(Templ.begin(), Templ.end());
        Buf.push_back('\0');
        if (::mkdtemp(Buf.data()) != nullptr) FPath = Buf.data();
    }
    ~TTempFolder() {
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
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::string& Path() const { return FPath; }
    std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};

inline void WriteTextFile(const std::string& FileName, const std::string& Data) {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out << Data;
}

// Sets (or, with std::nullopt, removes) an environment variable for the life of the object.
class TEnvOverride {
public:
    TEnvOverride(std::string Name, std::optional<std::string> Value) : FName(std::move(Name)) {
        if (const char* Old = std::getenv(FName.c_str())) FOld = Old;
        if (Value)
            ::setenv(FName.c_str(), Value->c_str(), 1);
        else
            ::unsetenv(FName.c_str());
    }
    ~TEnvOverride() {
        if (FOld)
            ::setenv(FName.c_str(), FOld->c_str(), 1);
        else
            ::unsetenv(FName.c_str());
    }
    TEnvOverride(const TEnvOverride&) = delete;
    TEnvOverride& operator=(const TEnvOverride&) = delete;

private:
    std::string FName;
    std::optional<std::string> FOld;
};
