/*
 * Path-string helpers and POSIX file operations. Backslashes are turned into slashes before any
 * system call, while the string helpers accept either separator and a drive prefix. Most
 * operations report failure by return value (false, -1, MinDateTime or an empty string);
 * ReadFileToString and WriteFileAtomic raise EFileError carrying the errno text. WriteFileAtomic
 * writes a temporary file beside the target, syncs it, renames it over the target and syncs the
 * folder.
 */
#include "platform/FileSys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// The errno text used in the exception messages.
std::string ErrText(int Err) { return std::strerror(Err); }

// Position just after the last separator of a file name, or 0. A colon counts only as the drive
// separator of a Windows-style "X:" prefix; elsewhere it is an ordinary character of a Linux name.
size_t NamePos(const std::string& FileName) {
    // Scans from the end: "a/b\c.txt" gives 4, just after the backslash, and "dir/" gives 4, an
    // empty name part.
    for (size_t I = FileName.size(); I > 0; --I) {
        if (IsPathDelimiter(FileName[I - 1])) return I;
    }
    // Checked only when there is no separator: "C:file.txt" gives 2, "a:b" gives 0.
    if (FileName.size() >= 2 && FileName[1] == ':' &&
        ((FileName[0] >= 'A' && FileName[0] <= 'Z') || (FileName[0] >= 'a' && FileName[0] <= 'z')))
        return 2;
    return 0;
}

// The process umask without changing it (Linux reports it in /proc/self/status).
mode_t CurrentUmask() {
    std::ifstream In("/proc/self/status");
    std::string Line;
    while (std::getline(In, Line)) {
        // The field is octal, so a value of 0027 gives 027; without the file or the field, 022 is
        // assumed.
        if (Line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(Line.c_str() + 6, nullptr, 8));
    }
    return 022;
}

void SyncDir(const std::string& Dir) {
    // An empty folder name means the current folder.
    const int Fd = ::open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: an unopenable folder, like an fsync error, is ignored.
    if (Fd < 0) return;
    ::fsync(Fd);
    ::close(Fd);
}

}  // namespace

std::string NormalizePath(const std::string& Path) {
    std::string Out = Path;
    for (char& C : Out)
        if (C == '\\') C = '/';
    return Out;
}

bool IsPathDelimiter(char C) { return C == '\\' || C == '/'; }

std::string ExtractFilePath(const std::string& FileName) {
    return FileName.substr(0, NamePos(FileName));
}

std::string ExtractFileDir(const std::string& FileName) {
    std::string Path = ExtractFilePath(FileName);
    // A lone root separator is kept: "/x" gives "/", "/a/b" gives "/a".
    if (Path.size() > 1 && IsPathDelimiter(Path.back())) Path.pop_back();
    return Path;
}

std::string ExtractFileName(const std::string& FileName) { return FileName.substr(NamePos(FileName)); }

std::string ExtractFileExt(const std::string& FileName) {
    const size_t Start = NamePos(FileName);
    const size_t Dot = FileName.rfind('.');
    // A dot in a folder name does not count: "dir.d/file" has no extension, while ".bashrc" is all
    // extension.
    if (Dot == std::string::npos || Dot < Start) return std::string();
    return FileName.substr(Dot);
}

std::string ChangeFileExt(const std::string& FileName, const std::string& Ext) {
    const size_t Start = NamePos(FileName);
    const size_t Dot = FileName.rfind('.');
    // Without an extension Ext is appended: "a/b" with ".ini" gives "a/b.ini", just as "a/b.txt"
    // does.
    if (Dot == std::string::npos || Dot < Start) return FileName + Ext;
    return FileName.substr(0, Dot) + Ext;
}

std::string IncludeTrailingPathDelimiter(const std::string& Path) {
    // An empty path stays empty rather than becoming the root.
    if (Path.empty() || IsPathDelimiter(Path.back())) return Path;
    return Path + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& Path) {
    std::string Out = Path;
    while (Out.size() > 1 && IsPathDelimiter(Out.back())) Out.pop_back();
    return Out;
}

