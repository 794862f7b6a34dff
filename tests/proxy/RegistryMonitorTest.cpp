// The registry change monitor: a real monitor thread over a real store in a temporary folder,
// changes made by the quill-reg tool in another process, the test's main thread serving the
// main-thread queue, and the log lines read back from a real host log file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Registry.h"
#include "proxy/ProxyTestSupport.h"
#include "proxy/U_RegistryMonitor.h"
#include "settings/SettingsTestSupport.h"

namespace {

const std::string InternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

class RegistryMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainThread();
        ASSERT_TRUE(TRegistry().CreateKey(InternetSettingsKey + "Sub"));
    }
    void TearDown() override {
        if (Monitor) Stop();
    }

    // Creates the monitor suspended, sets it up as its owner does, and starts it.
    void Start(const std::string& Key, std::function<void(TObject*)> Handler = nullptr) {
        Monitor = std::make_unique<TRegMonThread>(true);
        Monitor->FKey = Key;
        Monitor->OnChange = Handler ? std::move(Handler) : [this](TObject* Sender) {
            ++Changes;
            if (!IsMainThread()) ++OffMainThread;
            LastSender = Sender;
        };
        Monitor->Start();
    }
    // The start line is logged once the notification is armed.
    bool WaitStarted() {
        return PumpUntil([&] { return FileContains(Dir / "host.log", "Starting registry monitor..."); });
    }
    void Stop() {
        Monitor->StopMonitor();
        Monitor->WaitFor();
        Monitor.reset();
    }
    static void Tool(const std::vector<std::string>& Args) {
        const TToolResult R = RunQuillReg(Args);
        ASSERT_EQ(R.ExitCode, 0) << R.Err;
    }
    static std::vector<std::string> Texts(const std::vector<TLogRecord>& Records) {
        std::vector<std::string> Result;
        for (const TLogRecord& R : Records) Result.push_back(R.Text);
        return Result;
    }

    TTempDir Dir;
    TEnvOverride Root{"QUILL_REGISTRY_ROOT", (Dir / "registry").c_str()};
    TLogCapture Log{Dir};
    std::unique_ptr<TRegMonThread> Monitor;
    int Changes = 0;
    int OffMainThread = 0;
    TObject* LastSender = nullptr;
};

TEST_F(RegistryMonitorTest, ReportsAWriteFromAnotherProcessOnTheMainThread) {
    Start(InternetSettingsKey);
    ASSERT_TRUE(WaitStarted());
    Tool({"set-sz", InternetSettingsKey, "ProxyOverride", "<local>"});
    ASSERT_TRUE(PumpUntil([&] { return Changes >= 1; }));
    EXPECT_EQ(OffMainThread, 0);
    EXPECT_EQ(LastSender, Monitor.get());
    // One write is one change, its temporary file included.
    PumpFor(300);
    EXPECT_EQ(Changes, 1);

    // The watch goes on after a report. The monitor re-arms after the handler has returned, so
    // write until a second report comes (bounded).
    for (int I = 0; I < 100 && Changes < 2; ++I) {
        Tool({"set-dword", InternetSettingsKey, "ProxyEnable", "1"});
        PumpUntil([&] { return Changes >= 2; }, 100);
    }
    EXPECT_GE(Changes, 2);
    Stop();

    const std::vector<TLogRecord> Records = Log.Records();
    ASSERT_EQ(Texts(Records), (std::vector<std::string>{"Starting registry monitor...",
                                                        "Registry monitor stopped."}));
    EXPECT_EQ(Records[0].DataID, "Message");
    EXPECT_EQ(Records[0].Detail, "HKCU\\" + InternetSettingsKey);
    EXPECT_NE(Records[0].ObjectInfo.find("TRegMonThread"), std::string::npos);
    EXPECT_EQ(Records[1].DataID, "Message");
}

TEST_F(RegistryMonitorTest, SubkeyValueIsNotReportedButANewDirectSubkeyIs) {
    Start(InternetSettingsKey);
    ASSERT_TRUE(WaitStarted());
    Tool({"set-sz", InternetSettingsKey + "Sub", "Inner", "x"});
    Tool({"add-key", InternetSettingsKey + "Sub\\Deeper"});
    PumpFor(300);
    EXPECT_EQ(Changes, 0);
    Tool({"add-key", InternetSettingsKey + "Added"});
    EXPECT_TRUE(PumpUntil([&] { return Changes >= 1; }));
}

