/*
 * Tests the tracer's text formatting and its file output: the static FormatValue and
 * FormatTimestamp, the record header built from trace and data ids, and the program description
 * written as the header block of each new file. The fixture pins the clock so every timestamp
 * equals TS. It also makes writes synchronous with a short retry delay and points the tracer at a
 * file in a private temporary folder. File tests read the written bytes back and compare them
 * whole, or split them with SplitTraceFile. Failure tests block the log folder with a regular file
 * and check the fallback error file under TMPDIR.
 */
#include <gtest/gtest.h>

#include "log/ICTracer.h"
#include "log/LogTestSupport.h"
#include "util/KvSysTools.h"

using namespace logtest;

namespace {

// The timestamp FormatTimestamp gives for FixedTime(): every field zero-padded, with milliseconds
// after a colon.
const std::string TS = "[2024.05.06 10:11:12:345]";

TDateTime FixedTime() { return EncodeDateTime(2024, 5, 6, 10, 11, 12, 345); }

class TracerTest : public ::testing::Test {
protected:
    void SetUp() override {
        T.SetSynchronous(true);
        T.RetryDelay = 1;
        T.SetFileName(Dir / "trace.log");
    }
    // Members are built in declaration order, so the fixed clock is set before the tracer exists
    // and is restored only after the tracer and the folder are gone.
    TFixedClock Clock{FixedTime()};
    TTempDir Dir;
    TICTracer T{"TestLog", "42"};
};

}  // namespace

