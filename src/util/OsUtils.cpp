#include "util/OsUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/FileSys.h"
#include "platform/SysBase.h"
#include "platform/SysInfo.h"

// ---- Version information --------------------------------------------------------------------

namespace {

std::string VersionText(const std::string& Name, uint32_t Build, const std::string& CSDVersion) {
    std::string S = Name + " Build " + std::to_string(Build);
    if (!CSDVersion.empty()) S += " (" + CSDVersion + ")";
    return S;
}

}  // namespace

std::string GetWindowsVersionName(uint32_t Major, uint32_t Minor, uint32_t Build,
                                  const std::string& CSDVersion) {
    std::string Name;
    if (Major == 5) {
        if (Minor == 0)
            Name = "Windows 2000";
        else if (Minor == 1)
            Name = "Windows XP";
        else if (Minor == 2)
            Name = "Windows XP64";
    } else if (Major == 6) {
        if (Minor == 0)
            Name = "Vista";
        else if (Minor == 1)
            Name = "Windows 7";
        else if (Minor == 2)
            Name = "Windows 8";
        else if (Minor == 3)
            Name = "Windows 8.1";
    } else if (Major == 10) {
        Name = "Windows 10";
    } else {
        Name = std::to_string(Major) + "." + std::to_string(Minor);
    }
    return VersionText(Name, Build, CSDVersion);
}

std::string GetWindowsVersionName() {
    // The running system is Linux: its kernel version numbers mean nothing in the Windows name
    // table (kernel 6.1 is not "Windows 7"), so it is named as what it is, in the same shape:
    // "Linux 6.1 Build <patch level> (<distribution>)".
    const TOSVersionInfo& V = GetOSVersion();
    return VersionText("Linux " + std::to_string(V.Major) + "." + std::to_string(V.Minor), V.Build,
                       V.CSDVersion);
}

bool IsWindows64() { return IsOperatingSystem64Bit(); }

std::string GetOSDescription() {
    return GetWindowsVersionName() + " " + (IsWindows64() ? "64" : "32") + "-bit";
}

// ---- ELF version record ---------------------------------------------------------------------

namespace {

const char VersionSectionName[] = ".quill_version";
const char VersionMagic[] = "QUILLVER";  // followed by its zero in the record

// Bounds that keep a damaged or hostile file from making us allocate without limit.
constexpr uint64_t MaxSectionCount = 1u << 20;
constexpr uint64_t MaxNameTableSize = 16u << 20;
constexpr uint64_t MaxRecordSize = 1u << 20;

class TElfReader {
public:
    explicit TElfReader(const std::string& FileName) : FFile(FileName, std::ios::binary) {}

    // Reads the section ".quill_version"; false when the file is not a readable ELF file or
    // has no such section.
    bool ReadVersionSection(std::string& Content) {
        if (!FFile) return false;
        unsigned char Ident[16];
        if (!ReadAt(0, Ident, sizeof Ident)) return false;
        if (Ident[0] != 0x7F || Ident[1] != 'E' || Ident[2] != 'L' || Ident[3] != 'F') return false;
        if (Ident[4] != 1 && Ident[4] != 2) return false;  // ELFCLASS32 / ELFCLASS64
        if (Ident[5] != 1 && Ident[5] != 2) return false;  // little / big endian
        if (Ident[6] != 1) return false;                   // EV_CURRENT
        F64 = Ident[4] == 2;
        FBigEndian = Ident[5] == 2;

        // Section header table: offset, entry size, count and the index of the name table.
        uint64_t ShOff, ShEntSize, ShNum, ShStrNdx;
        if (F64) {
            if (!Field(0x28, 8, ShOff) || !Field(0x3A, 2, ShEntSize) || !Field(0x3C, 2, ShNum) ||
                !Field(0x3E, 2, ShStrNdx))
                return false;
        } else {
            if (!Field(0x20, 4, ShOff) || !Field(0x2E, 2, ShEntSize) || !Field(0x30, 2, ShNum) ||
                !Field(0x32, 2, ShStrNdx))
                return false;
        }
        if (ShOff == 0) return false;
        if (ShEntSize < (F64 ? 64u : 40u)) return false;
        FShOff = ShOff;
        FShEntSize = ShEntSize;
        // Extended numbering: the real count and name-table index live in section 0.
        TSection Zero;
        if (ShNum == 0 || ShStrNdx == 0xFFFF) {
            if (!Section(0, Zero)) return false;
            if (ShNum == 0) ShNum = Zero.Size;
            if (ShStrNdx == 0xFFFF) ShStrNdx = Zero.Link;
        }
        if (ShNum == 0 || ShNum > MaxSectionCount || ShStrNdx >= ShNum) return false;

        TSection Names;
        if (!Section(ShStrNdx, Names) || Names.Type == 8 /* SHT_NOBITS */) return false;
        if (Names.Size > MaxNameTableSize) return false;
        std::string NameTable(static_cast<size_t>(Names.Size), '\0');
        if (!ReadAt(Names.Offset, NameTable.data(), NameTable.size())) return false;

        for (uint64_t I = 1; I < ShNum; ++I) {
            TSection S;
            if (!Section(I, S)) return false;
            if (S.Name >= NameTable.size()) continue;
            // c_str() guarantees a zero after the table, so a name without its own zero ends
            // there.
            if (std::strcmp(NameTable.c_str() + S.Name, VersionSectionName) != 0) continue;
            if (S.Type == 8 || S.Size > MaxRecordSize) return false;
            Content.assign(static_cast<size_t>(S.Size), '\0');
            return ReadAt(S.Offset, Content.data(), Content.size());
        }
        return false;
    }

private:
    struct TSection {
        uint64_t Name = 0, Type = 0, Offset = 0, Size = 0, Link = 0;
    };

