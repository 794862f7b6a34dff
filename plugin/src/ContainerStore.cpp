/*
 * Stores key containers as JSON files in one folder. Each file is written to a temporary file and
 * then published by rename. A folder descriptor from OpenFolder, owner-checked and set to mode
 * 0700, anchors every openat, renameat and unlinkat that follows. ReadRecord and FromText turn a
 * file into a TContainerRecord and reject files that are not regular, too large or malformed;
 * ToText and WriteTemporary go the other way. Each change takes GChangeLock, re-reads the current
 * record and compares one key field before replacing or removing the file, and errors are thrown
 * as EPluginError.
 */
#include "ContainerStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "PluginError.h"

namespace {

using json = nlohmann::ordered_json;

// The suffix, format and version are written by ToText and required by FromText. A file with any
// other format or version is rejected.
constexpr const char* FileSuffix = ".json";
constexpr const char* FileFormat = "quill-key-container";
constexpr int FileVersion = 1;
// A container file is a few kilobytes; anything much larger is not one of ours.
constexpr off_t MaxFileSize = 1024 * 1024;

// Serialises every change of the container folder within the process.
std::mutex GChangeLock;

// Appends the strerror text, for example "Cannot open the container folder (Permission denied)".
[[noreturn]] void StorageFail(const std::string& What, int Error) {
    throw EPluginError(PluginErrorCode::StorageError, What + " (" + std::strerror(Error) + ")");
}

// Closes its descriptor on destruction, so every throw path in this file closes what it opened.
// Release hands the descriptor out without closing it.
class TFd {
public:
    explicit TFd(int Fd = -1) : FFd(Fd) {}
    ~TFd() {
        if (FFd >= 0) ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    int Release() { return std::exchange(FFd, -1); }

private:
    int FFd;
};

std::string FileName(const std::string& Name) { return Name + FileSuffix; }

// Creates every missing folder of Path (absolute) with mode 0700; existing ones stay as they are.
void MakeFolders(const std::string& Path) {
    // Starting at 1 skips the root. "/home/u/.config/Quill/containers" tries "/home", "/home/u"
    // and so on, then the full path. Existing folders give EEXIST and keep their mode.
    for (size_t Pos = Path.find('/', 1);; Pos = Path.find('/', Pos + 1)) {
        const std::string Part = Pos == std::string::npos ? Path : Path.substr(0, Pos);
        if (!Part.empty() && ::mkdir(Part.c_str(), 0700) != 0 && errno != EEXIST)
            StorageFail("Cannot create the container folder", errno);
        if (Pos == std::string::npos) break;
    }
}

// Opens the container folder, tightened to 0700. -1 when it does not exist and Create is false.
int OpenFolder(const std::string& Folder, bool Create) {
    if (Create) MakeFolders(Folder);
    // O_DIRECTORY refuses a file that is not a folder, and O_NOFOLLOW refuses a symbolic link as
    // the last path component.
    TFd Fd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (Fd.Get() < 0) {
        if (errno == ENOENT && !Create) return -1;
        StorageFail("Cannot open the container folder", errno);
    }
    struct stat St {};
    if (::fstat(Fd.Get(), &St) != 0) StorageFail("Cannot open the container folder", errno);
    // A folder owned by another user is refused rather than tightened. Any other mode, for example
    // 0755, is reset to 0700 on every open.
    if (St.st_uid != ::geteuid())
        throw EPluginError(PluginErrorCode::StorageError, "The container folder belongs to another user");
    if ((St.st_mode & 07777) != 0700 && ::fchmod(Fd.Get(), 0700) != 0)
        StorageFail("Cannot restrict the container folder", errno);
    return Fd.Release();
}

// ordered_json keeps the keys in insertion order, so the file lists them in the order written
// here. The certificate key is omitted when it is empty.
std::string ToText(const TContainerRecord& R) {
    json J;
    J["format"] = FileFormat;
    J["version"] = FileVersion;
    J["name"] = R.Name;
    J["algorithm"] = R.Algorithm;
    J["created"] = R.Created;
    J["publicKey"] = R.PublicKey;
    J["privateKey"] = R.PrivateKey;
    if (!R.Certificate.empty()) J["certificate"] = R.Certificate;
    return J.dump(2) + "\n";
}

bool FromText(const std::string& Text, const std::string& Name, TContainerRecord& R) {
    // With exceptions off, bad JSON parses to a discarded value, which is not an object, so the
    // function returns false.
    const json J = json::parse(Text, nullptr, false);
    if (!J.is_object() || J.value("format", "") != FileFormat || !J.contains("version") ||
        !J["version"].is_number_integer() || J["version"].get<int>() != FileVersion)
        return false;
    // Returns true for a missing optional key and false for a value that is not a string. A
    // required key must hold a non-empty string. So "created": 5 rejects the file even though
    // created is optional.
    auto Field = [&J](const char* Key, std::string& Out, bool Required) {
        auto It = J.find(Key);
        if (It == J.end()) return !Required;
        if (!It->is_string()) return false;
        Out = It->get<std::string>();
        return !Required || !Out.empty();
    };
    // The name stored in the file must equal the file's own name, so a copied or renamed file is
    // not accepted under another name.
    return Field("name", R.Name, true) && R.Name == Name && Field("algorithm", R.Algorithm, true) &&
           Field("created", R.Created, false) && Field("publicKey", R.PublicKey, true) &&
           Field("privateKey", R.PrivateKey, true) && Field("certificate", R.Certificate, false);
}

// Reads "<name>.json" below the folder. False with Errno ENOENT when it does not exist; false
// with Errno 0 when the file is there but is not a container.
bool ReadRecord(int Dir, const std::string& Name, TContainerRecord& R, int& Errno) {
    Errno = 0;
    // O_NONBLOCK: opening a FIFO put in place of a container must not hang the command.
    TFd Fd(::openat(Dir, FileName(Name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (Fd.Get() < 0) {
        Errno = errno;
        return false;
    }
    struct stat St {};
    if (::fstat(Fd.Get(), &St) != 0) {
        Errno = errno;
        return false;
    }
    // A directory, a device, a FIFO or a file over 1 MiB returns false with Errno 0, which is
    // treated as damaged.
    if (!S_ISREG(St.st_mode) || St.st_size > MaxFileSize) return false;
    std::string Text;
    char Buffer[8192];
    for (;;) {
        const ssize_t N = ::read(Fd.Get(), Buffer, sizeof Buffer);
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) {
            Errno = errno;
            return false;
        }
        if (N == 0) break;
        Text.append(Buffer, static_cast<size_t>(N));
        // The size is checked again while reading, because the file can grow after fstat.
        if (Text.size() > static_cast<size_t>(MaxFileSize)) return false;
    }
    return FromText(Text, Name, R);
}

// A missing folder (Dir -1) or ENOENT becomes NotFound. Any other errno becomes StorageError with
// its text, and Errno 0 means a damaged file.
TContainerRecord LoadRecord(int Dir, const std::string& Name) {
    TContainerRecord R;
    int Errno = 0;
    if (Dir < 0) throw EPluginError(PluginErrorCode::NotFound, "No container named \"" + Name + "\"");
    if (!ReadRecord(Dir, Name, R, Errno)) {
        if (Errno == ENOENT) throw EPluginError(PluginErrorCode::NotFound, "No container named \"" + Name + "\"");
        if (Errno != 0) StorageFail("Cannot read the container", Errno);
        throw EPluginError(PluginErrorCode::StorageError, "The container file is damaged");
    }
    return R;
}

// Turns 8 random bytes into 16 lowercase hex digits, high nibble first.
std::string RandomHex() {
    unsigned char Bytes[8];
    if (RAND_bytes(Bytes, sizeof Bytes) != 1)
        throw EPluginError(PluginErrorCode::StorageError, "Cannot draw a temporary file name");
    static const char Digits[] = "0123456789abcdef";
    std::string Hex;
    for (unsigned char B : Bytes) {
        Hex += Digits[B >> 4];
        Hex += Digits[B & 15];
    }
    return Hex;
}

// Writes Text into a new owner-only temporary file of the folder and returns its name. The
// leading dot keeps it out of listings (valid names begin with a letter or digit).
std::string WriteTemporary(int Dir, const std::string& Name, const std::string& Text) {
    // The container name "k1" gives ".k1.<16 hex digits>.tmp". O_EXCL fails instead of reusing an
    // existing file.
    const std::string Temp = "." + Name + "." + RandomHex() + ".tmp";
    TFd Fd(::openat(Dir, Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (Fd.Get() < 0) StorageFail("Cannot write the container", errno);
    auto Fail = [&](int Error) {
        ::unlinkat(Dir, Temp.c_str(), 0);
        StorageFail("Cannot write the container", Error);
    };
    // fchmod sets 0600 regardless of the umask, which may have narrowed the mode at creation. Fail
    // unlinks the temporary file before throwing.
    if (::fchmod(Fd.Get(), 0600) != 0) Fail(errno);
    size_t Done = 0;
    while (Done < Text.size()) {
        const ssize_t N = ::write(Fd.Get(), Text.data() + Done, Text.size() - Done);
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) Fail(errno);
        Done += static_cast<size_t>(N);
    }
    // The data reaches the disk before a rename publishes it, and a failing close also fails the
    // write.
    if (::fsync(Fd.Get()) != 0) Fail(errno);
    if (::close(Fd.Release()) != 0) Fail(errno);
    return Temp;
}

}  // namespace

TContainerStore::TContainerStore(std::string Folder) : FFolder(std::move(Folder)) {}

// Uses XDG_CONFIG_HOME only when it is absolute, then HOME when it is absolute, then the password
// database entry for the effective user. Trailing slashes are stripped, so
// XDG_CONFIG_HOME="/cfg//" gives "/cfg/Quill/containers".
std::string TContainerStore::DefaultFolder() {
    std::string Base;
    const char* Xdg = std::getenv("XDG_CONFIG_HOME");
    // Relative values are to be ignored.
    if (Xdg && Xdg[0] == '/') {
        Base = Xdg;
    } else {
        const char* Home = std::getenv("HOME");
        std::string HomeDir = Home && Home[0] == '/' ? Home : "";
        if (HomeDir.empty()) {
            struct passwd Pw {};
            struct passwd* Found = nullptr;
            char Buffer[4096];
            if (::getpwuid_r(::geteuid(), &Pw, Buffer, sizeof Buffer, &Found) == 0 && Found && Found->pw_dir &&
                Found->pw_dir[0] == '/')
                HomeDir = Found->pw_dir;
        }
        if (HomeDir.empty())
            throw EPluginError(PluginErrorCode::StorageError, "No home folder for the key containers");
        Base = HomeDir + "/.config";
    }
    while (Base.size() > 1 && Base.back() == '/') Base.pop_back();
    return Base + "/Quill/containers";
}

// "key-1.backup" is valid, while ".hidden", "a..b" and "key/1" are not. A name cannot contain '/'
// and cannot begin with the dot that temporary files start with.
bool TContainerStore::IsValidName(const std::string& Name) {
    if (Name.empty() || Name.size() > 64) return false;
    auto Alnum = [](char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9'); };
    if (!Alnum(Name[0])) return false;
    for (char C : Name)
        if (!Alnum(C) && C != '.' && C != '_' && C != '-') return false;
    return Name.find("..") == std::string::npos;
}

void TContainerStore::CheckName(const std::string& Name) {
    if (!IsValidName(Name))
        throw EPluginError(PluginErrorCode::BadName,
                           "A container name is 1 to 64 letters (A-Z, a-z), digits, '.', '_' or '-', "
                           "begins with a letter or digit and contains no \"..\"");
}

// Builds the directory stream on a dup because closedir closes its descriptor, and Dir must stay
// open for ReadRecord. Entries such as "notes.txt" or ".k1.<hex>.tmp" are skipped. Names are
// sorted by byte order before reading, and damaged or unreadable files are silently left out.
std::vector<TContainerRecord> TContainerStore::List() const {
    std::vector<TContainerRecord> Result;
    TFd Dir(OpenFolder(FFolder, false));
    if (Dir.Get() < 0) return Result;
    const int ListFd = ::dup(Dir.Get());
    if (ListFd < 0) StorageFail("Cannot list the container folder", errno);
    DIR* D = ::fdopendir(ListFd);
    if (!D) {
        const int Error = errno;
        ::close(ListFd);
        StorageFail("Cannot list the container folder", Error);
    }
    std::vector<std::string> Names;
    const size_t SuffixLen = std::strlen(FileSuffix);
    while (struct dirent* E = ::readdir(D)) {
        const std::string File = E->d_name;
        if (File.size() <= SuffixLen || File.compare(File.size() - SuffixLen, SuffixLen, FileSuffix) != 0) continue;
        const std::string Name = File.substr(0, File.size() - SuffixLen);
        if (IsValidName(Name)) Names.push_back(Name);
    }
    ::closedir(D);
    std::sort(Names.begin(), Names.end());
    for (const std::string& Name : Names) {
        TContainerRecord R;
        int Errno = 0;
        if (ReadRecord(Dir.Get(), Name, R, Errno)) Result.push_back(std::move(R));
    }
    return Result;
}

// Counts any entry named "<name>.json" as present, including a damaged file or, through
// AT_SYMLINK_NOFOLLOW, a symbolic link itself. Returns false when the folder is missing.
bool TContainerStore::Exists(const std::string& Name) const {
    TFd Dir(OpenFolder(FFolder, false));
    struct stat St {};
    return Dir.Get() >= 0 && ::fstatat(Dir.Get(), FileName(Name).c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0;
}

// A missing folder gives Dir -1, which LoadRecord reports as NotFound.
TContainerRecord TContainerStore::Load(const std::string& Name) const {
    CheckName(Name);
    TFd Dir(OpenFolder(FFolder, false));
    return LoadRecord(Dir.Get(), Name);
}

// The name is validated before the lock is taken. The folder is then created and the temporary
// file completely written before anything is published.
void TContainerStore::Create(const TContainerRecord& Record) {
    CheckName(Record.Name);
    std::lock_guard<std::mutex> Lock(GChangeLock);
    TFd Dir(OpenFolder(FFolder, true));
    const std::string Temp = WriteTemporary(Dir.Get(), Record.Name, ToText(Record));
    const std::string Final = FileName(Record.Name);
    // Publish without replacing: a name taken meanwhile (by another process) is not overwritten.
    int Rc = ::renameat2(Dir.Get(), Temp.c_str(), Dir.Get(), Final.c_str(), RENAME_NOREPLACE);
    // EINVAL or ENOSYS means the file system or kernel does not support the no-replace rename.
    if (Rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without the no-replace rename: a hard link fails as well on a taken name.
        Rc = ::linkat(Dir.Get(), Temp.c_str(), Dir.Get(), Final.c_str(), 0);
        // errno is saved before unlinkat can change it. The temporary name is removed in either
        // case, because a successful link has already given the file its final name.
        const int Error = errno;
        ::unlinkat(Dir.Get(), Temp.c_str(), 0);
        errno = Error;
    }
    // Any failure removes the temporary file, and EEXIST becomes AlreadyExists. The folder fsync
    // afterwards makes the new entry durable; its result is ignored.
    if (Rc != 0) {
        const int Error = errno;
        ::unlinkat(Dir.Get(), Temp.c_str(), 0);
        if (Error == EEXIST)
            throw EPluginError(PluginErrorCode::AlreadyExists, "A container named \"" + Record.Name + "\" exists");
        StorageFail("Cannot write the container", Error);
    }
    ::fsync(Dir.Get());
}

// The public key comparison detects a container that was removed and recreated since the caller
// read it. renameat then replaces the file in one step, so a reader sees either the old file or
// the new one.
void TContainerStore::SetCertificate(const std::string& Name, const std::string& PublicKey,
                                     const std::string& Certificate) {
    CheckName(Name);
    std::lock_guard<std::mutex> Lock(GChangeLock);
    TFd Dir(OpenFolder(FFolder, false));
    TContainerRecord R = LoadRecord(Dir.Get(), Name);
    if (R.PublicKey != PublicKey)
        throw EPluginError(PluginErrorCode::NotFound, "The container \"" + Name + "\" was replaced meanwhile");
    R.Certificate = Certificate;
    const std::string Temp = WriteTemporary(Dir.Get(), Name, ToText(R));
    if (::renameat(Dir.Get(), Temp.c_str(), Dir.Get(), FileName(Name).c_str()) != 0) {
        const int Error = errno;
        ::unlinkat(Dir.Get(), Temp.c_str(), 0);
        StorageFail("Cannot write the container", Error);
    }
    ::fsync(Dir.Get());
}

// The lock covers only this process, so ENOENT at unlinkat means the file vanished after
// LoadRecord, for example because another process removed it.
void TContainerStore::Remove(const std::string& Name, const std::string& PrivateKey) {
    CheckName(Name);
    std::lock_guard<std::mutex> Lock(GChangeLock);
    TFd Dir(OpenFolder(FFolder, false));
    const TContainerRecord R = LoadRecord(Dir.Get(), Name);
    if (R.PrivateKey != PrivateKey)
        throw EPluginError(PluginErrorCode::NotFound, "The container \"" + Name + "\" was replaced meanwhile");
    if (::unlinkat(Dir.Get(), FileName(Name).c_str(), 0) != 0) {
        if (errno == ENOENT) throw EPluginError(PluginErrorCode::NotFound, "No container named \"" + Name + "\"");
        StorageFail("Cannot remove the container", errno);
    }
    ::fsync(Dir.Get());
}
