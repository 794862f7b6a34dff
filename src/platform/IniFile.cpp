/*
 * Keeps an INI file as an ordered memory image and writes it back whole. Parse splits the text
 * into preamble lines and sections whose entries are either key=value pairs or raw lines kept as
 * they were read. Content joins them again in the same order, so comments and unknown keys survive
 * a write. Reads find entries through FindSection and FindEntry. Writes edit the image and set
 * FModified, which Reload and a successful UpdateFile clear.
 */
#include "platform/IniFile.h"

#include "platform/FileSys.h"

namespace {

// Parse recognises this only at the very start of the content, and Content writes it back first
// when it was there.
const std::string Utf8Bom = "\xEF\xBB\xBF";

// A value or name must stay on its line: line breaks would start new keys or sections.
std::string OneLine(std::string S) {
    for (char& C : S)
        if (C == '\r' || C == '\n') C = ' ';
    return S;
}

// Trim is applied, so a line holding only blanks counts as blank; WriteString uses this to keep
// separator lines in place.
bool IsBlankLine(const std::string& Line) { return Trim(Line).empty(); }

}  // namespace

TMemIniFile::TMemIniFile(const std::string& FileName) : FFileName(FileName) { Reload(); }

// Any read failure, including a file that vanishes between FileExists and ReadFileToString, gives
// an empty image instead of an exception.
void TMemIniFile::Reload() {
    std::string Content;
    if (FileExists(FFileName)) {
        try {
            Content = ReadFileToString(FFileName);
        } catch (const EFileError&) {
            Content.clear();
        }
    }
    Parse(Content);
    FModified = false;
}

void TMemIniFile::Parse(const std::string& Content) {
    FPreamble.clear();
    FSections.clear();
    // compare on shorter content compares only what is there, so content shorter than the mark
    // never matches.
    FHasBom = Content.compare(0, Utf8Bom.size(), Utf8Bom) == 0;
    size_t Pos = FHasBom ? Utf8Bom.size() : 0;
    TSection* Current = nullptr;
    while (Pos < Content.size()) {
        size_t End = Content.find('\n', Pos);
        if (End == std::string::npos) End = Content.size();
        std::string Line = Content.substr(Pos, End - Pos);
        // After a last line without "\n", End + 1 steps past the end and the loop stops; a final
        // "\n" adds no empty line.
        Pos = End + 1;
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();

        const std::string T = Trim(Line);
        const size_t Close = T.find(']');
        // A header needs "[" first and a "]" somewhere, and text after the "]" is dropped.
        // Example: " [ Main ] x" gives section "Main". "[a" without "]" falls through to the key
        // or raw-line handling below.
        if (!T.empty() && T[0] == '[' && Close != std::string::npos) {
            const std::string Name = Trim(T.substr(1, Close - 1));
            // A section named twice continues the first one.
            Current = FindSection(Name);
            if (Current == nullptr) {
                FSections.push_back(TSection{Name, {}});
                Current = &FSections.back();
            }
            continue;
        }
        // Lines before any header go to the preamble, key=value lines included, and are never
        // looked up.
        if (Current == nullptr) {
            FPreamble.push_back(Line);
            continue;
        }
        const size_t Eq = T.find('=');
        // Keys and values are stored trimmed and Content writes them as key=value, so "a = 1" is
        // written back as "a=1". Comment lines and "=x" with an empty key stay raw.
        if (!T.empty() && T[0] != ';' && T[0] != '#' && Eq != std::string::npos) {
            std::string Key = Trim(T.substr(0, Eq));
            if (!Key.empty()) {
                Current->Entries.push_back(TEntry{std::move(Key), Trim(T.substr(Eq + 1))});
                continue;
            }
        }
        // An empty Key marks a raw line; the untrimmed Line is kept, so comments keep their
        // indentation.
        Current->Entries.push_back(TEntry{std::string(), Line});
    }
}

TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& Name) {
    for (auto& S : FSections)
        if (SameText(S.Name, Name)) return &S;
    return nullptr;
}

const TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& Name) const {
    for (const auto& S : FSections)
        if (SameText(S.Name, Name)) return &S;
    return nullptr;
}

const TMemIniFile::TEntry* TMemIniFile::FindEntry(const std::string& Section,
                                                  const std::string& Ident) const {
    const TSection* S = FindSection(Section);
    if (S == nullptr) return nullptr;
    // Raw lines are skipped even when their text matches. When a file repeats a key, the first one
    // wins.
    for (const auto& E : S->Entries)
        if (!E.Key.empty() && SameText(E.Key, Ident)) return &E;
    return nullptr;
}

std::string TMemIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                    const std::string& Default) const {
    const TEntry* E = FindEntry(Section, Ident);
    return E != nullptr ? E->Value : Default;
}

int TMemIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int Default) const {
    const TEntry* E = FindEntry(Section, Ident);
    if (E == nullptr) return Default;
    int V = 0;
    // A value that TryStrToInt rejects gives Default, not 0.
    return TryStrToInt(E->Value, V) ? V : Default;
}

bool TMemIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) const {
    const TEntry* E = FindEntry(Section, Ident);
    if (E == nullptr || E->Value.empty()) return Default;
    // Only the first character decides: "1x" reads true, while "true" and "0" read false.
    return E->Value[0] == '1';
}

bool TMemIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
    return FindEntry(Section, Ident) != nullptr;
}

bool TMemIniFile::SectionExists(const std::string& Section) const {
    return FindSection(Section) != nullptr;
}

void TMemIniFile::WriteString(const std::string& Section, const std::string& Ident,
                              const std::string& Value) {
    // Names are trimmed the way Parse trims them, so a name written with blanks is still found
    // after a reload.
    const std::string SectionName = Trim(OneLine(Section));
    const std::string Key = Trim(OneLine(Ident));
    const std::string Val = OneLine(Value);
    TSection* S = FindSection(SectionName);
    if (S == nullptr) {
        // Keep a blank line between the previous section (or the preamble) and the new one.
        if (!FSections.empty()) {
            auto& Prev = FSections.back().Entries;
            // A section that already ends in a raw blank line gets no second one.
            if (!Prev.empty() && !(Prev.back().Key.empty() && IsBlankLine(Prev.back().Value)))
                Prev.push_back(TEntry{std::string(), std::string()});
        } else if (!FPreamble.empty() && !IsBlankLine(FPreamble.back())) {
            FPreamble.push_back(std::string());
        }
        FSections.push_back(TSection{SectionName, {}});
        S = &FSections.back();
    }
    // An unchanged value leaves FModified alone, so writing the same settings again does not mark
    // the image as changed.
    for (auto& E : S->Entries) {
        if (!E.Key.empty() && SameText(E.Key, Key)) {
            if (E.Value != Val) {
                E.Value = Val;
                FModified = true;
            }
            return;
        }
    }
    // A new key goes after the section's last non-blank line, before the blank lines that part
    // it from the next section.
    size_t At = S->Entries.size();
    while (At > 0 && S->Entries[At - 1].Key.empty() && IsBlankLine(S->Entries[At - 1].Value)) --At;
    // Example: entries a=1, blank, blank give At = 1, so b=2 goes between a=1 and the two blanks.
    S->Entries.insert(S->Entries.begin() + static_cast<std::ptrdiff_t>(At), TEntry{Key, Val});
    FModified = true;
}

void TMemIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int Value) {
    WriteString(Section, Ident, IntToStr(Value));
}

void TMemIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

void TMemIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
    TSection* S = FindSection(Section);
    if (S == nullptr) return;
    // Walking backwards keeps the indexes of the entries still to visit valid after an erase, and
    // every duplicate of the key is removed.
    for (size_t I = S->Entries.size(); I > 0; --I) {
        const TEntry& E = S->Entries[I - 1];
        if (!E.Key.empty() && SameText(E.Key, Ident)) {
            S->Entries.erase(S->Entries.begin() + static_cast<std::ptrdiff_t>(I - 1));
            FModified = true;
        }
    }
}

void TMemIniFile::EraseSection(const std::string& Section) {
    for (size_t I = 0; I < FSections.size(); ++I) {
        if (SameText(FSections[I].Name, Section)) {
            // The whole section goes, including the comment and blank lines inside it.
            FSections.erase(FSections.begin() + static_cast<std::ptrdiff_t>(I));
            FModified = true;
            return;
        }
    }
}

// Every line gets "\n", so a file read without a final line end gains one, and CR LF lines are
// written with LF.
std::string TMemIniFile::Content() const {
    std::string Out;
    if (FHasBom) Out += Utf8Bom;
    for (const auto& Line : FPreamble) Out += Line + "\n";
    for (const auto& S : FSections) {
        Out += "[" + S.Name + "]\n";
        for (const auto& E : S.Entries) {
            if (E.Key.empty())
                Out += E.Value + "\n";
            else
                Out += E.Key + "=" + E.Value + "\n";
        }
    }
    return Out;
}

void TMemIniFile::UpdateFile() {
    try {
        WriteFileAtomic(FFileName, Content());
    } catch (const EFileError& E) {
        // Callers see only EIniFileException, carrying the file error's message.
        throw EIniFileException(E.Message());
    }
    // Reached only after a successful write; when the write throws, FModified stays set and the
    // changes still count as unsaved.
    FModified = false;
}
