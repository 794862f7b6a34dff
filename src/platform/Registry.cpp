/*
 * Emulates the Windows registry calls on a tree of folders under RegistryStoreFolder. Each root
 * key is a folder named after the root, each subkey is a folder with an encoded name, and each
 * value is a file "=" plus an encoded name, holding a type line and the data. Open keys are
 * numbered handles mapped to TKeyObject in a process-wide table, and the Reg functions resolve a
 * handle plus a "\"-separated path to a folder. Values are replaced through a temporary file and a
 * rename, and keys are deleted by first renaming them to a hidden name. TRegWatcher turns inotify
 * events into a TEvent, and TRegistry builds on these calls around a current key handle and path.
 */
#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

// ---- names and folders -------------------------------------------------------------------

constexpr size_t MaxStoredName = 255;  // NAME_MAX of the file systems we run on
// The first line of a value file; everything after the first "\n" is the data.
constexpr const char* TypeString = "REG_SZ";
constexpr const char* TypeInteger = "REG_DWORD";

// The stored form of a key or value name (see the header); false when it is too long.
bool EncodeName(const std::string& Name, std::string& Out) {
    static const char Hex[] = "0123456789ABCDEF";
    Out.clear();
    // Names are lowered before encoding, so "Foo" and "FOO" name the same file and listings come
    // back in lower case.
    const std::string Lower = LowerCase(Name);
    for (size_t I = 0; I < Lower.size(); ++I) {
        const unsigned char C = static_cast<unsigned char>(Lower[I]);
        // Escaping '/' keeps a name to one path component, and '=' keeps key folders apart from
        // value files. '%' keeps decoding unambiguous, and a leading '.' keeps names apart from
        // hidden working files. Example: "A/B" becomes "a%2Fb".
        if (C < 0x20 || C == 0x7F || C == '/' || C == '%' || C == '=' || (C == '.' && I == 0)) {
            Out += '%';
            Out += Hex[C >> 4];
            Out += Hex[C & 0x0F];
        } else {
            Out += static_cast<char>(C);
        }
    }
    // The limit applies to the encoded form, which escapes can make three times as long: 100 "/"
    // characters need 300 bytes and fail.
    return Out.size() <= MaxStoredName;
}

// Accepts both letter cases, though EncodeName writes only upper-case digits.
int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    return -1;
}

std::string DecodeName(const std::string& Stored) {
    std::string Out;
    for (size_t I = 0; I < Stored.size(); ++I) {
        // A "%" not followed by two hex digits is kept as it stands. Letter case lost in
        // EncodeName is not restored.
        if (Stored[I] == '%' && I + 2 < Stored.size() && HexDigit(Stored[I + 1]) >= 0 &&
            HexDigit(Stored[I + 2]) >= 0) {
            Out += static_cast<char>(HexDigit(Stored[I + 1]) * 16 + HexDigit(Stored[I + 2]));
            I += 2;
        } else {
            Out += Stored[I];
        }
    }
    return Out;
}

// "A\b\C\" -> the stored relative folder path "a/b/c" ("" for an empty path); false for an
// empty name inside the path or a name too long. A leading "\" is the caller's business.
bool KeyPathToFolder(const std::string& Path, std::string& Folder) {
    Folder.clear();
    std::string P = Path;
    // Only one trailing "\" is dropped, so a path ending in two of them, or holding two in a row,
    // has an empty name and fails.
    if (!P.empty() && P.back() == '\\') P.pop_back();
    if (P.empty()) return true;
    size_t Start = 0;
    for (;;) {
        const size_t End = P.find('\\', Start);
        const std::string Name = P.substr(Start, End == std::string::npos ? std::string::npos
                                                                          : End - Start);
        std::string Stored;
        if (Name.empty() || !EncodeName(Name, Stored)) return false;
        if (!Folder.empty()) Folder += '/';
        Folder += Stored;
        if (End == std::string::npos) break;
        Start = End + 1;
    }
    return true;
}

