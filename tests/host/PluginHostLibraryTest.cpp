// The plug-in library side of TPluginHost, on real test plug-ins (tests/fixtures), with the host
// log written to a file of its own and read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <thread>

#include "fixtures/TestPlugins.h"
#include "host/HostTestSupport.h"
#include "host/U_PluginHost.h"
#include "lib/KvLibUtils.h"
#include "log/U_LogFile.h"

using testing::AllOf;
using testing::ElementsAreArray;
using testing::EndsWith;
using testing::Field;

namespace {

using namespace hosttest;

// The file name the host asks the registry for when it loads by bare name; a fixture plug-in
// loaded by full path is registered under this same name.
const std::string PluginName = "libnpQuillPlugin.so";

// ---- The host log, switched on for this test program ----------------------------------------

std::unique_ptr<testsupport::TTestTempDir> GTemp;
// Set by the environment's SetUp and read through LogFilePath; the folder lives as long as GTemp.
fs::path GLogDir;

fs::path LogFilePath() { return GLogDir / "host.log"; }

// The log is switched on by a configuration file of this run that names a log file in a
// temporary folder.
class HostLogEnvironment : public testing::Environment {
public:
    // The steps run in this order so that the configuration file exists and its provider is set
    // before CreateHostLoger is called.
    void SetUp() override {
        ASSERT_NO_THROW(GTemp = std::make_unique<testsupport::TTestTempDir>("quill_test_host"));
        GLogDir = GTemp->Path();
        const std::string IniFile = (GLogDir / "host.ini").string();
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before anything reads it.
        std::ofstream(IniFile) << "[Log]\r\nFileName=" << LogFilePath().string() << "\r\n";
        // The lambda holds its own copy of the path, so it stays valid after SetUp returns.
        SetLogConfigFileProvider([IniFile] { return IniFile; });
        CreateHostLoger();
    }
    // The logger is freed before the temporary folder holding its file is removed.
    void TearDown() override {
        FreeHostLoger();
        GTemp.reset();
    }
};

// gtest takes ownership of the environment and runs its SetUp once before the first test and its
// TearDown after the last.
[[maybe_unused]] testing::Environment* const GHostLogEnvironment =
    testing::AddGlobalTestEnvironment(new HostLogEnvironment);

// ---- Fixture --------------------------------------------------------------------------------

// Every test starts and ends with an empty registry. A test plug-in other than the one beside
// the program is put in place by loading it by its full path first: the host's request by the
// bare name then finds it registered under the same file name.
class PluginHostLibrary : public testing::Test {
protected:
    // The registry must be empty when a test starts; the skip moves the reader past everything
    // logged so far, so each test sees only its own records.
    void SetUp() override {
        ASSERT_EQ(LibManager()->GetLibraries()->Count(), 0);
        Log.Skip();
    }
    void TearDown() override {
        // A leftover registration is reported as a failure and then cleared under the library
        // lock, deleting from the front until the list is empty. The manager's callbacks are reset
        // as well, so one failing test does not carry its state into the tests after it.
        TKvLibManager::TKvLibList* List = LibManager()->GetLibraries();
        EXPECT_EQ(List->Count(), 0) << "a test left a library registered";
        std::lock_guard<TCriticalSection> Lock(LibLock());
        while (List->Count() > 0) List->Delete(0);
        LibManager()->OnInfo = nullptr;
        LibManager()->OnError = nullptr;
    }
    TLogReader Log;
};

// ---- Loading and unloading ------------------------------------------------------------------

TEST_F(PluginHostLibrary, NotLoaded) {
    TPluginHost Host;
    // A non-empty start value shows that a failed command still clears the reply.
    std::string Reply = "stale";
    EXPECT_FALSE(Host.ProcessCommand("{}", Reply));
    EXPECT_EQ(Reply, "");
    EXPECT_THAT(Log.Read(), ElementsAre(Rec("Message", "Processing command..."),
                                        Rec("Error", "No executor! Library not loaded?")));
    EXPECT_FALSE(Host.IsLibraryLoaded());
    EXPECT_EQ(Host.GetLibraryPath(), "");
    EXPECT_EQ(Host.GetLibraryVersion(), "");
    // Unloading with nothing loaded returns false and, as the read below checks, logs nothing.
    EXPECT_FALSE(Host.UnloadPluginLibrary());
    EXPECT_THAT(Log.Read(), IsEmpty());
}

TEST_F(PluginHostLibrary, LoadsByBareNameRunsCommandsAndUnloads) {
    TPluginHost Host;
    ASSERT_TRUE(Host.LoadPluginLibrary());
    // Both sides are canonicalised so that two spellings of the same file's path still compare
    // equal.
    const std::string Expected = CanonicalPath(TestBinDir() + "/" + PluginName);
    EXPECT_EQ(CanonicalPath(Host.GetLibraryPath()), Expected);
    EXPECT_TRUE(Host.IsLibraryLoaded());
    EXPECT_EQ(Host.GetLibraryVersion(), QUILL_FIXTURE_VERSION);

    // The registry's report reaches the log sent by the manager, the version line by the host.
    const std::vector<TLogRecord> Loaded = Log.Read();
    // Loaded[0] comes from the manager's callback and Loaded[1] from the host itself; the
    // ObjectInfo checks below tell the two senders apart.
    ASSERT_THAT(Loaded, ElementsAre(Rec("Message", "Library loaded: " + PluginName),
                                    Rec("Message", std::string("Library version: ") + QUILL_FIXTURE_VERSION)));
    // The body carries the library path between a space and ": ".
    EXPECT_THAT(Loaded[0].Body, HasSubstr(" " + Host.GetLibraryPath() + ": "));
    EXPECT_THAT(Loaded[0].ObjectInfo, HasSubstr("TKvLibManager"));
    EXPECT_THAT(Loaded[1].ObjectInfo, HasSubstr("TPluginHost"));

    std::string Reply;
    ASSERT_TRUE(Host.ProcessCommand(R"({"cmd":"hello"})", Reply));
    EXPECT_EQ(Reply, R"(echo:{"cmd":"hello"})");
    EXPECT_THAT(Log.Read(), ElementsAre(Rec("Message", "Processing command..."),
                                        Rec("Message", "Command processed.")));

    EXPECT_TRUE(Host.UnloadPluginLibrary());
    EXPECT_THAT(Log.Read(), ElementsAre(Rec("Message", "Unloaded library " + PluginName)));
    EXPECT_FALSE(LibManager()->OnInfo) << "callbacks removed";
    EXPECT_FALSE(LibManager()->OnError);
    EXPECT_FALSE(Host.IsLibraryLoaded());
    EXPECT_EQ(Host.GetLibraryPath(), "");
    EXPECT_EQ(Host.GetLibraryVersion(), "");
    Reply = "stale";
    EXPECT_FALSE(Host.ProcessCommand("{}", Reply));
    EXPECT_EQ(Reply, "");
    EXPECT_THAT(Log.Read(), ElementsAre(Rec("Message", "Processing command..."),
                                        Rec("Error", "No executor! Library not loaded?")));
    EXPECT_FALSE(Host.UnloadPluginLibrary()) << "nothing left to release";
}

TEST_F(PluginHostLibrary, RegistryReportsGoToTheLogAtTheirLevel) {
    TPluginHost Host;
    // The callbacks are called directly with the manager as sender: an info report is logged as a
    // Message and an error as an Error, with the third argument appearing in the record's body.
    Host.LibManagerInfo(LibManager(), "Library loaded: x.so", "/some/x.so");
    Host.LibManagerError(LibManager(), "Failed to load library y.so", "(2) y.so: cannot open");
    const std::vector<TLogRecord> Records = Log.Read();
    ASSERT_THAT(Records, ElementsAre(Rec("Message", "Library loaded: x.so"),
                                     Rec("Error", "Failed to load library y.so")));
    EXPECT_THAT(Records[0].Body, HasSubstr(" /some/x.so: "));
    EXPECT_THAT(Records[1].Body, HasSubstr(" (2) y.so: cannot open: "));
    EXPECT_THAT(Records[1].ObjectInfo, HasSubstr("TKvLibManager"));
}

TEST_F(PluginHostLibrary, EntryPointsGetTheAgreedArguments) {
    TPluginHost Host;
    ASSERT_TRUE(Host.LoadPluginLibrary());
    // The recorder binds after the host's load, yet it expects one initialisation already counted
    // and no calls.
    TFixtureRecorder Recorder(PluginName);
    ASSERT_TRUE(Recorder.Bind());
    EXPECT_EQ(Recorder.Counts().Inits, 1);
    EXPECT_EQ(Recorder.Counts().Calls, 0);

    // A request of n bytes: size n + 1 and the same pointer in both calls, a null reply and a
    // size of 0 first, then a buffer of the size the first call reported.
    const std::string Request = "abc";
    std::string Reply;
    ASSERT_TRUE(Host.ProcessCommand(Request, Reply));
    EXPECT_EQ(Reply, "echo:abc");
    std::vector<FixtureCall> Calls = Recorder.Calls();
    ASSERT_EQ(Calls.size(), 2u);
    for (const FixtureCall& C : Calls) {
        // Pointer equality: the plug-in receives the request string's own buffer in both calls.
        EXPECT_EQ(C.Request, Request.c_str());
        // The 3 bytes of "abc" plus the terminating zero give size 4.
        EXPECT_EQ(C.RequestSize, 4);
        EXPECT_TRUE(C.RequestTerminated);
        EXPECT_EQ(std::string(C.RequestCopy, static_cast<size_t>(C.RequestCopyLen)), "abc");
        EXPECT_FALSE(C.ReplySizeIsNull);
    }
    EXPECT_EQ(Calls[0].ExchangeMode, 1);
    EXPECT_TRUE(Calls[0].ReplyIsNull);
    EXPECT_EQ(Calls[0].ReplySizeIn, 0);
    EXPECT_EQ(Calls[1].ExchangeMode, 2);
    EXPECT_FALSE(Calls[1].ReplyIsNull);
    // The second call's buffer size 8 is the length of "echo:abc", the size the first call
    // reported.
    EXPECT_EQ(Calls[1].ReplySizeIn, 8);

    // An empty request is one zero byte with size 1.
    Recorder.Reset();
    ASSERT_TRUE(Host.ProcessCommand("", Reply));
    EXPECT_EQ(Reply, "echo:");
    Calls = Recorder.Calls();
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].RequestSize, 1);
    EXPECT_TRUE(Calls[0].RequestTerminated);
    EXPECT_EQ(Calls[0].RequestCopyLen, 0);

    // Shutdown once; the slots are cleared when the last holder lets the library go.
    EXPECT_TRUE(Host.UnloadPluginLibrary());
    EXPECT_EQ(Recorder.Counts().Shutdowns, 1);
    // Giving up the recorder's hold lets the library go, after which the host has no executor
    // left.
    Recorder.Release();
    EXPECT_FALSE(Host.ProcessCommand("{}", Reply));
    const std::vector<TLogRecord> Records = Log.Read();
    EXPECT_THAT(FindRecord(Records, "No executor!"), testing::NotNull());
}

