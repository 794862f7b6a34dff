#pragma once
// File and path operations. Texts may use "\" or "/" as separators; paths built here use "/".
#include <cstdint>
#include <string>

#include "platform/DateTime.h"
#include "platform/SysBase.h"

QUILL_DECLARE_EXCEPTION(EFileError, Exception);

constexpr char PathDelim = '/';

// Turns every "\" into "/".
std::string NormalizePath(const std::string& Path);
bool IsPathDelimiter(char C);  // "\" or "/"

// Everything up to and including the last "\" or "/". A colon separates only the drive of a
// Windows-style "X:" prefix: elsewhere ":" is an ordinary character of a Linux file name.
std::string ExtractFilePath(const std::string& FileName);
// ExtractFilePath without a trailing separator (root "/" stays "/").
std::string ExtractFileDir(const std::string& FileName);
// The text after the last separator (as in ExtractFilePath).
std::string ExtractFileName(const std::string& FileName);
// The extension with its dot ("" when none); a dot in a folder name does not count.
std::string ExtractFileExt(const std::string& FileName);
std::string ChangeFileExt(const std::string& FileName, const std::string& Ext);
// Adds "/" unless Path ends in a separator; "" stays "" (it must not turn into the root).
std::string IncludeTrailingPathDelimiter(const std::string& Path);
// Removes trailing separators; the root "/" stays.
std::string ExcludeTrailingPathDelimiter(const std::string& Path);

bool FileExists(const std::string& FileName);       // a regular file (links followed)
bool DirectoryExists(const std::string& Dir);
// Creates Dir with every missing parent; true when it exists afterwards.
bool ForceDirectories(const std::string& Dir);
// Removes a file or link (not a folder).
bool DeleteFile(const std::string& FileName);
// Renames or moves; false when To already exists (an existing file is never replaced).
bool RenameFile(const std::string& From, const std::string& To);
// Size in bytes, -1 when the file cannot be read.
int64_t FileSize(const std::string& FileName);
// Last-write time as local date-time (links followed); MinDateTime when unreadable.
TDateTime FileAge(const std::string& FileName);

// Reads the whole file; raises EFileError when it cannot be read.
std::string ReadFileToString(const std::string& FileName);
// Writes atomically (temporary file in the same folder, fsync, rename); creates the folder.
// Mode gives the permissions of a new file (less the umask); an existing file keeps its own.
// Writing to a symbolic link replaces the file the link points to. Raises EFileError on failure.
void WriteFileAtomic(const std::string& FileName, const std::string& Data, unsigned Mode = 0644);

// The platform's temporary folder: $TMPDIR or /tmp, without a trailing separator.
std::string GetTempDir();
// The current working folder.
std::string GetCurrentDir();
