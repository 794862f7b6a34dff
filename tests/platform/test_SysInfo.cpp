/*
 * Tests the system-information layer, which provides Windows-style calls on Linux. These cover
 * expanding %NAME% environment references (with XDG and HOME fallbacks for Windows folder names),
 * process and thread ids, the computer name, module handles, loading libraries and resolving their
 * symbols, the OS version, and SearchPath. Each test compares the result with the direct POSIX or
 * /proc answer, or sets variables through TEnvOverride and checks the expansion. The library tests
 * need QUILL_TEST_MODULE, a module that must not already be loaded when they start.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "PlatformTestUtil.h"
#include "platform/FileSys.h"
#include "platform/SysInfo.h"

namespace {

// readlink does not NUL-terminate, so the returned length is used. Failure (-1) or zero gives an
// empty string, which the tests check against.
std::string SelfExe() {
    char Buf[PATH_MAX];
    const ssize_t N = ::readlink("/proc/self/exe", Buf, sizeof Buf);
    return N > 0 ? std::string(Buf, static_cast<size_t>(N)) : std::string();
}

using TAnswerFn = int (*)(int);

// Changes the current folder for one test.
class TCurrentDir {
public:
    // The old folder is saved in the initializer list, before chdir runs.
    explicit TCurrentDir(const std::string& Dir) : FOld(GetCurrentDir()) { FOk = ::chdir(Dir.c_str()) == 0; }
    ~TCurrentDir() {
        // If restoring the folder fails, the run aborts, because later tests would resolve
        // relative paths against the wrong folder.
        if (::chdir(FOld.c_str()) != 0) std::abort();
    }
    bool Ok() const { return FOk; }

private:
    std::string FOld;
    bool FOk = false;
};

}  // namespace

TEST(SysInfoTest, ExpandsEnvironmentVariables) {
    TEnvOverride A("QUILL_T_VAR", std::string("value"));
    TEnvOverride B("QUILL_T_Case", std::string("exact"));
    TEnvOverride C("QUILL_T_CASE", std::string("upper"));
    TEnvOverride D("QUILL_T_SELF", std::string("%QUILL_T_VAR%"));
    // std::nullopt removes the variable for the lifetime of the override.
    TEnvOverride E("QUILL_T_UNDEFINED", std::nullopt);
    struct TCase {
        std::string Text, Expected;
    };
    // Names ignore letter case, but an exact-case match wins. An undefined name is left as
    // written, and its closing % may open the next name: in "100% of %QUILL_T_VAR%", " of " is not
    // defined, so the second % starts a new name and the variable still expands. Values are
    // inserted once and never expanded again.
    const TCase Cases[] = {
        {"%QUILL_T_VAR%", "value"},
        {"pre-%quill_t_var%-post", "pre-value-post"},  // letter case ignored
        {"%QUILL_T_Case%|%QUILL_T_CASE%", "exact|upper"},  // the exact name wins
        {"%QUILL_T_UNDEFINED%", "%QUILL_T_UNDEFINED%"},
        {"%QUILL_T_UNDEFINED%%QUILL_T_VAR%", "%QUILL_T_UNDEFINED%value"},
        {"100% of %QUILL_T_VAR%", "100% of value"},
        {"%QUILL_T_SELF%", "%QUILL_T_VAR%"},  // values are not expanded again
        {"%%", "%%"},
        {"50%", "50%"},
        {"no variables", "no variables"},
    };
    for (const auto& T : Cases) EXPECT_EQ(ExpandEnvironmentStrings(T.Text), T.Expected) << T.Text;
}

TEST(SysInfoTest, WindowsFolderNamesFallBackToXdg) {
    // No variable of these names exists in any letter case during the test.
    TEnvOverride Vars[] = {{"APPDATA", std::nullopt},     {"AppData", std::nullopt},
                           {"LOCALAPPDATA", std::nullopt}, {"LocalAppData", std::nullopt},
                           {"TEMP", std::nullopt},         {"Temp", std::nullopt},
                           {"TMP", std::nullopt},          {"Tmp", std::nullopt},
                           {"USERPROFILE", std::nullopt},  {"UserProfile", std::nullopt}};
    // Fixed HOME and TMPDIR values make the fallback results predictable.
    TEnvOverride Home("HOME", std::string("/home/tester"));
    TEnvOverride TmpDir("TMPDIR", std::string("/run/tmp"));
    {
        // With XDG_CONFIG_HOME unset and a relative XDG_DATA_HOME ignored, the fallbacks are
        // HOME/.config and HOME/.local/share. Backslashes after the name are kept as written.
        TEnvOverride Config("XDG_CONFIG_HOME", std::nullopt);
        TEnvOverride Data("XDG_DATA_HOME", std::string("relative/ignored"));
        EXPECT_EQ(ExpandEnvironmentStrings("%AppData%\\Quill\\QuillPlugin"),
                  "/home/tester/.config\\Quill\\QuillPlugin");
        EXPECT_EQ(ExpandEnvironmentStrings("%LOCALAPPDATA%"), "/home/tester/.local/share");
    }
    TEnvOverride Config("XDG_CONFIG_HOME", std::string("/etc/xdg-user"));
    TEnvOverride Data("XDG_DATA_HOME", std::string("/data/user"));
    // Absolute XDG values are used as given. Temp and TMP both map to TMPDIR, and UserProfile maps
    // to HOME.
    EXPECT_EQ(ExpandEnvironmentStrings("%appdata%|%LocalAppData%|%Temp%|%TMP%|%UserProfile%"),
              "/etc/xdg-user|/data/user|/run/tmp|/run/tmp|/home/tester");
    std::string Value;
    // GetEnvironmentVariable reports the fallback value as well.
    EXPECT_TRUE(GetEnvironmentVariable("AppData", Value));
    EXPECT_EQ(Value, "/etc/xdg-user");
    // A real variable of that name takes priority over the fallback.
    TEnvOverride Real("AppData", std::string("C:\\Users\\x\\AppData\\Roaming"));
    EXPECT_EQ(ExpandEnvironmentStrings("%AppData%"), "C:\\Users\\x\\AppData\\Roaming");
    EXPECT_FALSE(GetEnvironmentVariable("QUILL_T_NOT_THERE_AT_ALL", Value));
}

TEST(SysInfoTest, ThreadAndProcessIds) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));
    const uint64_t Main = GetCurrentThreadId();
    // The thread id is the kernel tid from gettid.
    EXPECT_EQ(Main, static_cast<uint64_t>(::syscall(SYS_gettid)));

    uint64_t Worker = 0, WorkerOverridden = 0;
    // The override applies only to the thread that sets it, and 0 clears it. The worker therefore
    // first sees its own real id.
    SetThreadIdForTesting(4242);
    std::thread T([&] {
        Worker = GetCurrentThreadId();  // the override belongs to the main thread only
        SetThreadIdForTesting(77);
        WorkerOverridden = GetCurrentThreadId();
    });
    T.join();
    EXPECT_EQ(GetCurrentThreadId(), 4242u);
    SetThreadIdForTesting(0);
    EXPECT_EQ(GetCurrentThreadId(), Main);
    EXPECT_NE(Worker, Main);
    EXPECT_NE(Worker, 0u);
    EXPECT_EQ(WorkerOverridden, 77u);
}

TEST(SysInfoTest, ComputerNameIsCutTo15Characters) {
    char Host[256] = {};
    ASSERT_EQ(::gethostname(Host, sizeof Host - 1), 0);
    // The name is cut to its first 15 characters; a shorter host name stays whole.
    EXPECT_EQ(GetComputerName(), std::string(Host).substr(0, 15));
}

TEST(SysInfoTest, ExecutableModule) {
    const std::string Exe = SelfExe();
    ASSERT_FALSE(Exe.empty());
    // Handle 0 means the program's own executable.
    EXPECT_EQ(GetModuleFileName(0), Exe);
    EXPECT_EQ(GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&SelfExe)), Exe);
    // A bare file name is enough for GetModuleHandle to find the program.
    EXPECT_EQ(GetModuleFileName(GetModuleHandle(ExtractFileName(Exe))), Exe);
    EXPECT_NE(GetExecutableLoadAddress(), 0u);
    // The load address lies inside the executable's own mapping.
    EXPECT_EQ(GetModuleFileNameOfAddress(reinterpret_cast<const void*>(GetExecutableLoadAddress())), Exe);
    // libc is always mapped; a name nobody loaded is not.
    const HMODULE LibC = GetModuleHandle("libc.so.6");
    ASSERT_NE(LibC, 0u);
    // An address inside libc resolves to the same path as libc's handle.
    EXPECT_EQ(GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&::getpid)), GetModuleFileName(LibC));
    EXPECT_EQ(GetModuleHandle("libquill-not-loaded.so"), 0u);
    // An empty name gives 0 rather than the program's own handle.
    EXPECT_EQ(GetModuleHandle(""), 0u);
}

TEST(SysInfoTest, LoadsResolvesAndFreesLibraries) {
    const std::string Module = QUILL_TEST_MODULE;
    // This precondition makes the later unload check meaningful.
    ASSERT_EQ(GetModuleHandle(Module), 0u) << "module loaded before the test";

    const HMODULE H = LoadLibrary(Module);
    ASSERT_NE(H, 0u) << LastLoaderError();
    // A successful load leaves no error text for this thread.
    EXPECT_EQ(LastLoaderError(), "");
    auto Answer = reinterpret_cast<TAnswerFn>(GetProcAddress(H, "quill_test_module_answer"));
    ASSERT_NE(Answer, nullptr);
    EXPECT_EQ(Answer(20), 41);
    EXPECT_EQ(GetProcAddress(H, "no_such_export"), nullptr);

    // The module's file name comes back exactly as the path given to LoadLibrary.
    EXPECT_EQ(GetModuleFileName(H), Module);
    EXPECT_EQ(GetModuleFileNameOfAddress(reinterpret_cast<const void*>(Answer)), Module);
    // Found by path and by bare file name, although its folder is on no search path.
    EXPECT_EQ(GetModuleHandle(Module), H);
    EXPECT_EQ(GetModuleHandle(ExtractFileName(Module)), H);

    // The look-ups took no lasting reference: one FreeLibrary unloads the module.
    EXPECT_TRUE(FreeLibrary(H));
    EXPECT_EQ(GetModuleHandle(Module), 0u);
    // Freeing handle 0 fails and returns false.
    EXPECT_FALSE(FreeLibrary(0));
}

TEST(SysInfoTest, LoaderErrorsArePerThread) {
    TTempFolder Dir;
    // Both a missing file and a file that is not ELF fail, with error text naming the file; an
    // empty name also fails with some error.
    EXPECT_EQ(LoadLibrary(Dir / "libmissing.so"), 0u);
    const std::string Error = LastLoaderError();
    EXPECT_NE(Error.find("libmissing.so"), std::string::npos) << Error;

    WriteTextFile(Dir / "libbroken.so", "not an ELF file");
    EXPECT_EQ(LoadLibrary(Dir / "libbroken.so"), 0u);
    EXPECT_NE(LastLoaderError().find("libbroken.so"), std::string::npos) << LastLoaderError();
    EXPECT_EQ(LoadLibrary(""), 0u);
    EXPECT_NE(LastLoaderError(), "");

    std::string Other = "unset";
    // A new thread sees no error, because the last error is kept per thread.
    std::thread T([&] { Other = LastLoaderError(); });
    T.join();
    EXPECT_EQ(Other, "");

    const HMODULE H = LoadLibrary(QUILL_TEST_MODULE);
    ASSERT_NE(H, 0u);
    // A successful load clears the error this thread had from the failures above.
    EXPECT_EQ(LastLoaderError(), "");
    FreeLibrary(H);
}

TEST(SysInfoTest, OperatingSystemVersion) {
    struct utsname U {};
    ASSERT_EQ(::uname(&U), 0);
    // GetOSVersion returns the same cached object on each call. Its Major.Minor must begin the
    // uname release string, since rfind with position 0 tests for a prefix.
    const TOSVersionInfo& V = GetOSVersion();
    const std::string Prefix = std::to_string(V.Major) + "." + std::to_string(V.Minor);
    EXPECT_EQ(std::string(U.release).rfind(Prefix, 0), 0u) << U.release;
    EXPECT_GT(V.Major, 0u);
    EXPECT_EQ(&GetOSVersion(), &V);
    if (FileExists("/etc/os-release")) {
        // When /etc/os-release exists, CSDVersion is filled from it with the quotes stripped.
        EXPECT_FALSE(V.CSDVersion.empty());
        EXPECT_EQ(V.CSDVersion.find('"'), std::string::npos);
    }
    const std::string Machine = U.machine;
    // Only these machine names are checked; on any other machine the 64-bit check is skipped.
    if (Machine == "x86_64" || Machine == "aarch64") {
        EXPECT_TRUE(IsOperatingSystem64Bit());
    }
    if (Machine == "i686" || Machine == "armv7l") {
        EXPECT_FALSE(IsOperatingSystem64Bit());
    }
}

TEST(SysInfoTest, SearchPathOrder) {
    // Cwd becomes the current folder, and OnPath goes on PATH after a folder that does not exist.
    TTempFolder Cwd, OnPath;
    WriteTextFile(Cwd / "both.dat", "cwd");
    WriteTextFile(OnPath / "both.dat", "path");
    WriteTextFile(OnPath / "only-path.dat", "path");
    TCurrentDir Here(Cwd.Path());
    ASSERT_TRUE(Here.Ok());
    TEnvOverride Path("PATH", "/nonexistent-quill:" + OnPath.Path());

    // The current folder beats PATH, and PATH entries that do not exist are skipped. A name that
    // includes a folder is checked as given, with no search.
    EXPECT_EQ(SearchPath("both.dat"), Cwd / "both.dat");
    EXPECT_EQ(SearchPath("only-path.dat"), OnPath / "only-path.dat");
    EXPECT_EQ(SearchPath("nowhere.dat"), "");
    EXPECT_EQ(SearchPath(OnPath / "both.dat"), OnPath / "both.dat");
    EXPECT_EQ(SearchPath(OnPath / "absent.dat"), "");
    // The program's own folder comes first, then the system library folders.
    EXPECT_EQ(SearchPath(ExtractFileName(SelfExe())), SelfExe());
    const std::string LibC = SearchPath("libc.so.6");
    EXPECT_TRUE(FileExists(LibC)) << LibC;
    // The libc result is an absolute path.
    EXPECT_EQ(LibC.rfind("/", 0), 0u);
}
