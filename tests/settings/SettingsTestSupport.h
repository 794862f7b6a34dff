#pragma once
// Test helpers for the settings suite: temporary folders, environment overrides and a reader
// of the host log's records, so that log lines are checked through the real host log.
#include <string>
#include <vector>

#include "common/TestTempDir.h"

// A fresh folder under the system's temporary folder, removed with everything in it.
using TTempDir = testsupport::TTestTempDir;

// Sets (or, with a null Value, unsets) an environment variable and restores it on destruction.
using TEnvOverride = testsupport::TScopedEnv;

// Creates or replaces a file with the given content (folders created as needed).
void WriteTextFile(const std::string& FileName, const std::string& Content);
std::string ReadTextFile(const std::string& FileName);

// One record of the host log, taken apart.
struct TLogRecord {
    std::string DataID;      // "Message" or "Error"
    std::string ObjectInfo;  // e.g. Object="TDomainListPlus(0x...)"
    std::string Text;        // the message ("Value: ...")
    std::string Detail;      // the detail text, its indentation and closing ": " removed
};
// Every record of a host log file (the version block is skipped).
std::vector<TLogRecord> ReadLogRecords(const std::string& LogFile);

// Switches the real host log on for one test: a configuration INI in Dir names a log file in
// Dir, the log is pointed at that INI and the host logger is created. Records() frees the
// logger (so every record is in the file) and returns them.
class TLogCapture {
public:
    explicit TLogCapture(const TTempDir& Dir);
    ~TLogCapture();
    TLogCapture(const TLogCapture&) = delete;
    TLogCapture& operator=(const TLogCapture&) = delete;
    std::vector<TLogRecord> Records();
    // Records whose text begins with Prefix.
    std::vector<TLogRecord> Records(const std::string& Prefix);

private:
    void Stop();
    std::string FConfigFile;
    std::string FLogFile;
    bool FRunning = false;
};
