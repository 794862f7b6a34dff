/*
 * Unit tests for the OS utility functions: OS and file version names, appending to and inspecting
 * files, file dates, unique names and path edits. A small ELF writer builds executables in memory.
 * Each layout varies one aspect of the section table or the version record, so the file version
 * reader can be checked on every layout. BuildElf turns a TElfLayout into bytes, WriteBytes stores
 * them in a temporary folder, and GetFileVersion reads them back. The file tests use a TTempDir
 * created for each test, so no test sees another test's files.
 */
#include "util/OsUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/FileSys.h"
#include "platform/SysBase.h"
#include "platform/SysInfo.h"
#include "util/KvSysTools.h"
#include "util/TempDir.h"

using namespace std::string_literals;

namespace {

// Binary mode keeps CR LF bytes as given. Truncation makes a second write to the same name replace
// the old content instead of extending it.
void WriteBytes(const std::string& Name, const std::string& Bytes) {
    std::ofstream F(Name, std::ios::binary | std::ios::trunc);
    F.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// Copies the whole stream buffer into a string. A file that cannot be opened yields an empty
// string.
std::string ReadBytes(const std::string& Name) {
    std::ifstream F(Name, std::ios::binary);
    std::stringstream S;
    S << F.rdbuf();
    return S.str();
}

// ---- A small ELF writer for the reader's edge cases ----------------------------------------

struct TElfSection {
    std::string Name;
    std::string Content;
    uint32_t Type = 1;  // SHT_PROGBITS; 8 is SHT_NOBITS
};

// BuildElf always puts the null section 0 and the name table (section 1) before Sections, so the
// first caller section is number 2 in the file.
struct TElfLayout {
    bool Is64 = true;
    bool BigEndian = false;
    bool ExtendedNumbering = false;  // count and name-table index kept in section 0
    std::vector<TElfSection> Sections;
    size_t CutBytes = 0;   // bytes taken off the end of the file
    // A negative value leaves the built file unchanged; any offset inside the file may be patched.
    int PatchAt = -1;      // one byte of the identification changed
    unsigned char PatchValue = 0;
};

// Writes the low Size bytes of Value at Offset in the chosen byte order, growing Buf with zeros
// when the field reaches past its end. Example: Value 0x0102 with Size 2 gives bytes 02 01 little
// endian and 01 02 big endian; any bytes of Value above Size are dropped.
void Put(std::string& Buf, size_t Offset, uint64_t Value, int Size, bool BigEndian) {
    if (Buf.size() < Offset + Size) Buf.resize(Offset + Size, '\0');
    for (int I = 0; I < Size; ++I) {
        const int Shift = BigEndian ? (Size - 1 - I) * 8 : I * 8;
        Buf[Offset + I] = static_cast<char>((Value >> Shift) & 0xFF);
    }
}

// Header, then the section header table, then the section contents (name table first).
std::string BuildElf(const TElfLayout& L) {
    const bool BE = L.BigEndian;
    // Header and section entry sizes of ELF class 64 and class 32 files.
    const size_t HeaderSize = L.Is64 ? 64 : 52;
    const size_t EntrySize = L.Is64 ? 64 : 40;
    // Section 0 is the null entry of type 0, and section 1 is the name table of type 3
    // (SHT_STRTAB). The caller's sections follow in their given order.
    std::vector<TElfSection> All = {{"", "", 0}, {".shstrtab", "", 3}};
    All.insert(All.end(), L.Sections.begin(), L.Sections.end());
    // The name table starts with a zero byte, so offset 0 is the empty name. Each nonempty name
    // gets the offset where it is appended. Example: .shstrtab and .text get offsets 1 and 11,
    // since ".shstrtab" plus its zero takes 10 bytes.
    std::string Names(1, '\0');
    std::vector<size_t> NameOffsets;
    for (const auto& S : All) {
        NameOffsets.push_back(S.Name.empty() ? 0 : Names.size());
        if (!S.Name.empty()) Names += S.Name + '\0';
    }
    // The table's own content is set only now, once every name has been appended.
    All[1].Content = Names;

    std::string Elf(HeaderSize, '\0');
    // Identification bytes: the magic, then the class (1 = 32-bit, 2 = 64-bit), the data encoding
    // (1 = little endian, 2 = big endian) and version 1.
    Elf[0] = 0x7F;
    Elf[1] = 'E';
    Elf[2] = 'L';
    Elf[3] = 'F';
    Elf[4] = L.Is64 ? 2 : 1;
    Elf[5] = BE ? 2 : 1;
    Elf[6] = 1;
    Put(Elf, 16, 2, 2, BE);  // ET_EXEC
    Put(Elf, 20, 1, 4, BE);
    const uint64_t Count = All.size();
    // With extended numbering the header holds e_shnum 0 and e_shstrndx 0xFFFF. The real count and
    // the name-table index 1 go into section 0's size and link fields further down.
    const uint64_t ShNum = L.ExtendedNumbering ? 0 : Count;
    const uint64_t ShStrNdx = L.ExtendedNumbering ? 0xFFFF : 1;
    if (L.Is64) {
        // e_shoff points just past the header, so the section header table follows it directly.
        // The next fields are e_ehsize, e_shentsize, e_shnum and e_shstrndx at their 64-bit
        // offsets.
        Put(Elf, 40, HeaderSize, 8, BE);
        Put(Elf, 52, HeaderSize, 2, BE);
        Put(Elf, 58, EntrySize, 2, BE);
        Put(Elf, 60, ShNum, 2, BE);
        Put(Elf, 62, ShStrNdx, 2, BE);
    } else {
        // The same fields at their 32-bit header offsets.
        Put(Elf, 32, HeaderSize, 4, BE);
        Put(Elf, 40, HeaderSize, 2, BE);
        Put(Elf, 46, EntrySize, 2, BE);
        Put(Elf, 48, ShNum, 2, BE);
        Put(Elf, 50, ShStrNdx, 2, BE);
    }
    // Contents begin right after the table. Example: a 64-bit file with one caller section has
    // Count 3 and DataOffset 64 + 3*64 = 256.
    size_t DataOffset = HeaderSize + Count * EntrySize;
    // Pads with zeros up to the end of the table, so that contents can then be appended in order.
    Elf.resize(DataOffset, '\0');
    for (size_t I = 0; I < All.size(); ++I) {
        const size_t At = HeaderSize + I * EntrySize;
        const bool IsZero = I == 0;
        // Section 0 has no content of its own. Under extended numbering its size field carries the
        // section count and its link field carries the name-table index.
        const uint64_t Size = IsZero ? (L.ExtendedNumbering ? Count : 0) : All[I].Content.size();
        const uint64_t Link = IsZero && L.ExtendedNumbering ? 1 : 0;
        // Entries and contents are written in the same order, so the running DataOffset is exactly
        // where this section's content gets appended below.
        const uint64_t Offset = IsZero ? 0 : DataOffset;
        Put(Elf, At, NameOffsets[I], 4, BE);
        Put(Elf, At + 4, All[I].Type, 4, BE);
        if (L.Is64) {
            // sh_offset, sh_size and sh_link sit at entry offsets 24, 32 and 40 here, and at 16,
            // 20 and 24 in the 32-bit branch.
            Put(Elf, At + 24, Offset, 8, BE);
            Put(Elf, At + 32, Size, 8, BE);
            Put(Elf, At + 40, Link, 4, BE);
        } else {
            Put(Elf, At + 16, Offset, 4, BE);
            Put(Elf, At + 20, Size, 4, BE);
            Put(Elf, At + 24, Link, 4, BE);
        }
        if (!IsZero) {
            Elf += All[I].Content;
            DataOffset += All[I].Content.size();
        }
    }
    // Patching and cutting come last, so the headers still describe the full layout. A CutBytes
    // larger than the file empties it instead of underflowing.
    if (L.PatchAt >= 0) Elf[L.PatchAt] = static_cast<char>(L.PatchValue);
    Elf.resize(Elf.size() - std::min(L.CutBytes, Elf.size()));
    return Elf;
}

// A version record: the magic, the pairs and the empty end key.
std::string Record(const std::vector<std::pair<std::string, std::string>>& Pairs) {
    // The magic plus its terminating zero, 9 bytes with the length given explicitly. Each pair
    // then adds key, zero, value, zero. Example: {{"A","1"}} gives the magic, a zero, then A\0 1\0
    // and the final zero.
    std::string R("QUILLVER", 9);
    for (const auto& [Key, Value] : Pairs) R += Key + '\0' + Value + '\0';
    // The last zero is the empty key that ends the record.
    return R + '\0';
}

// A default 64-bit little-endian layout with a 16-byte .text section placed before the version
// section, so the reader must look past other sections to find it.
TElfLayout WithRecord(const std::string& Content) {
    TElfLayout L;
    L.Sections = {{".text", std::string(16, '\x90')}, {".quill_version", Content}};
    return L;
}

}  // namespace

// ---- OS version -----------------------------------------------------------------------------

TEST(VersionNameTest, NameTable) {
    struct TCase {
        uint32_t Major, Minor, Build;
        const char* CSD;
        const char* Expected;
    };
    // Rows are major, minor, build, service-pack text and the expected name. Unknown minors of
    // major 5 or 6 give an empty product name before " Build". Major 10 gives one name for any
    // minor. Majors 4 and 11 fall back to "Major.Minor". The service pack is added in parentheses
    // only when it is nonempty. The largest unsigned build number is printed unchanged.
    const TCase Cases[] = {
        {6, 1, 7601, "Service Pack 1", "Windows 7 Build 7601 (Service Pack 1)"},
        {5, 0, 2195, "", "Windows 2000 Build 2195"},
        {5, 1, 2600, "Service Pack 3", "Windows XP Build 2600 (Service Pack 3)"},
        {5, 2, 3790, "", "Windows XP64 Build 3790"},
        {5, 3, 1, "", " Build 1"},
        {6, 0, 6002, "", "Vista Build 6002"},
        {6, 2, 9200, "", "Windows 8 Build 9200"},
        {6, 3, 9600, "", "Windows 8.1 Build 9600"},
        {6, 4, 9841, "", " Build 9841"},
        {10, 0, 22631, "", "Windows 10 Build 22631"},
        {10, 7, 1, "", "Windows 10 Build 1"},
        {4, 0, 1381, "Service Pack 6", "4.0 Build 1381 (Service Pack 6)"},
        {11, 2, 0, "", "11.2 Build 0"},
        {6, 1, 4294967295u, "", "Windows 7 Build 4294967295"},
    };
    // The streamed major.minor pair identifies the failing row.
    for (const auto& C : Cases)
        EXPECT_EQ(GetWindowsVersionName(C.Major, C.Minor, C.Build, C.CSD), C.Expected)
            << C.Major << "." << C.Minor;
}

TEST(VersionNameTest, RunningSystemIsDescribedAsItself) {
    // On the running system the name is built from the uname release. Only its first two numbers
    // are compared, followed by " Build ".
    utsname Uts{};
    ASSERT_EQ(::uname(&Uts), 0);
    unsigned Major = 0, Minor = 0;
    // %u.%u stops at the first non-digit after the minor, so a release such as 6.5.0-x still
    // yields 6 and 5.
    ASSERT_EQ(std::sscanf(Uts.release, "%u.%u", &Major, &Minor), 2);
    const std::string Name = GetWindowsVersionName();
    const std::string Head = "Linux " + std::to_string(Major) + "." + std::to_string(Minor) +
                             " Build ";
    EXPECT_EQ(Name.rfind(Head, 0), 0u) << Name;
    EXPECT_EQ(Name.find("Windows"), std::string::npos) << Name;
    // When the OS info carries a distribution text, it appears in parentheses, the same way the
    // service pack does in the table.
    const std::string& Distribution = GetOSVersion().CSDVersion;
    if (!Distribution.empty()) {
        EXPECT_NE(Name.find("(" + Distribution + ")"), std::string::npos) << Name;
    }

    // A 64-bit program can only run on a 64-bit system.
    if (sizeof(void*) == 8) {
        EXPECT_TRUE(IsWindows64());
    }
    // The description is the name followed by the bitness suffix.
    EXPECT_EQ(GetOSDescription(), Name + (IsWindows64() ? " 64-bit" : " 32-bit"));
}

// ---- File version ---------------------------------------------------------------------------

TEST(FileVersionTest, BuiltFiles) {
    EXPECT_EQ(GetFileVersion(UTIL_FIXTURE_STAMPED), "7.6.5.4");
    EXPECT_EQ(GetFileVersion(UTIL_FIXTURE_LIB), "3.2.1.0");
    EXPECT_EQ(GetFileVersion(UTIL_FIXTURE_NO_FILE_VERSION), "");
    EXPECT_EQ(GetFileVersion(UTIL_FIXTURE_UNSTAMPED), "0.0.0.0");
    // The test program's own record, by empty name and by path.
    EXPECT_EQ(GetFileVersion(""), QUILL_TEST_FILE_VERSION);
    EXPECT_EQ(GetFileVersion(GetExeFullName()), QUILL_TEST_FILE_VERSION);
}

// Each layout changes one thing from the WithRecord default. Variants are copied from one another,
// so only the named field differs between them.
TEST(FileVersionTest, SectionTableVariants) {
    TElfLayout Is32 = WithRecord(Record({{"FileVersion", "1.2.3.4"}}));
    Is32.Is64 = false;
    TElfLayout Big64 = WithRecord(Record({{"FileVersion", "1.2.3.4"}}));
    Big64.BigEndian = true;
    TElfLayout Big32 = Big64;
    Big32.Is64 = false;
    TElfLayout Extended = WithRecord(Record({{"FileVersion", "1.2.3.4"}}));
    Extended.ExtendedNumbering = true;
    TElfLayout Later = WithRecord(
        Record({{"ProductName", "P"}, {"FileDescription", "D"}, {"FileVersion", "9.8"}}));
    // A .data section placed first holds FileVersion-like text. It must not be read, because only
    // the version section counts.
    Later.Sections.insert(Later.Sections.begin(), {".data", "FileVersion\0x", 1});
    // Removing the last section leaves only .text, so no version section is present.
    TElfLayout NoSection = WithRecord("");
    NoSection.Sections.pop_back();
    // Names that extend the version section's name, or lack its last letter, must not match; the
    // name is compared whole.
    TElfLayout LookAlike;
    LookAlike.Sections = {{".quill_version2", Record({{"FileVersion", "1"}})},
                          {".quill_versio", Record({{"FileVersion", "2"}})}};
    TElfLayout NoBits = WithRecord(Record({{"FileVersion", "1.2.3.4"}}));
    // Type 8 (SHT_NOBITS) means the section has no bytes in the file, even though its size field
    // is set.
    NoBits.Sections.back().Type = 8;
    TElfLayout Cut = WithRecord(Record({{"FileVersion", "1.2.3.4"}}));
    // The record section is the last in the file, so cutting four bytes makes its stated size
    // reach past the end of the file.
    Cut.CutBytes = 4;
    TElfLayout BadClass = WithRecord(Record({{"FileVersion", "1.2.3.4"}}));
    // Byte 4 is the class; the value 3 is neither 32-bit nor 64-bit. The BadData copy puts the
    // same value into the byte-order field at offset 5.
    BadClass.PatchAt = 4;
    BadClass.PatchValue = 3;
    TElfLayout BadData = BadClass;
    BadData.PatchAt = 5;
    TElfLayout BadMagic = BadClass;
    BadMagic.PatchAt = 1;
    BadMagic.PatchValue = 'X';

    struct TCase {
        const char* What;
        TElfLayout Layout;
        const char* Expected;
    };
    // Literals with embedded zeros use the s suffix, so they are not cut off at the first zero.
    // The reader stops at the end of the section. A FileVersion value that ends in a zero is kept
    // even though the rest of the record is missing. A record that ends before its end key and has
    // no FileVersion gives 0.0.0.0. When two records follow each other, only the first is read.
    const std::vector<TCase> Cases = {
        {"64-bit little endian", WithRecord(Record({{"FileVersion", "1.2.3.4"}})), "1.2.3.4"},
        {"32-bit little endian", Is32, "1.2.3.4"},
        {"64-bit big endian", Big64, "1.2.3.4"},
        {"32-bit big endian", Big32, "1.2.3.4"},
        {"extended section numbering", Extended, "1.2.3.4"},
        {"FileVersion after other entries", Later, "9.8"},
        {"record without FileVersion", WithRecord(Record({{"ProductName", "P"}})), ""},
        {"record with no entries", WithRecord(Record({})), ""},
        {"two records: the first counts",
         WithRecord(Record({{"FileVersion", "1.0"}}) + Record({{"FileVersion", "2.0"}})), "1.0"},
        {"no version section", NoSection, "0.0.0.0"},
        {"only look-alike section names", LookAlike, "0.0.0.0"},
        {"wrong record magic", WithRecord("QUILLVEX\0FileVersion\0" "1\0\0"s),
         "0.0.0.0"},
        {"empty section", WithRecord(""), "0.0.0.0"},
        {"record cut before its end",
         WithRecord("QUILLVER\0ProductName\0P"s), "0.0.0.0"},
        {"record cut after FileVersion",
         WithRecord("QUILLVER\0FileVersion\0" "5.5\0Prod"s), "5.5"},
        {"section contents past the end of the file", Cut, "0.0.0.0"},
        {"section without file contents", NoBits, "0.0.0.0"},
        {"unknown ELF class", BadClass, "0.0.0.0"},
        {"unknown byte order", BadData, "0.0.0.0"},
        {"not an ELF magic", BadMagic, "0.0.0.0"},
    };
    // One file name is reused for every case; WriteBytes truncates, so each case starts from its
    // own bytes.
    TTempDir Dir;
    for (const auto& C : Cases) {
        const std::string Name = Dir / "fixture.elf";
        WriteBytes(Name, BuildElf(C.Layout));
        EXPECT_EQ(GetFileVersion(Name), C.Expected) << C.What;
    }
}

TEST(FileVersionTest, FilesWithoutReadableRecord) {
    TTempDir Dir;
    WriteBytes(Dir / "text.txt", "just some text, certainly not an executable\n");
    WriteBytes(Dir / "empty.bin", "");
    const std::string Good = BuildElf(WithRecord(Record({{"FileVersion", "1.2.3.4"}})));
    WriteBytes(Dir / "header_only.elf", Good.substr(0, 40));
    const std::string Cases[] = {Dir / "text.txt", Dir / "empty.bin", Dir / "header_only.elf",
                                 Dir / "missing.elf", Dir.Path()};
    for (const auto& Name : Cases) EXPECT_EQ(GetFileVersion(Name), "0.0.0.0") << Name;
    // Names may use either separator.
    WriteBytes(Dir / "good.elf", Good);
    // The path joined with a backslash still finds the file.
    EXPECT_EQ(GetFileVersion(Dir.Path() + "\\good.elf"), "1.2.3.4");
}

// ---- File utilities -------------------------------------------------------------------------

class FileUtilsTest : public ::testing::Test {
protected:
    // A fresh temporary folder for each test.
    TTempDir Dir;
};

// Every line, empty ones included, gets CR LF appended. The missing folders a, b and c are created
// before the first write.
TEST_F(FileUtilsTest, AppendLineCreatesTheFolderChain) {
    const std::string Name = Dir / "a/b/c/trace.log";
    AppendLine(Name, "first");
    AppendLine(Name, "");
    AppendLine(Name, "third");
    EXPECT_EQ(ReadBytes(Name), "first\r\n\r\nthird\r\n");

    // Backslashes in the name are folder separators too.
    AppendLine(Dir.Path() + "\\x\\y\\win.log", "line");
    EXPECT_EQ(ReadBytes(Dir / "x/y/win.log"), "line\r\n");
}

TEST_F(FileUtilsTest, AppendToFileAppendsOrOverwrites) {
    const std::string Name = Dir / "data.bin";
    const std::string Binary("\x00\x01\xFF\r\n", 5);
    // The last argument selects overwrite; false appends. Only Size bytes are written, so "abc"
    // with size 2 adds "ab". Zero bytes and CR LF pass through unchanged.
    AppendToFile(Name, Binary.data(), static_cast<int32_t>(Binary.size()), false);
    AppendToFile(Name, "abc", 2, false);
    EXPECT_EQ(ReadBytes(Name), Binary + "ab");

    AppendToFile(Name, "new", 3, true);
    EXPECT_EQ(ReadBytes(Name), "new");

    // A null buffer with size 0 is accepted and still creates an empty file.
    AppendToFile(Dir / "created_empty.bin", nullptr, 0, false);
    EXPECT_TRUE(FileExists(Dir / "created_empty.bin"));
    EXPECT_EQ(FileSize(Dir / "created_empty.bin"), 0);

    // Overwrite of a missing file simply creates it.
    AppendToFile(Dir / "fresh/over.bin", "xyz", 3, true);
    EXPECT_EQ(ReadBytes(Dir / "fresh/over.bin"), "xyz");
}

// Each error case below raises EFileError. The null buffer with a nonzero size fails before any
// file is created.
TEST_F(FileUtilsTest, AppendToFileRaisesOnFileErrors) {
    WriteBytes(Dir / "plain", "a file, not a folder");
    // A parent that is a file: the folder cannot be created.
    EXPECT_THROW(AppendLine(Dir / "plain/sub/log.txt", "x"), EFileError);
    // The name of an existing folder cannot be opened as a file.
    EXPECT_THROW(AppendLine(Dir.Path(), "x"), EFileError);
    EXPECT_THROW(AppendToFile(Dir / "neg.bin", "x", -1, false), EFileError);
    EXPECT_THROW(AppendToFile(Dir / "null.bin", nullptr, 4, false), EFileError);
    EXPECT_FALSE(FileExists(Dir / "null.bin"));
}

// A file counts as empty when it has no bytes or only the three-byte UTF-8 mark. Any further byte,
// or only part of the mark, makes it nonempty. A missing file counts as empty.
TEST_F(FileUtilsTest, IsEmptyFile) {
    struct TCase {
        const char* What;
        std::string Content;
        bool Empty;
    };
    const std::vector<TCase> Cases = {
        {"no bytes", "", true},
        {"byte-order mark only", "\xEF\xBB\xBF", true},
        {"mark and one byte", "\xEF\xBB\xBF" "x", false},
        {"mark and a line end", "\xEF\xBB\xBF\r\n", false},
        {"two bytes of the mark", "\xEF\xBB", false},
        {"three other bytes", "abc", false},
        {"one byte", "a", false},
    };
    for (const auto& C : Cases) {
        const std::string Name = Dir / "f.log";
        WriteBytes(Name, C.Content);
        EXPECT_EQ(IsEmptyFile(Name), C.Empty) << C.What;
    }
    EXPECT_TRUE(IsEmptyFile(Dir / "missing.log"));
}

// The mark is looked for at the stream's start, whatever the current position. With the mark, the
// call returns 3 and leaves the position after it. Without the mark, the position found is
// restored. Content shorter than three bytes ends at offset 0 instead.
TEST(SkipUtf8BomTest, PositionsAfterTheCall) {
    struct TCase {
        const char* What;
        std::string Content;
        std::streamoff StartAt;
        int32_t Skipped;
        std::streamoff EndsAt;
    };
    const std::vector<TCase> Cases = {
        {"mark: after the mark", "\xEF\xBB\xBF" "data", 5, 3, 3},
        {"mark only", "\xEF\xBB\xBF", 0, 3, 3},
        {"no mark: position kept", "plain text", 4, 0, 4},
        {"almost a mark: position kept", "\xEF\xBB" "x" "yz", 2, 0, 2},
        {"shorter than the mark: at the start", "ab", 1, 0, 0},
        {"empty", "", 0, 0, 0},
    };
    for (const auto& C : Cases) {
        std::istringstream S(C.Content);
        S.seekg(C.StartAt);
        EXPECT_EQ(SkipUtf8Bom(S), C.Skipped) << C.What;
        // tellg is cast to streamoff so it can be compared with the table value.
        EXPECT_EQ(static_cast<std::streamoff>(S.tellg()), C.EndsAt) << C.What;
    }
}

TEST_F(FileUtilsTest, GetFileDate) {
    // A missing file gives the minimum date value. Both the literal and MinDateTime are checked,
    // so the two must stay equal.
    EXPECT_EQ(GetFileDate(Dir / "missing.txt"), -693593.99999999);
    EXPECT_EQ(GetFileDate(Dir / "missing.txt"), MinDateTime);

    const std::string Name = Dir / "dated.txt";
    WriteBytes(Name, "x");
    const time_t When = 1706706307;  // a fixed moment; compared in local time below
    utimbuf Times{When, When};
    // utime sets both the access and modification times. The expected value is computed at run
    // time with UnixTimeToDateTime rather than written as a number, and 1e-9 allows for rounding
    // of the day fraction.
    ASSERT_EQ(::utime(Name.c_str(), &Times), 0);
    const TDateTime Expected = UnixTimeToDateTime(When);
    EXPECT_NEAR(GetFileDate(Name), Expected, 1e-9);
    // A symbolic link gives its target's time, not its own.
    ASSERT_EQ(::symlink(Name.c_str(), (Dir / "link.txt").c_str()), 0);
    EXPECT_NEAR(GetFileDate(Dir / "link.txt"), Expected, 1e-9);
}

// A free name is returned as it is. Otherwise _N goes before the extension, counting from 1 and
// skipping any N taken by a file or a folder. Example: host.log and host_1.log as files plus
// host_2.log as a folder give host_3.log.
TEST_F(FileUtilsTest, MakeUniqueFileName) {
    const std::string Log = Dir / "host.log";
    EXPECT_EQ(MakeUniqueFileName(Log), Log);
    WriteBytes(Log, "x");
    EXPECT_EQ(MakeUniqueFileName(Log), Dir / "host_1.log");
    WriteBytes(Dir / "host_1.log", "x");
    ASSERT_TRUE(ForceDirectories(Dir / "host_2.log"));  // a folder takes the name as well
    EXPECT_EQ(MakeUniqueFileName(Log), Dir / "host_3.log");

    // Without an extension; and a dot in a folder name is no extension.
    WriteBytes(Dir / "noext", "x");
    EXPECT_EQ(MakeUniqueFileName(Dir / "noext"), Dir / "noext_1");
    ASSERT_TRUE(ForceDirectories(Dir / "d.x"));
    WriteBytes(Dir / "d.x/trace", "x");
    EXPECT_EQ(MakeUniqueFileName(Dir / "d.x/trace"), Dir / "d.x/trace_1");
}

// The folder part is replaced by Dir. Both separators and the drive colon end the old folder. A
// separator is added only when Dir lacks one, and a trailing backslash counts. An empty Dir leaves
// the bare name. A name ending in a separator keeps its empty file part.
TEST(ChangeFilePathTest, Table) {
    struct TCase {
        const char* FileName;
        const char* Dir;
        const char* Expected;
    };
    const TCase Cases[] = {
        {"/var/log/host.log", "/tmp/out", "/tmp/out/host.log"},
        {"/var/log/host.log", "/tmp/out/", "/tmp/out/host.log"},
        {"C:\\Logs\\host.log", "/tmp/out", "/tmp/out/host.log"},
        {"C:host.log", "d\\", "d\\host.log"},
        {"host.log", "/x", "/x/host.log"},
        {"/var/log/host.log", "", "host.log"},
        {"/var/log/", "/x", "/x/"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(ChangeFilePath(C.FileName, C.Dir), C.Expected) << C.FileName << " -> " << C.Dir;
}

// The standard search finds sh as an absolute, executable path whose file part is sh. An unknown
// name gives an empty string.
TEST(SearchFileTest, FindsThroughTheStandardSearch) {
    const std::string Shell = SearchFile("sh");
    ASSERT_FALSE(Shell.empty());
    EXPECT_EQ(Shell.front(), '/');
    EXPECT_EQ(ExtractFileName(Shell), "sh");
    EXPECT_EQ(::access(Shell.c_str(), X_OK), 0);
    EXPECT_EQ(SearchFile("quill-no-such-file-anywhere.bin"), "");
}
