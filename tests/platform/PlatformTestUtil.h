#pragma once
// Small helpers for the platform tests: a temporary folder and scoped environment changes.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/TestTempDir.h"
#include "platform/FileSys.h"

// A fresh folder under $TMPDIR, removed with everything in it at the end of the test.
using TTempFolder = testsupport::TTestTempDir;

inline void WriteTextFile(const std::string& FileName, const std::string& Data) {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out << Data;
}

// Sets (or, with std::nullopt, removes) an environment variable for the life of the object.
using TEnvOverride = testsupport::TScopedEnv;
