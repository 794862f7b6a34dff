#pragma once
// Helpers of the proxy suite: running the quill-reg tool as a separate process and serving the
// main-thread queue while a test waits for a monitor thread.
#include <functional>
#include <string>
#include <vector>

struct TToolResult {
    int ExitCode = -1;  // -1: did not exit normally
    std::string Out;
    std::string Err;
};

// The built quill-reg: $QUILL_TEST_BIN/quill-reg, or <test binary folder>/../bin/quill-reg.
std::string QuillRegPath();
// Runs quill-reg with Args (no shell involved) and collects its output; the child inherits the
// environment, so it uses the store the test has set up. Killed after 20 s.
TToolResult RunQuillReg(const std::vector<std::string>& Args);

// Serves the main-thread queue until Done() holds or TimeoutMs has passed; returns Done().
bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs = 10000);
// Serves the main-thread queue for Ms milliseconds.
void PumpFor(int Ms);

// Whether the file exists and contains Text.
bool FileContains(const std::string& FileName, const std::string& Text);
// Every file and folder below Dir, as paths relative to Dir.
std::vector<std::string> ListTree(const std::string& Dir);
