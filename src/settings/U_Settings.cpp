/*
 * Reads and writes the host's settings in one INI file that a TMemIniFile holds in memory, and
 * finds where that file lives. THostSettings owns the INI image and three groups: two
 * TDaemonSettings for the ports and one TCommonSettings for the trusted domains. It hands each
 * group the image and a section name for loading, saving and comparing. Save first compares memory
 * with the image and only then writes the selected groups and flushes the file, all under
 * FIniLock. The scalar values sit in atomics or behind their own mutex, so other threads read them
 * without that lock.
 */
#include "settings/U_Settings.h"

#include "log/KvPluginLogerBase.h"
#include "log/U_LogFile.h"
#include "platform/FileSys.h"
#include "util/KvSysTools.h"

namespace {

const char* const SecServer = "Server";
const char* const SecLog = "Log";
const char* const SecHttp = "Server_HTTP";
const char* const SecHttps = "Server_HTTPS";

const char* const KeyDevMode = "DevMode";
const char* const KeyIdleTime = "IdleTime";
const char* const KeyProxyMonitor = "ProxyMonitor";
const char* const KeyFileName = "FileName";
const char* const KeyPort = "Port";
const char* const KeyDomains = "Domains";

constexpr bool DefDevMode = false;
constexpr int DefIdleTime = 300;
constexpr bool DefProxyMonitor = true;
constexpr int DefHttpPort = 11754;
constexpr int DefHttpsPort = 11755;

const char* const UserIniFolder = "%AppData%\\Quill\\QuillPlugin";

// Zero selects every group; otherwise the bit decides. For example, Flags 3 selects the domains
// and the HTTP port.
bool Selected(int Flags, int Flag) { return Flags == 0 || (Flags & Flag) != 0; }

}  // namespace

// ---- IniFilePath ---------------------------------------------------------------------------------

std::string IniFilePath(const std::string& ExeFullName)
{
    // Example: "\\?\C:\App\host.exe" becomes "C:\App\host.ini". If that file is missing, the
    // result is the expanded per-user folder plus "\host.ini".
    static const std::string LongPathPrefix = "\\\\?\\";
    std::string Path = ExeFullName;
    if (Path.compare(0, LongPathPrefix.size(), LongPathPrefix) == 0)
        Path.erase(0, LongPathPrefix.size());
    Path = ChangeFileExt(Path, ".ini");
    if (FileExists(Path))
        return Path;
    // ExpandPathVars turns %AppData% into its environment value before NormalizePath; the file
    // name is kept from the executable's path.
    return NormalizePath(ExpandPathVars(UserIniFolder)) + PathDelim + ExtractFileName(Path);
}

std::string IniFilePath()
{
    return IniFilePath(GetExeFullName());
}

void UseSettingsFileForLog()
{
    // Asked when the log loads its configuration, so the choice between the executable's file
    // and the per-user file is made at that moment.
    SetLogConfigFileProvider([] { return IniFilePath(); });
}

// ---- TDaemonSettings -----------------------------------------------------------------------------

void TDaemonSettings::SetDefault(int Value)
{
    // Both values are set, so right after SetDefaults a group does not differ from its default.
    FDefaultPort.store(Value);
    FPort.store(Value);
}

void TDaemonSettings::Load(const TMemIniFile& Ini, const std::string& Section)
{
    // A missing Port key reads as DefaultPort, so after SetDefault a load never falls back to 0.
    SetPort(Ini.ReadInteger(Section, KeyPort, DefaultPort()));
}

void TDaemonSettings::Save(TMemIniFile& Ini, const std::string& Section) const
{
    Ini.WriteInteger(Section, KeyPort, Port());
}

std::string TDaemonSettings::AsText() const
{
    return "Port: " + IntToStr(Port());
}

bool TDaemonSettings::DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const
{
    // When the file has no key, the value compared is DefaultPort, so a default port that was
    // never saved does not count as a difference.
    return Ini.ReadInteger(Section, KeyPort, DefaultPort()) != Port();
}

bool TDaemonSettings::DiffersFromDefault() const
{
    return Port() != DefaultPort();
}

// ---- TCommonSettings -----------------------------------------------------------------------------

void TCommonSettings::Load(const TMemIniFile& Ini, const std::string& Section)
{
    // SetDomains replaces the list only when the text differs, so loading unchanged text keeps the
    // current origins and any confirmed additions.
    SetDomains(Ini.ReadString(Section, KeyDomains, ""));
}

void TCommonSettings::Save(TMemIniFile& Ini, const std::string& Section) const
{
    Ini.WriteString(Section, KeyDomains, Domains());
}

std::string TCommonSettings::AsText() const
{
    return "Domains: " + Domains();
}

bool TCommonSettings::DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const
{
    // The file's text is compared byte for byte with the list's delimited form, so an equal list
    // spelled differently counts as a difference.
    return Ini.ReadString(Section, KeyDomains, "") != Domains();
}

// ---- THostSettings -------------------------------------------------------------------------------

THostSettings::THostSettings() : THostSettings(IniFilePath()) {}