TEST_F(PluginHostLibrary, LibraryWithoutWSExecuteIsNotLoaded) {
    // The recorder binds the no_execute fixture by full path, which registers it under PluginName,
    // so the host's bare-name load finds this library.
    TFixtureRecorder Recorder(FixturePlugin("no_execute"));
    ASSERT_TRUE(Recorder.Bind());
    TPluginHost Host;
    EXPECT_FALSE(Host.LoadPluginLibrary());
    const std::vector<TLogRecord> Records = Log.Read();
    EXPECT_THAT(Records, ElementsAre(Rec("Error", "Failed to load procedures from " + PluginName)));
    EXPECT_EQ(Recorder.Counts().Inits, 0) << "never initialised";
    // RefCount 1 is the recorder's hold alone.
    EXPECT_EQ(LibManager()->FindByName(PluginName)->RefCount, 1) << "the host gave its hold back";

    std::string Reply;
    EXPECT_FALSE(Host.ProcessCommand("{}", Reply));
    EXPECT_THAT(Log.Read(), ElementsAre(Rec("Message", "Processing command..."),
                                        Rec("Error", "No executor! Library not loaded?")));
    EXPECT_EQ(Recorder.Counts().Calls, 0);
    EXPECT_FALSE(Host.UnloadPluginLibrary());
    EXPECT_EQ(Recorder.Counts().Shutdowns, 0);
    EXPECT_EQ(LibManager()->FindByName(PluginName)->RefCount, 1);
}

