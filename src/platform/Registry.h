#pragma once
// The per-user registry: a key store in the user's configuration folder, with the operations the
// host uses (open, create and delete keys; read, write and delete text and 32-bit values) and a
// one-shot change notification on an open key.
//
// Store layout
//   <store>/<root>/<key>/<subkey>/...         one folder per key
//   <store>/<root>/<key>/=<value name>        one file per value
// <store> is $QUILL_REGISTRY_ROOT when set, otherwise $XDG_CONFIG_HOME/Quill/registry (an
// absolute XDG_CONFIG_HOME only) or ~/.config/Quill/registry. <root> is the long name of the
// predefined root key, e.g. "HKEY_CURRENT_USER".
//
// Names. Key paths use "\" between key names; a trailing "\" is allowed; an empty name inside a
// path is refused. Key and value names are compared ignoring ASCII letter case, as the system
// this host was designed for does: a name is stored as its lower-case form, so "Software" and
// "SOFTWARE" are one key (names read back from the store are in lower case). In the stored form
// the bytes below 0x20, 0x7F, "/", "%", "=" and a leading "." are written as "%" and two
// hexadecimal digits, so a name can never leave its parent folder ("..", "/"), never look like a
// value file ("=") and never look like the store's own working files, which all begin with ".".
// A stored name longer than 255 bytes is refused.
//
// Values. A value file holds a type line and the data: "REG_SZ\n" + the text bytes, or
// "REG_DWORD\n" + the number in decimal (0..4294967295). Every write goes to a temporary file
// in the key's folder (its name begins with ".") that is renamed over the value file, so a
// reader sees either the old or the new value, never part of one, and a watcher sees one change.
// Deleting a key first renames its folder to a hidden name, then removes that tree.
// New folders and files are readable by their owner only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SysBase.h"
#include "platform/Threads.h"

// A key handle: one of the predefined roots below, or a key opened with RegOpenKeyEx /
// RegCreateKeyEx (never 0, never one of the roots) until RegCloseKey.
using HKEY = uintptr_t;

constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;
constexpr HKEY HKEY_USERS = 0x80000003;
constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004;
constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005;
constexpr HKEY HKEY_DYN_DATA = 0x80000006;

// Result codes of the Reg* functions.
constexpr int32_t ERROR_SUCCESS = 0;
constexpr int32_t ERROR_FILE_NOT_FOUND = 2;
constexpr int32_t ERROR_ACCESS_DENIED = 5;
constexpr int32_t ERROR_INVALID_HANDLE = 6;
constexpr int32_t ERROR_OUTOFMEMORY = 14;
constexpr int32_t ERROR_GEN_FAILURE = 31;
constexpr int32_t ERROR_INVALID_PARAMETER = 87;
constexpr int32_t ERROR_BAD_PATHNAME = 161;
constexpr int32_t ERROR_KEY_DELETED = 1018;

// Access rights asked for when a key is opened.
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Kinds of change a notification watches (any combination).
constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;        // a subkey added or deleted
constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;  // the key folder's attributes
constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;    // a value added, changed or deleted
constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;    // the key folder's permissions
constexpr uint32_t REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;  // accepted, no effect here

// The folder of the whole store (see above), without a trailing separator.
std::string RegistryStoreFolder();
// The folder name of a predefined root ("HKEY_CURRENT_USER"), or "" for any other handle.
std::string RegistryRootFolderName(HKEY Root);

// Opens SubKey below Key (a root or an open key; "" opens Key again). The key must exist.
// Access KEY_SET_VALUE or KEY_CREATE_SUB_KEY allow writing. Result is set on success only.
int32_t RegOpenKeyEx(HKEY Key, const std::string& SubKey, uint32_t Access, HKEY* Result);
// As RegOpenKeyEx, creating the key and every missing key on its way.
int32_t RegCreateKeyEx(HKEY Key, const std::string& SubKey, uint32_t Access, HKEY* Result);
// Closes an open key. Every notification still armed on it ends and signals its event.
int32_t RegCloseKey(HKEY Key);
// Deletes SubKey below Key with all its subkeys and values. SubKey must not be empty.
int32_t RegDeleteTree(HKEY Key, const std::string& SubKey);

