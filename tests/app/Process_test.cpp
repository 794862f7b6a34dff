// One instance per user, tested with real processes of the program: a copy of the executable
// with the test plug-in, the key store and an INI on free ports beside it, in a temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/AppTestSupport.h"
#include "app/Fm_Main.h"
#include "app/U_UniqueInstance.h"
#include "host/U_PluginHost.h"
#include "platform/FileSys.h"

using namespace apptest;
namespace fs = std::filesystem;

namespace {

const char* const StartedLine = "HTTP/HTTPS server started!";
const char* const AnotherLine = "Another instance is running! Exiting...";

// The program installed in a folder of its own, run with the user folders of RunDir.
class TProgram {
public:
    explicit TProgram(const std::string& Name) {
        FDir = RootDir() + "/" + Name;
        FRunDir = FDir + "/run";
        fs::create_directories(FDir + "/log");
        fs::create_directories(FDir + "/home");
        fs::create_directories(FDir + "/tmp");
        ::mkdir(FRunDir.c_str(), 0700);
        fs::copy_file(QUILL_APP_EXE, Exe());
        fs::copy_file(std::string(QUILL_FIXTURE_DIR) + "/echo/libnpQuillPlugin.so",
                      FDir + "/libnpQuillPlugin.so");
        fs::copy(std::string(QUILL_BIN_DIR) + "/ssl", FDir + "/ssl", fs::copy_options::recursive);
        WriteAll(FDir + "/quill-plugin-host.ini",
                 "[Server_HTTP]\nPort=" + std::to_string(FreePort()) + "\n[Server_HTTPS]\nPort=" +
                     std::to_string(FreePort()) + "\n[Log]\nFileName=" + LogDir() + "/host.log\n");
    }
    std::string Exe() const { return FDir + "/quill-plugin-host"; }
    std::string LogDir() const { return FDir + "/log"; }
    // Processes of this program share the runtime folder unless told otherwise.
    void SetRunDir(const std::string& Dir) { FRunDir = Dir; }

    // Starts the program with the given parameters; the process object belongs to the caller.
    std::unique_ptr<QProcess> Start(const QStringList& Parameters) const {
        auto Process = std::make_unique<QProcess>();
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.insert("HOME", QString::fromStdString(FDir + "/home"));
        Env.insert("XDG_CONFIG_HOME", QString::fromStdString(FDir + "/home/.config"));
        Env.insert("XDG_RUNTIME_DIR", QString::fromStdString(FRunDir));
        Env.insert("QT_QPA_PLATFORM", "offscreen");
        // Temporary key files of a killed instance stay in the test's own folder.
        Env.insert("TMPDIR", QString::fromStdString(FDir + "/tmp"));
        Env.remove("QUILL_HEADLESS");
        Process->setProcessEnvironment(Env);
        Process->setProcessChannelMode(QProcess::MergedChannels);
        Process->start(QString::fromStdString(Exe()), Parameters);
        EXPECT_TRUE(Process->waitForStarted(5000));
        return Process;
    }

    // Each run writes a log file of its own: the texts of all of them.
    std::vector<std::string> Logs() const {
        std::vector<std::string> Names, Result;
        for (const auto& Entry : fs::directory_iterator(LogDir())) Names.push_back(Entry.path());
        std::sort(Names.begin(), Names.end());
        for (const std::string& Name : Names) Result.push_back(ReadAll(Name));
        return Result;
    }
    int CountLogsWith(const std::string& Text) const {
        int N = 0;
        for (const std::string& Log : Logs()) N += Log.find(Text) != std::string::npos;
        return N;
    }

private:
    std::string FDir;
    std::string FRunDir;
};

bool Finished(QProcess& P, int TimeoutMs) {
    return WaitUntil([&] { return P.state() == QProcess::NotRunning; }, TimeoutMs);
}

}  // namespace

// ---- This test process is the first instance ------------------------------------------------

class FirstInstanceHere : public TMainWindowTest {
protected:
    void StartFirst() {
        Unique = std::make_unique<TUniqueInstance>();
        ASSERT_TRUE(Unique->Start({}));
        ASSERT_TRUE(Unique->IsFirstInstance());
        FHttpPort = FreePort();
        FHttpsPort = FreePort();
        WriteAll(IniPath(), IniText(FHttpPort, FHttpsPort));
        FForm = new TFmMain(Unique.get());
        FForm->show();
        ASSERT_TRUE(WaitUntil([this] { return !FForm->timer_Start->isActive(); }, 10000));
        ASSERT_TRUE(FForm->IsHidden());
    }
    void TearDown() override {
        TMainWindowTest::TearDown();
        Unique.reset();
    }
    // A later instance: the real program on this process's runtime folder.
    std::unique_ptr<QProcess> StartSecond(const QStringList& Parameters) {
        Second.SetRunDir(RuntimeDir());
        return Second.Start(Parameters);
    }
    // Runs the message loop until the window ends it, or until the later instance has ended
    // and its message has had time to arrive. The loop's exit code.
    int RunLoopWhile(QProcess& Process) {
        QTimer Watch;
        Watch.setInterval(20);
        QObject::connect(&Watch, &QTimer::timeout, [&] {
            if (Process.state() == QProcess::NotRunning) {
                Watch.stop();
                QTimer::singleShot(500, [] { QCoreApplication::exit(99); });
            }
        });
        Watch.start();
        QTimer Limit;
        Limit.setSingleShot(true);
        QObject::connect(&Limit, &QTimer::timeout, [] { QCoreApplication::exit(98); });
        Limit.start(20000);
        return QApplication::exec();
    }

