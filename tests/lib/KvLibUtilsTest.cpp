// The dynamic library registry, exercised on real shared libraries (tests/fixtures).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fixtures/TestPlugins.h"
#include "lib/KvLibUtils.h"
#include "npQuillPlugin.h"

using testing::AllOf;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

namespace {

const std::string PluginName = "libnpQuillPlugin.so";

// Holds one callback call as received. Sender is kept so that a test can check which manager sent
// the report, because a list-less manager reports through the process-wide callbacks under its own
// name.
struct TReport {
    std::string Channel;  // "info" or "error"
    TObject* Sender = nullptr;
    std::string Text;
    std::string Detail;
};

// Lets gtest print a report when a matcher fails. Sender is left out because a pointer value says
// nothing in a failure message.
void PrintTo(const TReport& R, std::ostream* Os) {
    *Os << "{" << R.Channel << ", \"" << R.Text << "\", \"" << R.Detail << "\"}";
}

// Collects the reports of one or more managers.
class TReportSink {
public:
    // The callback captures this, so the sink must outlive any manager that holds it. TearDown
    // therefore detaches both callbacks before the fixture's Sink member is destroyed.
    TKvLibEvent Info() {
        return [this](TObject* S, const std::string& T, const std::string& D) { Add("info", S, T, D); };
    }
    TKvLibEvent Error() {
        return [this](TObject* S, const std::string& T, const std::string& D) { Add("error", S, T, D); };
    }
    // Swapping under the lock empties the sink. Each call returns only the reports since the
    // previous Take, which is why tests call Take without using the result just to discard
    // reports.
    std::vector<TReport> Take() {
        std::lock_guard<std::mutex> Lock(FMutex);
        std::vector<TReport> Result;
        Result.swap(FItems);
        return Result;
    }

private:
    // Locked because the concurrent test delivers reports from eight worker threads at once.
    void Add(const char* Channel, TObject* S, const std::string& T, const std::string& D) {
        std::lock_guard<std::mutex> Lock(FMutex);
        FItems.push_back({Channel, S, T, D});
    }
    std::mutex FMutex;
    std::vector<TReport> FItems;
};

// Detail defaults to IsEmpty(), so a case written without a detail matcher also requires that the
// report carries no detail text.
testing::Matcher<const TReport&> Report(const std::string& Channel, const std::string& Text,
                                        testing::Matcher<const std::string&> Detail = IsEmpty()) {
    return AllOf(Field("Channel", &TReport::Channel, Channel), Field("Text", &TReport::Text, Text),
                 Field("Detail", &TReport::Detail, Detail));
}

// Runs the two-call exchange directly on a bound WS_ExecuteEx.
std::string Exchange(void* ExecuteEx, const std::string& Request) {
    // Runs the exchange in two calls. The prepare call passes no buffer and gets the reply length
    // back in Size; the receive call then fills a buffer of exactly that length. RequestSize
    // counts the terminating zero, so "ping" is sent as 5 bytes. Zero bytes inside the reply stay
    // in the string, as the shrink plug-in's "abc\0\0" shows.
    auto Execute = reinterpret_cast<WS_ExecuteEx_Proc>(ExecuteEx);
    int32_t Size = 0;
    const int32_t RequestSize = static_cast<int32_t>(Request.size()) + 1;
    if (Execute(Request.c_str(), RequestSize, nullptr, &Size, WS_EXCHANGE_PREPARE) < 0) return "<prepare failed>";
    std::string Reply(static_cast<size_t>(Size), '\0');
    if (Execute(Request.c_str(), RequestSize, Reply.data(), &Size, WS_EXCHANGE_RECEIVE) < 0) return "<receive failed>";
    return Reply;
}

// The four plug-in entry points, as a caller of the registry holds them.
struct TPluginVars {
    void* Initialize = nullptr;
    void* Execute = nullptr;
    void* ExecuteEx = nullptr;
    void* Shutdown = nullptr;
    // Points holds the addresses of this object's own four members, in the same order as
    // PluginNames, so a load writes the entry points straight into them and an unload can null
    // them.
    TProcPoints Points = MakeProcPoints({&Initialize, &Execute, &ExecuteEx, &Shutdown});
    bool AllSet() const { return Initialize && Execute && ExecuteEx && Shutdown; }
    bool AllNull() const { return !Initialize && !Execute && !ExecuteEx && !Shutdown; }
};

// Paired by position with TPluginVars::Points. In the no_execute test only the second variable
// stays null, which matches the missing WS_Execute.
const TProcNames PluginNames = {"WS_Initialize", "WS_Execute", "WS_ExecuteEx", "WS_Shutdown"};

// Every test starts and ends with an empty registry and its reports collected in Sink.
class LibRegistry : public testing::Test {
protected:
    // The registry is process-wide, so an entry left behind by an earlier test would distort every
    // RefCount and report check. The test stops at once in that case.
    void SetUp() override {
        ASSERT_EQ(LibManager()->GetLibraries()->Count(), 0);
        LibManager()->OnInfo = Sink.Info();
        LibManager()->OnError = Sink.Error();
    }
    // The callbacks are cleared first, so that the forced deletion below cannot report into this
    // sink. Leftover entries are counted as a failure, then deleted under LibLock so that the next
    // test still starts with an empty list.
    void TearDown() override {
        LibManager()->OnInfo = nullptr;
        LibManager()->OnError = nullptr;
        TKvLibManager::TKvLibList* List = LibManager()->GetLibraries();
        EXPECT_EQ(List->Count(), 0) << "a test left a library registered";
        std::lock_guard<TCriticalSection> Lock(LibLock());
        while (List->Count() > 0) List->Delete(0);
    }
    TReportSink Sink;
};

// ---- Loading, binding, counting, unloading ---------------------------------------------------

TEST_F(LibRegistry, LoadBindsEntryPointsAndUnloadClearsThem) {
    const std::string Path = FixturePlugin("echo");
    TPluginVars Vars;
    ASSERT_TRUE(LoadDynLibrary(Path, Vars.Points, PluginNames));
    EXPECT_TRUE(Vars.AllSet());
    EXPECT_EQ(Exchange(Vars.ExecuteEx, "ping"), "echo:ping");

    const std::vector<TReport> Loaded = Sink.Take();
    // A single info report is expected: the text carries the file-name part only, and the detail
    // carries the full path that was loaded.
    EXPECT_THAT(Loaded, ElementsAre(Report("info", "Library loaded: " + PluginName, Path)));
    EXPECT_EQ(Loaded.at(0).Sender, LibManager());

    TKvDynLibrary* Lib = LibManager()->FindByName(Path);
    ASSERT_NE(Lib, nullptr);
    // A look-up by the bare file name finds the same entry as a look-up by the full path.
    EXPECT_EQ(LibManager()->FindByName(PluginName), Lib) << "look-up compares file-name parts";
    EXPECT_EQ(Lib->RefCount, 1);
    EXPECT_TRUE(Lib->Loaded);
    EXPECT_NE(Lib->Handle, 0u);
    EXPECT_EQ(Lib->FileName, Path);
    EXPECT_EQ(Lib->Name, Path);
    EXPECT_EQ(Lib->ShortName(), PluginName);

    // Releasing the only holder nulls the bound variables, removes the entry and frees the module,
    // as the last check shows.
    EXPECT_TRUE(UnloadDynLibrary(PluginName));
    EXPECT_TRUE(Vars.AllNull());
    EXPECT_EQ(LibManager()->FindByName(Path), nullptr);
    const std::vector<TReport> Unloaded = Sink.Take();
    EXPECT_THAT(Unloaded, ElementsAre(Report("info", "Unloaded library " + PluginName)));
    EXPECT_EQ(Unloaded.at(0).Sender, LibManager());
    EXPECT_EQ(GetModuleHandle(Path), 0u) << "the module itself is freed";
}

TEST_F(LibRegistry, SecondLoadCountsAHolderAndLastUnloadClearsBothBindings) {
    const std::string Path = FixturePlugin("echo");
    TPluginVars First, Second;
    ASSERT_TRUE(LoadDynLibrary(Path, First.Points, PluginNames));
    // The second load uses the bare name, so it finds the existing entry instead of loading again.
    // That adds no report, raises RefCount to 2 and keeps a second binding array, so Points counts
    // 2.
    ASSERT_TRUE(LoadDynLibrary(PluginName, Second.Points, PluginNames));
    EXPECT_THAT(Sink.Take(), ElementsAre(Report("info", "Library loaded: " + PluginName, Path)));

    EXPECT_TRUE(Second.AllSet());
    EXPECT_EQ(First.ExecuteEx, Second.ExecuteEx) << "the module is loaded once";
    TKvDynLibrary* Lib = LibManager()->FindByName(PluginName);
    ASSERT_NE(Lib, nullptr);
    EXPECT_EQ(Lib->RefCount, 2);
    EXPECT_EQ(Lib->Points->Count(), 2);

    // The first release only lowers the count. There is no report, both arrays stay bound and the
    // code is still callable.
    EXPECT_TRUE(UnloadDynLibrary(PluginName));
    EXPECT_THAT(Sink.Take(), IsEmpty());
    EXPECT_TRUE(First.AllSet());
    EXPECT_TRUE(Second.AllSet());
    EXPECT_EQ(Exchange(First.ExecuteEx, "still here"), "echo:still here");

    // The last release clears every array that was bound through this entry, not only the array of
    // the caller.
    EXPECT_TRUE(UnloadDynLibrary(PluginName));
    EXPECT_THAT(Sink.Take(), ElementsAre(Report("info", "Unloaded library " + PluginName)));
    EXPECT_TRUE(First.AllNull());
    EXPECT_TRUE(Second.AllNull());

    EXPECT_FALSE(UnloadDynLibrary(PluginName)) << "a third release finds nothing";
    EXPECT_THAT(Sink.Take(), IsEmpty());
}

TEST_F(LibRegistry, NamesDifferingInLetterCaseAreSeparateEntries) {
    const std::string Lower = FixturePlugin("echo");
    // The same folder and name as Lower in capitals. The test expects this load to succeed as its
    // own file, separate from Lower.
    const std::string Upper = std::string(QUILL_FIXTURE_DIR) + "/echo/LIBNPQUILLPLUGIN.SO";
    TPluginVars A, B;
    ASSERT_TRUE(LoadDynLibrary(Lower, A.Points, PluginNames));
    ASSERT_TRUE(LoadDynLibrary(Upper, B.Points, PluginNames));
    EXPECT_THAT(Sink.Take(), ElementsAre(Report("info", "Library loaded: libnpQuillPlugin.so", Lower),
                                         Report("info", "Library loaded: LIBNPQUILLPLUGIN.SO", Upper)));
    EXPECT_EQ(LibManager()->GetLibraries()->Count(), 2);
    EXPECT_NE(LibManager()->FindByName(Lower), LibManager()->FindByName(Upper));
    // Look-ups compare letter case exactly, so a mixed-case spelling matches neither entry and the
    // unload below finds nothing.
    EXPECT_EQ(LibManager()->FindByName("libNpQuillPlugin.so"), nullptr);
    EXPECT_FALSE(UnloadDynLibrary("LibNpQuillPlugin.so"));

    EXPECT_TRUE(UnloadDynLibrary("LIBNPQUILLPLUGIN.SO"));
    EXPECT_TRUE(B.AllNull());
    EXPECT_TRUE(A.AllSet()) << "the other entry is not touched";
    EXPECT_TRUE(UnloadDynLibrary("libnpQuillPlugin.so"));
    EXPECT_TRUE(A.AllNull());
}

// ---- The three ways of loading ----------------------------------------------------------------

TEST_F(LibRegistry, SystemSearchFindsTheProgramsOwnFolder) {
    // The expected result of the system search is the copy beside the test binary. Both sides are
    // made canonical so that symbolic links or "." parts do not decide the comparison.
    const std::string NextToProgram = CanonicalPath(TestBinDir() + "/" + PluginName);
    // A bare name, and a name whose directory does not exist: both end in the system search.
    for (const std::string& Name : {PluginName, std::string("/no/such/dir/") + PluginName}) {
        SCOPED_TRACE(Name);
        TPluginVars Vars;
        ASSERT_TRUE(LoadDynLibrary(Name, Vars.Points, PluginNames));
        TKvDynLibrary* Lib = LibManager()->FindByName(PluginName);
        ASSERT_NE(Lib, nullptr);
        EXPECT_EQ(CanonicalPath(Lib->FileName), NextToProgram);
        // Name keeps the spelling the caller used, while FileName records where the loader
        // actually found the file. The detail of the load report is that FileName.
        EXPECT_EQ(Lib->Name, Name);
        const std::vector<TReport> Reports = Sink.Take();
        ASSERT_EQ(Reports.size(), 1u);
        EXPECT_EQ(Reports[0].Text, "Library loaded: " + PluginName);
        EXPECT_EQ(Reports[0].Detail, Lib->FileName);
        EXPECT_TRUE(UnloadDynLibrary(Name));
        EXPECT_TRUE(Vars.AllNull());
        Sink.Take();
    }
}

TEST_F(LibRegistry, SearchListIsTriedInOrderBeforeTheSystemSearch) {
    const std::string Dir = std::string(QUILL_FIXTURE_DIR) + "/shrink";
    // Entries with and without a trailing separator; a missing folder before the right one.
    for (const std::string& Entry : {Dir, Dir + "/"}) {
        SCOPED_TRACE(Entry);
        TPathList Paths;
        Paths.Add("/no/such/dir");
        Paths.Add(Entry);
        Paths.Add(std::string(QUILL_FIXTURE_DIR) + "/echo");
        TPluginVars Vars;
        ASSERT_TRUE(LoadDynLibrary(PluginName, Vars.Points, PluginNames, &Paths));
        TKvDynLibrary* Lib = LibManager()->FindByName(PluginName);
        ASSERT_NE(Lib, nullptr);
        // The result is the same with and without the trailing separator: exactly one "/" joins
        // the folder and the name.
        EXPECT_EQ(Lib->FileName, Dir + "/" + PluginName);
        // The echo fixture would answer "echo:x", so this reply proves the copy in the shrink
        // folder was loaded.
        EXPECT_EQ(Exchange(Vars.ExecuteEx, "x"), std::string("abc\0\0", 5)) << "the shrink plug-in";

        // Registered already: another search list is ignored and nothing is reported.
        Sink.Take();
        TPathList Other;
        Other.Add(std::string(QUILL_FIXTURE_DIR) + "/echo");
        TPluginVars Again;
        // The name is registered already, so Other is not searched. The existing module is bound
        // (same ExecuteEx) with no report, and two holders now need two releases.
        ASSERT_TRUE(LoadDynLibrary(PluginName, Again.Points, PluginNames, &Other));
        EXPECT_EQ(Again.ExecuteEx, Vars.ExecuteEx);
        EXPECT_THAT(Sink.Take(), IsEmpty());
        EXPECT_TRUE(UnloadDynLibrary(PluginName));
        EXPECT_TRUE(UnloadDynLibrary(PluginName));
        Sink.Take();
    }
}

TEST_F(LibRegistry, EnvironmentVariablesInTheNameAreExpanded) {
    ASSERT_EQ(setenv("QUILL_TEST_FIXTURES", QUILL_FIXTURE_DIR, 1), 0);
    // Written with %...% markers. Both Name and FileName are expected to hold the expanded path,
    // and a look-up by the raw text still finds the entry.
    const std::string Raw = "%QUILL_TEST_FIXTURES%/echo/" + PluginName;
    TPluginVars Vars;
    ASSERT_TRUE(LoadDynLibrary(Raw, Vars.Points, PluginNames));
    TKvDynLibrary* Lib = LibManager()->FindByName(Raw);
    ASSERT_NE(Lib, nullptr);
    EXPECT_EQ(Lib->Name, FixturePlugin("echo"));
    EXPECT_EQ(Lib->FileName, FixturePlugin("echo"));
    EXPECT_TRUE(UnloadDynLibrary(Raw));
    EXPECT_TRUE(Vars.AllNull());
    unsetenv("QUILL_TEST_FIXTURES");
}

// ---- Failures -------------------------------------------------------------------------------

TEST_F(LibRegistry, LoadFailuresAreReportedAndRegisterNothing) {
    struct TCase {
        std::string Name;
        std::vector<testing::Matcher<const TReport&>> Reports;
    };
    // A loader failure is expected to put the detail as "(code) text", with the loader's message
    // as the text.
    const testing::Matcher<const std::string&> LoaderMessage =
        AllOf(StartsWith("("), HasSubstr("cannot open shared object file"));
    // Appends five bytes, a zero byte followed by ".bak". Cutting at the zero would leave exactly
    // the echo plug-in's path, which the final check shows was never opened.
    const std::string ZeroByteName = FixturePlugin("echo") + std::string("\0.bak", 5);
    const std::string ZeroByteDetail =
        "ClassName=ELibNameError\r\nMessage=Library name contains a zero byte\r\nError=(22) Invalid argument";
    const std::vector<TCase> Cases = {
        {"", {Report("error", "Empty library name!"),
              Report("error", "Failed to load library ", StartsWith("("))}},
        {"some/dir/", {Report("error", "Empty library name!"),
                       Report("error", "Failed to load library some/dir/", StartsWith("("))}},
        {"libnoSuchPlugin.so", {Report("error", "Failed to load library libnoSuchPlugin.so", LoaderMessage)}},
        {"/no/such/dir/libnoSuchPlugin.so",
         {Report("error", "Failed to load library /no/such/dir/libnoSuchPlugin.so", LoaderMessage)}},
        // A zero byte must not cut the name short: both attempts are refused.
        {ZeroByteName,
         {Report("info", "TKvDynLibrary.DoLoadLibrary: Exception!", ZeroByteDetail),
          Report("info", "TKvDynLibrary.DoLoadLibrary: Exception!", ZeroByteDetail),
          Report("error", "Failed to load library " + ZeroByteName, "(22) Invalid argument")}},
    };
    // Each case must fail, leave the registry empty and leave all four variables null, whichever
    // report sequence it produces.
    for (const TCase& C : Cases) {
        SCOPED_TRACE(testing::PrintToString(C.Name));
        TPluginVars Vars;
        EXPECT_FALSE(LoadDynLibrary(C.Name, Vars.Points, PluginNames));
        EXPECT_THAT(Sink.Take(), testing::ElementsAreArray(C.Reports));
        EXPECT_EQ(LibManager()->GetLibraries()->Count(), 0);
        EXPECT_TRUE(Vars.AllNull());
    }
    EXPECT_EQ(GetModuleHandle(FixturePlugin("echo")), 0u) << "the truncated name was never opened";
}

TEST_F(LibRegistry, MissingEntryPointFailsButKeepsTheLibraryCounted) {
    TPluginVars Vars;
    // The no_execute fixture lacks WS_Execute. The load returns false, but the library stays
    // registered and counted, so the caller still has to release it.
    EXPECT_FALSE(LoadDynLibrary(FixturePlugin("no_execute"), Vars.Points, PluginNames));
    EXPECT_THAT(Sink.Take(),
                ElementsAre(Report("info", "Library loaded: " + PluginName, FixturePlugin("no_execute")),
                            Report("error", "Failed to load procedures from " + PluginName)));
    EXPECT_NE(Vars.Initialize, nullptr);
    EXPECT_EQ(Vars.Execute, nullptr);
    EXPECT_NE(Vars.ExecuteEx, nullptr);
    EXPECT_NE(Vars.Shutdown, nullptr);
    TKvDynLibrary* Lib = LibManager()->FindByName(PluginName);
    ASSERT_NE(Lib, nullptr);
    EXPECT_EQ(Lib->RefCount, 1);

    EXPECT_TRUE(UnloadDynLibrary(PluginName));
    // The release nulls the three entry points that were written as well, not only the one that
    // was missing.
    EXPECT_TRUE(Vars.AllNull()) << "the entry points that were found are cleared too";
    EXPECT_THAT(Sink.Take(), ElementsAre(Report("info", "Unloaded library " + PluginName)));
}

TEST_F(LibRegistry, ArraysOfDifferentLengthTouchNothing) {
    // A value no load would write, used to detect any write to A or B.
    void* const Sentinel = reinterpret_cast<void*>(0x1234);
    void* A = Sentinel;
    void* B = Sentinel;
    // Two variables against three names: the mismatch is reported before any binding happens, so
    // nothing is written. The entry still stays registered with RefCount 1 and has no binding
    // array to clear later.
    EXPECT_FALSE(LoadDynLibrary(FixturePlugin("echo"), MakeProcPoints({&A, &B}),
                                {"WS_Initialize", "WS_Execute", "WS_ExecuteEx"}));
    EXPECT_THAT(Sink.Take(),
                ElementsAre(Report("info", "Library loaded: " + PluginName, FixturePlugin("echo")),
                            Report("error", PluginName + ": Names and procedures count do not match!"),
                            Report("error", "Failed to load procedures from " + PluginName)));
    EXPECT_EQ(A, Sentinel);
    EXPECT_EQ(B, Sentinel);
    TKvDynLibrary* Lib = LibManager()->FindByName(PluginName);
    ASSERT_NE(Lib, nullptr);
    EXPECT_EQ(Lib->RefCount, 1);
    EXPECT_EQ(Lib->Points->Count(), 0) << "nothing bound, nothing to clear later";
    EXPECT_TRUE(UnloadDynLibrary(PluginName));
    EXPECT_EQ(A, Sentinel);
    Sink.Take();
}

TEST_F(LibRegistry, EmptyArraysLoadAndBindNothing) {
    // An empty array built by MakeProcPoints and a default-constructed TProcPoints are both
    // accepted with no names. Either way a holder is counted with nothing bound, which is how a
    // caller can keep a library loaded without binding it.
    for (const TProcPoints& Points : {MakeProcPoints(), TProcPoints()}) {
        ASSERT_TRUE(LoadDynLibrary(FixturePlugin("echo"), Points, {}));
        TKvDynLibrary* Lib = LibManager()->FindByName(PluginName);
        ASSERT_NE(Lib, nullptr);
        EXPECT_EQ(Lib->RefCount, 1);
        EXPECT_EQ(Lib->Points->Count(), 0);
        EXPECT_TRUE(UnloadDynLibrary(PluginName));
    }
}

TEST_F(LibRegistry, OperationsOnLibrariesThatAreNotThere) {
    // Releasing a name that was never registered returns false and reports nothing.
    EXPECT_FALSE(UnloadDynLibrary("libnpQuillPlugin.so"));
    EXPECT_THAT(Sink.Take(), IsEmpty());

    // A library object whose load failed: binding and removing it are refused and reported.
    TKvDynLibrary Lib("libnoSuchPlugin.so", nullptr);
    EXPECT_FALSE(Lib.Loaded);
    EXPECT_EQ(Lib.Handle, 0u);
    EXPECT_EQ(Lib.FileName, "");
    EXPECT_THAT(Sink.Take(), IsEmpty()) << "the object itself does not report a failed load";

    // A non-null value, so the check below shows that the failed bind left the variable untouched.
    void* Var = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(Lib.GetProcedures(MakeProcPoints({&Var}), {"WS_Initialize"}));
    EXPECT_EQ(Var, reinterpret_cast<void*>(0x1));
    // Taken as TearDown does, before calling the manager's own list operations directly.
    std::lock_guard<TCriticalSection> Lock(LibLock());
    // Four calls are made in a row; they are expected to produce exactly the two error reports
    // below, and the calls with null arguments are refused with false.
    EXPECT_FALSE(LibManager()->RemoveLibrary(&Lib));
    EXPECT_FALSE(LibManager()->ReleaseLibrary(nullptr));
    EXPECT_FALSE(LibManager()->BindProcedures(nullptr, MakeProcPoints({&Var}), {"WS_Initialize"}));
    EXPECT_THAT(Sink.Take(),
                ElementsAre(Report("error", "Library libnoSuchPlugin.so not loaded!"),
                            Report("error", "Failed to unload libnoSuchPlugin.so", StartsWith("("))));
}

// ---- Error texts ----------------------------------------------------------------------------

TEST(LibLastErrorText, FormatsCodesAndTheThreadsLastError) {
    // With a code given, the text is "(code) " followed by the system message for that code.
    EXPECT_EQ(LastErrorText(ENOENT), "(2) No such file or directory");
    EXPECT_EQ(LastErrorText(EACCES), "(13) Permission denied");

    // Fresh threads, so that no earlier load failure of this thread is in the way.
    std::string FromErrno, AfterFailedLoad, AfterNextOperation, LongMessage;
    std::thread([&] {
        errno = EACCES;
        // With 0 the text is built from the current errno, here EACCES.
        FromErrno = LastErrorText(0);
        void* Var = nullptr;
        LoadDynLibrary("libnoSuchPlugin.so", MakeProcPoints({&Var}), {"x"});
        // After a failed load, 0 gives the loader's own message, prefixed with a code, instead of
        // the errno text.
        AfterFailedLoad = LastErrorText(0);
        UnloadDynLibrary("libnoSuchPlugin.so");
        errno = ENOENT;
        // Another registry call in between drops the stored loader message, so errno is used
        // again.
        AfterNextOperation = LastErrorText(0);
        // The loader's message names the file; a long name makes it longer than the limit.
        LoadDynLibrary(std::string(240, 'q') + ".so", MakeProcPoints({&Var}), {"x"});
        LongMessage = LastErrorText(0);
    }).join();
    EXPECT_EQ(FromErrno, "(13) Permission denied");
    EXPECT_THAT(AfterFailedLoad, AllOf(StartsWith("("), HasSubstr(") libnoSuchPlugin.so: cannot open shared object file")));
    EXPECT_EQ(AfterNextOperation, "(2) No such file or directory");
    const size_t MessageStart = LongMessage.find(") ") + 2;
    // The part after "(code) " is cut to exactly 255 characters.
    EXPECT_EQ(LongMessage.size() - MessageStart, 255u) << LongMessage;
}

// ---- Managers -------------------------------------------------------------------------------

TEST_F(LibRegistry, ManagerWithoutListUsesTheProcessWideOne) {
    // A manager created without a list works on the process-wide list, so whatever it loads is
    // visible through LibManager().
    std::unique_ptr<TKvLibManager> Local = TKvLibManager::Create();
    EXPECT_FALSE(Local->OwnsList());
    EXPECT_EQ(Local->GetLibraries(), LibManager()->GetLibraries());

    // Without callbacks of its own its reports reach the process-wide manager's, sent by it.
    TPluginVars Vars;
    ASSERT_TRUE(Local->LoadAndBind(FixturePlugin("echo"), Vars.Points, PluginNames, nullptr));
    EXPECT_EQ(Local->BoundPoints, Vars.Points) << "the same array, not a copy";
    void* Missing = nullptr;
    EXPECT_FALSE(Local->LoadAndBind("libnoSuchPlugin.so", MakeProcPoints({&Missing}), {"x"}, nullptr));
    // The process-wide callbacks receive these reports, but each report names the local manager as
    // its Sender.
    std::vector<TReport> Reports = Sink.Take();
    ASSERT_EQ(Reports.size(), 2u);
    EXPECT_EQ(Reports[0].Channel, "info");
    EXPECT_EQ(Reports[0].Sender, Local.get());
    EXPECT_EQ(Reports[1].Channel, "error");
    EXPECT_EQ(Reports[1].Sender, Local.get());
    EXPECT_NE(LibManager()->FindByName(PluginName), nullptr);

    // Its own callbacks take precedence.
    TReportSink Own;
    Local->OnInfo = Own.Info();
    Local->OnError = Own.Error();
    // Once the manager has callbacks of its own, only they receive its reports and the
    // process-wide sink stays empty.
    EXPECT_FALSE(Local->LoadAndBind("libnoSuchPlugin.so", MakeProcPoints({&Missing}), {"x"}, nullptr));
    EXPECT_EQ(Own.Take().size(), 1u);
    EXPECT_THAT(Sink.Take(), IsEmpty());

    // Once the manager is gone its variables are forgotten: the unload no longer writes them.
    TPluginVars Other;
    ASSERT_TRUE(LoadDynLibrary(PluginName, Other.Points, PluginNames));
    // The manager that bound Vars is gone before the last release. The release then clears only
    // Other, while Vars keeps its old values.
    Local.reset();
    EXPECT_TRUE(UnloadDynLibrary(PluginName));
    EXPECT_TRUE(UnloadDynLibrary(PluginName));
    EXPECT_TRUE(Other.AllNull());
    EXPECT_TRUE(Vars.AllSet());
    Sink.Take();
}

TEST_F(LibRegistry, ManagerWithListFreesItsLibrariesSilently) {
    // A manager with its own list is separate from the process-wide registry. It keeps no
    // BoundPoints, and destroying it releases its libraries.
    std::unique_ptr<TKvLibManager> Local = TKvLibManager::CreateWithList();
    EXPECT_TRUE(Local->OwnsList());
    TReportSink Own;
    Local->OnInfo = Own.Info();
    Local->OnError = Own.Error();
    TPluginVars Vars;
    ASSERT_TRUE(Local->LoadAndBind(FixturePlugin("echo"), Vars.Points, PluginNames, nullptr));
    EXPECT_EQ(Local->BoundPoints, nullptr) << "only list-less managers remember bindings";
    EXPECT_EQ(Local->FindByName(PluginName)->RefCount, 1);
    EXPECT_EQ(LibManager()->FindByName(PluginName), nullptr) << "a list of its own";
    EXPECT_EQ(Own.Take().size(), 1u);

    // As at program end: the variables are cleared, the module freed, nothing reported.
    Local.reset();
    EXPECT_TRUE(Vars.AllNull());
    EXPECT_EQ(GetModuleHandle(FixturePlugin("echo")), 0u);
    EXPECT_THAT(Own.Take(), IsEmpty());
    EXPECT_THAT(Sink.Take(), IsEmpty());
}

TEST_F(LibRegistry, RaiseModeRaisesAfterReportingAndReleasesTheLock) {
    std::unique_ptr<TKvLibManager> Local = TKvLibManager::CreateWithList();
    TReportSink Own;
    Local->OnError = Own.Error();
    Local->RaiseErrors = true;
    void* Var = nullptr;
    try {
        Local->LoadAndBind("libnoSuchPlugin.so", MakeProcPoints({&Var}), {"x"}, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const ELibException& E) {
        // The exception is thrown after OnError has received the report. Its message prefixes
        // "TKvLibManager: " and puts the detail in parentheses; the detail begins with "(", which
        // gives the double "((".
        EXPECT_THAT(E.what(), AllOf(StartsWith("TKvLibManager: Failed to load library libnoSuchPlugin.so (("),
                                    HasSubstr("cannot open shared object file")));
        EXPECT_EQ(E.ClassName(), "ELibException");
    }
    EXPECT_EQ(Own.Take().size(), 1u);

    bool Locked = false;
    // A separate thread tries the lock, so a lock left held by the test thread after the throw
    // would make try_lock fail.
    std::thread([&] {
        Locked = LibLock().try_lock();
        if (Locked) LibLock().unlock();
    }).join();
    EXPECT_TRUE(Locked) << "LibLock still held after the exception";
}

// ---- Threads --------------------------------------------------------------------------------

TEST_F(LibRegistry, ConcurrentLoadsAndUnloadsKeepCountsRight) {
    // Eight threads each load, use and release the library 25 times, each with its own binding
    // array, while all of them share one registry entry.
    constexpr int Threads = 8;
    constexpr int Rounds = 25;
    std::atomic<int> Failures{0};
    std::vector<std::thread> Workers;
    std::vector<TPluginVars> Vars(Threads);
    for (int T = 0; T < Threads; ++T) {
        Workers.emplace_back([&, T] {
            for (int R = 0; R < Rounds; ++R) {
                if (!LoadDynLibrary(FixturePlugin("echo"), Vars[T].Points, PluginNames)) ++Failures;
                const std::string Request = "t" + std::to_string(T) + "r" + std::to_string(R);
                // Called while this thread holds a reference, so the bound code must stay callable
                // even while other threads release theirs.
                if (Exchange(Vars[T].ExecuteEx, Request) != "echo:" + Request) ++Failures;
                if (!UnloadDynLibrary(PluginName)) ++Failures;
            }
        });
    }
    for (std::thread& W : Workers) W.join();
    EXPECT_EQ(Failures.load(), 0);
    EXPECT_EQ(LibManager()->FindByName(PluginName), nullptr);
    for (const TPluginVars& V : Vars) EXPECT_TRUE(V.AllNull());
    int Loads = 0, Unloads = 0;
    for (const TReport& R : Sink.Take()) {
        if (R.Text == "Library loaded: " + PluginName) ++Loads;
        else if (R.Text == "Unloaded library " + PluginName) ++Unloads;
        else ADD_FAILURE() << R.Text;
    }
    // A load that finds the entry already held only raises the count and sends no report. So Loads
    // can be far below 200 (for example 1 when all threads overlap), but every real load must be
    // matched by exactly one final unload.
    EXPECT_GE(Loads, 1);
    EXPECT_EQ(Loads, Unloads);
}

}  // namespace
