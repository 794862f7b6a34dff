/*
 * Tests the plugin logger base. It takes a log file name from the FileName key of the [Log]
 * section in an INI file chosen by a provider, expands that name once, and only then switches its
 * tracer on. The fixture points the provider at a temporary INI and pins the clock and the thread
 * id. Each test then reads the trace file's records back and compares them byte for byte. The free
 * formatting functions for parameters, values, pointers and trace types are checked directly, with
 * no logger.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "log/KvPluginLogerBase.h"
#include "log/LogTestSupport.h"
#include "platform/FileSys.h"
#include "util/OsUtils.h"

using namespace logtest;

namespace {

// Named like the host's controller: the trace shows class names only.
class TPluginHost : public TObject {};
// Used as a sender, so its class name shows in TraceID, ObjectInfo and the Create/Destroy data
// identifiers.
class TWidget : public TObject {};

// The stamp that the fixture's fixed clock, 2024-05-06 10:11:12.345, gives each record; every
// expected record starts with it.
const std::string TS = "[2024.05.06 10:11:12:345]";

// Formats an address as upper-case hex, zero-padded to at least Digits; longer addresses keep all
// their digits. With a width of 4 this builds the same text the logger puts after "0x" in trace
// IDs.
std::string Hex(const void* P, int Digits) {
    char Buf[40];
    std::snprintf(Buf, sizeof Buf, "%0*llX", Digits,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(P)));
    return Buf;
}

// Every test gets its own temporary folder, an INI path and a log path inside it, a fixed clock
// and thread id 8000.
class PluginLogerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The init-capture copies the INI path, so the provider returns the same name for as long
        // as it is installed.
        SetLogConfigFileProvider([Ini = Ini] { return Ini; });
    }
    // Clearing the provider sends later configuration reads back to the default INI beside the
    // executable.
    void TearDown() override { SetLogConfigFileProvider(nullptr); }

    void Configure(const std::string& FileName) {
        // A [Server] key comes before [Log], so only a reader that honours sections finds
        // FileName; lines end in CRLF.
        WriteAll(Ini, "[Server]\r\nIdleTime=300\r\n[Log]\r\nFileName=" + FileName + "\r\n");
    }
    // The records of the log file, after its version block.
    std::string Records() { return SplitTraceFile(ReadAll(Log)).Records; }

    TFixedClock Clock{EncodeDateTime(2024, 5, 6, 10, 11, 12, 345)};
    // Thread id 8000 is written as "0x1F40" in every record of these tests.
    TThreadIdGuard Tid{8000};
    TTempDir Dir;
    // Ini and Log are built from Dir, so they must stay declared after it for member
    // initialisation order.
    const std::string Ini = Dir / "quill.ini";
    const std::string Log = Dir / "trace.log";
};

}  // namespace

TEST_F(PluginLogerTest, WithoutAConfiguredNameNothingIsWritten) {
    // An empty Content stands for "no INI at all", as distinct from an INI holding only a blank
    // line.
    const std::vector<std::pair<const char*, std::string>> Cases = {
        {"no file", ""},
        {"empty file", "\r\n"},
        {"other section", "[Server]\r\nFileName=" + Log + "\r\n"},
        {"key missing", "[Log]\r\nLevel=3\r\n"},
        {"empty value", "[Log]\r\nFileName=\r\n"},
    };
    for (const auto& [What, Content] : Cases) {
        SCOPED_TRACE(What);
        if (Content.empty())
            std::filesystem::remove(Ini);
        else
            WriteAll(Ini, Content);
        // A fresh logger for each case, so each one reads that case's INI.
        TKvPluginLogerBase L;
        // The configuration is read lazily: ConfigLoaded only turns true once IsActive has needed
        // it.
        EXPECT_FALSE(L.ConfigLoaded());
        EXPECT_FALSE(L.IsActive());
        EXPECT_TRUE(L.ConfigLoaded());
        // With no usable name, the logger still reports its default file name, but stays off.
        EXPECT_EQ(L.GetFileName(), "C:\\Log.log");
        L.Trace(nullptr, ttMessage, "text", {}, {});
        L.TraceError(nullptr, "text");
        // Neither trace call queues anything while the tracer is off.
        EXPECT_EQ(L.Tracer()->PendingSize(), 0);
        const std::vector<std::string> Left = ListTree(Dir.Path());
        // Only the INI may be left behind; no log file or folder may be created.
        EXPECT_TRUE(Left.empty() || Left == std::vector<std::string>{"quill.ini"});
    }
}

TEST_F(PluginLogerTest, ConfiguredNameIsExpandedOnceAndSwitchesTheTracerOn) {
    Configure(Dir / "trace_%Date%.log");
    TKvPluginLogerBase L;
    EXPECT_TRUE(L.IsActive());
    // %Date% becomes the fixed clock's date as yyyymmdd.
    EXPECT_EQ(L.GetFileName(), Dir / "trace_20240506.log");
    EXPECT_EQ(L.Tracer()->TimeUnit(), 0) << "the date is fixed at start-up";

    // A name configured later takes effect at the next start only.
    Configure(Dir / "other.log");
    // Moving past midnight would change %Date% if it were expanded again.
    Clock.Set(EncodeDateTime(2024, 5, 7, 0, 0, 1, 0));
    L.TraceMessage(nullptr, "after midnight");
    EXPECT_EQ(L.GetFileName(), Dir / "trace_20240506.log");
    // The record after midnight still goes to the file named at start-up, and the newly configured
    // name is never used.
    EXPECT_TRUE(Exists(Dir / "trace_20240506.log"));
    EXPECT_FALSE(Exists(Dir / "other.log"));
}

TEST_F(PluginLogerTest, ConfigurationSourcesAndTracerSettings) {
    EXPECT_EQ(TKvPluginLogerBase::GetConfigSection(), "Log");
    EXPECT_EQ(TKvPluginLogerBase::GetConfigKey(), "FileName");
    EXPECT_EQ(TKvPluginLogerBase::GetConfigFileName(), Ini);
    Configure("x.log");
    EXPECT_EQ(TKvPluginLogerBase::ReadConfigFileName(), "x.log");
    SetLogConfigFileProvider(nullptr);
    // With no provider, the configuration file is the executable's full name with its extension
    // changed to .ini.
    EXPECT_EQ(TKvPluginLogerBase::GetConfigFileName(), ChangeFileExt(GetExeFullName(), ".ini"));

    TKvPluginLogerBase L;
    TICTracer* T = L.Tracer();
    ASSERT_NE(T, nullptr);
    EXPECT_EQ(T->ClassName(), "TPluginICTracer");
    EXPECT_EQ(T->LogType, "QuillPluginTracer");
    // The tracer ID is the executable's load address in decimal.
    EXPECT_EQ(T->ID, std::to_string(static_cast<uint64_t>(GetExecutableLoadAddress())));
    EXPECT_TRUE(T->Synchronous());
    // With error mode 1 and DeactivateOnError, a failed write switches the tracer off; the failure
    // is noted in Error.log under the temp folder's Quill/TPluginICTracer.
    EXPECT_EQ(T->ErrorMode, 1);
    EXPECT_TRUE(T->DeactivateOnError);
    EXPECT_EQ(T->ErrorLogFileName(), NormalizePath(GetTempDir() + "/Quill/TPluginICTracer/Error.log"));

    const std::string Header = T->GetHeaderText();
    const std::string Tail = "  ID:           " + T->ID + "\r\n  Host Name:    " + GetMachineName() +
                             "\r\n  OS Version:   " + GetOSDescription() + "\r\n";
    // The header must end with the ID, host name and OS lines. The rfind at position 0 below
    // checks that it starts with the LogType block.
    ASSERT_GE(Header.size(), Tail.size());
    EXPECT_EQ(Header.substr(Header.size() - Tail.size()), Tail);
    EXPECT_EQ(Header.rfind("QuillPluginTracer:\r\n  LogType:      QuillPluginTracer\r\n", 0), 0u);
}

TEST_F(PluginLogerTest, MessageRecordsAreByteExact) {
    Configure(Log);
    TKvPluginLogerBase L;
    L.Trace(nullptr, ttMessage, "Data:", {"abc"}, {});
    L.Trace(nullptr, ttMessage, "", {}, {});
    // The count 35 is the body size: "Value: Data:\r\n" (14) + "Params:#1\8\r\n" (13) + " abc:
    // \r\n" (8). A trace with no text and no parameters has neither a count nor a body.
    EXPECT_EQ(Records(),
              TS + "[ThreadID: 0x1F40][DataID: Message][ObjectInfo: ]35\r\n"
                   "Value: Data:\r\nParams:#1\\8\r\n abc: \r\n\r\n" +
              TS + "[ThreadID: 0x1F40][DataID: Message][ObjectInfo: ]\r\n");
}

TEST_F(PluginLogerTest, SenderAndThreadBlocks) {
    Configure(Log);
    TKvPluginLogerBase L;
    TPluginHost Host;
    // Thread 123 is written as 0x007B, padded to four hex digits.
    TThreadIdGuard Small(123);
    L.TraceMessage(&Host, "");
    const std::string ID = "TPluginHost(0x" + Hex(&Host, 4) + ")";
    EXPECT_EQ(L.GetTraceID(&Host), ID);
    EXPECT_EQ(L.GetObjectInfo(&Host), "Object=\"" + ID + "\"");
    EXPECT_EQ(L.GetTraceID(nullptr), "");
    EXPECT_EQ(L.GetObjectInfo(nullptr), "");
    // A TraceID block appears only when there is a sender, and it comes before ThreadID.
    EXPECT_EQ(Records(), TS + "[TraceID: " + ID + "][ThreadID: 0x007B][DataID: Message][ObjectInfo: Object=\"" +
                             ID + "\"]\r\n");
}

TEST_F(PluginLogerTest, EveryTraceTypeHasItsDataIdentifierAndBody) {
    Configure(Log);
    TWidget W;
    const std::string ID = "TWidget(0x" + Hex(&W, 4) + ")";
    const std::string Params = "Params:#1\\8\r\n a: 42\r\n";
    struct Case {
        TKvLogerTraceType Type;
        std::string DataID;
        std::string Body;
    };
    const std::vector<Case> Cases = {
        {ttStartExecFunction, "StartExecFunction Open", Params},
        {ttEndExecFunction, "EndExecFunction Open", "Result: 42\r\n"},
        {ttMessage, "Message", "Value: Open\r\n" + Params},
        {ttError, "Error", "Value: Open\r\n" + Params},
        {ttSetProperty, "SetProperty Open", "Value: 42\r\n"},
        {ttGetProperty, "GetProperty Open", "Result: 42\r\n"},
        {ttCreate, "Create TWidget", Params},
        {ttDestroy, "Destroy TWidget", ""},
    };
    std::string Expected;
    {
        TKvPluginLogerBase L;
        for (const Case& C : Cases) {
            L.Trace(&W, C.Type, "Open", {"a"}, {TVarRec(42)});
            Expected += TS + "[TraceID: " + ID + "][ThreadID: 0x1F40][DataID: " + C.DataID +
                        "][ObjectInfo: Object=\"" + ID + "\"]";
            // The length count and the extra CRLF after the body are written only when there is a
            // body.
            Expected += C.Body.empty() ? "\r\n" : std::to_string(C.Body.size()) + "\r\n" + C.Body + "\r\n";
        }
    }
    EXPECT_EQ(Records(), Expected);
}

TEST_F(PluginLogerTest, ResultOfAFunctionAndEmptyResults) {
    Configure(Log);
    TKvPluginLogerBase L;
    L.Trace(nullptr, ttEndExecFunction, "Open", {}, {TVarRec(42)});
    L.Trace(nullptr, ttEndExecFunction, "Close", {}, {});
    L.Trace(nullptr, ttStartExecFunction, "Run", {}, {});
    // 12 is the length of "Result: 42\r\n". An EndExecFunction with no values, like a
    // StartExecFunction with no parameters, writes only the header line.
    EXPECT_EQ(Records(), TS + "[ThreadID: 0x1F40][DataID: EndExecFunction Open][ObjectInfo: ]12\r\nResult: 42\r\n\r\n" +
                             TS + "[ThreadID: 0x1F40][DataID: EndExecFunction Close][ObjectInfo: ]\r\n" +
                             TS + "[ThreadID: 0x1F40][DataID: StartExecFunction Run][ObjectInfo: ]\r\n");
}

TEST(PluginLogerFormat, FormatParams) {
    struct Case {
        const char* What;
        std::vector<std::string> Names;
        std::vector<TVarRec> Values;
        std::string Expected;
    };
    // Names beyond the values get an empty value, and values beyond the names are called ParamN by
    // 1-based position. Bools print as TRUE/FALSE. A value with line breaks becomes a "name:#1\8"
    // block whose lines are each indented by one space.
    const std::vector<Case> Cases = {
        {"none", {}, {}, ""},
        {"more names", {"a", "b", "c"}, {TVarRec(1)}, "a: 1\r\nb: \r\nc: \r\n"},
        {"more values", {}, {TVarRec(1), TVarRec("x")}, "Param1: 1\r\nParam2: x\r\n"},
        {"second unnamed", {"n"}, {TVarRec(true), TVarRec(int64_t(-5))}, "n: TRUE\r\nParam2: -5\r\n"},
        {"multi-line value", {"m"}, {TVarRec("l1\r\nl2")}, "m:#1\\8\r\n l1\r\n l2\r\n"},
    };
    for (const Case& C : Cases) EXPECT_EQ(FormatParams(C.Names, C.Values), C.Expected) << C.What;
}

TEST(PluginLogerFormat, ValueToText) {
    TWidget W;
    const void* P = reinterpret_cast<const void*>(uintptr_t{0x1234});
    // A raw pointer is printed at the full pointer width, two hex digits per byte.
    const int Width = static_cast<int>(sizeof(void*) * 2);
    EXPECT_EQ(ValueToText(TVarRec(static_cast<const TObject*>(&W))),
              "Object=\"TWidget(0x" + Hex(&W, 4) + ")\"");
    // An object pointer prints as Object="Class(0x…)", and a null object prints as nothing.
    EXPECT_EQ(ValueToText(TVarRec(static_cast<const TObject*>(nullptr))), "");
    EXPECT_EQ(ValueToText(TVarRec(P)), "Pointer(" + Hex(P, Width) + ")");
    // Unlike PointerToStr, raw pointers are always padded to the full width.
    EXPECT_EQ(ValueToText(TVarRec(P)).size(), std::string("Pointer()").size() + Width);
    EXPECT_EQ(ValueToText(TVarRec(42)), "42");
    EXPECT_EQ(ValueToText(TVarRec("text")), "text");
    EXPECT_EQ(ValueToText(TVarRec(false)), "FALSE");
}

TEST(PluginLogerFormat, PointerToStr) {
    struct Case {
        uintptr_t Address;
        const char* Expected;
    };
    // Addresses get a 0x prefix and upper-case digits, padded to at least four digits; longer ones
    // keep every digit.
    const std::vector<Case> Cases = {
        {0, "0x0000"}, {0x7B, "0x007B"}, {0xABCD, "0xABCD"}, {0x1234567, "0x1234567"},
        {uintptr_t{0xABCDEF0123}, "0xABCDEF0123"},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(PointerToStr(reinterpret_cast<const void*>(C.Address)), C.Expected);
}

TEST(PluginLogerFormat, TraceTypeToString) {
    const std::vector<std::pair<TKvLogerTraceType, const char*>> Cases = {
        {ttStartExecFunction, "StartExecFunction"}, {ttEndExecFunction, "EndExecFunction"},
        {ttMessage, "Message"},                     {ttError, "Error"},
        {ttSetProperty, "SetProperty"},             {ttGetProperty, "GetProperty"},
        {ttCreate, "Create"},                       {ttDestroy, "Destroy"},
    };
    for (const auto& [Type, Text] : Cases) EXPECT_EQ(TraceTypeToString(Type), Text);

    // 8 and -1 lie just outside the eight listed types.
    for (int Bad : {8, -1}) {
        try {
            TraceTypeToString(static_cast<TKvLogerTraceType>(Bad));
            ADD_FAILURE() << "no exception for " << Bad;
        } catch (const EKvPluginLoger& E) {
            // The exception message names the bad value and the function.
            EXPECT_EQ(E.Message(), "Wrong TraceType " + std::to_string(Bad) + " on TraceTypeToString");
        }
    }
}