TEST_F(RegistryMonitorTest, MissingKeyIsLoggedAndTheThreadEndsWithoutStarting) {
    Start("Software\\Nowhere");
    ASSERT_TRUE(PumpUntil([&] { return Monitor->Finished(); }));
    Stop();
    const std::vector<TLogRecord> Records = Log.Records();
    ASSERT_EQ(Texts(Records), std::vector<std::string>{"Can not open registry!"});
    EXPECT_EQ(Records[0].DataID, "Error");
    EXPECT_EQ(Changes, 0);
}

TEST_F(RegistryMonitorTest, StopWhileAReportWaitsForTheMainThread) {
    Start(InternetSettingsKey);
    ASSERT_TRUE(WaitStarted());
    // Learn when the monitor has queued its report, without serving the queue.
    std::atomic<bool> Queued{false};
    SetWakeMainThread([&Queued] { Queued = true; });
    Tool({"set-sz", InternetSettingsKey, "ProxyOverride", "x"});
    for (int I = 0; I < 1000 && !Queued; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SetWakeMainThread(nullptr);
    ASSERT_TRUE(Queued);
    EXPECT_EQ(Changes, 0);

    // The owner's wait serves the pending report, so neither side waits for the other.
    Monitor->StopMonitor();
    Monitor->WaitFor();
    EXPECT_EQ(Changes, 1);
    Monitor.reset();
    EXPECT_EQ(Texts(Log.Records()), (std::vector<std::string>{"Starting registry monitor...",
                                                              "Registry monitor stopped."}));
}

TEST_F(RegistryMonitorTest, DestroyingARunningMonitorStopsIt) {
    Start(InternetSettingsKey);
    ASSERT_TRUE(WaitStarted());
    Monitor.reset();
    EXPECT_EQ(Texts(Log.Records()), (std::vector<std::string>{"Starting registry monitor...",
                                                              "Registry monitor stopped."}));
}

TEST_F(RegistryMonitorTest, ExceptionOfTheHandlerIsLoggedAndEndsTheMonitor) {
    // The handler reads a 32-bit value that is not there, which raises on the main thread.
    Start(InternetSettingsKey, [](TObject*) {
        TRegistry Reg;
        if (Reg.OpenKeyReadOnly(InternetSettingsKey)) Reg.ReadInteger("ProxyEnable");
    });
    ASSERT_TRUE(WaitStarted());
    Tool({"set-sz", InternetSettingsKey, "ProxyOverride", "x"});
    ASSERT_TRUE(PumpUntil([&] { return Monitor->Finished(); }));
    Stop();
    const std::vector<TLogRecord> Records = Log.Records();
    ASSERT_EQ(Texts(Records),
              (std::vector<std::string>{
                  "Starting registry monitor...",
                  "Registry monitor thread: Exception ERegistryException: Value 'ProxyEnable' "
                  "does not exist"}));
    EXPECT_EQ(Records[1].DataID, "Error");
}

TEST_F(RegistryMonitorTest, WatchesTheConfiguredRootAndSubtree) {
    // Another root, the subtree switched on: a value deep below is reported, and the start
    // line names the root.
    {
        TRegistry Reg;
        Reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(Reg.CreateKey("Software\\Deep\\Deeper"));
    }
    Monitor = std::make_unique<TRegMonThread>(true);
    Monitor->FRootKey = HKEY_LOCAL_MACHINE;
    Monitor->FKey = "Software";
    Monitor->FWatchSubtree = true;
    Monitor->OnChange = [this](TObject*) { ++Changes; };
    Monitor->Start();
    ASSERT_TRUE(WaitStarted());
    Tool({"set-sz", "HKLM\\Software\\Deep\\Deeper", "V", "1"});
    EXPECT_TRUE(PumpUntil([&] { return Changes >= 1; }));
    Stop();
    const std::vector<TLogRecord> Records = Log.Records();
    ASSERT_FALSE(Records.empty());
    EXPECT_EQ(Records[0].Detail, "HKLM\\Software");
}

TEST(RegMonThreadNames, RootKeyNames) {
    const std::vector<std::pair<HKEY, std::string>> Cases = {
        {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
        {HKEY_CURRENT_USER, "HKCU"},
        {HKEY_LOCAL_MACHINE, "HKLM"},
        {HKEY_USERS, "HKEY_USERS"},
        {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
        {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
        {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
        {0x80000007, "UNKNOWN(2147483655)"},
        {0, "UNKNOWN(0)"},
    };
    for (const auto& [Root, Name] : Cases) EXPECT_EQ(TRegMonThread::RootKeyName(Root), Name);
}

}  // namespace
