/*
 * Tests path helpers that accept both '\' and '/' as separators and understand drive letters. It
 * also tests the file-system wrappers for creating folders, checking existence and size, renaming,
 * deleting, reading file ages, writing atomically, and finding the temp and current folders. Each
 * test works in a fresh TTempFolder. Links are made with symlink and times set with utimensat, to
 * check whether a call looks at a link or at its target.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "PlatformTestUtil.h"
#include "platform/FileSys.h"

TEST(FileSysTest, PathParts) {
    struct TCase {
        std::string Name, Path, Dir, File, Ext;
    };
    // The path keeps its trailing separator, while the dir drops it except at the root. A drive
    // colon ends the path in "C:host.exe", but colons after the last '/' stay in the name. The
    // extension comes from the last dot of the name part only, so ".hidden" is all extension and
    // "/a.b/file" has none.
    const TCase Cases[] = {
        {"/opt/quill/QuillPlugin.ini", "/opt/quill/", "/opt/quill", "QuillPlugin.ini", ".ini"},
        {"C:\\Program Files\\Quill\\host.exe", "C:\\Program Files\\Quill\\", "C:\\Program Files\\Quill",
         "host.exe", ".exe"},
        {"C:host.exe", "C:", "C:", "host.exe", ".exe"},
        {"/var/log/trace_12:30:00.log", "/var/log/", "/var/log", "trace_12:30:00.log", ".log"},
        {"/a.b/file", "/a.b/", "/a.b", "file", ""},
        {"mixed\\sep/name.tar.gz", "mixed\\sep/", "mixed\\sep", "name.tar.gz", ".gz"},
        {"/file", "/", "/", "file", ""},
        {"/", "/", "/", "", ""},
        {"plain", "", "", "plain", ""},
        {"", "", "", "", ""},
        {".hidden", "", "", ".hidden", ".hidden"},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(ExtractFilePath(C.Name), C.Path) << C.Name;
        EXPECT_EQ(ExtractFileDir(C.Name), C.Dir) << C.Name;
        EXPECT_EQ(ExtractFileName(C.Name), C.File) << C.Name;
        EXPECT_EQ(ExtractFileExt(C.Name), C.Ext) << C.Name;
    }
    // ChangeFileExt appends when there is no extension, replaces only the last one, ignores dots
    // in folder names, and removes the extension when given an empty one.
    EXPECT_EQ(ChangeFileExt("/opt/quill/host", ".ini"), "/opt/quill/host.ini");
    EXPECT_EQ(ChangeFileExt("/opt/quill/host.bin", ".ini"), "/opt/quill/host.ini");
    EXPECT_EQ(ChangeFileExt("/opt/q.d/host", ".ini"), "/opt/q.d/host.ini");
    EXPECT_EQ(ChangeFileExt("a.tar.gz", ""), "a.tar");

    EXPECT_EQ(NormalizePath("C:\\a\\b/c"), "C:/a/b/c");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp"), "/tmp/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\x\\"), "C:\\x\\");
    // An empty path gets no separator added, and ExcludeTrailingPathDelimiter strips repeated
    // separators but keeps a lone root.
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/tmp//"), "/tmp");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
}

TEST(FileSysTest, FoldersAndFiles) {
    TTempFolder Dir;
    // Backslashes and slashes are mixed in one path to check that both split folders.
    const std::string Deep = Dir.Path() + "\\one\\two/three";  // both separators
    EXPECT_TRUE(ForceDirectories(Deep));
    EXPECT_TRUE(DirectoryExists(Dir / "one/two/three"));
    EXPECT_TRUE(ForceDirectories(Deep));  // existing is fine
    EXPECT_FALSE(FileExists(Deep));

    WriteTextFile(Dir / "file.txt", "12345");
    EXPECT_TRUE(FileExists(Dir.Path() + "\\file.txt"));
    EXPECT_EQ(FileSize(Dir / "file.txt"), 5);
    // Size is -1 both for a missing name and for a folder.
    EXPECT_EQ(FileSize(Dir / "missing"), -1);
    EXPECT_EQ(FileSize(Dir.Path()), -1);
    // A regular file in the way makes folder creation fail.
    EXPECT_FALSE(ForceDirectories(Dir / "file.txt/sub"));

    // Links are followed; a dangling link is no file.
    ASSERT_EQ(::symlink((Dir / "file.txt").c_str(), (Dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((Dir / "gone").c_str(), (Dir / "dangling").c_str()), 0);
    EXPECT_TRUE(FileExists(Dir / "link"));
    EXPECT_FALSE(FileExists(Dir / "dangling"));

    // A rename onto an existing name fails even when that name is a link, and the source stays in
    // place.
    EXPECT_FALSE(RenameFile(Dir / "file.txt", Dir / "link"));  // never replaces
    EXPECT_EQ(ReadFileToString(Dir / "file.txt"), "12345");
    EXPECT_TRUE(RenameFile(Dir / "file.txt", Dir / "one/moved.txt"));
    EXPECT_FALSE(FileExists(Dir / "file.txt"));
    EXPECT_EQ(ReadFileToString(Dir / "one/moved.txt"), "12345");

    EXPECT_TRUE(DeleteFile(Dir / "one/moved.txt"));
    EXPECT_FALSE(DeleteFile(Dir / "one/moved.txt"));
    // DeleteFile does not remove folders.
    EXPECT_FALSE(DeleteFile(Dir / "one"));
    EXPECT_TRUE(DirectoryExists(Dir / "one"));
}

TEST(FileSysTest, FileAgeIsTheTargetsLocalWriteTime) {
    TTempFolder Dir;
    WriteTextFile(Dir / "f", "x");
    ASSERT_EQ(::symlink((Dir / "f").c_str(), (Dir / "l").c_str()), 0);
    // utimensat takes the access time first, then the modification time, here 1700000000 s plus
    // 0.25 s.
    const struct timespec Target[2] = {{1700000000, 0}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (Dir / "f").c_str(), Target, 0), 0);
    const struct timespec LinkTime[2] = {{1600000000, 0}, {1600000000, 0}};
    // The link gets its own older time through AT_SYMLINK_NOFOLLOW, so FileAge must follow the
    // link to report the target's time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (Dir / "l").c_str(), LinkTime, AT_SYMLINK_NOFOLLOW), 0);

    const TDateTime Expected = UnixTimeToDateTime(1700000000, 250000000);
    EXPECT_EQ(FileAge(Dir / "f"), Expected);
    EXPECT_EQ(FileAge(Dir / "l"), Expected);
    EXPECT_EQ(FileAge(Dir / "missing"), MinDateTime);
}

TEST(FileSysTest, AtomicWrites) {
    TTempFolder Dir;
    // The length constructor keeps the embedded NUL; all 9 bytes must survive the write.
    const std::string Data("bin\0ary\r\n", 9);
    const std::string Name = Dir / "new/sub/key.pem";
    // Missing parent folders are created, and a new file gets the given mode.
    WriteFileAtomic(Name, Data, 0600);
    EXPECT_EQ(ReadFileToString(Name), Data);
    struct stat St {};
    ASSERT_EQ(::stat(Name.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);

    // An existing file keeps its permissions.
    ASSERT_EQ(::chmod(Name.c_str(), 0640), 0);
    // An existing file keeps its own mode; the mode argument does not replace it.
    WriteFileAtomic(Name, "second", 0600);
    ASSERT_EQ(::stat(Name.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFileToString(Name), "second");

    // Through a link: the link stays, its target gets the data.
    ASSERT_EQ(::symlink(Name.c_str(), (Dir / "alias").c_str()), 0);
    WriteFileAtomic(Dir / "alias", "third");
    struct stat Lst {};
    ASSERT_EQ(::lstat((Dir / "alias").c_str(), &Lst), 0);
    EXPECT_TRUE(S_ISLNK(Lst.st_mode));
    EXPECT_EQ(ReadFileToString(Name), "third");

    WriteTextFile(Dir / "plain", "x");
    // Writing fails when a file blocks the folder path or when the target is a folder; reading
    // fails for a missing name or a folder.
    EXPECT_THROW(WriteFileAtomic(Dir / "plain/sub/f", "y"), EFileError);
    EXPECT_THROW(WriteFileAtomic(Dir.Path(), "y"), EFileError);
    EXPECT_THROW(ReadFileToString(Dir / "missing"), EFileError);
    EXPECT_THROW(ReadFileToString(Dir.Path()), EFileError);
}

TEST(FileSysTest, TempAndCurrentFolders) {
    {
        TEnvOverride Tmp("TMPDIR", std::string("/var/quill-tmp/"));
        // The trailing slash of TMPDIR is dropped.
        EXPECT_EQ(GetTempDir(), "/var/quill-tmp");
    }
    {
        TEnvOverride Tmp("TMPDIR", std::nullopt);
        // With TMPDIR unset, the temp folder is /tmp.
        EXPECT_EQ(GetTempDir(), "/tmp");
    }
    char Buf[4096];
    ASSERT_NE(::getcwd(Buf, sizeof Buf), nullptr);
    EXPECT_EQ(GetCurrentDir(), Buf);
}