TEST_F(PluginHostLibrary, ExceptionsInInitializeAndShutdownAreLoggedAndDoNotFail) {
    // Registered with no procedure points and no names, only to put the throwing fixture in place;
    // the UnloadDynLibrary at the end gives this hold back.
    ASSERT_TRUE(LoadDynLibrary(FixturePlugin("throwing"), MakeProcPoints(), {}));
    TPluginHost Host;
    EXPECT_TRUE(Host.LoadPluginLibrary());
    // Both exceptions are only logged: the load and the unload still return true.
    EXPECT_THAT(Log.Read(), ElementsAre(Rec("Message", std::string("Library version: ") + QUILL_FIXTURE_VERSION),
                                        Rec("Error", AllOf(StartsWith("Library initialization: Exception "),
                                                           EndsWith(": initialization failed")))));
    EXPECT_TRUE(Host.UnloadPluginLibrary());
    EXPECT_THAT(Log.Read(), ElementsAre(Rec("Error", AllOf(StartsWith("Library shutdown: Exception "),
                                                           EndsWith(": shutdown failed")))));
    EXPECT_TRUE(UnloadDynLibrary(PluginName));
}

TEST_F(PluginHostLibrary, HostGoneWithoutUnloadIsForgottenByTheRegistry) {
    auto Host = std::make_unique<TPluginHost>();
    ASSERT_TRUE(Host->LoadPluginLibrary());
    TFixtureRecorder Recorder(PluginName);
    ASSERT_TRUE(Recorder.Bind());
    // The checks below expect the host's destruction alone to remove the manager's OnInfo callback
    // and the host's procedure points from the library.
    Host.reset();
    EXPECT_FALSE(LibManager()->OnInfo);
    TKvDynLibrary* Lib = LibManager()->FindByName(PluginName);
    ASSERT_NE(Lib, nullptr);
    EXPECT_EQ(Lib->Points->Count(), 1) << "only the recorder's variables are left to clear";
    Recorder.Release();
    EXPECT_TRUE(UnloadDynLibrary(PluginName));
}