    bool ReadAt(uint64_t Offset, void* Buf, size_t Len) {
        FFile.clear();
        FFile.seekg(static_cast<std::streamoff>(Offset));
        if (!FFile) return false;
        FFile.read(static_cast<char*>(Buf), static_cast<std::streamsize>(Len));
        return FFile.gcount() == static_cast<std::streamsize>(Len);
    }

    // An unsigned field of Size bytes at Offset, in the file's byte order.
    bool Field(uint64_t Offset, int Size, uint64_t& Value) {
        unsigned char B[8];
        if (!ReadAt(Offset, B, static_cast<size_t>(Size))) return false;
        Value = 0;
        for (int I = 0; I < Size; ++I) {
            const int Shift = FBigEndian ? (Size - 1 - I) * 8 : I * 8;
            Value |= static_cast<uint64_t>(B[I]) << Shift;
        }
        return true;
    }

    bool Section(uint64_t Index, TSection& S) {
        const uint64_t At = FShOff + Index * FShEntSize;
        if (F64)
            return Field(At + 0x00, 4, S.Name) && Field(At + 0x04, 4, S.Type) &&
                   Field(At + 0x18, 8, S.Offset) && Field(At + 0x20, 8, S.Size) &&
                   Field(At + 0x28, 4, S.Link);
        return Field(At + 0x00, 4, S.Name) && Field(At + 0x04, 4, S.Type) &&
               Field(At + 0x10, 4, S.Offset) && Field(At + 0x14, 4, S.Size) &&
               Field(At + 0x18, 4, S.Link);
    }

    std::ifstream FFile;
    bool F64 = false;
    bool FBigEndian = false;
    uint64_t FShOff = 0;
    uint64_t FShEntSize = 0;
};

// Reads one zero-terminated text at Pos; false when the record ends before its zero.
bool NextText(const std::string& Record, size_t& Pos, std::string& Text) {
    const size_t End = Record.find('\0', Pos);
    if (End == std::string::npos) return false;
    Text.assign(Record, Pos, End - Pos);
    Pos = End + 1;
    return true;
}

}  // namespace

std::string GetFileVersion(const std::string& FileName) {
    std::string Result = "0.0.0.0";
    try {
        const std::string Path = FileName.empty() ? std::string("/proc/self/exe")
                                                  : NormalizePath(FileName);
        std::string Record;
        if (!TElfReader(Path).ReadVersionSection(Record)) return Result;
        // The first record of the section: magic, then key/value pairs up to an empty key.
        if (Record.compare(0, sizeof(VersionMagic), VersionMagic, sizeof(VersionMagic)) != 0)
            return Result;
        size_t Pos = sizeof(VersionMagic);
        std::string Key, Value;
        while (NextText(Record, Pos, Key)) {
            if (Key.empty()) return "";  // complete record without FileVersion
            if (!NextText(Record, Pos, Value)) break;
            if (Key == "FileVersion") return Value;
        }
        return Result;  // record cut short: unreadable
    } catch (...) {
        return Result;
    }
}

// ---- File utilities -------------------------------------------------------------------------

namespace {

std::string SystemError(int Err) { return std::strerror(Err); }

class TFileHandle {
public:
    explicit TFileHandle(int Fd) : FFd(Fd) {}
    ~TFileHandle() {
        if (FFd >= 0) ::close(FFd);
    }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    int Get() const { return FFd; }
    // Closes explicitly so that a failing close (delayed write error) is seen.
    int Close() {
        const int Fd = FFd;
        FFd = -1;
        return ::close(Fd);
    }

private:
    int FFd;
};

void WriteAll(int Fd, const char* Data, size_t Len, const std::string& FileName) {
    while (Len > 0) {
        const ssize_t N = ::write(Fd, Data, Len);
        if (N < 0) {
            if (errno == EINTR) continue;
            throw EFileError("Cannot write to file \"" + FileName + "\": " + SystemError(errno));
        }
        Data += N;
        Len -= static_cast<size_t>(N);
    }
}

}  // namespace