TEST(ICTracerFormat, FormatValue) {
    struct Case {
        std::string Name, Value, Indent, Expected;
    };
    // A value with no CR LF is written as "Name: value". Otherwise "#n\len" follows the name,
    // where n counts the line ends that are not final and len is the byte length of the indented
    // body. For "a\r\n\r\nb\r\n" with two spaces, n is 2 and the body "  a\r\n  \r\n  b\r\n" is
    // 3+2+2+2+3+2 = 14 bytes.
    const std::vector<Case> Cases = {
        {"Result", "42", " ", "Result: 42"},
        {"Data", "a\r\nb", " ", "Data:#1\\6\r\n a\r\n b"},
        {"Data", "x\r\n", "", "Data:#0\\3\r\nx\r\n"},
        // Every piece gets the indent, empty lines included; nothing after a final line end.
        {"P", "a\r\n\r\nb\r\n", "  ", "P:#2\\14\r\n  a\r\n  \r\n  b\r\n"},
        // A lone CR or LF is no line break.
        {"V", "a\rb\nc", " ", "V: a\rb\nc"},
        {"Empty", "", " ", "Empty: "},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(TICTracer::FormatValue(C.Name, C.Value, C.Indent), C.Expected) << C.Name;
}

TEST(ICTracerFormat, FormatTimestampPadsEveryField) {
    EXPECT_EQ(TICTracer::FormatTimestamp(FixedTime()), TS);
    // A 6 ms value becomes "006", and one-digit months, days and hours get a leading zero.
    EXPECT_EQ(TICTracer::FormatTimestamp(EncodeDateTime(2024, 1, 2, 3, 4, 5, 6)), "[2024.01.02 03:04:05:006]");
}

TEST(ICTracerFormat, FormatRecordHeader) {
    TFixedClock Clock(FixedTime());
    TICTracer T("TestLog", "42");
    struct Case {
        std::string TraceID, DataID;
        int DataLen;
        std::string Expected;
    };
    // Each nonempty id gets its own bracket and a nonzero length follows them. A DataID with no
    // trace id and zero length is written bare, as "Call" shows.
    const std::vector<Case> Cases = {
        {"T1", "Call", 5, TS + "[TraceID: T1][DataID: Call]5\r\n"},
        {"", "Call", 0, TS + "Call\r\n"},
        {"", "", 7, TS + "7\r\n"},
        {"", "", 0, TS + "\r\n"},
        {"T1", "", 0, TS + "[TraceID: T1]\r\n"},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(T.FormatRecordHeader(C.TraceID, C.DataID, C.DataLen), C.Expected) << C.Expected;

    // The event fills the trace id only when the caller passes none; the next two checks show that
    // a given id wins over the event.
    T.OnGetTraceID = [&](TObject* Sender, std::string& ID) {
        EXPECT_EQ(Sender, &T);
        ID = "fromEvent";
    };
    EXPECT_EQ(T.FormatRecordHeader("", "D", 1), TS + "[TraceID: fromEvent][DataID: D]1\r\n");
    EXPECT_EQ(T.FormatRecordHeader("given", "D", 1), TS + "[TraceID: given][DataID: D]1\r\n");
}

TEST(ICTracerFormat, HeaderTextDescribesTheProgram) {
    TFixedClock Clock(FixedTime());
    TICTracer T("TestLog", "42");
    EXPECT_EQ(T.FullName, GetExeFullName());
    EXPECT_FALSE(T.FullName.empty());
    // The build time is checked only for its length, which must match the pattern "yyyy.mm.dd
    // hh:nn:ss".
    EXPECT_EQ(T.BuildTime.size(), std::string("yyyy.mm.dd hh:nn:ss").size());
    const std::string Expected = "TestLog:\r\n"
                                 "  LogType:      TestLog\r\n"
                                 "  Full name:    " + T.FullName + "\r\n"
                                 "  Version:      " + T.Version + "\r\n"
                                 "  Build time:   " + T.BuildTime + "\r\n"
                                 "  ID:           42\r\n";
    EXPECT_EQ(T.GetHeaderText(), Expected);
}

TEST_F(TracerTest, NewFileStartsWithTheVersionBlock) {
    const std::string Header = std::string(298, 'h') + "\r\n";  // 300 bytes
    T.OnGetHeaderText = [&](TObject* Sender, std::string& Text) {
        EXPECT_EQ(Sender, &T);
        Text = Header;
    };
    T.SetActive(true);
    T.WriteRecord("R1\r\n", nullptr, 0);
    T.WriteRecord("R2\r\n", nullptr, 0);
    // The version line carries the header's byte count: 298 'h' plus CR LF is 300. The block is
    // written once, before the first record, and later records follow directly.
    EXPECT_EQ(ReadAll(Dir / "trace.log"), Bom + TS + "VersionInfo\\300\r\n" + Header + "R1\r\nR2\r\n");
}

TEST_F(TracerTest, DefaultHeaderIsTheHeaderText) {
    T.Utf8 = false;
    // Without OnGetHeaderText the block holds GetHeaderText(), and with Utf8 off no byte order
    // mark comes first.
    T.SetActive(true);
    T.WriteRecord("R\r\n", nullptr, 0);
    const std::string Text = T.GetHeaderText();
    EXPECT_EQ(ReadAll(Dir / "trace.log"),
              TS + "VersionInfo\\" + std::to_string(Text.size()) + "\r\n" + Text + "R\r\n");
}

TEST_F(TracerTest, WriteRecordAddsALineEndOnlyAfterData) {
    T.OnGetHeaderText = [](TObject*, std::string& Text) { Text = ""; };
    T.SetActive(true);
    // With length 0 the data pointer is not read and no extra line end is added. With length 2
    // only "ab" of "abc" is written, followed by CR LF.
    T.WriteRecord("H\r\n", "ignored", 0);
    const std::string Data = "abc";
    T.WriteRecord("G3\r\n", Data.data(), 3);
    T.WriteRecord("", Data.data(), 2);
    EXPECT_EQ(SplitTraceFile(ReadAll(Dir / "trace.log")).Records, "H\r\nG3\r\nabc\r\nab\r\n");
}

TEST_F(TracerTest, InactiveTracerWritesNothing) {
    T.WriteRecord("H\r\n", "abc", 3);
    // Before SetActive(true) a record is neither buffered nor written, and nothing is created in
    // the folder.
    EXPECT_EQ(T.PendingSize(), 0);
    EXPECT_TRUE(ListTree(Dir.Path()).empty());
}

TEST_F(TracerTest, GivenUpWriteLandsInTheFallbackErrorFile) {
    TEnvGuard Tmp("TMPDIR", Dir / "tmp");
    // A regular file named "blocker" makes the folder "blocker" impossible to create, so every
    // write attempt fails.
    WriteAll(Dir / "blocker", "x");
    T.SetFileName(Dir / "blocker/trace.log");
    T.WriteAttempts = 2;
    T.SetActive(true);
    EXPECT_NO_THROW(T.WriteRecord("H\r\n", nullptr, 0));
    EXPECT_FALSE(T.Active());
    // After the attempts are used up the tracer switches itself off without throwing. Its report
    // goes to the error file instead of LastError.
    EXPECT_EQ(T.LastError(), "") << "OnError replaces the built-in report";

    const std::string ErrorLog = Dir / "tmp/Quill/TICTracer/Error.log";
    EXPECT_EQ(T.ErrorLogFileName(), ErrorLog);
    const std::string Line = ReadAll(ErrorLog);
    const std::string Prefix = TS + "->Error write to file \"" + Dir / "blocker/trace.log" +
                               "\" : Error create directory \"" + Dir / "blocker" + "\" : ";
    // The error file holds exactly one CR LF line: a timestamp, then "->", then the write error
    // wrapping the directory error.
    EXPECT_EQ(Line.rfind(Prefix, 0), 0u) << Line;
    ASSERT_GE(Line.size(), 2u);
    EXPECT_EQ(Line.substr(Line.size() - 2), "\r\n");
    EXPECT_EQ(Line.find("\r\n"), Line.size() - 2) << "one line";

    // A second failure run appends a second line.
    T.SetActive(true);
    T.WriteRecord("H\r\n", nullptr, 0);
    const std::string Two = ReadAll(ErrorLog);
    EXPECT_EQ(Two.substr(0, Line.size()), Line);
    // The first line is kept byte for byte, and the same prefix starts again right where it ended.
    EXPECT_EQ(Two.rfind(Prefix), Line.size());
}

TEST_F(TracerTest, UnwritableTemporaryFolderLeavesNoTrace) {
    WriteAll(Dir / "blocker", "x");
    // TMPDIR also lies under the blocking file, so the error file cannot be written either. The
    // test checks that this is swallowed and that nothing besides "blocker" appears.
    TEnvGuard Tmp("TMPDIR", Dir / "blocker/tmp");
    T.SetFileName(Dir / "blocker/trace.log");
    T.WriteAttempts = 1;
    T.SetActive(true);
    EXPECT_NO_THROW(T.WriteRecord("H\r\n", "abc", 3));
    EXPECT_FALSE(T.Active());
    EXPECT_EQ(ListTree(Dir.Path()), std::vector<std::string>{"blocker"});
    EXPECT_EQ(ReadAll(Dir / "blocker"), "x");
}
