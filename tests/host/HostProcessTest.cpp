// The start and the end of the host process, run for real: copies of host_process_probe in a
// folder of their own (with the test plug-in, the key store and an INI file beside them, and a
// temporary folder of their own), judged by their output, their log file and their files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "fixtures/TestPlugins.h"
#include "host/HostTestSupport.h"
#include "settings/PluginHostName.h"

extern char** environ;

namespace {

using namespace hosttest;

const std::string ProbeName = "host_process_probe";

// A running copy of the probe with a pipe to its standard input and one from its output.
class TProbeProcess {
public:
    TProbeProcess(const std::string& Dir, const std::vector<std::string>& Args) {
        int In[2], Out[2];
        if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0) return;
        std::vector<std::string> Env = {"TMPDIR=" + Dir + "/tmp", "XDG_CONFIG_HOME=" + Dir + "/config",
                                        "HOME=" + Dir};
        for (char** E = environ; *E; ++E) {
            const std::string Var = *E;
            if (Var.rfind("TMPDIR=", 0) != 0 && Var.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
                Var.rfind("HOME=", 0) != 0)
                Env.push_back(Var);
        }
        std::vector<std::string> Argv = {Dir + "/" + ProbeName};
        Argv.insert(Argv.end(), Args.begin(), Args.end());
        std::vector<char*> ArgvP, EnvP;
        for (std::string& A : Argv) ArgvP.push_back(A.data());
        ArgvP.push_back(nullptr);
        for (std::string& E : Env) EnvP.push_back(E.data());
        EnvP.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
        posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
        if (::posix_spawn(&FPid, Argv[0].c_str(), &Actions, nullptr, ArgvP.data(), EnvP.data()) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&Actions);
        ::close(In[0]);
        ::close(Out[1]);
        FIn = In[1];
        FOut = Out[0];
    }
    ~TProbeProcess() {
        if (FIn >= 0) ::close(FIn);
        if (FOut >= 0) ::close(FOut);
        if (FPid > 0 && !FExited) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    bool Started() const { return FPid > 0; }

    // The next line of output; false at the end of the output or after TimeoutMs.
    bool ReadLine(std::string& Line, int TimeoutMs = 20000) {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        for (;;) {
            const size_t Eol = FBuffer.find('\n');
            if (Eol != std::string::npos) {
                Line = FBuffer.substr(0, Eol);
                FBuffer.erase(0, Eol + 1);
                return true;
            }
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                Deadline - std::chrono::steady_clock::now()).count();
            if (Left <= 0) return false;
            pollfd P{FOut, POLLIN, 0};
            if (::poll(&P, 1, static_cast<int>(Left)) <= 0) return false;
            char Chunk[4096];
            const ssize_t N = ::read(FOut, Chunk, sizeof Chunk);
            if (N <= 0) return false;
            FBuffer.append(Chunk, static_cast<size_t>(N));
        }
    }
    // Lines up to (without) the line End.
    std::vector<std::string> ReadUntil(const std::string& End) {
        std::vector<std::string> Lines;
        std::string Line;
        while (ReadLine(Line) && Line != End) Lines.push_back(Line);
        return Lines;
    }
    void Send(const std::string& Text) {
        [[maybe_unused]] const ssize_t N = ::write(FIn, Text.data(), Text.size());
    }
    // Waits (bounded) for the exit; the exit code, or -1.
    int Wait(int TimeoutMs = 30000) {
        int Status = 0;
        const bool Done = WaitUntil([&] { return ::waitpid(FPid, &Status, WNOHANG) == FPid; }, TimeoutMs);
        if (!Done) return -1;
        FExited = true;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    }

private:
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    bool FExited = false;
    std::string FBuffer;
};

