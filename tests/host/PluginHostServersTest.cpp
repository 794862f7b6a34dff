// The controller side of TPluginHost with real listeners on free 127.0.0.1 ports: start and stop
// with their log lines, the status report, the server name, LastConnect, the handlers reaching
// the host, the release of the process-wide host, and the unload that waits for a command still
// running in the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "fixtures/TestPlugins.h"
#include "host/HostTestSupport.h"
#include "host/U_PluginHost.h"
#include "lib/KvLibUtils.h"
#include "log/U_LogFile.h"
#include "platform/DateTime.h"
#include "platform/Threads.h"
#include "settings/PluginHostName.h"
#include "settings/U_Settings.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

namespace {

using namespace hosttest;

constexpr int TestReceiveTimeoutMs = 1000;

std::unique_ptr<testsupport::TTestTempDir> GTemp;
fs::path GDir;

// The web server unit as the process start-up leaves it, with the build's key store and a short
// receive time-out; the settings folder of the user points into a temporary folder.
class ServersEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_NO_THROW(GTemp = std::make_unique<testsupport::TTestTempDir>("quill_test_servers"));
        GDir = GTemp->Path();
        ::setenv("XDG_CONFIG_HOME", (GDir / "config").c_str(), 1);
        SetMainThread();
        SetKeyStoreDir(BinDir() + "/ssl/");
        SetReceiveTimeoutForTesting(TestReceiveTimeoutMs);
        WebServerStartup();
    }
    void TearDown() override {
        WebServerShutdown();
        ClearTempFiles();
        SetKeyStoreDir("");
        SetReceiveTimeoutForTesting(0);
        GTemp.reset();
    }
};

[[maybe_unused]] testing::Environment* const GServersEnvironment =
    testing::AddGlobalTestEnvironment(new ServersEnvironment);

// The records sent by the host itself and by its settings (the settings summary).
std::vector<TLogRecord> HostRecords(const std::vector<TLogRecord>& All) {
    std::vector<TLogRecord> Result;
    for (const TLogRecord& R : All)
        if (R.ObjectInfo.find("TPluginHost(") != std::string::npos ||
            R.ObjectInfo.find("THostSettings(") != std::string::npos)
            Result.push_back(R);
    return Result;
}

// A host on an INI file of its own with two free ports.
class PluginHostServers : public testing::Test {
protected:
    void SetUp() override {
        HttpPort = FreePort();
        HttpsPort = FreePort();
        ASSERT_NE(HttpPort, HttpsPort);
        IniFile = (GDir / (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".ini")).string();
        std::ofstream(IniFile) << "[Server_HTTP]\r\nPort=" << HttpPort << "\r\n[Server_HTTPS]\r\nPort="
                               << HttpsPort << "\r\n";
        Host = std::make_unique<TPluginHost>(IniFile);
        Log.Skip();
    }
    void TearDown() override {
        if (Host) {
            Host->StopServers();
            Host->UnloadPluginLibrary();
            Host.reset();
        }
        EXPECT_EQ(WebHost(), nullptr) << "a host that is gone is out of the handlers' reach";
        EXPECT_TRUE(WaitUntil([] { return ServerThreads()->LiveCount() == 0; }));
    }

    int HttpPort = 0;
    int HttpsPort = 0;
    std::string IniFile;
    std::unique_ptr<TPluginHost> Host;
    TLogReader Log;
};

