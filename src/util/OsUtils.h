#pragma once
// OS and file version information, and small file operations.
#include <cstdint>
#include <istream>
#include <string>

#include "platform/DateTime.h"

// ---- Version information --------------------------------------------------------------------

// Pure form: the name table, " Build " and the build number, the service-pack text in brackets.
std::string GetWindowsVersionName(uint32_t Major, uint32_t Minor, uint32_t Build,
                                  const std::string& CSDVersion);
// From the running system's version query.
std::string GetWindowsVersionName();
bool IsWindows64();
std::string GetOSDescription();
// "FileVersion" of the version record stamped into an ELF file; "" for the program's own file.
// "0.0.0.0" when the file has no readable record; "" when the record lacks FileVersion.
std::string GetFileVersion(const std::string& FileName);

// ---- File utilities -------------------------------------------------------------------------

void AppendToFile(const std::string& FileName, const void* Data, int32_t Len, bool Overwrite);
void AppendLine(const std::string& FileName, const std::string& Text);
bool IsEmptyFile(const std::string& FileName);
int32_t SkipUtf8Bom(std::istream& Stream);
TDateTime GetFileDate(const std::string& FileName);
std::string SearchFile(const std::string& FileName);
std::string MakeUniqueFileName(const std::string& FileName);
std::string ChangeFilePath(const std::string& FileName, const std::string& Dir);