// The groups exist before SetDefaults writes into them; values come from the file only through
// Load.
THostSettings::THostSettings(const std::string& IniFileName)
    : FIni(std::make_unique<TMemIniFile>(IniFileName)),
      FServer_RPC(std::make_unique<TDaemonSettings>()),
      FServer_SSL(std::make_unique<TDaemonSettings>()),
      FServer(std::make_unique<TCommonSettings>())
{
    SetDefaults();
}

THostSettings::~THostSettings()
{
    // The groups are released first and the INI image last; nothing is saved.
    FServer_RPC.reset();
    FServer_SSL.reset();
    FServer.reset();
    FIni.reset();
}

std::string THostSettings::IniFileName() const
{
    std::lock_guard Lock(FIniLock);
    return FIni->FileName();
}

std::string THostSettings::LogFileName() const
{
    std::lock_guard Lock(FLogFileNameLock);
    return FLogFileName;
}

void THostSettings::SetLogFileName(const std::string& Value)
{
    std::lock_guard Lock(FLogFileNameLock);
    FLogFileName = Value;
}

void THostSettings::SetDefaults()
{
    // The domain list is not touched, which matches DiffersFromDefault ignoring it.
    FDevMode.store(DefDevMode);
    FIdleTime.store(DefIdleTime);
    SetLogFileName("");
    FProxyMonitor.store(DefProxyMonitor);
    FServer_RPC->SetDefault(DefHttpPort);
    FServer_SSL->SetDefault(DefHttpsPort);
}

void THostSettings::Load()
{
    // Everything is read under FIniLock, so a concurrent Save cannot flush a half-loaded state.
    // FLogFileNameLock is taken inside FIniLock here and in DiffersFromFileLocked, always in that
    // order.
    std::lock_guard Lock(FIniLock);
    FDevMode.store(FIni->ReadBool(SecServer, KeyDevMode, DefDevMode));
    FIdleTime.store(FIni->ReadInteger(SecServer, KeyIdleTime, DefIdleTime));
    SetLogFileName(FIni->ReadString(SecLog, KeyFileName, ""));
    FProxyMonitor.store(FIni->ReadBool(SecServer, KeyProxyMonitor, DefProxyMonitor));
    FServer_RPC->Load(*FIni, SecHttp);
    FServer_SSL->Load(*FIni, SecHttps);
    FServer->Load(*FIni, SecServer);
}

bool THostSettings::DiffersFromFile() const
{
    std::lock_guard Lock(FIniLock);
    return DiffersFromFileLocked();
}

// The caller holds FIniLock. Each value is compared with the file, or with its default when the
// file has none, and the first difference ends the test.
bool THostSettings::DiffersFromFileLocked() const
{
    const TMemIniFile& Ini = *FIni;
    return Ini.ReadBool(SecServer, KeyDevMode, DefDevMode) != DevMode() ||
           Ini.ReadInteger(SecServer, KeyIdleTime, DefIdleTime) != IdleTime() ||
           Ini.ReadString(SecLog, KeyFileName, "") != LogFileName() ||
           Ini.ReadBool(SecServer, KeyProxyMonitor, DefProxyMonitor) != ProxyMonitor() ||
           FServer_RPC->DiffersFromFile(Ini, SecHttp) ||
           FServer_SSL->DiffersFromFile(Ini, SecHttps) ||
           FServer->DiffersFromFile(Ini, SecServer);
}

void THostSettings::Save(int Flags)
{
    std::lock_guard Lock(FIniLock);
    // When memory already matches the image, neither the image nor the file is touched.
    if (!DiffersFromFileLocked())
        return;
    TMemIniFile& Ini = *FIni;
    // DevMode is read by Load but is not among the values written here.
    if (Selected(Flags, sfGeneral)) {
        Ini.WriteInteger(SecServer, KeyIdleTime, IdleTime());
        Ini.WriteString(SecLog, KeyFileName, LogFileName());
        Ini.WriteBool(SecServer, KeyProxyMonitor, ProxyMonitor());
    }
    if (Selected(Flags, sfServerHttp))
        FServer_RPC->Save(Ini, SecHttp);
    if (Selected(Flags, sfServerHttps))
        FServer_SSL->Save(Ini, SecHttps);
    if (Selected(Flags, sfDomains))
        FServer->Save(Ini, SecServer);
    Ini.UpdateFile();
}

bool THostSettings::DiffersFromDefault() const
{
    // ProxyMonitor counts as changed when false because its default is true; DevMode and the log
    // file name are not compared.
    return IdleTime() != DefIdleTime || !ProxyMonitor() || FServer_RPC->DiffersFromDefault() ||
           FServer_SSL->DiffersFromDefault() || FServer->DiffersFromDefault();
}

void THostSettings::LogCurrent() const
{
    // The summary lines are joined with CRLF; the log file name and the developer-mode line are
    // added only when they apply.
    std::string Detail = "HTTP " + FServer_RPC->AsText() + "\r\nHTTPS " + FServer_SSL->AsText() +
                         "\r\n" + FServer->AsText() + "\r\nIdle time: " + IntToStr(IdleTime()) +
                         " сек.\r\nProxy Monitor: " + (ProxyMonitor() ? "True" : "False");
    const std::string LogName = LogFileName();
    if (!LogName.empty())
        Detail += "\r\nLog File Name: " + LogName;
    if (DevMode())
        Detail += "\r\nDeveloper mode ON!";
    HostLog(this, "Current settings", 2, Detail);
}