// The probe installed in a temporary folder like the program: plug-in and key store beside it.
class HostProcess : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_THROW(Temp = std::make_unique<testsupport::TTestTempDir>("quill_test_process"));
        Dir = Temp->Path();
        for (const char* Sub : {"tmp", "config", "log"}) fs::create_directories(Dir + "/" + Sub);
        fs::copy_file(QUILL_PROBE_EXE, Dir + "/" + ProbeName);
        fs::copy_file(FixturePlugin("echo"), Dir + "/libnpQuillPlugin.so");
        fs::copy(BinDir() + "/ssl", Dir + "/ssl", fs::copy_options::recursive);
        HttpPort = FreePort();
        HttpsPort = FreePort();
    }
    void TearDown() override {
        Temp.reset();
    }
    void WriteIni(bool WithLog) {
        std::ofstream Ini(Dir + "/" + ProbeName + ".ini");
        Ini << "[Server_HTTP]\nPort=" << HttpPort << "\n[Server_HTTPS]\nPort=" << HttpsPort << "\n";
        if (WithLog) Ini << "[Log]\nFileName=" << Dir << "/log/host.log\n";
    }
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> Names;
        for (const auto& E : fs::directory_iterator(Dir + "/log")) Names.push_back(E.path());
        return Names;
    }
    std::vector<std::string> TempFilesLeft() const {
        std::vector<std::string> Names;
        for (const auto& E : fs::directory_iterator(Dir + "/tmp"))
            if (E.path().filename().string().rfind("TMP", 0) == 0) Names.push_back(E.path());
        return Names;
    }

    std::unique_ptr<testsupport::TTestTempDir> Temp;
    std::string Dir;
    int HttpPort = 0;
    int HttpsPort = 0;
};

size_t IndexOf(const std::vector<TLogRecord>& Records, const std::string& Text) {
    for (size_t I = 0; I < Records.size(); ++I)
        if (Records[I].Text == Text) return I;
    return Records.size();
}

