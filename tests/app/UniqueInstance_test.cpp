// The single-instance guard inside one process: the lock, the socket and the message.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/AppTestSupport.h"
#include "app/U_UniqueInstance.h"

using namespace apptest;
namespace fs = std::filesystem;

TEST(UniqueInstance, LaterInstanceHandsItsParametersOverEvenPastAStaleSocket) {
    TUniqueInstance First("guard-test");
    // What a killed instance leaves behind: a socket file nobody serves.
    WriteAll(RuntimeDir() + "/guard-test.socket", "stale");
    ASSERT_TRUE(First.Start({}));
    EXPECT_TRUE(First.IsFirstInstance());
    EXPECT_EQ(First.SocketPath(), RuntimeDir() + "/guard-test.socket");

    std::vector<std::string> Received;
    int ReceivedCount = -1;
    First.SetOnOtherInstance([&](TUniqueInstance*, int Count, const std::vector<std::string>& Parameters) {
        ReceivedCount = Count;
        Received = Parameters;
    });

    // The later instance blocks until the first one has taken the message, so it runs on a
    // thread of its own while this one serves the first instance's event loop.
    const std::vector<std::string> Sent = {"exit", "with blank", "юникод", ""};
    std::atomic<int> LaterResult{-1};
    std::thread Later([&] {
        TUniqueInstance Second("guard-test");
        LaterResult = Second.Start(Sent) ? 1 : 0;
    });
    EXPECT_TRUE(WaitUntil([&] { return LaterResult.load() >= 0 && ReceivedCount >= 0; }, 15000));
    Later.join();
    EXPECT_EQ(LaterResult.load(), 0);
    EXPECT_EQ(ReceivedCount, 4);
    EXPECT_EQ(Received, Sent);
}

TEST(UniqueInstance, WithoutRuntimeFolderAFolderOfThisUserAloneIsUsed) {
    const std::string Saved = RuntimeDir();
    const char* OldTmp = std::getenv("TMPDIR");
    const std::string SavedTmp = OldTmp ? OldTmp : "";
    const std::string Tmp = RootDir() + "/tmp";
    fs::create_directories(Tmp);
    ::setenv("TMPDIR", Tmp.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string Expected = Tmp + "/quill-plugin-host-" + std::to_string(::geteuid());

    std::string Error;
    EXPECT_EQ(TUniqueInstance::RuntimeDir(&Error), Expected) << Error;
    struct stat St {};
    ASSERT_EQ(::stat(Expected.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0700u);

    // A folder opened up by somebody is closed again; a link in its place is refused.
    ::chmod(Expected.c_str(), 0755);
    EXPECT_EQ(TUniqueInstance::RuntimeDir(&Error), Expected);
    ASSERT_EQ(::stat(Expected.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0700u);

    fs::remove_all(Expected);
    fs::create_directories(Tmp + "/elsewhere");
    fs::create_directory_symlink(Tmp + "/elsewhere", Expected);
    Error.clear();
    EXPECT_EQ(TUniqueInstance::RuntimeDir(&Error), "");
    EXPECT_FALSE(Error.empty());

    ::setenv("XDG_RUNTIME_DIR", Saved.c_str(), 1);
    if (OldTmp)
        ::setenv("TMPDIR", SavedTmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}
