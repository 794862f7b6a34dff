#pragma once
// Memory INI file: read once, changed in memory, written out only on request and then
// atomically (a temporary file in the same folder renamed over the old one). Section and key
// names are matched ignoring ASCII letter case; sections and keys the program does not know
// survive a write, in their order, and so do comment and blank lines. Lines are "key=value":
// the key is trimmed, the value is the text after the first "=" without surrounding blanks.
// LF or CR LF line ends are read; LF is written. A UTF-8 byte-order mark is kept.
#include <string>
#include <vector>

#include "platform/SysBase.h"

QUILL_DECLARE_EXCEPTION(EIniFileException, Exception);

class TMemIniFile : public TObject {
public:
    // Reads FileName when it exists; a missing or unreadable file gives an empty memory image.
    explicit TMemIniFile(const std::string& FileName);
    ~TMemIniFile() override = default;

    const std::string& FileName() const { return FFileName; }
    // Reads the file again, dropping unsaved changes.
    void Reload();

    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // Integer value; a value that is not a decimal integer reads as Default.
    int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
    // True exactly when the value's first character is "1"; empty or missing gives Default.
    bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;
    bool ValueExists(const std::string& Section, const std::string& Ident) const;
    bool SectionExists(const std::string& Section) const;

    // Line breaks in a name or value are written as blanks, so that a value can never add keys or
    // sections of its own to the file.
    void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, int Value);
    // Writes "1" or "0".
    void WriteBool(const std::string& Section, const std::string& Ident, bool Value);
    void DeleteKey(const std::string& Section, const std::string& Ident);
    void EraseSection(const std::string& Section);

    // Writes the memory image to the file, creating its folder when missing. Atomic: a crash never
    // leaves half a file. Raises EIniFileException when the folder or file cannot be written.
    void UpdateFile();
    // True when the memory image holds changes that were not written yet.
    bool Modified() const { return FModified; }

private:
    struct TEntry {
        std::string Key;    // empty for lines that are not key=value (comments, blanks)
        std::string Value;  // the value, or the whole line when Key is empty
    };
    struct TSection {
        std::string Name;
        std::vector<TEntry> Entries;
    };
    TSection* FindSection(const std::string& Name);
    const TSection* FindSection(const std::string& Name) const;
    const TEntry* FindEntry(const std::string& Section, const std::string& Ident) const;
    void Parse(const std::string& Content);
    std::string Content() const;

    std::string FFileName;
    std::vector<std::string> FPreamble;  // lines before the first section
    std::vector<TSection> FSections;
    bool FModified = false;
    bool FHasBom = false;
};