// ---- The command exchange -------------------------------------------------------------------

TEST_F(PluginHostLibrary, CommandOutcomesOfTheTestPlugins) {
    using M = testing::Matcher<const TLogRecord&>;
    const M Processed = Rec("Message", "Command processed.");
    const M Preparing = Rec("Error", "ProcessCommand: Error preparing reply!");
    const M Receiving = Rec("Error", "ProcessCommand: Error receiving reply!");
    struct TCase {
        std::string Kind;
        std::string Request;
        bool Result;
        std::string Reply;
        int Calls;  // calls of WS_ExecuteEx; -1 where the plug-in keeps no record
        std::vector<M> Records;  // after "Processing command..."
        std::string Version;
    };
    const std::string V = QUILL_FIXTURE_VERSION;
    const std::vector<TCase> Cases = {
        {"echo", R"({"op":"sign","data":"0102"})", true, R"(echo:{"op":"sign","data":"0102"})", 2, {Processed}, V},
        {"echo", std::string("a\0b", 3), true, std::string("echo:a\0b", 8), 2, {Processed}, V},
        {"positive", "x", true, "echo:x", 2, {Processed}, V},
        {"fail_prepare", "x", false, "", 1, {Preparing}, V},
        {"top_bit", "x", false, "", 1, {Preparing}, V},
        {"fail_receive", "x", false, "", 2, {Receiving}, V},
        {"shrink", "x", true, std::string("abc\0\0", 5), 2, {Processed}, V},
        {"empty_reply", "x", true, "", 1, {Processed}, "0.0.0.0"},
        {"negative_size", "x", true, "", 1, {Processed}, V},
        {"throwing", "x", false, "", -1,
         {Rec("Error", AllOf(StartsWith("Processing error: Exception "),
                             EndsWith(": command rejected by the plug-in")))}, V},
        {"throwing", "42", false, "", -1,
         {Rec("Error", "Processing error: Exception EPluginException: Unknown exception raised in the plug-in library")}, V},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Kind + " " + testing::PrintToString(C.Request));
        TFixtureRecorder Recorder(FixturePlugin(C.Kind));
        // Cases with a call count bind the recorder. The others only register the fixture by full
        // path, and the UnloadDynLibrary after the host's unload gives that registration back.
        if (C.Calls >= 0) {
            ASSERT_TRUE(Recorder.Bind());
        } else {
            ASSERT_TRUE(LoadDynLibrary(FixturePlugin(C.Kind), MakeProcPoints(), {}));
        }
        TPluginHost Host;
        ASSERT_TRUE(Host.LoadPluginLibrary());
        // The load records are read here, so the read after the exchange holds only the exchange's
        // records.
        const std::vector<TLogRecord> LoadRecords = Log.Read();
        const TLogRecord* Version = FindRecord(LoadRecords, "Library version: ");
        ASSERT_NE(Version, nullptr);
        EXPECT_EQ(Version->Text, "Library version: " + C.Version);

        // Starting from "stale" shows the reply is overwritten in every case, failures included.
        std::string Reply = "stale";
        EXPECT_EQ(Host.ProcessCommand(C.Request, Reply), C.Result);
        EXPECT_EQ(Reply, C.Reply);
        std::vector<M> Expected = {Rec("Message", "Processing command...")};
        // Every case's records begin with "Processing command...", which is put here in front of
        // the case's own list.
        Expected.insert(Expected.end(), C.Records.begin(), C.Records.end());
        EXPECT_THAT(Log.Read(), ElementsAreArray(Expected));
        if (C.Calls >= 0) {
            EXPECT_EQ(Recorder.Counts().Calls, C.Calls);
        }

        EXPECT_TRUE(Host.UnloadPluginLibrary());
        if (C.Calls < 0) {
            EXPECT_TRUE(UnloadDynLibrary(PluginName));
        }
        // The recorder's hold goes after the host's unload, leaving the registry empty for the
        // next case and for TearDown.
        Recorder.Release();
        EXPECT_FALSE(Host.IsLibraryLoaded());
        // Drops whatever the unload and the release logged, so the next case's first read holds
        // only its own load records.
        Log.Skip();
    }
}