bool IsDir(const std::string& Path) {
    struct stat St {};
    // stat follows links, so a link to a folder counts as a key folder here; ListFolder and
    // RegDeleteTree use lstat instead.
    return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

// Creates Path and every missing folder above it, new ones for the owner only.
bool MakeFolders(const std::string& Path) {
    // An empty path gives false; an existing folder gives true without any mkdir.
    if (Path.empty() || IsDir(Path)) return !Path.empty();
    const size_t Slash = Path.find_last_of('/');
    // Slash > 0 stops the recursion at the top of an absolute path, since "/x" has no parent to
    // create.
    if (Slash != std::string::npos && Slash > 0 && !MakeFolders(Path.substr(0, Slash)))
        return false;
    // The umask reduces 0700 further.
    if (::mkdir(Path.c_str(), 0700) == 0) return true;
    // EEXIST with a folder in place means another thread or process created it meanwhile, which
    // counts as success.
    return errno == EEXIST && IsDir(Path);
}

std::string ErrText(int Err) { return std::strerror(Err); }

// A name no one else uses in Folder, beginning with Prefix (a hidden one).
std::string UniqueName(const std::string& Prefix) {
    // The process id separates processes and the atomic counter separates calls within one. The
    // random part comes from a per-thread generator that threads do not share, and it separates
    // names made under a reused process id.
    static std::atomic<uint64_t> Counter{0};
    thread_local std::mt19937_64 Random{std::random_device{}()};
    return Prefix + std::to_string(::getpid()) + "." + std::to_string(Counter.fetch_add(1)) +
           "." + std::to_string(Random() % 1000000000ULL);
}

// ---- values ----------------------------------------------------------------------------

struct TStoredValue {
    // Stays rdUnknown when the file has no type line, an unknown type or a malformed number.
    TRegDataType Type = TRegDataType::rdUnknown;
    std::string Text;
    uint32_t Number = 0;
};

std::string ValueFile(const std::string& Folder, const std::string& Stored) {
    // EncodeName escapes every "=", so no key folder name starts with one and value files cannot
    // clash with subkeys.
    return Folder + "/=" + Stored;
}

// True when the value file exists (Value then holds what could be made of it).
bool ReadValueFile(const std::string& FileName, TStoredValue& Value) {
    const int Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return false;
    std::string Data;
    char Buf[4096];
    for (;;) {
        const ssize_t N = ::read(Fd, Buf, sizeof Buf);
        // EINTR retries the read; any other error, or end of file, stops it and keeps what was
        // read so far.
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        Data.append(Buf, static_cast<size_t>(N));
    }
    ::close(Fd);
    Value = TStoredValue();
    const size_t Eol = Data.find('\n');
    // A file without a line end still exists, so ValueExists reports true while GetDataType gives
    // rdUnknown.
    if (Eol == std::string::npos) return true;
    const std::string Type = Data.substr(0, Eol);
    const std::string Body = Data.substr(Eol + 1);
    if (Type == TypeString) {
        Value.Type = TRegDataType::rdString;
        Value.Text = Body;
    } else if (Type == TypeInteger) {
        // Decimal digits only, within 32 bits.
        if (Body.empty() || Body.size() > 10 ||
            !std::all_of(Body.begin(), Body.end(), [](char C) { return C >= '0' && C <= '9'; }))
            return true;
        // Only digits, ten at most, are let through, so stoull cannot throw here. "4294967296"
        // passes that test and is refused by the range check below.
        const unsigned long long N = std::stoull(Body);
        if (N > 0xFFFFFFFFULL) return true;
        Value.Type = TRegDataType::rdInteger;
        Value.Number = static_cast<uint32_t>(N);
    }
    return true;
}

// Writes the file through a hidden temporary file renamed over it; the folder must exist.
// Returns 0 or the errno of the failure.
int WriteValueFile(const std::string& Folder, const std::string& FileName,
                   const std::string& Data) {
    // The temporary file sits in the same folder, so the rename stays on one file system and
    // replaces the old file in one step. Its dot name hides it from ListFolder and the watcher.
    std::string Temp = Folder + "/.tmp.XXXXXX";
    const int Fd = ::mkostemp(Temp.data(), O_CLOEXEC);
    if (Fd < 0) return errno;
    int Err = 0;
    size_t Done = 0;
    while (Done < Data.size()) {
        const ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
        if (N < 0) {
            if (errno == EINTR) continue;
            Err = errno;
            break;
        }
        Done += static_cast<size_t>(N);
    }
    // fsync runs before the rename, so the value's name never points to data not yet on disk. Each
    // step runs only when all the earlier ones succeeded.
    if (Err == 0 && ::fsync(Fd) != 0) Err = errno;
    if (::close(Fd) != 0 && Err == 0) Err = errno;
    if (Err == 0 && ::rename(Temp.c_str(), FileName.c_str()) != 0) Err = errno;
    // On any failure the old value file is left untouched and the temporary one is removed.
    if (Err != 0) ::unlink(Temp.c_str());
    return Err;
}

// Stored names in Folder: subkey folders, or value files (without their "=").
std::vector<std::string> ListFolder(const std::string& Folder, bool Values) {
    std::vector<std::string> Names;
    DIR* D = ::opendir(Folder.c_str());
    if (!D) return Names;
    while (const dirent* E = ::readdir(D)) {
        const std::string Name = E->d_name;
        // Dot names are working files: temporary values and deleted trees.
        if (Name.empty() || Name[0] == '.') continue;
        struct stat St {};
        // lstat means links are listed neither as keys nor as values.
        if (::lstat((Folder + "/" + Name).c_str(), &St) != 0) continue;
        if (Values && Name[0] == '=' && S_ISREG(St.st_mode))
            Names.push_back(DecodeName(Name.substr(1)));
        else if (!Values && Name[0] != '=' && S_ISDIR(St.st_mode))
            Names.push_back(DecodeName(Name));
    }
    ::closedir(D);
    // Sorted by the decoded names with std::string ordering.
    std::sort(Names.begin(), Names.end());
    return Names;
}

// ---- change notification ---------------------------------------------------------------

// One armed notification: an inotify instance over the key's folder (and, watching the
// subtree, every folder below it) read by a thread of its own, which sets the event at the
// first change that counts and ends. Cancelling (the key's handle closed) sets it as well.
class TRegWatcher {
public:
    TRegWatcher(bool Subtree, uint32_t Filter, std::shared_ptr<TEvent> Event)
        : FSubtree(Subtree), FFilter(Filter), FEvent(std::move(Event)) {}
    // Cancel wakes the thread and join waits for it; only then are the descriptors closed, so the
    // thread never polls a closed one. After a failed Arm no thread is running and only the
    // descriptors opened so far are closed.
    ~TRegWatcher() {
        Cancel();
        if (FThread.joinable()) FThread.join();
        if (FNotifyFd >= 0) ::close(FNotifyFd);
        if (FCancelFd >= 0) ::close(FCancelFd);
    }
    TRegWatcher(const TRegWatcher&) = delete;
    TRegWatcher& operator=(const TRegWatcher&) = delete;

    // Sets up every watch before returning, so no later change is missed; then starts reading.
    int32_t Arm(const std::string& Folder) {
        // Both descriptors are nonblocking. Run reads only after poll reports data and treats
        // EAGAIN as nothing to read.
        FNotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (FNotifyFd < 0) return ErrnoResult(errno);
        FCancelFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (FCancelFd < 0) return ErrnoResult(errno);
        int Err = 0;
        FRootWd = AddWatch(Folder, Err);
        if (FRootWd < 0) return ErrnoResult(Err);
        if (FSubtree) {
            bool Found = false;
            // A subfolder that vanishes during the scan is no error; only a real failure to add a
            // watch stops arming.
            if (!AddSubfolders(Folder, false, Found, Err) && Err != 0) return ErrnoResult(Err);
        }
        // The thread starts only once every watch is in place, so FFolders is filled here before
        // Run touches it.
        FThread = std::thread([this] { Run(); });
        return ERROR_SUCCESS;
    }

    void Cancel() {
        if (FCancelFd >= 0) {
            const uint64_t One = 1;
            // Adding 1 to the eventfd counter makes it readable, which ends Run's poll.
            [[maybe_unused]] const ssize_t N = ::write(FCancelFd, &One, sizeof One);
        }
    }
    bool Done() const { return FDone.load(); }

private:
    // Maps the errno of a failed setup to a registry result; a key folder that is gone reads as a
    // deleted key.
    static int32_t ErrnoResult(int Err) {
        switch (Err) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_KEY_DELETED;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
        case ENOSPC:
        case EMFILE:
        case ENFILE:
            return ERROR_OUTOFMEMORY;
        default:
            return ERROR_GEN_FAILURE;
        }
    }

    int AddWatch(const std::string& Folder, int& Err) {
        // IN_ONLYDIR makes a watch on something other than a folder fail with ENOTDIR, which
        // callers treat like a vanished folder. IN_CLOSE_WRITE catches a value file written in
        // place rather than renamed.
        uint32_t Mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        // IN_ATTRIB is requested only when the filter asks for attribute or security changes.
        if (FFilter & (REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY)) Mask |= IN_ATTRIB;
        const int Wd = ::inotify_add_watch(FNotifyFd, Folder.c_str(), Mask);
        if (Wd < 0) {
            Err = errno;
            return -1;
        }
        // Lets Counts name a folder created below this one from its parent's watch descriptor.
        FFolders[Wd] = Folder;
        return Wd;
    }

    // Watches every key folder below Folder. Scan (for folders that appeared after arming):
    // Found reports whether they already hold something that counts as a change. Returns
    // false with Err set when a watch could not be added for a reason other than a race.
    bool AddSubfolders(const std::string& Folder, bool Scan, bool& Found, int& Err) {
        DIR* D = ::opendir(Folder.c_str());
        if (!D) return true;  // gone meanwhile: its removal is reported by its parent
        std::vector<std::string> Subs;
        while (const dirent* E = ::readdir(D)) {
            const std::string Name = E->d_name;
            if (Name.empty() || Name[0] == '.') continue;
            struct stat St {};
            if (::lstat((Folder + "/" + Name).c_str(), &St) != 0) continue;
            if (Name[0] == '=') {
                // When scanning a folder created after arming, what it already holds may predate
                // its watch, so Found reports it when the filter would count it.
                if (Scan && S_ISREG(St.st_mode) && (FFilter & REG_NOTIFY_CHANGE_LAST_SET))
                    Found = true;
            } else if (S_ISDIR(St.st_mode)) {
                if (Scan && (FFilter & REG_NOTIFY_CHANGE_NAME)) Found = true;
                Subs.push_back(Folder + "/" + Name);
            }
        }
        ::closedir(D);
        for (const std::string& Sub : Subs) {
            int E = 0;
            if (AddWatch(Sub, E) < 0) {
                // A subfolder gone or replaced since readdir is a race and is skipped.
                if (E == ENOENT || E == ENOTDIR) continue;
                Err = E;
                return false;
            }
            if (!AddSubfolders(Sub, Scan, Found, Err)) return false;
        }
        return true;
    }

    // True when one of the events is a change that counts.
    bool Counts(const char* Buf, size_t Len) {
        size_t Pos = 0;
        // Events vary in length: each header is followed by E->len bytes of name, so Pos moves
        // past both.
        while (Pos + sizeof(inotify_event) <= Len) {
            const auto* E = reinterpret_cast<const inotify_event*>(Buf + Pos);
            Pos += sizeof(inotify_event) + E->len;
            if (E->mask & IN_Q_OVERFLOW) return true;  // events lost: assume a change
            const bool Root = E->wd == FRootWd;
            if (E->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                // The watched key itself went away; below it, the parent reports the removal.
                if (Root) return true;
                // The kernel has dropped this watch, so its folder entry goes too.
                if (E->mask & IN_IGNORED) FFolders.erase(E->wd);
                continue;
            }
            // An event without a name concerns a watched folder itself, and only an attribute
            // change counts then.
            if (E->len == 0 || E->name[0] == '\0') {
                if ((E->mask & IN_ATTRIB) &&
                    (FFilter & (REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY)))
                    return true;
                continue;
            }
            const std::string Name = E->name;
            // Hidden names are the store's working files: temporary values, deleted keys.
            if (Name[0] == '.') continue;
            if (E->mask & IN_ISDIR) {
                // A folder whose name starts with "=" is neither a key nor a value and is ignored.
                if (Name[0] == '=') continue;
                if (E->mask & (IN_CREATE | IN_MOVED_TO)) {
                    if (FFilter & REG_NOTIFY_CHANGE_NAME) return true;
                    // Without the name filter a new folder is no change by itself, but a subtree
                    // watch must still cover it. Example: with only REG_NOTIFY_CHANGE_LAST_SET, a
                    // new key folder that already holds a value file sets Found and counts.
                    if (FSubtree) {
                        const auto It = FFolders.find(E->wd);
                        if (It == FFolders.end()) continue;
                        const std::string Sub = It->second + "/" + Name;
                        int Err = 0;
                        if (AddWatch(Sub, Err) < 0) {
                            // A real failure to watch the new folder could hide later changes, so
                            // it is reported as a change.
                            if (Err != ENOENT && Err != ENOTDIR) return true;
                            continue;
                        }
                        bool Found = false;
                        if (!AddSubfolders(Sub, true, Found, Err) || Found) return true;
                    }
                } else if (E->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    if (FFilter & REG_NOTIFY_CHANGE_NAME) return true;
                }
                continue;
            }
            // A value file replaced (rename), written in place, or removed.
            if (Name[0] == '=' &&
                (E->mask & (IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE)) &&
                (FFilter & REG_NOTIFY_CHANGE_LAST_SET))
                return true;
        }
        // IN_CREATE alone on a value file does not count; its data arrives with the IN_CLOSE_WRITE
        // or the rename that follows.
        return false;
    }

    void Run() {
        // Aligned for the inotify_event casts in Counts; one read can return several events.
        alignas(inotify_event) char Buf[16384];
        for (;;) {
            pollfd P[2] = {{FNotifyFd, POLLIN, 0}, {FCancelFd, POLLIN, 0}};
            // A poll failure other than EINTR ends the wait, and the event is still set.
            if (::poll(P, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Cancellation is checked first, so a closing handle wins over pending changes.
            if (P[1].revents) break;
            if (P[0].revents & POLLIN) {
                const ssize_t N = ::read(FNotifyFd, Buf, sizeof Buf);
                if (N < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    break;
                }
                if (Counts(Buf, static_cast<size_t>(N))) break;
            } else if (P[0].revents) {
                break;
            }
        }
        // Every way out of the loop sets the event: a change that counts, cancellation or an
        // error.
        FEvent->SetEvent();
        // Set after the event, so RegNotifyChangeKeyValue prunes a watcher only after it has
        // fired.
        FDone.store(true);
    }

    const bool FSubtree;
    const uint32_t FFilter;
    const std::shared_ptr<TEvent> FEvent;
    int FNotifyFd = -1;
    int FCancelFd = -1;
    int FRootWd = -1;
    std::map<int, std::string> FFolders;  // watch descriptor -> folder (the thread's own)
    std::thread FThread;
    std::atomic<bool> FDone{false};
};

// ---- handles ---------------------------------------------------------------------------

struct TKeyObject {
    std::string Folder;
    // Both flags are fixed by NewHandle from the access mask.
    bool Writable = false;
    bool CanNotify = false;
    // Guards Closed and Watchers, which RegCloseKey and RegNotifyChangeKeyValue change from
    // different threads.
    std::mutex M;
    bool Closed = false;
    std::vector<std::unique_ptr<TRegWatcher>> Watchers;
};

struct THandleTable {
    std::mutex M;
    // A shared_ptr, so a caller that found a key keeps its object alive after RegCloseKey removes
    // the entry. New numbers come from Next, which goes up by 4 under the table mutex.
    std::map<HKEY, std::shared_ptr<TKeyObject>> Keys;
    HKEY Next = 0x1000;
};

THandleTable& Handles() {
    // A function-local static is built on first use, and its initialisation is thread-safe.
    static THandleTable T;
    return T;
}

std::shared_ptr<TKeyObject> FindKey(HKEY Key) {
    THandleTable& T = Handles();
    std::lock_guard<std::mutex> Lock(T.M);
    const auto It = T.Keys.find(Key);
    return It == T.Keys.end() ? nullptr : It->second;
}

HKEY AddKey(std::shared_ptr<TKeyObject> Obj) {
    THandleTable& T = Handles();
    std::lock_guard<std::mutex> Lock(T.M);
    HKEY H = T.Next;
    T.Next += 4;
    T.Keys[H] = std::move(Obj);
    return H;
}

// Roots are recognised by their predefined values and have no entry in the table.
bool IsRoot(HKEY Key) { return !RegistryRootFolderName(Key).empty(); }

// The folder of a root or an open key; false for an unknown handle.
bool HandleFolder(HKEY Key, std::string& Folder, bool& Writable) {
    if (IsRoot(Key)) {
        // Roots are always writable, and their folder is rebuilt from the environment on each
        // call.
        Folder = RegistryStoreFolder() + "/" + RegistryRootFolderName(Key);
        Writable = true;
        return true;
    }
    const auto Obj = FindKey(Key);
    if (!Obj) return false;
    Folder = Obj->Folder;
    Writable = Obj->Writable;
    return true;
}

// Resolves Key + SubKey to a folder; ERROR_SUCCESS or the reason it cannot be named.
int32_t ResolveFolder(HKEY Key, const std::string& SubKey, std::string& Folder, bool& BaseWritable) {
    // TRegistry strips a leading "\" before calling; here it is refused. Example:
    // HKEY_CURRENT_USER with "Software\Quill" gives the store folder plus
    // "/HKEY_CURRENT_USER/software/quill".
    if (!SubKey.empty() && SubKey[0] == '\\') return ERROR_BAD_PATHNAME;
    std::string Base;
    if (!HandleFolder(Key, Base, BaseWritable)) return ERROR_INVALID_HANDLE;
    std::string Sub;
    if (!KeyPathToFolder(SubKey, Sub)) return ERROR_BAD_PATHNAME;
    Folder = Sub.empty() ? Base : Base + "/" + Sub;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const std::string& Folder, uint32_t Access) {
    auto Obj = std::make_shared<TKeyObject>();
    Obj->Folder = Folder;
    // Either write right makes the handle writable. The flag then gates creating subkeys below it
    // and TRegistry's value writes.
    Obj->Writable = (Access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0;
    Obj->CanNotify = (Access & KEY_NOTIFY) != 0;
    return AddKey(std::move(Obj));
}

bool KeyFolderOf(HKEY Key, std::string& Folder, bool& Writable) {
    // 0 is TRegistry's value for no open key.
    if (Key == 0) return false;
    return HandleFolder(Key, Folder, Writable);
}

}  // namespace

// ---- store location ---------------------------------------------------------------------

std::string RegistryStoreFolder() {
    // A set, non-empty QUILL_REGISTRY_ROOT replaces the whole location; trailing "/" are trimmed,
    // but "/" alone stays.
    if (const char* Root = std::getenv("QUILL_REGISTRY_ROOT"); Root && *Root) {
        std::string R = Root;
        while (R.size() > 1 && R.back() == '/') R.pop_back();
        return R;
    }
    std::string Config;
    // XDG_CONFIG_HOME counts only as an absolute path. Otherwise HOME, and failing that the
    // password database, supplies the home folder. Example: XDG_CONFIG_HOME=/x/ gives
    // /x/Quill/registry.
    if (const char* X = std::getenv("XDG_CONFIG_HOME"); X && X[0] == '/') {
        Config = X;
    } else {
        std::string Home;
        if (const char* H = std::getenv("HOME"); H && *H) {
            Home = H;
        } else if (const passwd* Pw = ::getpwuid(::getuid()); Pw && Pw->pw_dir) {
            Home = Pw->pw_dir;
        }
        Config = Home + "/.config";
    }
    while (Config.size() > 1 && Config.back() == '/') Config.pop_back();
    return Config + "/Quill/registry";
}

std::string RegistryRootFolderName(HKEY Root) {
    switch (Root) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS: return "HKEY_USERS";
    case HKEY_PERFORMANCE_DATA: return "HKEY_PERFORMANCE_DATA";
    case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    case HKEY_DYN_DATA: return "HKEY_DYN_DATA";
    // IsRoot relies on this empty name to tell that a handle is not a root.
    default: return "";
    }
}

// ---- key functions ----------------------------------------------------------------------

int32_t RegOpenKeyEx(HKEY Key, const std::string& SubKey, uint32_t Access, HKEY* Result) {
    if (!Result) return ERROR_INVALID_PARAMETER;
    std::string Folder;
    bool BaseWritable = false;
    if (const int32_t R = ResolveFolder(Key, SubKey, Folder, BaseWritable); R != ERROR_SUCCESS)
        return R;
    // A root key always exists.
    if (IsRoot(Key) && Folder == RegistryStoreFolder() + "/" + RegistryRootFolderName(Key))
        MakeFolders(Folder);
    // Only a root's own folder is created on demand, so opening a root works on a fresh store,
    // while a subkey must already exist. MakeFolders' result is not checked; IsDir decides.
    if (!IsDir(Folder)) return ERROR_FILE_NOT_FOUND;
    *Result = NewHandle(Folder, Access);
    return ERROR_SUCCESS;
}

int32_t RegCreateKeyEx(HKEY Key, const std::string& SubKey, uint32_t Access, HKEY* Result) {
    if (!Result) return ERROR_INVALID_PARAMETER;
    std::string Folder;
    bool BaseWritable = false;
    if (const int32_t R = ResolveFolder(Key, SubKey, Folder, BaseWritable); R != ERROR_SUCCESS)
        return R;
    // An existing folder opens even through a read-only base; only creating needs a writable one.
    if (!IsDir(Folder)) {
        if (!BaseWritable) return ERROR_ACCESS_DENIED;
        std::string Base;
        // Fetches the base folder, which ResolveFolder does not return.
        HandleFolder(Key, Base, BaseWritable);
        // Below an open key only that key's folder may be missing: it was deleted.
        if (!IsRoot(Key) && !IsDir(Base)) return ERROR_KEY_DELETED;
        // errno is the one left by the mkdir that failed.
        if (!MakeFolders(Folder)) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
    }
    *Result = NewHandle(Folder, Access);
    return ERROR_SUCCESS;
}

int32_t RegCloseKey(HKEY Key) {
    std::shared_ptr<TKeyObject> Obj;
    {
        THandleTable& T = Handles();
        std::lock_guard<std::mutex> Lock(T.M);
        const auto It = T.Keys.find(Key);
        // Closing a root is accepted and does nothing, because roots are not in the table.
        if (It == T.Keys.end()) return IsRoot(Key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
        Obj = It->second;
        T.Keys.erase(It);
    }
    // Watchers are moved out and destroyed only after the key's mutex is released, because each
    // destructor joins a thread.
    std::vector<std::unique_ptr<TRegWatcher>> Watchers;
    {
        std::lock_guard<std::mutex> Lock(Obj->M);
        Obj->Closed = true;
        // Closed is set under the key's mutex, so a RegNotifyChangeKeyValue that already holds the
        // object cannot add a watcher afterwards.
        Watchers.swap(Obj->Watchers);
    }
    Watchers.clear();  // cancels each one, which sets its event, and waits for its thread
    return ERROR_SUCCESS;
}

int32_t RegDeleteTree(HKEY Key, const std::string& SubKey) {
    std::string Folder;
    bool BaseWritable = false;
    if (const int32_t R = ResolveFolder(Key, SubKey, Folder, BaseWritable); R != ERROR_SUCCESS)
        return R;
    std::string Sub;
    KeyPathToFolder(SubKey, Sub);
    // ResolveFolder already accepted SubKey, so the conversion above cannot fail. An empty result
    // means SubKey named the base key itself.
    if (Sub.empty()) return ERROR_INVALID_PARAMETER;  // never a root or the key itself
    if (!BaseWritable) return ERROR_ACCESS_DENIED;
    struct stat St {};
    // lstat means a link in place of the key folder is neither followed nor deleted through.
    if (::lstat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return ERROR_FILE_NOT_FOUND;
    // One rename makes the whole key disappear at once; the hidden tree is removed afterwards.
    const std::string Parent = Folder.substr(0, Folder.find_last_of('/'));
    // The hidden name stays in the same parent, so the rename is within one file system, and
    // ListFolder and the watcher skip dot names. A watcher on the parent sees only the key's name
    // move away.
    const std::string Hidden = Parent + "/" + UniqueName(".del.");
    if (::rename(Folder.c_str(), Hidden.c_str()) != 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND
                               : (errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
    std::error_code Ec;
    // Errors while removing the hidden tree are ignored, since the key is already gone for every
    // reader.
    std::filesystem::remove_all(Hidden, Ec);
    return ERROR_SUCCESS;
}

int32_t RegNotifyChangeKeyValue(HKEY Key, bool WatchSubtree, uint32_t NotifyFilter,
                                std::shared_ptr<TEvent> Event, bool Asynchronous) {
    constexpr uint32_t Known = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                               REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY |
                               REG_NOTIFY_THREAD_AGNOSTIC;
    // The filter may hold only known bits, and it needs at least one besides
    // REG_NOTIFY_THREAD_AGNOSTIC.
    if ((NotifyFilter & ~Known) != 0 || (NotifyFilter & ~REG_NOTIFY_THREAD_AGNOSTIC) == 0)
        return ERROR_INVALID_PARAMETER;
    if (Asynchronous && !Event) return ERROR_INVALID_PARAMETER;
    const auto Obj = FindKey(Key);
    if (!Obj) return ERROR_INVALID_HANDLE;
    if (!Obj->CanNotify) return ERROR_ACCESS_DENIED;
    // A synchronous call gets an event of its own and waits on it below.
    if (!Asynchronous) Event = std::make_shared<TEvent>(true, false);

    auto Watcher = std::make_unique<TRegWatcher>(WatchSubtree, NotifyFilter, Event);
    // Arming happens before the key's mutex is taken, so scanning a large subtree does not hold up
    // RegCloseKey.
    if (const int32_t R = Watcher->Arm(Obj->Folder); R != ERROR_SUCCESS) return R;
    {
        std::lock_guard<std::mutex> Lock(Obj->M);
        // The handle was closed during arming, so the watcher is destroyed at once, which cancels
        // it and joins its thread.
        if (Obj->Closed) {
            Watcher.reset();
            return ERROR_INVALID_HANDLE;
        }
        // Notifications that have fired are done with; their threads have ended or are ending.
        Obj->Watchers.erase(std::remove_if(Obj->Watchers.begin(), Obj->Watchers.end(),
                                           [](const std::unique_ptr<TRegWatcher>& W) {
                                               return W->Done();
                                           }),
                            Obj->Watchers.end());
        Obj->Watchers.push_back(std::move(Watcher));
    }
    // The wait runs without the key's mutex, so RegCloseKey from another thread can cancel the
    // watcher and end the wait.
    if (!Asynchronous) Event->WaitFor(-1);
    return ERROR_SUCCESS;
}

// ---- TRegistry --------------------------------------------------------------------------

TRegistry::TRegistry() = default;

TRegistry::TRegistry(uint32_t Access) : FAccess(Access) {}

TRegistry::~TRegistry() { CloseKey(); }

void TRegistry::SetRootKey(HKEY Value) {
    // Closes first, because the current key and its path belong to the old root.
    CloseKey();
    FRootKey = Value;
}

// A leading "\" starts the path at the root. Otherwise the path is relative to the open key, or to
// the root when no key is open.
HKEY TRegistry::BaseKey(const std::string& Key, std::string& Relative) const {
    if (!Key.empty() && Key[0] == '\\') {
        Relative = Key.substr(1);
        return FRootKey;
    }
    Relative = Key;
    return FCurrentKey != 0 ? FCurrentKey : FRootKey;
}

// Example: with "Software\Quill" open, "Sub\" gives "Software\Quill\Sub" and "\Other" gives
// "Other".
std::string TRegistry::FullPath(const std::string& Key) const {
    std::string Path;
    if (!Key.empty() && Key[0] == '\\')
        Path = Key.substr(1);
    else if (FCurrentKey != 0 && !FCurrentPath.empty())
        Path = Key.empty() ? FCurrentPath : FCurrentPath + "\\" + Key;
    else
        Path = Key;
    if (!Path.empty() && Path.back() == '\\') Path.pop_back();
    return Path;
}

bool TRegistry::ChangeKey(HKEY NewKey, const std::string& Key) {
    // Path is taken before CloseKey clears FCurrentPath. NewKey was opened before the old key is
    // closed, because a relative path was resolved through the old handle.
    const std::string Path = FullPath(Key);
    CloseKey();
    FCurrentKey = NewKey;
    FCurrentPath = Path;
    std::string Folder;
    // KeyFolderOf also sets FCurrentWritable from the handle's flag; an unknown handle leaves it
    // false.
    if (!KeyFolderOf(NewKey, Folder, FCurrentWritable)) FCurrentWritable = false;
    // Always true, so OpenKey's result depends only on the Reg call.
    return true;
}

bool TRegistry::OpenKey(const std::string& Key, bool CanCreate) {
    std::string Relative;
    const HKEY Base = BaseKey(Key, Relative);
    HKEY NewKey = 0;
    // CanCreate picks RegCreateKeyEx, which creates missing folders but needs a writable base.
    const int32_t R = CanCreate ? RegCreateKeyEx(Base, Relative, FAccess, &NewKey)
                                : RegOpenKeyEx(Base, Relative, FAccess, &NewKey);
    return R == ERROR_SUCCESS && ChangeKey(NewKey, Key);
}

bool TRegistry::OpenKeyReadOnly(const std::string& Key) {
    std::string Relative;
    const HKEY Base = BaseKey(Key, Relative);
    HKEY NewKey = 0;
    // The handle gets KEY_READ instead of FAccess, and NewHandle derives its Writable flag from
    // KEY_READ's bits.
    return RegOpenKeyEx(Base, Relative, KEY_READ, &NewKey) == ERROR_SUCCESS &&
           ChangeKey(NewKey, Key);
}

void TRegistry::CloseKey() {
    // FCurrentKey is 0 or a handle from RegOpenKeyEx or RegCreateKeyEx, never a root.
    if (FCurrentKey != 0) RegCloseKey(FCurrentKey);
    FCurrentKey = 0;
    FCurrentPath.clear();
    FCurrentWritable = false;
}

bool TRegistry::CreateKey(const std::string& Key) {
    std::string Relative;
    const HKEY Base = BaseKey(Key, Relative);
    HKEY NewKey = 0;
    // The new key is closed again at once, and the current key stays as it was.
    if (RegCreateKeyEx(Base, Relative, FAccess, &NewKey) != ERROR_SUCCESS) return false;
    RegCloseKey(NewKey);
    return true;
}

bool TRegistry::DeleteKey(const std::string& Key) {
    std::string Relative;
    const HKEY Base = BaseKey(Key, Relative);
    // RegDeleteTree refuses an empty relative path, so "" or "\" deletes neither the open key nor
    // a root.
    return RegDeleteTree(Base, Relative) == ERROR_SUCCESS;
}

bool TRegistry::KeyExists(const std::string& Key) {
    std::string Relative;
    const HKEY Base = BaseKey(Key, Relative);
    HKEY NewKey = 0;
    if (RegOpenKeyEx(Base, Relative, KEY_READ, &NewKey) != ERROR_SUCCESS) return false;
    RegCloseKey(NewKey);
    return true;
}

namespace {

// Reads a value of the open key; false when no key is open or the value does not exist.
bool ReadOpenValue(HKEY Key, const std::string& Name, TStoredValue& Value) {
    std::string Folder, Stored;
    bool Writable = false;
    // A name too long to store cannot exist, so it reads as missing.
    if (!KeyFolderOf(Key, Folder, Writable) || !EncodeName(Name, Stored)) return false;
    return ReadValueFile(ValueFile(Folder, Stored), Value);
}

void WriteOpenValue(HKEY Key, const std::string& Name, const std::string& Data) {
    std::string Folder, Stored;
    bool Writable = false;
    if (!KeyFolderOf(Key, Folder, Writable))
        throw ERegistryException("Cannot write value '" + Name + "': no key is open");
    if (!EncodeName(Name, Stored))
        throw ERegistryException("Cannot write value '" + Name + "': the name is too long");
    if (const int Err = WriteValueFile(Folder, ValueFile(Folder, Stored), Data); Err != 0)
        throw ERegistryException("Cannot write value '" + Name + "': " + ErrText(Err));
}

}  // namespace

// With no key open this lets the call go on to WriteOpenValue, which then raises the no-key-open
// error.
void TRegistry::CheckWritable(const std::string& Name) const {
    if (FCurrentKey != 0 && !FCurrentWritable)
        throw ERegistryException("Cannot write value '" + Name + "': the key is open read-only");
}

bool TRegistry::ValueExists(const std::string& Name) {
    TStoredValue Value;
    return ReadOpenValue(FCurrentKey, Name, Value);
}

TRegDataType TRegistry::GetDataType(const std::string& Name) {
    TStoredValue Value;
    return ReadOpenValue(FCurrentKey, Name, Value) ? Value.Type : TRegDataType::rdUnknown;
}

std::string TRegistry::ReadString(const std::string& Name) {
    TStoredValue Value;
    // A missing text value reads as "" without an exception, while a value of another type raises
    // one.
    if (!ReadOpenValue(FCurrentKey, Name, Value)) return std::string();
    if (Value.Type != TRegDataType::rdString)
        throw ERegistryException("Value '" + Name + "' is not text");
    return Value.Text;
}

int TRegistry::ReadInteger(const std::string& Name) {
    TStoredValue Value;
    // Unlike ReadString, a missing value raises instead of giving a default.
    if (!ReadOpenValue(FCurrentKey, Name, Value))
        throw ERegistryException("Value '" + Name + "' does not exist");
    if (Value.Type != TRegDataType::rdInteger)
        throw ERegistryException("Value '" + Name + "' is not a 32-bit number");
    return static_cast<int>(Value.Number);
}

void TRegistry::WriteString(const std::string& Name, const std::string& Value) {
    CheckWritable(Name);
    // The stored form is the type line, "\n", then the text as given, line breaks included;
    // ReadValueFile takes everything after the first "\n".
    WriteOpenValue(FCurrentKey, Name, std::string(TypeString) + "\n" + Value);
}

void TRegistry::WriteInteger(const std::string& Name, int Value) {
    CheckWritable(Name);
    // The cast to uint32_t is modular, so -1 is stored as 4294967295.
    WriteOpenValue(FCurrentKey, Name,
                   std::string(TypeInteger) + "\n" + std::to_string(static_cast<uint32_t>(Value)));
}

bool TRegistry::DeleteValue(const std::string& Name) {
    std::string Folder, Stored;
    bool Writable = false;
    // False when no key is open, the key is read-only, the name is too long or the file cannot be
    // removed, which includes a missing value.
    if (!KeyFolderOf(FCurrentKey, Folder, Writable) || !Writable || !EncodeName(Name, Stored))
        return false;
    return ::unlink(ValueFile(Folder, Stored).c_str()) == 0;
}

// Names come back decoded, lower-cased by EncodeName and sorted; with no key open the list is
// empty.
std::vector<std::string> TRegistry::GetKeyNames() {
    std::string Folder;
    bool Writable = false;
    if (!KeyFolderOf(FCurrentKey, Folder, Writable)) return {};
    return ListFolder(Folder, false);
}

// Only regular files starting with "=" count, and the "=" is stripped before decoding.
std::vector<std::string> TRegistry::GetValueNames() {
    std::string Folder;
    bool Writable = false;
    if (!KeyFolderOf(FCurrentKey, Folder, Writable)) return {};
    return ListFolder(Folder, true);
}
