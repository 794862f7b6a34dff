/*
 * Exercises TMemIniFile, which loads an INI file from a path when constructed, answers reads with
 * section and key lookup that ignores letter case, and writes back to disk only on UpdateFile.
 * Each test writes a fixture file into its own TTempFolder, builds the store, and then checks
 * reads, the Modified flag, the exact bytes saved, or the exception thrown. Taken together, the
 * tests require a save to keep comments, unknown sections and their order, turn every line end
 * into LF, and leave no extra files in the folder.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/FileSys.h"
#include "platform/IniFile.h"

namespace {

// Every test gets a fresh temporary folder, and FileName points into it; no test file exists until
// a test writes it.
class IniFileTest : public ::testing::Test {
protected:
    TTempFolder Dir;
    // Dir must stay declared first, because members are initialised in declaration order and this
    // path is built from Dir.
    std::string FileName = Dir / "QuillPlugin.ini";

    // Lists the names in a folder without "." and "..". A folder that cannot be opened yields an
    // empty list.
    std::vector<std::string> FolderEntries(const std::string& Path) const {
        std::vector<std::string> Names;
        if (DIR* D = ::opendir(Path.c_str())) {
            while (dirent* E = ::readdir(D)) {
                const std::string N = E->d_name;
                if (N != "." && N != "..") Names.push_back(N);
            }
            ::closedir(D);
        }
        return Names;
    }
};

// The fixture mixes CRLF line ends, a key and value padded with blanks, a value holding ';', '"'
// and '=', a ';' line and a '#' line, and sections written in different letter cases. Tests can
// then see which parts are parsed and which are kept verbatim.
const char* const SampleIni =
    "; written by hand\r\n"
    "[Server]\r\n"
    "  IdleTime = 120 \r\n"
    "Domains=a.com;\"b c\";x=y\r\n"
    "# a comment with = inside\r\n"
    "\r\n"
    "[server_http]\r\n"
    "Port=8080\r\n"
    "\r\n"
    "[Unknown]\r\n"
    "Kept=yes\r\n";

}  // namespace

TEST_F(IniFileTest, ReadsValuesIgnoringCase) {
    WriteTextFile(FileName, SampleIni);
    TMemIniFile Ini(FileName);
    // Section "SERVER" finds "[Server]", and "  IdleTime = 120 " is trimmed on both sides of the
    // '='.
    EXPECT_EQ(Ini.ReadInteger("SERVER", "idletime", 300), 120);
    // The line splits only at its first '=', so "x=y" stays part of the value and the quotes are
    // not removed.
    EXPECT_EQ(Ini.ReadString("Server", "Domains", ""), "a.com;\"b c\";x=y");
    EXPECT_EQ(Ini.ReadInteger("Server_HTTP", "PORT", 11754), 8080);
    EXPECT_EQ(Ini.ReadString("unknown", "kept", ""), "yes");
    // The '#' line is a comment, so its text before '=' does not become a key.
    EXPECT_EQ(Ini.ReadString("Server", "# a comment with", "dflt"), "dflt");
    EXPECT_TRUE(Ini.SectionExists("SERVER_HTTP"));
    EXPECT_FALSE(Ini.SectionExists("Log"));
    EXPECT_TRUE(Ini.ValueExists("server", "DOMAINS"));
    // Port lives in server_http, so a lookup in Server does not find it there.
    EXPECT_FALSE(Ini.ValueExists("server", "Port"));
    // Reads never set Modified.
    EXPECT_FALSE(Ini.Modified());
}

TEST_F(IniFileTest, BooleanAndIntegerRules) {
    WriteTextFile(FileName,
                  "[S]\nOne=1\nOneAndMore=1abc\nZero=0\nWord=true\nEmpty=\nBlank= \n"
                  "Num= 42 \nNeg=-5\nText=12a\nHuge=99999999999\nHex=0x10\n");
    TMemIniFile Ini(FileName);
    struct TBoolCase {
        const char* Key;
        bool Default;
        bool Expected;
    };
    const TBoolCase Bools[] = {
        {"One", false, true},    {"OneAndMore", false, true}, {"Zero", true, false},
        {"Word", true, false},   {"Empty", true, true},       {"Empty", false, false},
        {"Blank", true, true},   {"Missing", true, true},     {"Missing", false, false},
    };
    // Only "1" and "1abc" read as true here, and "true" reads as false. An empty or blank value
    // gives the default, just as a missing key does.
    for (const auto& C : Bools) EXPECT_EQ(Ini.ReadBool("S", C.Key, C.Default), C.Expected) << C.Key;

    struct TIntCase {
        const char* Key;
        int Expected;
    };
    const TIntCase Ints[] = {{"Num", 42},  {"Neg", -5},  {"Text", 7},    {"Huge", 7},
                             {"Hex", 7},   {"Empty", 7}, {"Missing", 7}, {"One", 1}};
    // Blanks around a number are allowed, but trailing text, an out-of-range value, hex, an empty
    // value and a missing key all give the default 7. The key "One" serves both the boolean and
    // the integer read.
    for (const auto& C : Ints) EXPECT_EQ(Ini.ReadInteger("S", C.Key, 7), C.Expected) << C.Key;
}

TEST_F(IniFileTest, WritingKeepsUnknownContentInOrder) {
    WriteTextFile(FileName, SampleIni);
    TMemIniFile Ini(FileName);
    // The existing line is rewritten in place: the file's spelling "IdleTime" is kept and its
    // padding is dropped.
    Ini.WriteInteger("server", "IDLETIME", 300);  // existing key, other letter case
    // A new key goes after the section's last entry or comment, before the blank line that ends
    // the section. False is written as 0.
    Ini.WriteBool("Server", "ProxyMonitor", false);  // new key in an existing section
    // A new section is appended at the end of the file, after one blank line.
    Ini.WriteString("Log", "FileName", "%AppData%\\Quill\\log.txt");  // new section
    EXPECT_TRUE(Ini.Modified());
    Ini.UpdateFile();
    EXPECT_FALSE(Ini.Modified());

    // Every CRLF from the fixture comes back as LF.
    EXPECT_EQ(ReadFileToString(FileName),
              "; written by hand\n"
              "[Server]\n"
              "IdleTime=300\n"
              "Domains=a.com;\"b c\";x=y\n"
              "# a comment with = inside\n"
              "ProxyMonitor=0\n"
              "\n"
              "[server_http]\n"
              "Port=8080\n"
              "\n"
              "[Unknown]\n"
              "Kept=yes\n"
              "\n"
              "[Log]\n"
              "FileName=%AppData%\\Quill\\log.txt\n");

    // A fresh store reads back what was saved.
    TMemIniFile Again(FileName);
    EXPECT_EQ(Again.ReadInteger("Server", "IdleTime", 0), 300);
    EXPECT_FALSE(Again.ReadBool("Server", "ProxyMonitor", true));
    EXPECT_EQ(Again.ReadString("LOG", "FileName", ""), "%AppData%\\Quill\\log.txt");
}

// No file exists yet, so the store starts empty.
TEST_F(IniFileTest, ValueWithLineBreakCannotAddKeys) {
    TMemIniFile Ini(FileName);
    Ini.WriteString("Server", "Domains", "a.com\r\n[Server_HTTP]\nPort=1");
    Ini.UpdateFile();
    TMemIniFile Again(FileName);
    EXPECT_FALSE(Again.SectionExists("Server_HTTP"));
    // CR and LF each became a space, so "\r\n" gives two spaces. The text stays one value, and the
    // embedded "[Server_HTTP]" never becomes a section.
    EXPECT_EQ(Again.ReadString("Server", "Domains", ""), "a.com  [Server_HTTP] Port=1");
}

TEST_F(IniFileTest, DeleteReloadAndUnchangedWrites) {
    WriteTextFile(FileName, SampleIni);
    TMemIniFile Ini(FileName);
    // Writing the value the key already holds is not counted as a change.
    Ini.WriteInteger("Server", "IdleTime", 120);  // same value: no change
    EXPECT_FALSE(Ini.Modified());
    Ini.DeleteKey("SERVER", "domains");
    EXPECT_FALSE(Ini.ValueExists("Server", "Domains"));
    Ini.EraseSection("UNKNOWN");
    EXPECT_FALSE(Ini.SectionExists("Unknown"));
    EXPECT_TRUE(Ini.Modified());

    // Reload reads the file again, discarding all unsaved edits.
    Ini.Reload();  // drops the unsaved changes
    EXPECT_FALSE(Ini.Modified());
    EXPECT_TRUE(Ini.ValueExists("Server", "Domains"));
    EXPECT_EQ(Ini.ReadString("Unknown", "Kept", ""), "yes");
}

TEST_F(IniFileTest, MissingFileGivesDefaultsAndFirstWriteCreatesFolders) {
    // None of the folders on this path exists yet.
    const std::string Nested = Dir / "Quill/QuillPlugin/QuillPlugin.ini";
    TMemIniFile Ini(Nested);
    EXPECT_FALSE(Ini.SectionExists("Server"));
    // A missing file reads as empty, so the default comes back.
    EXPECT_EQ(Ini.ReadInteger("Server_HTTPS", "Port", 11755), 11755);
    Ini.WriteInteger("Server_HTTPS", "Port", 443);
    Ini.UpdateFile();
    // The file has no blank line before its first section.
    EXPECT_EQ(ReadFileToString(Nested), "[Server_HTTPS]\nPort=443\n");
    // The write leaves no temporary file behind.
    EXPECT_EQ(FolderEntries(Dir / "Quill/QuillPlugin"), std::vector<std::string>{"QuillPlugin.ini"});
}

TEST_F(IniFileTest, ByteOrderMarkAndPermissionsSurvive) {
    // The file starts with a byte order mark; reading skips it, and saving writes it back.
    WriteTextFile(FileName, "\xEF\xBB\xBF[Server]\nIdleTime=5\n");
    // The mode 0600 is unlike the default for a new file, so a save that lost the mode would show
    // here.
    ASSERT_EQ(::chmod(FileName.c_str(), 0600), 0);
    TMemIniFile Ini(FileName);
    EXPECT_EQ(Ini.ReadInteger("Server", "IdleTime", 0), 5);
    Ini.WriteInteger("Server", "IdleTime", 6);
    Ini.UpdateFile();
    EXPECT_EQ(ReadFileToString(FileName), "\xEF\xBB\xBF[Server]\nIdleTime=6\n");
    struct stat St {};
    ASSERT_EQ(::stat(FileName.c_str(), &St), 0);
    // The mask keeps the permission bits plus the setuid, setgid and sticky bits, and drops the
    // file type.
    EXPECT_EQ(St.st_mode & 07777, 0600u);
}

TEST_F(IniFileTest, UnwritableLocationRaisesAndKeepsMemory) {
    // A regular file where a folder should be: no user, not even root, can create the folder.
    WriteTextFile(Dir / "plainfile", "x");
    // The parent path runs through a regular file, so the folders can never be created.
    TMemIniFile Ini(Dir / "plainfile/sub/QuillPlugin.ini");
    Ini.WriteString("Server", "Domains", "a.com");
    // A failed save throws and leaves Modified set and the values in memory unchanged.
    EXPECT_THROW(Ini.UpdateFile(), EIniFileException);
    EXPECT_TRUE(Ini.Modified());
    EXPECT_EQ(Ini.ReadString("Server", "Domains", ""), "a.com");
}

TEST_F(IniFileTest, ReadOnlyFolderRaises) {
    // Root passes folder permission checks, so the test would not fail the way it expects.
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    const std::string Locked = Dir / "locked";
    ASSERT_TRUE(ForceDirectories(Locked));
    WriteTextFile(Locked + "/QuillPlugin.ini", "[Server]\nIdleTime=1\n");
    // With mode 0500 the owner can read and enter the folder but cannot create or rename files in
    // it.
    ASSERT_EQ(::chmod(Locked.c_str(), 0500), 0);
    TMemIniFile Ini(Locked + "/QuillPlugin.ini");
    Ini.WriteInteger("Server", "IdleTime", 2);
    EXPECT_THROW(Ini.UpdateFile(), EIniFileException);
    // The failed save leaves the old file exactly as it was.
    EXPECT_EQ(ReadFileToString(Locked + "/QuillPlugin.ini"), "[Server]\nIdleTime=1\n");
}
