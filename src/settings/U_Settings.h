#pragma once
// The host's settings: one INI file, one object per group of values, selective saving.
//
// INI layout (booleans written "1"/"0" and true when the value starts with "1"; empty or
// missing values and integers that do not parse read as the default):
//   [Server]       DevMode (never written), IdleTime, ProxyMonitor, Domains
//   [Log]          FileName
//   [Server_HTTP]  Port
//   [Server_HTTPS] Port
// Keys and sections the host does not know survive a save.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/IniFile.h"
#include "platform/SysBase.h"
#include "settings/U_DomainList.h"

// The settings file: the executable's path with the extension ".ini" when that file exists,
// otherwise the same file name in the per-user folder "%AppData%\Quill\QuillPlugin".
std::string IniFilePath();
// The same for an explicit executable path (a leading long-path prefix "\\?\" is dropped).
std::string IniFilePath(const std::string& ExeFullName);

// Makes the host log read its configuration ("Log"/"FileName") from IniFilePath().
void UseSettingsFileForLog();

// One group of settings that loads and saves itself in one INI section.
class TBasicSettings : public TObject {
public:
    virtual void Load(const TMemIniFile& Ini, const std::string& Section) = 0;
    virtual void Save(TMemIniFile& Ini, const std::string& Section) const = 0;
    // One line for the settings summary.
    virtual std::string AsText() const = 0;
    // True when the file's value (or the default, when the file has none) differs from memory.
    virtual bool DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const = 0;
    virtual bool DiffersFromDefault() const = 0;
};

// The port of one local server. Listener threads read Port while the main thread owns it.
class TDaemonSettings : public TBasicSettings {
public:
    int Port() const { return FPort.load(); }
    void SetPort(int Value) { FPort.store(Value); }
    int DefaultPort() const { return FDefaultPort.load(); }
    // DefaultPort and Port := Value.
    void SetDefault(int Value);

    void Load(const TMemIniFile& Ini, const std::string& Section) override;
    void Save(TMemIniFile& Ini, const std::string& Section) const override;
    std::string AsText() const override;  // "Port: 11754"
    bool DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const override;
    bool DiffersFromDefault() const override;

private:
    std::atomic<int> FPort{0};
    std::atomic<int> FDefaultPort{0};
};

// The trusted domains.
class TCommonSettings : public TBasicSettings {
public:
    TDomainListPlus& DomainList() { return FDomainList; }
    const TDomainListPlus& DomainList() const { return FDomainList; }
    // The delimited text of the list. Setting a text that differs from it (byte comparison)
    // replaces the entries and rebuilds the trusted origins; the same text changes nothing.
    std::string Domains() const { return FDomainList.DelimitedText(); }
    void SetDomains(const std::string& Value) { FDomainList.SetDelimitedText(Value); }

    void Load(const TMemIniFile& Ini, const std::string& Section) override;
    void Save(TMemIniFile& Ini, const std::string& Section) const override;
    std::string AsText() const override;  // "Domains: a.com;b.com"
    bool DiffersFromFile(const TMemIniFile& Ini, const std::string& Section) const override;
    bool DiffersFromDefault() const override { return false; }

private:
    TDomainListPlus FDomainList;
};

// Flags of THostSettings::Save, combined by addition; 0 means every group.
enum : int {
    sfDomains = 1,       // [Server] Domains
    sfServerHttp = 2,    // [Server_HTTP] Port
    sfServerHttps = 4,   // [Server_HTTPS] Port
    sfGeneral = 8,       // [Server] IdleTime, ProxyMonitor; [Log] FileName
};

// All settings of the host. Created with defaults; Load reads the file; values reach the file
// only through Save, and only when the file differs from memory. Destruction does not save.
//
// The values are changed on the main thread, but listeners read the ports, connection threads
// judge requests with the domain list and may save the domains after a confirmation, so the
// values are atomic or guarded and the INI image is used under one lock.
class THostSettings : public TObject {
public:
    // On the file chosen by IniFilePath().
    THostSettings();
    explicit THostSettings(const std::string& IniFileName);
    ~THostSettings() override;
    THostSettings(const THostSettings&) = delete;
    THostSettings& operator=(const THostSettings&) = delete;

    std::string IniFileName() const;

    bool DevMode() const { return FDevMode.load(); }
    int IdleTime() const { return FIdleTime.load(); }
    void SetIdleTime(int Value) { FIdleTime.store(Value); }
    std::string LogFileName() const;
    void SetLogFileName(const std::string& Value);
    bool ProxyMonitor() const { return FProxyMonitor.load(); }
    void SetProxyMonitor(bool Value) { FProxyMonitor.store(Value); }

    TDaemonSettings& Server_RPC() { return *FServer_RPC; }
    const TDaemonSettings& Server_RPC() const { return *FServer_RPC; }
    TDaemonSettings& Server_SSL() { return *FServer_SSL; }
    const TDaemonSettings& Server_SSL() const { return *FServer_SSL; }
    TCommonSettings& Server() { return *FServer; }
    const TCommonSettings& Server() const { return *FServer; }

    void Load();
    // Writes the groups selected by Flags (0: all) and then the file, but only when
    // DiffersFromFile; a selected group is written even when its own values did not change.
    // Raises EIniFileException when the file or its folder cannot be written.
    void Save(int Flags = 0);
    // Every value but the trusted domains back to its default.
    void SetDefaults();
    // Logs the "Current settings" summary.
    void LogCurrent() const;
    bool DiffersFromFile() const;
    // Idle time, proxy monitoring or a port changed; developer mode and log file do not count.
    bool DiffersFromDefault() const;

private:
    bool DiffersFromFileLocked() const;

    mutable std::recursive_mutex FIniLock;  // guards FIni
    std::unique_ptr<TMemIniFile> FIni;
    std::atomic<bool> FDevMode{false};
    std::atomic<int> FIdleTime{300};
    mutable std::mutex FLogFileNameLock;
    std::string FLogFileName;
    std::atomic<bool> FProxyMonitor{true};
    std::unique_ptr<TDaemonSettings> FServer_RPC;
    std::unique_ptr<TDaemonSettings> FServer_SSL;
    std::unique_ptr<TCommonSettings> FServer;
};