TEST_F(PluginHostLibrary, SixteenThreadsEachGetTheirOwnReply) {
    TPluginHost Host;
    ASSERT_TRUE(Host.LoadPluginLibrary());
    // 16 threads times 25 commands gives 400 commands, and every one of them must be echoed and
    // logged as processed.
    constexpr int Threads = 16;
    constexpr int Commands = 25;
    std::atomic<int> Wrong{0};
    std::latch Start(Threads);
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T) {
        Workers.emplace_back([&, T] {
            Start.arrive_and_wait();  // together, so that the calls overlap
            for (int N = 0; N < Commands; ++N) {
                // Each request names its thread and number and is padded with that thread's own
                // letter, 'a' to 'p', for (T*31 + N*7) % 200 characters: T = 3, N = 4 gives 121
                // 'd's. A reply handed to the wrong thread therefore fails that thread's echo
                // check.
                const std::string Request = "thread " + std::to_string(T) + " command " +
                                            std::to_string(N) + " " +
                                            std::string(static_cast<size_t>((T * 31 + N * 7) % 200), static_cast<char>('a' + T));
                std::string Reply;
                // Counts a failed call or a reply that is not this thread's own echo; the counter
                // is atomic because all threads add to it.
                if (!Host.ProcessCommand(Request, Reply) || Reply != "echo:" + Request) ++Wrong;
            }
        });
    }
    for (std::thread& W : Workers) W.join();
    EXPECT_EQ(Wrong.load(), 0);
    int Processed = 0;
    // One "Command processed." record is expected per command, so 400 in all.
    for (const TLogRecord& R : Log.Read()) Processed += R.Text == "Command processed." ? 1 : 0;
    EXPECT_EQ(Processed, Threads * Commands);
    EXPECT_TRUE(Host.UnloadPluginLibrary());
}

}  // namespace
