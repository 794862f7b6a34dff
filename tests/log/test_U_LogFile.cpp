/*
 * Tests the process-wide host logger. CreateHostLoger builds one shared logger from the INI,
 * HostLog and HostLogException write through it, and FreeHostLoger releases it, after which every
 * call does nothing. ParseRecords splits a trace file back into records using each header's length
 * count, so tests can check bodies or counts without spelling out every byte. It fails the test at
 * the first byte that breaks the format. TearDown frees the logger before clearing the provider,
 * so each test starts with no host logger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "log/LogTestSupport.h"
#include "log/U_LogFile.h"

using namespace logtest;

namespace {

class TPluginHost : public TObject {};

const std::string TS = "[2024.05.06 10:11:12:345]";
// The header start of a record with no sender on thread 8000; the data identifier follows.
const std::string Anonymous = "[ThreadID: 0x1F40][DataID: ";

// Body excludes the CRLF that closes it. HasBody is true only when the header carried a length
// count.
struct TRecord {
    std::string TraceID, ThreadID, DataID, ObjectInfo, Body;
    bool HasBody = false;
};

// Reads "[Name: value]" at Pos; false when the text there is not such a block.
bool TakeBlock(const std::string& S, size_t& Pos, const std::string& Name, std::string& Value) {
    const std::string Open = "[" + Name + ": ";
    // Pos moves past the closing ']' only on success, so a failed optional block leaves it
    // unchanged; a value can never contain ']'.
    if (S.compare(Pos, Open.size(), Open) != 0) return false;
    const size_t Close = S.find(']', Pos + Open.size());
    if (Close == std::string::npos) return false;
    Value = S.substr(Pos + Open.size(), Close - Pos - Open.size());
    Pos = Close + 1;
    return true;
}

// Splits a run of trace records by their own length counts; fails the test on any byte that
// does not fit the record format.
std::vector<TRecord> ParseRecords(const std::string& S) {
    std::vector<TRecord> Records;
    size_t Pos = 0;
    while (Pos < S.size()) {
        TRecord R;
        // Assumes every stamp has the same length as TS: it must start with '[' and have ']' at
        // that length.
        if (S.compare(Pos, 1, "[") != 0 || S.size() < Pos + TS.size() || S[Pos + TS.size() - 1] != ']') {
            ADD_FAILURE() << "no time stamp at " << Pos;
            return Records;
        }
        Pos += TS.size();
        // TraceID is optional because it is present only with a sender, so a miss is not a
        // failure.
        TakeBlock(S, Pos, "TraceID", R.TraceID);
        if (!TakeBlock(S, Pos, "ThreadID", R.ThreadID) || !TakeBlock(S, Pos, "DataID", R.DataID)) {
            ADD_FAILURE() << "broken header at " << Pos;
            return Records;
        }
        const std::string Open = "[ObjectInfo: ";
        // ObjectInfo may hold quotes, but it ends at the first ']' after the block name.
        const size_t End = S.find("]", Pos + Open.size());
        if (S.compare(Pos, Open.size(), Open) != 0 || End == std::string::npos) {
            ADD_FAILURE() << "no object block at " << Pos;
            return Records;
        }
        R.ObjectInfo = S.substr(Pos + Open.size(), End - Pos - Open.size());
        Pos = End + 1;
        // Decimal digits right after the header give the body length; no digits means a
        // header-only record.
        size_t Digits = Pos;
        while (Digits < S.size() && isdigit(static_cast<unsigned char>(S[Digits]))) ++Digits;
        size_t Len = 0;
        if (Digits > Pos) {
            Len = std::stoul(S.substr(Pos, Digits - Pos));
            R.HasBody = true;
        }
        Pos = Digits;
        if (S.compare(Pos, 2, "\r\n") != 0) {
            ADD_FAILURE() << "header line does not end at " << Pos;
            return Records;
        }
        Pos += 2;
        if (R.HasBody) {
            // Exactly Len bytes later there must be a CRLF. A wrong count or a record written into
            // the middle of another fails here.
            if (S.size() < Pos + Len + 2 || S.compare(Pos + Len, 2, "\r\n") != 0) {
                ADD_FAILURE() << "body length does not match at " << Pos;
                return Records;
            }
            R.Body = S.substr(Pos, Len);
            Pos += Len + 2;
        }
        Records.push_back(R);
    }
    return Records;
}

class HostLogTest : public ::testing::Test {
protected:
    void SetUp() override { SetLogConfigFileProvider([Ini = Ini] { return Ini; }); }
    void TearDown() override {
        // The logger is freed before the provider is cleared, so nothing reads the configuration
        // after the test's INI is gone.
        FreeHostLoger();
        SetLogConfigFileProvider(nullptr);
    }
    // Creates the host logger with FileName configured (no INI file when empty).
    void Start(const std::string& FileName) {
        // With an empty FileName no INI is written at all, which leaves the logger without a name.
        if (!FileName.empty()) WriteAll(Ini, "[Log]\r\nFileName=" + FileName + "\r\n");
        CreateHostLoger();
    }
    std::string Records(const std::string& File) { return SplitTraceFile(ReadAll(File)).Records; }

    TFixedClock Clock{EncodeDateTime(2024, 5, 6, 10, 11, 12, 345)};
    TThreadIdGuard Tid{8000};
    TTempDir Dir;
    const std::string Ini = Dir / "quill.ini";
    const std::string Log = Dir / "host.log";
};

}  // namespace

TEST_F(HostLogTest, LevelChoosesTheRecordTypeAndFourIsNeverWritten) {
    Start(Log);
    ASSERT_TRUE(HostLogIsActive());
    EXPECT_EQ(HostLogFileName(), Log);
    std::string Expected;
    for (int Level : {0, 1, 2, 3, 4, 5, 255}) {
        const std::string Text = "L" + std::to_string(Level);
        HostLog(nullptr, Text, static_cast<uint8_t>(Level));
        if (Level == 4) continue;
        // Level 0 gives Error, every other written level gives Message, and level 4 is skipped.
        // The count is 7 bytes of "Value: " + the text + 2 for CRLF; for "L0" that is 11.
        Expected += TS + Anonymous + (Level == 0 ? "Error" : "Message") + "][ObjectInfo: ]" +
                    std::to_string(9 + Text.size()) + "\r\nValue: " + Text + "\r\n\r\n";
    }
    EXPECT_EQ(Records(Log), Expected);
}

TEST_F(HostLogTest, DetailBecomesAParameterWithoutValue) {
    Start(Log);
    TPluginHost Host;
    // The detail text becomes a parameter name with an empty value. 80 = "Value: Current
    // settings\r\n" (25) + "Params:#1\41\r\n" (14) + the indented lines " HTTP Port: 11754\r\n"
    // (19) and " HTTPS Port: 11755: \r\n" (22).
    HostLog(&Host, "Current settings", 2, "HTTP Port: 11754\r\nHTTPS Port: 11755");
    const std::string ID = "TPluginHost(" + PointerToStr(&Host) + ")";
    EXPECT_EQ(Records(Log), TS + "[TraceID: " + ID + "][ThreadID: 0x1F40][DataID: Message][ObjectInfo: Object=\"" +
                                ID + "\"]80\r\n"
                                "Value: Current settings\r\n"
                                "Params:#1\\41\r\n HTTP Port: 11754\r\n HTTPS Port: 11755: \r\n\r\n");
}

TEST_F(HostLogTest, EmptyTextAndDetailGiveOnlyTheHeaderLine) {
    Start(Log);
    HostLog(nullptr, "", 2, "");
    HostLog(nullptr, "", 0);
    // Empty text and detail leave only the header line; level 0 still makes it an Error.
    EXPECT_EQ(Records(Log), TS + Anonymous + "Message][ObjectInfo: ]\r\n" + TS + Anonymous + "Error][ObjectInfo: ]\r\n");
}

TEST_F(HostLogTest, ExceptionsAreLoggedAsErrorsWithTheirClass) {
    Start(Log);
    HostLogException(nullptr, "Processing error", EKvLoger("disk full"));
    HostLogException(nullptr, "", EKvPluginLoger("bad"));
    HostLogException(nullptr, "", std::runtime_error("plain"));
    const std::vector<TRecord> R = ParseRecords(Records(Log));
    ASSERT_EQ(R.size(), 3u);
    for (const TRecord& Rec : R) EXPECT_EQ(Rec.DataID, "Error");
    // The body is "context: Exception <class>: message", and an empty context drops the "context:
    // " part.
    EXPECT_EQ(R[0].Body, "Value: Processing error: Exception EKvLoger: disk full\r\n");
    EXPECT_EQ(R[1].Body, "Value: Exception EKvPluginLoger: bad\r\n");
    // The class name printed for std::runtime_error depends on the library, so only the prefix and
    // the message suffix are checked.
    EXPECT_EQ(R[2].Body.rfind("Value: Exception ", 0), 0u);
    EXPECT_EQ(R[2].Body.substr(R[2].Body.size() - 9), ": plain\r\n");
}

TEST_F(HostLogTest, WithoutConfigurationNothingIsCreated) {
    Start("");
    EXPECT_FALSE(HostLogIsActive());
    // The logger exists but stays off, and it reports its default name.
    EXPECT_EQ(HostLogFileName(), "C:\\Log.log");
    HostLog(nullptr, "text", 0, "detail");
    HostLogException(nullptr, "ctx", EKvLoger("x"));
    // Not even an INI is in the folder, since Start("") writes none.
    EXPECT_TRUE(ListTree(Dir.Path()).empty());
}

TEST_F(HostLogTest, CallsBeforeCreationAndAfterReleaseDoNothing) {
    // No host logger exists before CreateHostLoger, so the INI written next has not been read yet.
    ASSERT_EQ(HostLoger(), nullptr);
    WriteAll(Ini, "[Log]\r\nFileName=" + Log + "\r\n");
    HostLog(nullptr, "too early", 0);
    EXPECT_FALSE(Exists(Log));
    EXPECT_FALSE(HostLogIsActive());

    CreateHostLoger();
    ASSERT_NE(HostLoger(), nullptr);
    HostLog(nullptr, "one");
    const std::string Before = ReadAll(Log);
    FreeHostLoger();
    EXPECT_EQ(HostLoger(), nullptr);
    HostLog(nullptr, "too late", 0);
    HostLogException(nullptr, "late", EKvLoger("x"));
    EXPECT_EQ(ReadAll(Log), Before);
    EXPECT_FALSE(HostLogIsActive());
    // After release the file name is empty, not the default an inactive logger reports.
    EXPECT_EQ(HostLogFileName(), "");
    // Only the record written between create and release is in the file.
    EXPECT_EQ(ParseRecords(Records(Log)).size(), 1u);
}

TEST_F(HostLogTest, EachRunStartsAFileOfItsOwn) {
    WriteAll(Log, "earlier run\r\n");
    Start(Log);
    HostLog(nullptr, "new run");
    // An existing log file is left untouched, and this run's records go to a numbered sibling,
    // host_1.log.
    EXPECT_EQ(ReadAll(Log), "earlier run\r\n");
    const std::vector<TRecord> R = ParseRecords(Records(Dir / "host_1.log"));
    ASSERT_EQ(R.size(), 1u);
    EXPECT_EQ(R[0].Body, "Value: new run\r\n");
}

TEST_F(HostLogTest, DateInTheNameIsTakenAtStartUp) {
    // The logger starts one second before midnight, so %Date% gives the 6th.
    Clock.Set(EncodeDateTime(2024, 5, 6, 23, 59, 59, 0));
    Start(Dir / "host_%Date%.log");
    HostLog(nullptr, "before");
    Clock.Set(EncodeDateTime(2024, 5, 7, 0, 0, 1, 0));
    HostLog(nullptr, "after");
    EXPECT_EQ(ParseRecords(Records(Dir / "host_20240506.log")).size(), 2u);
    EXPECT_FALSE(Exists(Dir / "host_20240507.log"));
}

TEST_F(HostLogTest, UnwritableLogIsRetriedThenNotedAndSwitchedOff) {
    // TMPDIR points into Dir, so the tracer's Error.log lands where the test can read it.
    TEnvGuard Tmp("TMPDIR", Dir / "tmp");
    WriteAll(Dir / "blocker", "x");
    // "blocker" is a regular file, so the folder for host.log cannot be created.
    Start(Dir / "blocker/host.log");
    ASSERT_TRUE(HostLogIsActive());
    // Few attempts with a short delay keep the retries brief.
    HostLoger()->Tracer()->WriteAttempts = 3;
    HostLoger()->Tracer()->RetryDelay = 1;

    // The write failure is absorbed: HostLog does not throw, and the logger switches itself off.
    EXPECT_NO_THROW(HostLog(nullptr, "first", 0));
    EXPECT_FALSE(HostLogIsActive());
    const std::string ErrorLog = Dir / "tmp/Quill/TPluginICTracer/Error.log";
    const std::string Line = ReadAll(ErrorLog);
    EXPECT_NE(Line.find("->Error write to file \"" + Dir / "blocker/host.log" + "\" : Error create directory"),
              std::string::npos)
        << Line;

    // Off for the rest of the run: nothing is tried or noted again.
    HostLog(nullptr, "second", 0);
    // The error note is not written a second time.
    EXPECT_EQ(ReadAll(ErrorLog), Line);
    // The blocking file keeps its content.
    EXPECT_EQ(ReadAll(Dir / "blocker"), "x");
}

TEST_F(HostLogTest, ManyThreadsLoggingAtOnceNeverInterleave) {
    Start(Log);
    constexpr int Threads = 8;
    constexpr int PerThread = 150;
    // I % 37 varies the text length, so records differ in size and any interleaving would break
    // the length counts.
    auto TextOf = [](int T, int I) { return "T" + std::to_string(T) + " I" + std::to_string(I) + " " + std::string(I % 37, 'x'); };
    auto DetailOf = [](int T, int I) { return "line1 " + std::to_string(T) + "/" + std::to_string(I) + "\r\nline2"; };
    std::vector<std::thread> Pool;
    for (int T = 0; T < Threads; ++T)
        Pool.emplace_back([&, T] {
            // Each thread has its own id, 0x100 + T, so records can be traced back to their
            // writer.
            TThreadIdGuard Id(0x100 + T);
            for (int I = 0; I < PerThread; ++I) HostLog(nullptr, TextOf(T, I), 2, DetailOf(T, I));
        });
    for (auto& Th : Pool) Th.join();

    const std::vector<TRecord> R = ParseRecords(Records(Log));
    ASSERT_EQ(R.size(), static_cast<size_t>(Threads * PerThread));
    std::vector<int> Next(Threads, 0);
    for (const TRecord& Rec : R) {
        int T = -1, I = -1;
        ASSERT_EQ(std::sscanf(Rec.Body.c_str(), "Value: T%d I%d", &T, &I), 2) << Rec.Body;
        ASSERT_TRUE(T >= 0 && T < Threads);
        char Tid[16];
        std::snprintf(Tid, sizeof Tid, "0x%04X", 0x100 + T);
        EXPECT_EQ(Rec.ThreadID, Tid);
        // Records of one thread must appear in the order that thread wrote them.
        EXPECT_EQ(I, Next[T]++);
        const std::string Params = TICTracer::FormatValue("Params", DetailOf(T, I) + ": \r\n", " ");
        EXPECT_EQ(Rec.Body, "Value: " + TextOf(T, I) + "\r\n" + Params);
    }
}

TEST_F(HostLogTest, ReleaseWhileOtherThreadsLogIsSafe) {
    Start(Log);
    std::atomic<int> Written{0};
    std::vector<std::thread> Pool;
    for (int T = 0; T < 4; ++T)
        Pool.emplace_back([&] {
            // Four threads of 400 calls each cap the file at 1600 records.
            for (int I = 0; I < 400; ++I) {
                HostLog(nullptr, "record", 2, "detail");
                Written.fetch_add(1);
            }
        });
    // Release once some records are in, while the threads keep calling.
    for (int I = 0; I < 500 && Written.load() < 100; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FreeHostLoger();
    for (auto& Th : Pool) Th.join();
    const std::vector<TRecord> R = ParseRecords(Records(Log));
    // Calls after release write nothing, so the count is at most 1600; every record that did land
    // must be whole.
    EXPECT_LE(R.size(), 1600u);
    for (const TRecord& Rec : R) EXPECT_EQ(Rec.Body, "Value: record\r\nParams:#1\\11\r\n detail: \r\n");
}