TEST_F(HostProcess, StartsServesAndEndsInOrder) {
    WriteIni(true);
    // Connection threads wait long for data, so the exit meets the idle connection below.
    TProbeProcess Probe(Dir, {"run", "15000"});
    ASSERT_TRUE(Probe.Started());
    std::map<std::string, std::string> Out;
    std::vector<std::string> TempFiles;
    for (const std::string& Line : Probe.ReadUntil("END")) {
        const size_t Space = Line.find(' ');
        const std::string Key = Line.substr(0, Space), Value = Line.substr(Space + 1);
        if (Key == "TMP")
            TempFiles.push_back(Value);
        else
            Out[Key] = Value;
    }
    ASSERT_EQ(Out["READY"], "1 1 " + std::to_string(HttpPort) + " " + std::to_string(HttpsPort));
    ASSERT_EQ(TempFiles.size(), 3u) << "CA certificate, certificate and key";
    for (const std::string& Name : TempFiles) {
        EXPECT_EQ(fs::path(Name).parent_path(), fs::path(Dir + "/tmp"));
        EXPECT_TRUE(fs::exists(Name)) << Name;
    }
    ASSERT_TRUE(WaitUntil([&] { return Accepts(HttpPort) && Accepts(HttpsPort); }));

    // A command goes through the plug-in beside the program.
    const THttpReply Reply = ParseReply(HttpExchange(
        HttpPort, std::string("POST / HTTP/1.0\r\nOrigin: http://") + PluginHostName +
                      "\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_EQ(Reply.StatusLine, "HTTP/1.0 200");
    EXPECT_EQ(Reply.Body, "echo:hi");
    EXPECT_EQ(HeaderOf(Reply, "Server"), ProbeName + "/2.7.1.8");

    // A connection that has sent its request line and then nothing: it is still being served
    // when the program ends.
    ASSERT_EQ(LogFiles().size(), 1u);
    const std::string LogFile = LogFiles().front();
    const auto CountVariables = [&] {
        int N = 0;
        for (const TLogRecord& R : ParseLog(ReadWholeFile(LogFile))) N += R.Text == "Variables:";
        return N;
    };
    const int Idle = ConnectTo(HttpPort);
    ASSERT_GE(Idle, 0);
    const std::string RequestLine = "GET / HTTP/1.0\r\n";
    ::send(Idle, RequestLine.data(), RequestLine.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(WaitUntil([&] { return CountVariables() == 2; }));

    Probe.Send("stop\n");
    // The exit waits for that connection; it ends when the client goes.
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<TLogRecord> R = ParseLog(ReadWholeFile(LogFile));
        return IndexOf(R, "Server threads cleanup: 1 threads.") < R.size();
    }, 20000));
    ::close(Idle);

    std::string After;
    for (const std::string& Line : Probe.ReadUntil("")) {
        if (Line.rfind("AFTER ", 0) == 0) After = Line;
    }
    EXPECT_EQ(Probe.Wait(), 0);
    // The released host outlived the connection thread; afterwards nothing is left: handler
    // table, thread list, registered and mapped libraries, host logger, temporary files.
    EXPECT_EQ(After, "AFTER host_kept=1 routes=0 thread_list=0 libraries=0 mapped=0 logger=0 temp_names=0");
    for (const std::string& Name : TempFiles) EXPECT_FALSE(fs::exists(Name)) << Name;
    EXPECT_THAT(TempFilesLeft(), testing::IsEmpty());

    const std::vector<TLogRecord> Records = ParseLog(ReadWholeFile(LogFile));
    ASSERT_GE(Records.size(), 2u);
    // Start-up: the address check and the OpenSSL check come first.
    EXPECT_EQ(Records[0].Text, Out["ADDRESS"]);
    EXPECT_EQ(Records[1].Text, Out["OPENSSL"]);
    // Exit: servers stopped, then the connection threads, the temporary files, and nothing after
    // the host logger is gone (the libraries are freed without reports).
    const size_t Stopped = IndexOf(Records, "HTTP/HTTPS server stopped!");
    const size_t Unloaded = IndexOf(Records, "Unloaded library libnpQuillPlugin.so");
    const size_t Cleanup = IndexOf(Records, "Server threads cleanup: 1 threads.");
    const size_t Clearing = IndexOf(Records, "Clearing temporary files...");
    EXPECT_LT(Stopped, Cleanup);
    EXPECT_EQ(Unloaded, Records.size()) << "a hold was left: the registry reports no unload";
    EXPECT_LT(Cleanup, Clearing);
    EXPECT_LT(Clearing, Records.size());
    EXPECT_EQ(Records.back().Text, "Temporary files cleared!");
}

TEST_F(HostProcess, StatusWithoutLogShowsTheProgramVersion) {
    WriteIni(false);
    TProbeProcess Probe(Dir, {"status"});
    ASSERT_TRUE(Probe.Started());
    std::string Line;
    ASSERT_TRUE(Probe.ReadLine(Line));
    ASSERT_EQ(Line, "STATUS");
    const std::vector<std::string> Status = Probe.ReadUntil("END");
    ASSERT_TRUE(Probe.ReadLine(Line));
    EXPECT_EQ(Line, "SERVER " + ProbeName + "/2.7.1.8");
    EXPECT_EQ(Probe.Wait(), 0);

    // One text joined with CR LF: the lines read here still end in CR, except the last one.
    ASSERT_GE(Status.size(), 5u);
    EXPECT_EQ(Status[0], "Путь к хост-приложению: " + fs::canonical(Dir + "/" + ProbeName).string() + "\r");
    EXPECT_EQ(Status[1], "Версия хост-приложения: 2.7.1.8\r");
    EXPECT_EQ(Status[2], "Сервер не запущен!\r");
    EXPECT_EQ(Status[3], "Библиотека не загружена!\r");
    EXPECT_EQ(Status.back(), "Журнал не ведется!");
    EXPECT_THAT(LogFiles(), testing::IsEmpty());
}

}  // namespace