// Arms a one-shot change notification on an open key (opened with KEY_NOTIFY, which KEY_READ
// holds): Event is set once, at the next change of the kinds in NotifyFilter, of the key's
// values or direct subkeys, or anywhere below the key when WatchSubtree is set. Deleting or
// moving the watched key itself, and closing the handle, set the event as well. Asynchronous:
// returns at once (Event required); otherwise blocks until the change (Event ignored). A change
// made after the call has returned is never missed. Arm again after each signal to keep
// watching. The event is shared so that a notification can never outlive it.
int32_t RegNotifyChangeKeyValue(HKEY Key, bool WatchSubtree, uint32_t NotifyFilter,
                                std::shared_ptr<TEvent> Event, bool Asynchronous);

// Raised by TRegistry when a value cannot be read as the type asked for, or cannot be written.
QUILL_DECLARE_EXCEPTION(ERegistryException, Exception);

enum class TRegDataType { rdUnknown, rdString, rdInteger };

// Access object over one open key at a time.
//
// Key paths given to it that begin with "\" are taken from the root key; others from the open
// key, or from the root key when none is open. Opening a key closes the one open before.
class TRegistry : public TObject {
public:
    // Root HKEY_CURRENT_USER; keys opened with KEY_ALL_ACCESS (OpenKeyReadOnly uses KEY_READ).
    TRegistry();
    explicit TRegistry(uint32_t Access);
    ~TRegistry() override;
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return FRootKey; }
    // Closes the open key and sets the root.
    void SetRootKey(HKEY Value);
    uint32_t Access() const { return FAccess; }
    void SetAccess(uint32_t Value) { FAccess = Value; }
    // The open key's handle, 0 when none is open.
    HKEY CurrentKey() const { return FCurrentKey; }
    // The open key's path below the root (without leading or trailing "\").
    const std::string& CurrentPath() const { return FCurrentPath; }

    // Opens Key with the object's access; CanCreate creates it (and missing keys on its way).
    bool OpenKey(const std::string& Key, bool CanCreate);
    bool OpenKeyReadOnly(const std::string& Key);
    void CloseKey();
    // Creates Key without opening it; true when it exists afterwards.
    bool CreateKey(const std::string& Key);
    // Deletes Key with its subkeys and values; false when it did not exist or could not go.
    bool DeleteKey(const std::string& Key);
    bool KeyExists(const std::string& Key);

    // Value operations on the open key.
    bool ValueExists(const std::string& Name);
    TRegDataType GetDataType(const std::string& Name);
    // A missing value reads as empty text; a value of another type raises ERegistryException.
    std::string ReadString(const std::string& Name);
    // A missing value or a value of another type raises ERegistryException.
    int ReadInteger(const std::string& Name);
    // Raise ERegistryException when no key is open, the key is read-only or writing fails.
    void WriteString(const std::string& Name, const std::string& Value);
    void WriteInteger(const std::string& Name, int Value);
    // True when the value existed and is gone.
    bool DeleteValue(const std::string& Name);
    // Names of the open key's subkeys and values as stored (lower case), sorted.
    std::vector<std::string> GetKeyNames();
    std::vector<std::string> GetValueNames();

private:
    // The key Key is taken from, and Key without its leading "\".
    HKEY BaseKey(const std::string& Key, std::string& Relative) const;
    std::string FullPath(const std::string& Key) const;
    bool ChangeKey(HKEY NewKey, const std::string& Key);
    void CheckWritable(const std::string& Name) const;

    HKEY FRootKey = HKEY_CURRENT_USER;
    HKEY FCurrentKey = 0;
    uint32_t FAccess = KEY_ALL_ACCESS;
    bool FCurrentWritable = false;
    std::string FCurrentPath;
};