void AppendToFile(const std::string& FileName, const void* Data, int32_t Len, bool Overwrite) {
    if (Len < 0 || (Len > 0 && Data == nullptr))
        throw EFileError("Invalid data for file \"" + FileName + "\"");
    const std::string Name = NormalizePath(FileName);
    if (Overwrite && FileExists(Name)) DeleteFile(Name);
    if (!FileExists(Name)) {
        const std::string Dir = ExtractFileDir(Name);
        if (!Dir.empty() && !DirectoryExists(Dir) && !ForceDirectories(Dir))
            throw EFileError("Cannot create directory \"" + Dir + "\": " + SystemError(errno));
    }
    // Appending with O_APPEND puts every write at the current end, also when other handles
    // write to the same file; the file is shared with every other reader and writer.
    int Flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (Overwrite) Flags |= O_TRUNC;
    int Fd;
    do {
        Fd = ::open(Name.c_str(), Flags, 0666);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) throw EFileError("Cannot open file \"" + Name + "\": " + SystemError(errno));
    TFileHandle File(Fd);
    WriteAll(File.Get(), static_cast<const char*>(Data), static_cast<size_t>(Len), Name);
    if (File.Close() != 0 && errno != EINTR)
        throw EFileError("Cannot write to file \"" + Name + "\": " + SystemError(errno));
}

void AppendLine(const std::string& FileName, const std::string& Text) {
    // Text and line end go out in one write, so lines appended by several threads or
    // processes at once never interleave.
    const std::string Line = Text + "\r\n";
    AppendToFile(FileName, Line.data(), static_cast<int32_t>(Line.size()), false);
}

bool IsEmptyFile(const std::string& FileName) {
    const std::string Name = NormalizePath(FileName);
    if (!FileExists(Name)) return true;
    std::ifstream File(Name, std::ios::binary);
    if (!File) throw EFileError("Cannot open file \"" + Name + "\": " + SystemError(errno));
    File.seekg(0, std::ios::end);
    const std::streamoff Size = File.tellg();
    if (Size < 0) throw EFileError("Cannot read file \"" + Name + "\"");
    if (Size == 0) return true;
    return Size == SkipUtf8Bom(File);
}

int32_t SkipUtf8Bom(std::istream& Stream) {
    static const unsigned char Bom[3] = {0xEF, 0xBB, 0xBF};
    Stream.clear();
    std::streamoff Saved = Stream.tellg();
    if (Saved < 0) Saved = 0;
    Stream.seekg(0, std::ios::end);
    const std::streamoff Size = Stream.tellg();
    Stream.clear();
    Stream.seekg(0, std::ios::beg);
    if (Size < static_cast<std::streamoff>(sizeof Bom)) return 0;  // stays at the start
    unsigned char Head[3] = {0, 0, 0};
    Stream.read(reinterpret_cast<char*>(Head), sizeof Head);
    if (Stream.gcount() == static_cast<std::streamsize>(sizeof Head) &&
        std::memcmp(Head, Bom, sizeof Bom) == 0)
        return 3;
    Stream.clear();
    Stream.seekg(Saved, std::ios::beg);
    return 0;
}

TDateTime GetFileDate(const std::string& FileName) {
    try {
        return FileAge(NormalizePath(FileName));
    } catch (...) {
        return MinDateTime;
    }
}

std::string SearchFile(const std::string& FileName) {
    try {
        return SearchPath(FileName);
    } catch (...) {
        return {};
    }
}

std::string MakeUniqueFileName(const std::string& FileName) {
    // A name is taken when anything exists there, a folder included: a file could not be
    // created in its place.
    auto Taken = [](const std::string& Name) {
        const std::string N = NormalizePath(Name);
        return FileExists(N) || DirectoryExists(N);
    };
    if (!Taken(FileName)) return FileName;
    const std::string Ext = ExtractFileExt(FileName);
    const std::string Base = FileName.substr(0, FileName.size() - Ext.size());
    for (uint64_t N = 1;; ++N) {
        std::string Candidate = Base + "_" + std::to_string(N) + Ext;
        if (!Taken(Candidate)) return Candidate;
    }
}

std::string ChangeFilePath(const std::string& FileName, const std::string& Dir) {
    const std::string Name = ExtractFileName(FileName);
    // No folder given: the bare file name (the current folder), not the file-system root.
    if (Dir.empty()) return Name;
    if (IsPathDelimiter(Dir.back())) return Dir + Name;
    return Dir + PathDelim + Name;
}
