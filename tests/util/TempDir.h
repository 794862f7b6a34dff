#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/FileSys.h"

class TTempDir {
public:
    TTempDir() {
        std::string Pattern = GetTempDir() + "/quill_util_XXXXXX";
        if (char* P = ::mkdtemp(Pattern.data())) FPath = P;
    }
    ~TTempDir() {
        std::error_code Ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, Ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }

private:
    std::string FPath;
};
