#pragma once
// Helpers for the log tests: a private temporary folder, file reading and writing, a fixed
// clock and thread id, and splitting a trace file into its version block and records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestTempDir.h"
#include "platform/DateTime.h"
#include "platform/SysInfo.h"

namespace logtest {

inline const std::string Bom = "\xEF\xBB\xBF";

// A fresh folder under the system's temporary folder, removed with everything in it.
using TTempDir = testsupport::TTestTempDir;

inline bool Exists(const std::string& Path) { return std::filesystem::exists(Path); }

inline std::string ReadAll(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
}

inline void WriteAll(const std::string& Path, const std::string& Data) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out << Data;
}

// Every entry below Dir, relative to it, sorted.
inline std::vector<std::string> ListTree(const std::string& Dir) {
    std::vector<std::string> Names;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Dir))
        Names.push_back(std::filesystem::relative(E.path(), Dir).string());
    std::sort(Names.begin(), Names.end());
    return Names;
}

// Sets an environment variable for the lifetime of the object.
using TEnvGuard = testsupport::TScopedEnv;

// A settable clock behind Now(), restored to the system clock at the end.
class TFixedClock {
public:
    explicit TFixedClock(TDateTime Value) : FValue(std::make_shared<std::atomic<double>>(Value)) {
        auto V = FValue;
        SetClockForTesting([V] { return V->load(); });
    }
    ~TFixedClock() { SetClockForTesting(nullptr); }
    void Set(TDateTime Value) { FValue->store(Value); }

private:
    std::shared_ptr<std::atomic<double>> FValue;
};

// The calling thread reports Id as its thread id until the end of the scope.
class TThreadIdGuard {
public:
    explicit TThreadIdGuard(uint64_t Id) { SetThreadIdForTesting(Id); }
    ~TThreadIdGuard() { SetThreadIdForTesting(0); }
};

// A trace file: byte order mark, version line "...VersionInfo\<n>" CR LF, n bytes of header
// text, then the records.
struct TTraceFile {
    bool HasBom = false;
    std::string VersionLine;  // without its line end
    std::string HeaderText;
    std::string Records;
};

inline TTraceFile SplitTraceFile(const std::string& Content) {
    TTraceFile F;
    std::string Rest = Content;
    if (Rest.compare(0, 3, Bom) == 0) {
        F.HasBom = true;
        Rest.erase(0, 3);
    }
    const size_t Eol = Rest.find("\r\n");
    if (Eol == std::string::npos) {
        ADD_FAILURE() << "no version line";
        return F;
    }
    F.VersionLine = Rest.substr(0, Eol);
    const size_t Slash = F.VersionLine.rfind('\\');
    if (Slash == std::string::npos) {
        ADD_FAILURE() << "no length in version line";
        return F;
    }
    const size_t Len = std::stoul(F.VersionLine.substr(Slash + 1));
    F.HeaderText = Rest.substr(Eol + 2, Len);
    F.Records = Rest.substr(Eol + 2 + Len);
    return F;
}

}  // namespace logtest
