/*
 * Exercises the host settings object against real INI files in temporary folders: which file path
 * is picked, how Load reads values, which groups Save writes for each flag set, how memory
 * compares with the file and with the defaults, and what summary LogCurrent puts into the host
 * log. Each test gets its own temporary folder, so no case sees another's files. The log tests
 * start the real host logger before the code under test and stop it afterwards. INI content and
 * expected log details use CRLF line ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "SettingsTestSupport.h"
#include "log/KvPluginLogerBase.h"
#include "log/U_LogFile.h"
#include "platform/FileSys.h"
#include "platform/IniFile.h"
#include "settings/U_Settings.h"
#include "util/KvSysTools.h"

namespace fs = std::filesystem;

namespace {

// Detail text LogCurrent writes for an all-default object: both default ports, an empty domain
// list, idle time 300 and proxy monitoring on. Lines for a log file name and for developer mode
// are added only when those are set, as the last LogCurrent case shows.
const std::string DefaultDetail =
    "HTTP Port: 11754\r\nHTTPS Port: 11755\r\nDomains: \r\nIdle time: 300 сек.\r\nProxy Monitor: True";

}  // namespace

// ---- IniFilePath -----------------------------------------------------------------------------

TEST(IniFilePath, ExecutablesOwnFileWinsOverThePerUserFile)
{
    TTempDir Dir;
    // With XDG_CONFIG_HOME pointed into the temporary folder, the per-user file lands under
    // Dir/cfg and the real user configuration is never touched; the variable is restored when Xdg
    // goes out of scope.
    TEnvOverride Xdg("XDG_CONFIG_HOME", (Dir / "cfg").c_str());
    const std::string Exe = Dir / "bin/quillhost";
    const std::string ExeIni = Dir / "bin/quillhost.ini";
    // The per-user path is XDG_CONFIG_HOME, then a fixed two-level folder, then the executable's
    // base name with .ini added.
    const std::string UserIni = Dir / "cfg/Quill/QuillPlugin/quillhost.ini";

    // Nothing there yet: the per-user file, whose folder need not exist.
    EXPECT_EQ(IniFilePath(Exe), UserIni);
    // An existing per-user file alone does not change the choice.
    WriteTextFile(UserIni, "[Server]\r\nIdleTime=10\r\n");
    EXPECT_EQ(IniFilePath(Exe), UserIni);

    // Once an INI sits beside the executable, it takes precedence over the per-user file.
    WriteTextFile(ExeIni, "[Server]\r\nIdleTime=20\r\n");
    EXPECT_EQ(IniFilePath(Exe), ExeIni);
    EXPECT_EQ(IniFilePath("\\\\?\\" + Exe), ExeIni);
    EXPECT_EQ(IniFilePath(Dir / "bin/quillhost.exe"), ExeIni);

    // Loading through the chosen path reads IdleTime=20 from the executable's file, not the 10 in
    // the per-user file.
    THostSettings Settings(IniFilePath(Exe));
    Settings.Load();
    EXPECT_EQ(Settings.IdleTime(), 20);
}

// ---- Loading ---------------------------------------------------------------------------------

TEST(HostSettings, NoFileGivesDefaultsAndSaveWritesNothing)
{
    TTempDir Dir;
    const std::string Ini = Dir / "user/quill.ini";
    THostSettings Settings(Ini);
    Settings.Load();

    EXPECT_EQ(Settings.Server_RPC().Port(), 11754);
    EXPECT_EQ(Settings.Server_SSL().Port(), 11755);
    EXPECT_EQ(Settings.IdleTime(), 300);
    EXPECT_TRUE(Settings.ProxyMonitor());
    EXPECT_FALSE(Settings.DevMode());
    EXPECT_EQ(Settings.LogFileName(), "");
    EXPECT_EQ(Settings.Server().Domains(), "");
    // Defaults loaded from a missing file count as equal to both the file and the defaults, so no
    // change is pending.
    EXPECT_FALSE(Settings.DiffersFromFile());
    EXPECT_FALSE(Settings.DiffersFromDefault());

    // With nothing to write, Save(0) creates neither the file nor its parent folder.
    Settings.Save(0);
    EXPECT_FALSE(fs::exists(Dir / "user"));

    // The first save that finds a difference creates the folder and the file.
    Settings.SetIdleTime(60);
    Settings.Save(sfGeneral);
    ASSERT_TRUE(fs::exists(Ini));
    // A second object reads back the saved 60 and sees no pending change, so the value makes a
    // full round trip.
    THostSettings Again(Ini);
    Again.Load();
    EXPECT_EQ(Again.IdleTime(), 60);
    EXPECT_FALSE(Again.DiffersFromFile());
}

TEST(HostSettings, LoadReadsValuesByTheLayoutRules)
{
    // Unset TCase fields hold the defaults, so each case names only what its file changes.
    struct TCase {
        std::string Content;
        bool ProxyMonitor = true;
        int IdleTime = 300;
        bool DevMode = false;
        int HttpPort = 11754;
        int HttpsPort = 11755;
        std::string LogFileName{};
        std::string Domains{};
    };
    const std::vector<TCase> Cases = {
        // Only a leading "1" is true; empty means the default.
        {.Content = "[Server]\r\nProxyMonitor=true\r\n", .ProxyMonitor = false},
        {.Content = "[Server]\r\nProxyMonitor=0\r\n", .ProxyMonitor = false},
        {.Content = "[Server]\r\nProxyMonitor=1yes\r\n", .ProxyMonitor = true},
        {.Content = "[Server]\r\nProxyMonitor=\r\n", .ProxyMonitor = true},
        {.Content = "[Server]\r\nDevMode=1\r\n", .DevMode = true},
        {.Content = "[Server]\r\nDevMode=yes\r\n", .DevMode = false},
        // Integers that do not parse read as the default.
        {.Content = "[Server]\r\nIdleTime=abc\r\n[Server_HTTPS]\r\nPort=12x\r\n"},
        // Sections and keys ignore letter case.
        {.Content = "[server]\r\nidletime=42\r\n[SERVER_HTTP]\r\nPORT=8080\r\n[server_https]\r\nport=8443\r\n",
         .IdleTime = 42, .HttpPort = 8080, .HttpsPort = 8443},
        // The log file name is kept as written, variables unexpanded.
        {.Content = "[Log]\r\nFileName=%AppData%\\Quill\\host.log\r\n",
         .LogFileName = "%AppData%\\Quill\\host.log"},
        {.Content = "[Server]\r\nDomains=a.example.com;\"my host\";b.example.com:8080\r\n",
         .Domains = "a.example.com;\"my host\";b.example.com:8080"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Content);
        // A new folder per case keeps files from leaking between cases; SCOPED_TRACE tags any
        // failure with the file content.
        TTempDir Dir;
        WriteTextFile(Dir / "quill.ini", C.Content);
        THostSettings Settings(Dir / "quill.ini");
        Settings.Load();
        EXPECT_EQ(Settings.ProxyMonitor(), C.ProxyMonitor);
        EXPECT_EQ(Settings.IdleTime(), C.IdleTime);
        EXPECT_EQ(Settings.DevMode(), C.DevMode);
        EXPECT_EQ(Settings.Server_RPC().Port(), C.HttpPort);
        EXPECT_EQ(Settings.Server_SSL().Port(), C.HttpsPort);
        EXPECT_EQ(Settings.LogFileName(), C.LogFileName);
        EXPECT_EQ(Settings.Server().Domains(), C.Domains);
        // What was read is what the file says: nothing to save.
        EXPECT_FALSE(Settings.DiffersFromFile());
    }
}

TEST(HostSettings, LoadedDomainsAreTrusted)
{
    TTempDir Dir;
    // The Domains value holds a URL with a scheme, a path and an upper-case host, an empty entry
    // between two semicolons, and a quoted name with a space.
    WriteTextFile(Dir / "quill.ini", "[Server]\r\nDomains=https://Bank.Example.com/login;;\"my host\"\r\n");
    THostSettings Settings(Dir / "quill.ini");
    Settings.Load();
    const TDomainListPlus& List = Settings.Server().DomainList();
    // The entry still matches despite a different letter case, an added port and no path.
    EXPECT_TRUE(List.IsListed("https://bank.example.com:8443"));
    EXPECT_TRUE(List.IsListed("my host"));
    // The blank entry was dropped, so memory no longer matches the file.
    EXPECT_EQ(Settings.Server().Domains(), "https://Bank.Example.com/login;\"my host\"");
    EXPECT_TRUE(Settings.DiffersFromFile());
}

// ---- Saving ----------------------------------------------------------------------------------

TEST(HostSettings, FlagsWriteExactlyTheirGroups)
{
    // Keys a save may write, as section/key.
    const std::vector<std::pair<std::string, std::string>> AllKeys = {
        {"Server", "IdleTime"}, {"Server", "ProxyMonitor"}, {"Log", "FileName"},
        {"Server_HTTP", "Port"}, {"Server_HTTPS", "Port"}, {"Server", "Domains"}};
    // Each case pairs a flag set with the exact section/key pairs a save must leave in the file;
    // flag value 0 writes every group.
    struct TCase {
        int Flags;
        std::vector<std::pair<std::string, std::string>> Written;
    };
    const std::vector<TCase> Cases = {
        {sfGeneral, {{"Server", "IdleTime"}, {"Server", "ProxyMonitor"}, {"Log", "FileName"}}},
        {sfServerHttp, {{"Server_HTTP", "Port"}}},
        // A selected group is written although unchanged; the changed port is not.
        {sfServerHttps, {{"Server_HTTPS", "Port"}}},
        {sfDomains, {{"Server", "Domains"}}},
        {sfGeneral + sfServerHttp,
         {{"Server", "IdleTime"}, {"Server", "ProxyMonitor"}, {"Log", "FileName"}, {"Server_HTTP", "Port"}}},
        {0, AllKeys},
    };
    // The starting file has a comment, an unknown section, an unknown key and DevMode, none of
    // which a save may drop. It holds none of the six writable keys, so a key that is present was
    // written by the save.
    const std::string Start =
        "; kept comment\r\n[Custom]\r\nKey=Value\r\n[Server]\r\nExtra=keep\r\nDevMode=1\r\n";
    for (const TCase& C : Cases) {
        SCOPED_TRACE("flags " + std::to_string(C.Flags));
        TTempDir Dir;
        const std::string Ini = Dir / "quill.ini";
        WriteTextFile(Ini, Start);
        THostSettings Settings(Ini);
        Settings.Load();
        // Only the HTTP port differs from the loaded state, so any written IdleTime or
        // ProxyMonitor shows its default text.
        Settings.Server_RPC().SetPort(12000);
        Settings.Save(C.Flags);

        TMemIniFile File(Ini);
        // Every writable key must be present exactly when the case lists it, so a flag that writes
        // too much fails as well as one that writes too little.
        for (const auto& [Section, Key] : AllKeys) {
            const bool Expected =
                std::find(C.Written.begin(), C.Written.end(), std::make_pair(Section, Key)) != C.Written.end();
            EXPECT_EQ(File.ValueExists(Section, Key), Expected) << Section << "/" << Key;
        }
        if (File.ValueExists("Server_HTTP", "Port")) {
            EXPECT_EQ(File.ReadInteger("Server_HTTP", "Port", 0), 12000);
        }
        // Unchanged general values are written in their default form: idle time as 300 and the
        // boolean as 1.
        if (File.ValueExists("Server", "IdleTime")) {
            EXPECT_EQ(File.ReadString("Server", "IdleTime", ""), "300");
        }
        if (File.ValueExists("Server", "ProxyMonitor")) {
            EXPECT_EQ(File.ReadString("Server", "ProxyMonitor", ""), "1");
        }
        // What the host does not know survives.
        EXPECT_EQ(File.ReadString("Custom", "Key", ""), "Value");
        EXPECT_EQ(File.ReadString("Server", "Extra", ""), "keep");
        EXPECT_EQ(File.ReadString("Server", "DevMode", ""), "1");
        EXPECT_NE(ReadTextFile(Ini).find("; kept comment"), std::string::npos);
        // Only a save that covers the port brings the file in line with memory.
        EXPECT_EQ(Settings.DiffersFromFile(), C.Flags != 0 && (C.Flags & sfServerHttp) == 0);
    }
}

TEST(HostSettings, DevModeIsNeverWrittenBack)
{
    TTempDir Dir;
    const std::string Ini = Dir / "quill.ini";
    WriteTextFile(Ini, "[Server]\r\nDevMode=1\r\n");
    THostSettings Settings(Ini);
    Settings.Load();
    ASSERT_TRUE(Settings.DevMode());
    Settings.SetDefaults();  // developer mode off in memory
    EXPECT_FALSE(Settings.DevMode());
    // The file only sets DevMode, so turning it off is the one difference between memory and the
    // file.
    EXPECT_TRUE(Settings.DiffersFromFile());
    // Save(0) writes every group; DevMode=1 still survives, while the HTTPS port appears with its
    // default 11755, showing that the full save ran.
    Settings.Save(0);
    TMemIniFile File(Ini);
    EXPECT_EQ(File.ReadString("Server", "DevMode", ""), "1");
    EXPECT_EQ(File.ReadInteger("Server_HTTPS", "Port", 0), 11755);
}

TEST(HostSettings, SetDefaultsKeepsTheDomains)
{
    TTempDir Dir;
    WriteTextFile(Dir / "quill.ini",
                  "[Server]\r\nIdleTime=5\r\nProxyMonitor=0\r\nDomains=a.example.com\r\n"
                  "[Log]\r\nFileName=x.log\r\n[Server_HTTP]\r\nPort=1\r\n[Server_HTTPS]\r\nPort=2\r\n");
    THostSettings Settings(Dir / "quill.ini");
    Settings.Load();
    // The file changes every group, so the loaded state differs from the defaults.
    ASSERT_TRUE(Settings.DiffersFromDefault());
    // SetDefaults resets idle time, proxy monitor, log file and both ports, but leaves the domain
    // text and its parsed list as loaded.
    Settings.SetDefaults();
    EXPECT_EQ(Settings.IdleTime(), 300);
    EXPECT_TRUE(Settings.ProxyMonitor());
    EXPECT_EQ(Settings.LogFileName(), "");
    EXPECT_EQ(Settings.Server_RPC().Port(), 11754);
    EXPECT_EQ(Settings.Server_SSL().Port(), 11755);
    EXPECT_EQ(Settings.Server().Domains(), "a.example.com");
    EXPECT_TRUE(Settings.Server().DomainList().IsListed("a.example.com"));
    // The result is false although the domains remain, because domains do not count towards
    // DiffersFromDefault, as the next test shows.
    EXPECT_FALSE(Settings.DiffersFromDefault());
}

TEST(HostSettings, DiffersFromDefault)
{
    // Each case changes one field on a fresh object whose file does not exist. Only idle time,
    // proxy monitor and the two ports count towards DiffersFromDefault; the log file name and the
    // domains do not.
    struct TCase {
        const char* Name;
        std::function<void(THostSettings&)> Change;
        bool Differs;
    };
    const std::vector<TCase> Cases = {
        {"idle time", [](THostSettings& S) { S.SetIdleTime(301); }, true},
        {"proxy monitor", [](THostSettings& S) { S.SetProxyMonitor(false); }, true},
        {"http port", [](THostSettings& S) { S.Server_RPC().SetPort(80); }, true},
        {"https port", [](THostSettings& S) { S.Server_SSL().SetPort(443); }, true},
        {"log file", [](THostSettings& S) { S.SetLogFileName("a.log"); }, false},
        {"domains", [](THostSettings& S) { S.Server().SetDomains("a.example.com"); }, false},
    };
    // One folder serves every case, since no case saves.
    TTempDir Dir;
    for (const TCase& C : Cases) {
        THostSettings Settings(Dir / "none.ini");
        C.Change(Settings);
        EXPECT_EQ(Settings.DiffersFromDefault(), C.Differs) << C.Name;
    }
}

TEST(HostSettings, ConfirmedDomainIsSavedWithTheDomainFlag)
{
    TTempDir Dir;
    const std::string Ini = Dir / "quill.ini";
    WriteTextFile(Ini, "[Server]\r\nDomains=a.example.com;\"my host\"\r\n");
    THostSettings Settings(Ini);
    Settings.Load();
    TDomainListPlus& List = Settings.Server().DomainList();
    // The confirm callback accepts every new domain, and the new-domain callback saves with only
    // the domain flag.
    List.SetOnConfirmDomain([](const std::string&, const std::string&) { return true; });
    List.SetOnNewDomain([&Settings] { Settings.Save(sfDomains); });
    Settings.SetIdleTime(10);  // changed, but not part of the domain section

    // The unlisted origin goes to the confirm callback, which accepts it. The domain is added and
    // the new-domain callback saves it, stored in lower case without its scheme.
    EXPECT_TRUE(List.IsTrusted("https://New.Example.com:8443", ""));

    THostSettings Again(Ini);
    Again.Load();
    // The new entry is appended after the existing ones as host:port.
    EXPECT_EQ(Again.Server().Domains(), "a.example.com;\"my host\";new.example.com:8443");
    EXPECT_TRUE(Again.Server().DomainList().IsListed("https://new.example.com"));
    // The idle-time change did not reach the file, because sfDomains writes only the Domains key.
    EXPECT_EQ(Again.IdleTime(), 300);
}

TEST(HostSettings, UnwritableFileRaisesFromSave)
{
    TTempDir Dir;
    // A plain file named blocker stands where Save would have to create a folder, so creating
    // blocker/sub fails.
    WriteTextFile(Dir / "blocker", "a file where a folder should be");
    THostSettings Settings(Dir / "blocker/sub/quill.ini");
    // Load on the missing path just gives the defaults; only the save, which has a difference to
    // write, raises.
    Settings.Load();
    Settings.SetIdleTime(1);
    EXPECT_THROW(Settings.Save(0), EIniFileException);
}

// ---- The settings summary in the host log ----------------------------------------------------

TEST(HostSettings, LogCurrentWritesTheSummary)
{
    // Each case loads a file (or none, for the defaults) and checks the one "Current settings"
    // record that LogCurrent writes. With a log file name and developer mode set, two lines follow
    // the default detail, and the log name is kept unexpanded.
    struct TCase {
        const char* Name;
        std::string Content;
        std::string Detail;
    };
    const std::vector<TCase> Cases = {
        {"defaults", "", DefaultDetail},
        {"changed values",
         "[Server]\r\nIdleTime=45\r\nProxyMonitor=0\r\nDomains=a.example.com;b.example.com:8443\r\n"
         "[Server_HTTP]\r\nPort=8080\r\n[Server_HTTPS]\r\nPort=8443\r\n",
         "HTTP Port: 8080\r\nHTTPS Port: 8443\r\nDomains: a.example.com;b.example.com:8443\r\n"
         "Idle time: 45 сек.\r\nProxy Monitor: False"},
        {"log file and developer mode",
         "[Server]\r\nDevMode=1\r\n[Log]\r\nFileName=%AppData%\\Quill\\host.log\r\n",
         DefaultDetail + "\r\nLog File Name: %AppData%\\Quill\\host.log\r\nDeveloper mode ON!"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TTempDir Dir;
        if (!C.Content.empty())
            WriteTextFile(Dir / "quill.ini", C.Content);
        // The capture starts the host logger before LogCurrent runs, so the record reaches
        // Dir/host.log.
        TLogCapture Log(Dir);
        THostSettings Settings(Dir / "quill.ini");
        Settings.Load();
        Settings.LogCurrent();
        // Records stops the logger first, so every record is in the file, then keeps those whose
        // text starts with the prefix.
        const auto Records = Log.Records("Current settings");
        ASSERT_EQ(Records.size(), 1u);
        EXPECT_EQ(Records[0].Text, "Current settings");
        EXPECT_EQ(Records[0].DataID, "Message");
        EXPECT_NE(Records[0].ObjectInfo.find("THostSettings("), std::string::npos);
        EXPECT_EQ(Records[0].Detail, C.Detail);
    }
}

TEST(HostSettings, HostLogReadsItsConfigurationFromTheSettingsFile)
{
    // The per-user file is named after the running test executable, because a THostSettings built
    // without a path resolves its file the same way IniFilePath does.
    const std::string UserIniName = ExtractFileName(ChangeFileExt(GetExeFullName(), ".ini"));
    // An INI beside the executable would win over the per-user file and the test could not control
    // the configuration, so the test is skipped then.
    if (FileExists(ChangeFileExt(GetExeFullName(), ".ini")))
        GTEST_SKIP() << "an INI file beside the test executable takes precedence";
    TTempDir Dir;
    TEnvOverride Xdg("XDG_CONFIG_HOME", Dir.Path().c_str());
    const std::string UserIni = Dir / ("Quill/QuillPlugin/" + UserIniName);
    const std::string LogFile = Dir / "host.log";
    // The per-user settings file names a log file inside the temporary folder.
    WriteTextFile(UserIni, "[Log]\r\nFileName=" + LogFile + "\r\n");

    // From here on the host log takes its configuration from the settings file, so the logger
    // created next writes to Dir/host.log.
    UseSettingsFileForLog();
    CreateHostLoger();
    {
        // The block ends the settings object's life before the logger is freed.
        THostSettings Settings;
        EXPECT_EQ(Settings.IniFileName(), UserIni);
        Settings.Load();
        Settings.LogCurrent();
    }
    // Freeing the logger gets its record into the file; clearing the provider keeps later tests
    // from inheriting this configuration.
    FreeHostLoger();
    SetLogConfigFileProvider(nullptr);

    ASSERT_TRUE(FileExists(LogFile));
    const auto Records = ReadLogRecords(LogFile);
    ASSERT_EQ(Records.size(), 1u);
    // The detail ends with the log file line because the settings file sets FileName; there is no
    // developer-mode line.
    EXPECT_EQ(Records[0].Detail, DefaultDetail + "\r\nLog File Name: " + LogFile);
}