TEST_F(PluginHostServers, StartAndStopLogTheirLinesOnceAndInOrder) {
    // Never started: stopping writes nothing.
    Host->StopServers();
    EXPECT_THAT(HostRecords(Log.Read()), IsEmpty());
    EXPECT_FALSE(Host->IsRunning());

    ASSERT_TRUE(Host->StartServers());
    EXPECT_TRUE(Host->IsRunning());
    EXPECT_EQ(WebHost(), Host.get());
    EXPECT_THAT(HostRecords(Log.Read()),
                ElementsAre(Rec("Message", "Starting HTTP/HTTPS server..."),
                            Rec("Message", "Current settings"),
                            Rec("Message", "Starting HTTPS server..."),
                            Rec("Message", "Starting HTTP server..."),
                            Rec("Message", "HTTP/HTTPS server started!")));
    ASSERT_TRUE(WaitUntil([&] { return Accepts(HttpPort) && Accepts(HttpsPort); }));

    // A second start changes nothing and says nothing; the first listeners go on serving.
    EXPECT_FALSE(Host->StartServers());
    EXPECT_TRUE(Host->IsRunning());
    const THttpReply Page = ParseReply(HttpExchange(HttpPort, "GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(Page.StatusLine, "HTTP/1.0 200");
    EXPECT_THAT(HostRecords(Log.Read()), IsEmpty());

    Host->StopServers();
    EXPECT_FALSE(Host->IsRunning());
    EXPECT_THAT(HostRecords(Log.Read()),
                ElementsAre(Rec("Message", "Stopping HTTP/HTTPS server..."),
                            Rec("Message", "Stopping HTTPS server..."),
                            Rec("Message", "Stopping HTTP server..."),
                            Rec("Message", "HTTP/HTTPS server stopped!")));
    EXPECT_FALSE(Accepts(HttpPort));
    EXPECT_FALSE(Accepts(HttpsPort));

    Host->StopServers();
    EXPECT_THAT(HostRecords(Log.Read()), IsEmpty());

    // Stopped servers start again.
    ASSERT_TRUE(Host->StartServers());
    EXPECT_TRUE(WaitUntil([&] { return Accepts(HttpPort) && Accepts(HttpsPort); }));
}

TEST_F(PluginHostServers, StatusTextFollowsServersAndLibrary) {
    const std::string Program = fs::read_symlink("/proc/self/exe").string();
    const std::string Head = "Путь к хост-приложению: " + Program + "\r\nВерсия хост-приложения: 0.0.0.0";
    const std::string Tail = AddressCheckText() + "\r\n" + OpenSSLCheckText() +
                             "\r\nФайл журнала: " + HostLogFileName();
    ASSERT_FALSE(HostLogFileName().empty());
    const std::string Library = CanonicalPath(TestBinDir() + "/" + PluginLibraryName);

    struct TStep {
        const char* Action;
        std::function<void()> Run;
        bool Running;
        bool Loaded;
        int ShownHttpPort;  // 0: the port of the INI file
    };
    const std::vector<TStep> Steps = {
        {"created", [] {}, false, false, 0},
        {"library loaded", [&] { ASSERT_TRUE(Host->LoadPluginLibrary()); }, false, true, 0},
        {"servers started", [&] { ASSERT_TRUE(Host->StartServers()); }, true, true, 0},
        // The ports come from the settings as they are now, not from the listeners.
        {"port changed", [&] { Host->Settings().Server_RPC().SetPort(1); }, true, true, 1},
        {"library unloaded", [&] { ASSERT_TRUE(Host->UnloadPluginLibrary()); }, true, false, 1},
        {"servers stopped", [&] { Host->StopServers(); }, false, false, 1},
    };
    for (const TStep& Step : Steps) {
        SCOPED_TRACE(Step.Action);
        Step.Run();
        std::string Expected = Head + "\r\n";
        if (Step.Running)
            Expected += "Режим: HTTP/HTTPS\r\nПорты: " +
                        std::to_string(Step.ShownHttpPort ? Step.ShownHttpPort : HttpPort) + " / " +
                        std::to_string(HttpsPort) + "\r\n";
        else
            Expected += "Сервер не запущен!\r\n";
        if (Step.Loaded) {
            EXPECT_EQ(CanonicalPath(Host->GetLibraryPath()), Library);
            Expected += "Библиотека: " + Host->GetLibraryPath() + "\r\nВерсия библиотеки: " +
                        QUILL_FIXTURE_VERSION + "\r\n";
        } else {
            Expected += "Библиотека не загружена!\r\n";
        }
        Expected += Tail;
        EXPECT_EQ(Host->StatusText(), Expected);
    }
}

TEST_F(PluginHostServers, HandlersReachTheHostOverBothServers) {
    EXPECT_EQ(Host->ServerName(), fs::read_symlink("/proc/self/exe").filename().string() + "/0.0.0.0");
    ASSERT_TRUE(Host->LoadPluginLibrary());
    ASSERT_TRUE(Host->StartServers());
    ASSERT_TRUE(WaitUntil([&] { return Accepts(HttpPort) && Accepts(HttpsPort); }));

    // The plugin host name is always a trusted origin.
    const std::string Post = std::string("POST / HTTP/1.0\r\nOrigin: https://") + PluginHostName +
                             "\r\nContent-Length: 9\r\n\r\n{\"a\":\"b\"}";
    for (const bool Tls : {false, true}) {
        SCOPED_TRACE(Tls ? "HTTPS" : "HTTP");
        const int Port = Tls ? HttpsPort : HttpPort;
        const auto Exchange = [&](const std::string& Request) {
            return ParseReply(Tls ? HttpsExchange(Port, Request) : HttpExchange(Port, Request));
        };
        const THttpReply Command = Exchange(Post);
        EXPECT_EQ(Command.StatusLine, "HTTP/1.0 200");
        EXPECT_EQ(Command.Body, "echo:{\"a\":\"b\"}");
        EXPECT_EQ(HeaderOf(Command, "Server"), Host->ServerName());

        const THttpReply Page = Exchange("GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(Page.StatusLine, "HTTP/1.0 200");
        EXPECT_THAT(Page.Body, HasSubstr("<pre>" + Host->StatusText() + "</pre>"));
    }

    // Stopped servers and an unloaded library: a command that still arrives fails.
    ASSERT_TRUE(Host->UnloadPluginLibrary());
    EXPECT_EQ(ParseReply(HttpExchange(HttpPort, Post)).StatusLine, "HTTP/1.0 500");
}

TEST_F(PluginHostServers, LastConnectIsSetByEitherServer) {
    ASSERT_TRUE(Host->StartServers());
    EXPECT_EQ(Host->LastConnect(), 0.0);
    // The listeners bind on their own threads: the first connection that gets through counts
    // (a refused one is no connection).
    const auto ConnectWhenListening = [](int Port) {
        int S = -1;
        WaitUntil([&] { return (S = ConnectTo(Port)) >= 0; });
        return S;
    };

    // One bare connection to the HTTPS server, then one to the HTTP server.
    const TDateTime Before = Now();
    int S = ConnectWhenListening(HttpsPort);
    ASSERT_GE(S, 0);
    ASSERT_TRUE(WaitUntil([&] { return Host->LastConnect() > 0; }));
    ::close(S);
    const TDateTime First = Host->LastConnect();
    EXPECT_GE(First, Before);
    EXPECT_LE(First, Now());

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    S = ConnectWhenListening(HttpPort);
    ASSERT_GE(S, 0);
    EXPECT_TRUE(WaitUntil([&] { return Host->LastConnect() > First; }));
    ::close(S);
}

TEST_F(PluginHostServers, ReleasedHostWaitsForConnectionThreadsThatMayHoldIt) {
    PluginHost = Host.release();
    ASSERT_TRUE(PluginHost->StartServers());

    // A connection that has not sent its request yet; its thread waits long enough for it. It
    // is the only connection of this test (the first that gets through once the port listens).
    SetReceiveTimeoutForTesting(15000);
    int Idle = -1;
    WaitUntil([&] { return (Idle = ConnectTo(HttpPort)) >= 0; });
    ASSERT_GE(Idle, 0);
    const bool Accepted = WaitUntil([] { return ServerThreads()->LiveCount() == 1; });
    SetReceiveTimeoutForTesting(TestReceiveTimeoutMs);
    ASSERT_TRUE(Accepted);

    Log.Skip();
    FreePluginHost();
    EXPECT_EQ(PluginHost, nullptr);
    EXPECT_EQ(WebHost(), nullptr);
    EXPECT_THAT(HostRecords(Log.Read()),
                ElementsAre(Rec("Message", "Stopping HTTP/HTTPS server..."),
                            Rec("Message", "Stopping HTTPS server..."),
                            Rec("Message", "Stopping HTTP server..."),
                            Rec("Message", "HTTP/HTTPS server stopped!")));
    EXPECT_FALSE(FreeReleasedPluginHosts()) << "kept while the connection thread exists";

    // The request still arriving is served without a host.
    const std::string Request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(Idle, Request.data(), Request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(Request.size()));
    const THttpReply Page = ParseReply(ReadToEnd(Idle));
    ::close(Idle);
    EXPECT_EQ(Page.StatusLine, "HTTP/1.0 200");
    EXPECT_EQ(Page.Body, "<b>Quill Plugin Host</b><br/><pre></pre>");
    EXPECT_EQ(HeaderOf(Page, "Server"), "");

    ASSERT_TRUE(WaitUntil([] { return ServerThreads()->LiveCount() == 0; }));
    EXPECT_TRUE(FreeReleasedPluginHosts());
}

// ---- Unloading under a running command ------------------------------------------------------

// The slow test plug-in's controls, bound by its full path; this is a hold on the library of its
// own, which also puts the slow plug-in in place for the host's load by the bare name.
class TSlowPlugin {
public:
    TSlowPlugin() { Bound = LoadDynLibrary(FixturePlugin("slow"), Points, {"Slow_WaitInside", "Slow_Release", "Slow_Events"}); }
    ~TSlowPlugin() {
        if (Bound) UnloadDynLibrary(PluginLibraryName);
    }
    bool WaitInside(int Ms) { return reinterpret_cast<int32_t (*)(int32_t)>(FWaitInside)(Ms) != 0; }
    void Release() { reinterpret_cast<void (*)()>(FRelease)(); }
    std::string Events() {
        char Buffer[64];
        reinterpret_cast<void (*)(char*, int32_t)>(FEvents)(Buffer, sizeof Buffer);
        return Buffer;
    }
    bool Bound = false;

private:
    void* FWaitInside = nullptr;
    void* FRelease = nullptr;
    void* FEvents = nullptr;
    TProcPoints Points = MakeProcPoints({&FWaitInside, &FRelease, &FEvents});
};

TEST_F(PluginHostServers, UnloadWaitsUntilNoCommandRunsInTheLibrary) {
    TSlowPlugin Slow;
    ASSERT_TRUE(Slow.Bound);
    ASSERT_TRUE(Host->LoadPluginLibrary());

    std::atomic<bool> CommandResult{false};
    std::string Reply;
    std::thread Command([&] { CommandResult = Host->ProcessCommand("x", Reply); });
    ASSERT_TRUE(Slow.WaitInside(5000));

    // Still running when the wait ends: nothing is shut down or unloaded.
    Log.Skip();
    Host->SetCommandWaitMs(50);
    EXPECT_FALSE(Host->UnloadPluginLibrary());
    EXPECT_EQ(Slow.Events(), "B");
    EXPECT_TRUE(Host->IsLibraryLoaded());
    EXPECT_THAT(HostRecords(Log.Read()),
                ElementsAre(Rec("Message", "Commands still running in the library: it is not unloaded")));

    // Released while the unload waits: the command ends before the library is shut down.
    Host->SetCommandWaitMs(PluginCommandWaitMs);
    std::thread Releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Slow.Release();
    });
    EXPECT_TRUE(Host->UnloadPluginLibrary());
    Releaser.join();
    Command.join();
    EXPECT_EQ(Slow.Events(), "BES");
    EXPECT_TRUE(CommandResult.load());
    EXPECT_EQ(Reply, "slow");
}

}  // namespace