    std::unique_ptr<TUniqueInstance> Unique;
    TProgram Second{std::string("second-") +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(FirstInstanceHere, LaterInstanceShowsTheWindowAndEnds) {
    StartFirst();
    auto Process = StartSecond({});
    ASSERT_TRUE(Finished(*Process, 15000));
    EXPECT_EQ(Process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(Process->exitCode(), 0);
    EXPECT_EQ(Second.CountLogsWith(AnotherLine), 1);
    EXPECT_EQ(Second.CountLogsWith(StartedLine), 0) << "the later instance started no server";

    EXPECT_TRUE(WaitUntil([&] { return Form().isVisible(); }, 5000));
    EXPECT_FALSE(Form().IsHidden());
    EXPECT_TRUE(Form().TrayIcon->isVisible());
}

TEST_F(FirstInstanceHere, ExitParameterEndsTheLoopOnlyWhenWrittenExactly) {
    StartFirst();
    {
        auto Process = StartSecond({"EXIT"});
        EXPECT_EQ(RunLoopWhile(*Process), 99) << "\"EXIT\" is a plain second start";
        EXPECT_TRUE(Form().isVisible());
    }
    Form().HideMainWindow();
    {
        auto Process = StartSecond({"exit"});
        EXPECT_EQ(RunLoopWhile(*Process), 0);
        ASSERT_TRUE(Finished(*Process, 15000));
        EXPECT_EQ(Process->exitCode(), 0);
        EXPECT_TRUE(Form().IsHidden());
    }
    // The window lets itself be closed once the program ends.
    EXPECT_TRUE(Form().close());
}

// ---- Both instances are real processes ------------------------------------------------------

TEST(ProgramInstances, ExitFromALaterInstanceStopsTheFirstInOrder) {
    TProgram Program("exit-order");
    auto First = Program.Start({});
    ASSERT_TRUE(WaitUntil([&] { return Program.CountLogsWith(StartedLine) == 1; }, 15000))
        << First->readAll().toStdString();

    auto Later = Program.Start({"exit"});
    ASSERT_TRUE(Finished(*Later, 15000));
    EXPECT_EQ(Later->exitCode(), 0);
    ASSERT_TRUE(Finished(*First, 15000));
    EXPECT_EQ(First->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(First->exitCode(), 0);

    const std::vector<std::string> Logs = Program.Logs();
    ASSERT_EQ(Logs.size(), 2u);
    EXPECT_TRUE(InOrder(Logs[0], {StartedLine, "Stopping HTTP/HTTPS server...", "Stopping HTTPS server...",
                                  "Stopping HTTP server...", "HTTP/HTTPS server stopped!"}))
        << Logs[0];
    EXPECT_NE(Logs[1].find(AnotherLine), std::string::npos) << Logs[1];
}

TEST(ProgramInstances, UpperCaseExitIsAPlainSecondStart) {
    TProgram Program("upper-exit");
    auto First = Program.Start({});
    ASSERT_TRUE(WaitUntil([&] { return Program.CountLogsWith(StartedLine) == 1; }, 15000));
    auto Later = Program.Start({"EXIT"});
    ASSERT_TRUE(Finished(*Later, 15000));
    EXPECT_EQ(Later->exitCode(), 0);
    EXPECT_EQ(Program.CountLogsWith(AnotherLine), 1);
    Pump(300);
    EXPECT_EQ(First->state(), QProcess::Running);

    auto Ender = Program.Start({"exit"});
    EXPECT_TRUE(Finished(*Ender, 15000));
    EXPECT_TRUE(Finished(*First, 15000));
}

TEST(ProgramInstances, AKilledInstanceDoesNotStopTheNextStart) {
    TProgram Program("killed");
    auto First = Program.Start({});
    ASSERT_TRUE(WaitUntil([&] { return Program.CountLogsWith(StartedLine) == 1; }, 15000));
    ::kill(static_cast<pid_t>(First->processId()), SIGKILL);
    ASSERT_TRUE(Finished(*First, 5000));

    auto Next = Program.Start({});
    ASSERT_TRUE(WaitUntil([&] { return Program.CountLogsWith(StartedLine) == 2; }, 15000))
        << Next->readAll().toStdString();
    EXPECT_EQ(Program.CountLogsWith(AnotherLine), 0);
    EXPECT_EQ(Next->state(), QProcess::Running);

    // The new first instance took the socket over: a later instance reaches it.
    auto Ender = Program.Start({"exit"});
    ASSERT_TRUE(Finished(*Ender, 15000));
    EXPECT_EQ(Program.CountLogsWith(AnotherLine), 1);
    EXPECT_TRUE(Finished(*Next, 15000));
    EXPECT_EQ(Next->exitCode(), 0);
}
