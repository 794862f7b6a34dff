#pragma once
// A small string list: unsorted, case-insensitive look-up, and the delimited-text form.
#include <string>
#include <vector>

#include "platform/SysBase.h"

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList : public TObject {
public:
    TStringList() = default;
    ~TStringList() override = default;

    int Count() const { return static_cast<int>(FItems.size()); }
    const std::string& operator[](int Index) const { return FItems.at(static_cast<size_t>(Index)); }
    const std::string& Get(int Index) const { return FItems.at(static_cast<size_t>(Index)); }
    void Put(int Index, const std::string& S) { FItems.at(static_cast<size_t>(Index)) = S; }
    const std::vector<std::string>& Items() const { return FItems; }

    // Adds at the end and returns the index. The list is unsorted, so Duplicates plays no
    // part: duplicates are kept, as in an unsorted list of the framework.
    virtual int Add(const std::string& S);
    // Index out of range raises std::out_of_range (Insert accepts Count(), appending).
    void Insert(int Index, const std::string& S);
    void Delete(int Index);
    void Clear() { FItems.clear(); }
    // Index of S compared ignoring ASCII letter case (or exactly when CaseSensitive), -1 if absent.
    virtual int IndexOf(const std::string& S) const;

    // Name=Value access: the name is the text before the first "=", the value the text after it
    // (entries without "=" have neither). Names compare like IndexOf. SetValue with an empty
    // value removes the entry.
    std::string Names(int Index) const;
    std::string ValueFromIndex(int Index) const;
    int IndexOfName(const std::string& Name) const;
    std::string Values(const std::string& Name) const;
    void SetValue(const std::string& Name, const std::string& Value);

    // Lines joined with CR LF (each line followed by CR LF); setting splits at CR LF, LF or CR.
    std::string Text() const;
    void SetText(const std::string& Text);

    // Delimited text. Writing joins the entries with Delimiter and quotes an entry (inner quote
    // characters doubled) when it holds a blank, a control character, the delimiter or the quote
    // character (with StrictDelimiter only the delimiter, the quote character or NUL, as blanks
    // do not split then); an empty list gives "" and a list of one empty entry gives two quote
    // characters. Reading splits at Delimiter and, unless StrictDelimiter, outside quotes also at
    // blanks and control characters (bytes up to 32), skipping runs of them; quotes are removed
    // (a missing closing quote runs to the end); two delimiters in a row give an empty entry, and
    // so does a delimiter at the very end.
    std::string DelimitedText() const;
    void SetDelimitedText(const std::string& Text);

    char Delimiter = ',';
    char QuoteChar = '"';
    bool StrictDelimiter = false;
    bool CaseSensitive = false;
    TDuplicates Duplicates = TDuplicates::dupIgnore;

protected:
    std::vector<std::string> FItems;
};
