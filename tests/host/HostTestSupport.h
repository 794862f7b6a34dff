#pragma once
// Shared by the host tests: the build's folders, reading the host log back record by record, and
// small clients for the local servers (plain TCP and TLS) on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/TestTempDir.h"
#include "log/U_LogFile.h"

namespace hosttest {

// The names every host test works with.
namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// ---- The build ------------------------------------------------------------------------------

// The folder of the build's programs and key store: $QUILL_TEST_BIN when set, the build's own
// otherwise.
inline std::string BinDir() {
    const char* Env = std::getenv("QUILL_TEST_BIN");
    return Env && *Env ? Env : QUILL_TEST_BIN_DIR;
}

// ---- The host log ---------------------------------------------------------------------------

struct TLogRecord {
    std::string Type;        // Message or Error
    std::string ObjectInfo;  // the sender's class and address
    std::string Text;        // the value's (first) line
    std::string Body;
};

inline void PrintTo(const TLogRecord& R, std::ostream* Os) {
    *Os << "{" << R.Type << ", \"" << R.Text << "\", [" << R.ObjectInfo << "]}";
}

inline std::string ReadWholeFile(const std::string& FileName) {
    std::ifstream File(FileName, std::ios::binary);
    std::stringstream Buffer;
    Buffer << File.rdbuf();
    return Buffer.str();
}

// Splits a record's header line "[time](optional [TraceID: ..])[ThreadID: 0x..][DataID: <type>]
// [ObjectInfo: <info>]<length>"; false for any other line (such as the version block).
inline bool ParseRecordHeader(const std::string& Line, TLogRecord& R, size_t& Length) {
    const std::string DataTag = "][DataID: ", ObjectTag = "[ObjectInfo: ";
    if (Line.empty() || Line[0] != '[') return false;
    const size_t Thread = Line.find("[ThreadID: 0x");
    const size_t Data = Line.find(DataTag);
    if (Thread == std::string::npos || Data == std::string::npos || Thread > Data) return false;
    const size_t DataEnd = Line.find(']', Data + DataTag.size());
    if (DataEnd == std::string::npos || Line.compare(DataEnd + 1, ObjectTag.size(), ObjectTag) != 0)
        return false;
    const size_t Object = DataEnd + 1 + ObjectTag.size();
    const size_t ObjectEnd = Line.rfind(']');
    if (ObjectEnd == std::string::npos || ObjectEnd < Object) return false;
    const std::string Digits = Line.substr(ObjectEnd + 1);
    if (Digits.find_first_not_of("0123456789") != std::string::npos) return false;
    R.Type = Line.substr(Data + DataTag.size(), DataEnd - Data - DataTag.size());
    R.ObjectInfo = Line.substr(Object, ObjectEnd - Object);
    Length = Digits.empty() ? 0 : std::stoul(Digits);
    return true;
}

// The records of a log text from Offset on (the version block of a new file is skipped).
inline std::vector<TLogRecord> ParseLog(const std::string& All, size_t Offset = 0) {
    std::vector<TLogRecord> Result;
    size_t Pos = std::min(Offset, All.size());
    while (Pos < All.size()) {
        const size_t Eol = All.find("\r\n", Pos);
        if (Eol == std::string::npos) break;
        const std::string Line = All.substr(Pos, Eol - Pos);
        Pos = Eol + 2;
        TLogRecord R;
        size_t Len = 0;
        if (!ParseRecordHeader(Line, R, Len)) continue;
        if (Len > 0) {
            R.Body = All.substr(Pos, Len);
            Pos += Len + 2;
        }
        if (R.Body.rfind("Value: ", 0) == 0) {
            R.Text = R.Body.substr(7, R.Body.find("\r\n") - 7);
        } else if (R.Body.rfind("Value:#", 0) == 0) {
            // A value of several lines follows its "Value:#<n>\\<length>" line: its first line.
            const size_t First = R.Body.find("\r\n");
            if (First != std::string::npos) {
                const size_t End = R.Body.find("\r\n", First + 2);
                R.Text = R.Body.substr(First + 2, End == std::string::npos ? std::string::npos : End - First - 2);
            }
        }
        Result.push_back(R);
    }
    return Result;
}

// Reads the records appended to the host log (or to the given file) since the last read.
class TLogReader {
public:
    TLogReader() = default;
    explicit TLogReader(std::string FileName) : FFileName(std::move(FileName)) {}

    void Skip() { Read(); }

    std::vector<TLogRecord> Read() {
        const std::string All = ReadWholeFile(FFileName.empty() ? HostLogFileName() : FFileName);
        std::vector<TLogRecord> Result = ParseLog(All, FOffset);
        FOffset = All.size();
        return Result;
    }

private:
    std::string FFileName;
    size_t FOffset = 0;
};

inline testing::Matcher<const TLogRecord&> Rec(const std::string& Type,
                                               testing::Matcher<const std::string&> Text) {
    return testing::AllOf(testing::Field("Type", &TLogRecord::Type, Type),
                          testing::Field("Text", &TLogRecord::Text, Text));
}

inline const TLogRecord* FindRecord(const std::vector<TLogRecord>& Records, const std::string& Prefix) {
    for (const TLogRecord& R : Records)
        if (R.Text.rfind(Prefix, 0) == 0) return &R;
    return nullptr;
}

// ---- Waiting --------------------------------------------------------------------------------

// Polls Condition until it holds or TimeoutMs has passed.
inline bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 10000) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > Deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- Clients --------------------------------------------------------------------------------

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// A TCP connection to 127.0.0.1:Port with receive and send time-outs; -1 when refused.
int ConnectTo(int Port, int TimeoutMs = 5000);
// Whether a listener accepts connections on the port.
bool Accepts(int Port);
// Sends Request on a new connection and returns everything received until the server closes
// it (empty when the connection is refused).
std::string HttpExchange(int Port, const std::string& Request);
// The same over TLS, without checking the server's certificate; empty when the handshake fails.
std::string HttpsExchange(int Port, const std::string& Request);
// Reads until the peer closes or the receive time-out ends; the text received.
std::string ReadToEnd(int Socket);

// A reply split into status line, header lines and body.
struct THttpReply {
    std::string StatusLine;
    std::vector<std::string> Headers;
    std::string Body;
};
THttpReply ParseReply(const std::string& Raw);
// The value of the first header line Name + ": ", or "(none)".
std::string HeaderOf(const THttpReply& Reply, const std::string& Name);

}  // namespace hosttest
