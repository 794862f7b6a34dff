/*
 * Implements the list's editing, look-ups and two text forms over the single vector FItems.
 * Look-ups by value or by name scan linearly and honour CaseSensitive through SameText, so only
 * ASCII letters fold. The Name=Value helpers all rest on IndexOfName and split at the first "=".
 * SetText and SetDelimitedText clear the list and rebuild it through the virtual Add, so an
 * override of Add sees every parsed entry.
 */
#include "platform/StringList.h"

#include <stdexcept>

namespace {

// The cast makes bytes 128 and above count as ordinary characters, so non-ASCII text is never
// split or quoted because of them.
bool IsBlankOrControl(char C) { return static_cast<unsigned char>(C) <= ' '; }

}  // namespace

int TStringList::Add(const std::string& S) {
    FItems.push_back(S);
    return Count() - 1;
}

void TStringList::Insert(int Index, const std::string& S) {
    if (Index < 0 || Index > Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
    FItems.insert(FItems.begin() + Index, S);
}

void TStringList::Delete(int Index) {
    if (Index < 0 || Index >= Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
    FItems.erase(FItems.begin() + Index);
}

int TStringList::IndexOf(const std::string& S) const {
    for (int I = 0; I < Count(); ++I) {
        const std::string& Item = FItems[static_cast<size_t>(I)];
        if (CaseSensitive ? Item == S : SameText(Item, S)) return I;
    }
    return -1;
}

std::string TStringList::Names(int Index) const {
    const std::string& Item = Get(Index);
    // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c"; an entry without one
    // gives empty strings, and a bad index raises through Get.
    const size_t Eq = Item.find('=');
    return Eq == std::string::npos ? std::string() : Item.substr(0, Eq);
}

std::string TStringList::ValueFromIndex(int Index) const {
    const std::string& Item = Get(Index);
    const size_t Eq = Item.find('=');
    return Eq == std::string::npos ? std::string() : Item.substr(Eq + 1);
}

int TStringList::IndexOfName(const std::string& Name) const {
    for (int I = 0; I < Count(); ++I) {
        const std::string& Item = FItems[static_cast<size_t>(I)];
        const size_t Eq = Item.find('=');
        // Entries without "=" are never matched, even when their whole text equals Name.
        if (Eq == std::string::npos) continue;
        const std::string N = Item.substr(0, Eq);
        if (CaseSensitive ? N == Name : SameText(N, Name)) return I;
    }
    return -1;
}

std::string TStringList::Values(const std::string& Name) const {
    const int I = IndexOfName(Name);
    return I < 0 ? std::string() : ValueFromIndex(I);
}

void TStringList::SetValue(const std::string& Name, const std::string& Value) {
    const int I = IndexOfName(Name);
    // An empty value deletes only the first entry with that name; later duplicates stay.
    if (Value.empty()) {
        if (I >= 0) Delete(I);
        return;
    }
    // An existing entry is rewritten in place at its old position, with the name spelt as passed
    // here rather than as stored.
    if (I >= 0)
        Put(I, Name + "=" + Value);
    else
        Add(Name + "=" + Value);
}

std::string TStringList::Text() const {
    std::string Out;
    for (const auto& Item : FItems) {
        Out += Item;
        Out += "\r\n";
    }
    return Out;
}

void TStringList::SetText(const std::string& Text) {
    // E.g. "a\r\n\r\nb\n" gives "a", "" and "b".
    Clear();
    const size_t N = Text.size();
    size_t Start = 0;
    while (Start < N) {
        size_t End = Start;
        while (End < N && Text[End] != '\r' && Text[End] != '\n') ++End;
        Add(Text.substr(Start, End - Start));
        // One line break: CR LF, CR or LF. A break at the very end adds no empty line.
        if (End < N && Text[End] == '\r') {
            ++End;
            if (End < N && Text[End] == '\n') ++End;
        } else if (End < N) {
            ++End;
        }
        Start = End;
    }
}

std::string TStringList::DelimitedText() const {
    // A lone empty entry would otherwise write as nothing and read back as an empty list; the
    // quote pair reads back as one empty entry.
    if (Count() == 1 && FItems[0].empty()) return std::string(2, QuoteChar);
    std::string Out;
    for (size_t I = 0; I < FItems.size(); ++I) {
        const std::string& Item = FItems[I];
        bool NeedsQuotes = false;
        for (char C : Item) {
            if (C == Delimiter || C == QuoteChar || C == '\0' ||
                (!StrictDelimiter && IsBlankOrControl(C))) {
                NeedsQuotes = true;
                break;
            }
        }
        if (I > 0) Out += Delimiter;
        if (!NeedsQuotes) {
            Out += Item;
            continue;
        }
        Out += QuoteChar;
        for (char C : Item) {
            if (C == QuoteChar) Out += QuoteChar;
            Out += C;
        }
        Out += QuoteChar;
    }
    return Out;
}

void TStringList::SetDelimitedText(const std::string& Text) {
    Clear();
    const size_t N = Text.size();
    size_t P = 0;
    auto SkipBlanks = [&] {
        // With StrictDelimiter nothing is skipped, so leading and trailing blanks stay part of the
        // entries.
        if (StrictDelimiter) return;
        while (P < N && IsBlankOrControl(Text[P])) ++P;
    };
    SkipBlanks();
    while (P < N) {
        std::string S;
        if (Text[P] == QuoteChar) {
            // Quoted entry: doubled quote characters stand for one; an unterminated quote runs
            // to the end of the text.
            ++P;
            while (P < N) {
                if (Text[P] == QuoteChar) {
                    if (P + 1 < N && Text[P + 1] == QuoteChar) {
                        S += QuoteChar;
                        P += 2;
                        continue;
                    }
                    ++P;
                    break;
                }
                S += Text[P++];
            }
        } else {
            // An unquoted entry runs to the next delimiter or, unless strict, to the next blank;
            // when P already sits on a delimiter it is empty, so "a,,b" gives "a", "" and "b".
            const size_t Start = P;
            while (P < N && Text[P] != Delimiter && (StrictDelimiter || !IsBlankOrControl(Text[P])))
                ++P;
            S = Text.substr(Start, P - Start);
        }
        // Text right after a closing quote starts a new entry even without a delimiter: "x"y gives
        // "x" and "y".
        Add(S);
        SkipBlanks();
        if (P < N && Text[P] == Delimiter) {
            // A delimiter at the very end stands for one more, empty, entry.
            if (P + 1 == N) Add(std::string());
            ++P;
            SkipBlanks();
        }
    }
}