bool FileExists(const std::string& FileName) {
    struct stat St {};
    // stat follows links; only regular files count, so a folder gives false.
    return !FileName.empty() && ::stat(NormalizePath(FileName).c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool DirectoryExists(const std::string& Dir) {
    struct stat St {};
    return !Dir.empty() && ::stat(NormalizePath(Dir).c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

bool ForceDirectories(const std::string& Dir) {
    const std::string Path = ExcludeTrailingPathDelimiter(NormalizePath(Dir));
    if (Path.empty()) return false;
    if (DirectoryExists(Path)) return true;
    // Create every component from the top; an existing component is fine.
    for (size_t Pos = Path.find('/', 1); ; Pos = Path.find('/', Pos + 1)) {
        const std::string Part = Pos == std::string::npos ? Path : Path.substr(0, Pos);
        // EEXIST also covers a component created meanwhile or a file standing in the way; the
        // final DirectoryExists tells these apart.
        if (!Part.empty() && ::mkdir(Part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (Pos == std::string::npos) break;
    }
    return DirectoryExists(Path);
}

bool DeleteFile(const std::string& FileName) {
    const std::string Path = NormalizePath(FileName);
    struct stat St {};
    // lstat, so a link itself is removed rather than its target; folders are refused.
    if (Path.empty() || ::lstat(Path.c_str(), &St) != 0 || S_ISDIR(St.st_mode)) return false;
    return ::unlink(Path.c_str()) == 0;
}

bool RenameFile(const std::string& From, const std::string& To) {
    const std::string Src = NormalizePath(From);
    const std::string Dst = NormalizePath(To);
    if (Src.empty() || Dst.empty()) return false;
    // Never replaces an existing file: the same name is refused.
    if (::renameat2(AT_FDCWD, Src.c_str(), AT_FDCWD, Dst.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Other errors, including EEXIST for a taken name, fail here; only a missing flag or system
    // call falls through.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace flag: a hard link refuses an existing target too.
    if (::link(Src.c_str(), Dst.c_str()) == 0) {
        ::unlink(Src.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    struct stat St {};
    // Last resort when the link fails for another reason: rename only when no entry with the
    // target name is found.
    if (::lstat(Dst.c_str(), &St) == 0) return false;
    return ::rename(Src.c_str(), Dst.c_str()) == 0;
}

int64_t FileSize(const std::string& FileName) {
    struct stat St {};
    // -1 for an empty name, a failed stat, or anything but a regular file.
    if (FileName.empty() || ::stat(NormalizePath(FileName).c_str(), &St) != 0 || !S_ISREG(St.st_mode))
        return -1;
    return static_cast<int64_t>(St.st_size);
}

TDateTime FileAge(const std::string& FileName) {
    struct stat St {};
    // MinDateTime marks "no date"; unlike FileSize, a folder has an age too.
    if (FileName.empty() || ::stat(NormalizePath(FileName).c_str(), &St) != 0) return MinDateTime;
    // Modification time as local time, to the millisecond.
    return UnixTimeToDateTime(St.st_mtim.tv_sec, St.st_mtim.tv_nsec);
}

std::string ReadFileToString(const std::string& FileName) {
    const std::string Path = NormalizePath(FileName);
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) throw EFileError("Cannot open file \"" + FileName + "\": " + ErrText(errno));
    struct stat St {};
    // open succeeds on a folder, so a folder is refused explicitly with EISDIR.
    if (::fstat(Fd, &St) == 0 && S_ISDIR(St.st_mode)) {
        ::close(Fd);
        throw EFileError("Cannot read file \"" + FileName + "\": " + ErrText(EISDIR));
    }
    std::string Out;
    char Buf[65536];
    for (;;) {
        const ssize_t N = ::read(Fd, Buf, sizeof Buf);
        if (N < 0) {
            // An interrupted read is retried.
            if (errno == EINTR) continue;
            const int Err = errno;
            ::close(Fd);
            throw EFileError("Cannot read file \"" + FileName + "\": " + ErrText(Err));
        }
        if (N == 0) break;
        Out.append(Buf, static_cast<size_t>(N));
    }
    ::close(Fd);
    return Out;
}

void WriteFileAtomic(const std::string& FileName, const std::string& Data, unsigned Mode) {
    std::string Target = NormalizePath(FileName);
    // A name ending in a separator names a folder, not a file.
    if (Target.empty() || IsPathDelimiter(Target.back()))
        throw EFileError("Cannot write file \"" + FileName + "\": no file name");
    // Writing through a link keeps the link and replaces the file it points to.
    {
        struct stat Lst {};
        char Resolved[PATH_MAX];
        // A link is resolved so the rename replaces the file it points to; if realpath fails, the
        // link itself is replaced.
        if (::lstat(Target.c_str(), &Lst) == 0 && S_ISLNK(Lst.st_mode) &&
            ::realpath(Target.c_str(), Resolved) != nullptr)
            Target = Resolved;
    }
    const std::string Dir = ExtractFileDir(Target);
    // Missing folders are created first; the error text comes from the errno of the last failing
    // call.
    if (!Dir.empty() && !ForceDirectories(Dir))
        throw EFileError("Cannot create folder \"" + Dir + "\": " + ErrText(errno));

    // An existing file keeps its permissions; a new one gets Mode less the umask.
    mode_t FileMode = static_cast<mode_t>(Mode & 07777) & ~CurrentUmask();
    struct stat St {};
    if (::stat(Target.c_str(), &St) == 0) {
        if (S_ISDIR(St.st_mode)) throw EFileError("Cannot write file \"" + FileName + "\": " + ErrText(EISDIR));
        // An existing file's permission bits win; Mode 0666 under umask 022 gives 0644 only for a
        // new file.
        FileMode = St.st_mode & 07777;
    }

    // A hidden temporary in the target's own folder, so the final rename stays within one file
    // system.
    std::string Temp = (Dir.empty() ? std::string() : IncludeTrailingPathDelimiter(Dir)) + "." +
                       ExtractFileName(Target) + ".XXXXXX";
    // mkostemp rewrites the XXXXXX in place, so it needs a writable, terminated buffer.
    std::vector<char> TempBuf(Temp.begin(), Temp.end());
    TempBuf.push_back('\0');
    const int Fd = ::mkostemp(TempBuf.data(), O_CLOEXEC);
    if (Fd < 0) throw EFileError("Cannot write file \"" + FileName + "\": " + ErrText(errno));
    Temp = TempBuf.data();

    // Closes and removes the temporary before raising, so a failure leaves no stray file.
    auto Fail = [&](int Err) {
        ::close(Fd);
        ::unlink(Temp.c_str());
        throw EFileError("Cannot write file \"" + FileName + "\": " + ErrText(Err));
    };
    size_t Done = 0;
    while (Done < Data.size()) {
        const ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
        if (N < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
        }
        // A short write continues from where the last one stopped.
        Done += static_cast<size_t>(N);
    }
    // mkostemp creates the file as 0600, so the final mode is set before the file appears under
    // the target name.
    if (::fchmod(Fd, FileMode) != 0) Fail(errno);
    // The data reaches the disk before the rename.
    if (::fsync(Fd) != 0) Fail(errno);
    if (::close(Fd) != 0) {
        const int Err = errno;
        ::unlink(Temp.c_str());
        throw EFileError("Cannot write file \"" + FileName + "\": " + ErrText(Err));
    }
    if (::rename(Temp.c_str(), Target.c_str()) != 0) {
        const int Err = errno;
        ::unlink(Temp.c_str());
        throw EFileError("Cannot write file \"" + FileName + "\": " + ErrText(Err));
    }
    // Syncs the folder so the rename itself reaches the disk.
    SyncDir(Dir);
}

std::string GetTempDir() {
    const char* Env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string Dir = (Env != nullptr && *Env != '\0') ? std::string(Env) : std::string("/tmp");
    return ExcludeTrailingPathDelimiter(Dir);
}

std::string GetCurrentDir() {
    std::vector<char> Buf(PATH_MAX);
    for (;;) {
        if (::getcwd(Buf.data(), Buf.size()) != nullptr) return std::string(Buf.data());
        // Grows the buffer only on ERANGE; any other error gives an empty string.
        if (errno != ERANGE) return std::string();
        Buf.resize(Buf.size() * 2);
    }
}
