/*
 * Tests TStringList, an ordered list of strings. It covers reading and writing delimited text
 * (Delimiter, QuoteChar, StrictDelimiter), lookup that ignores case unless CaseSensitive is set,
 * name=value access, and line-based Text. Most tests use DomainStyleList, which sets ';' and '"',
 * and Parse, which loads text into a given list and returns the items.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/StringList.h"

namespace {

using TItems = std::vector<std::string>;

TStringList DomainStyleList() {
    TStringList L;
    L.Delimiter = ';';
    L.QuoteChar = '"';
    return L;
}

// L is taken by value, so the caller's settings (such as StrictDelimiter) are used without
// changing the caller's list.
TItems Parse(TStringList L, const std::string& Text) {
    L.SetDelimitedText(Text);
    return L.Items();
}

}  // namespace

// Writing gives exactly Text, and reading Text gives the entries back.
TEST(StringListTest, DelimitedTextRoundTrips) {
    struct TCase {
        TItems Items;
        std::string Text;
    };
    // A single empty item is written as "" so that it differs from an empty list, while two empty
    // items give just ";". Items holding a blank, a quote, the delimiter, a tab, a line break or a
    // NUL are quoted, with inner quotes doubled. Bytes above 127 alone cause no quoting.
    const TCase Cases[] = {
        {{}, ""},
        {{""}, "\"\""},
        {{"", ""}, ";"},
        {{"a.com", "b.com"}, "a.com;b.com"},
        {{"", "a"}, ";a"},
        {{"a", ""}, "a;"},
        {{"a", "", "b"}, "a;;b"},
        {{"my host"}, "\"my host\""},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"a;b", "c"}, "\"a;b\";c"},
        {{"tab\there"}, "\"tab\there\""},
        {{"line\r\nbreak"}, "\"line\r\nbreak\""},
        {{std::string("nul\0byte", 8)}, std::string("\"nul\0byte\"", 10)},
        {{"https://Bank.Example:8443/page?x=1", "localhost:11755"},
         "https://Bank.Example:8443/page?x=1;localhost:11755"},
        {{"\xD0\xB1\xD0\xB0\xD0\xBD\xD0\xBA.\xD1\x80\xD1\x84"}, "\xD0\xB1\xD0\xB0\xD0\xBD\xD0\xBA.\xD1\x80\xD1\x84"},
        {{"\"", "x"}, "\"\"\"\";x"},
    };
    for (const auto& C : Cases) {
        TStringList L = DomainStyleList();
        for (const auto& S : C.Items) L.Add(S);
        EXPECT_EQ(L.DelimitedText(), C.Text);
        // Reading the text back must give the same items, including the embedded NUL byte.
        EXPECT_EQ(Parse(DomainStyleList(), C.Text), C.Items) << C.Text;
    }
}

TEST(StringListTest, NonStrictReadingSplitsAtBlanksOutsideQuotes) {
    struct TCase {
        std::string Text;
        TItems Items;
    };
    // In non-strict mode, blanks and line breaks outside quotes split items, and blanks around a
    // ';' merge into it, but each extra ';' adds an empty item. A closing quote ends an item
    // ("\"x\"y" gives x and y), a quote inside a word is kept, an unterminated quote runs to the
    // end, and blanks alone give no items.
    const TCase Cases[] = {
        {"a.com b.com", {"a.com", "b.com"}},
        {"  a.com ;  b.com  ", {"a.com", "b.com"}},
        {"a.com\r\nb.com", {"a.com", "b.com"}},
        {"a;;;b", {"a", "", "", "b"}},
        {"\"a b\";c", {"a b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"\"x\"y", {"x", "y"}},
        {"pre\"fix", {"pre\"fix"}},
        {"\"unterminated; quote", {"unterminated; quote"}},
        {"   ", {}},
        {";", {"", ""}},
        {"a;", {"a", ""}},
    };
    for (const auto& C : Cases) EXPECT_EQ(Parse(DomainStyleList(), C.Text), C.Items) << C.Text;
}

TEST(StringListTest, StrictDelimiterKeepsBlanks) {
    TStringList L = DomainStyleList();
    L.StrictDelimiter = true;
    // In strict mode only ';' splits, so blanks inside and around items are kept, while quotes
    // still protect the delimiter.
    EXPECT_EQ(Parse(L, "a b; c ;\"d;e\""), (TItems{"a b", " c ", "d;e"}));

    L.Clear();
    L.Add("a b");
    L.Add("c;d");
    // In strict mode a blank no longer forces quotes; only the delimiter does.
    EXPECT_EQ(L.DelimitedText(), "a b;\"c;d\"");
}

// Without settings, the delimiter is ',' and the quote is '"'.
TEST(StringListTest, DefaultsAreCommaAndDoubleQuote) {
    TStringList L;
    L.SetDelimitedText("x,\"y,z\",w");
    EXPECT_EQ(L.Items(), (TItems{"x", "y,z", "w"}));
    EXPECT_EQ(L.DelimitedText(), "x,\"y,z\",w");
}

TEST(StringListTest, LookupIgnoresCaseAndKeepsDuplicates) {
    TStringList L;
    // Add returns the new item's index and keeps duplicates.
    EXPECT_EQ(L.Add("Bank.Example"), 0);
    EXPECT_EQ(L.Add("other"), 1);
    EXPECT_EQ(L.Add("bank.example"), 2);
    EXPECT_EQ(L.Count(), 3);
    // By default IndexOf ignores case and returns the first match.
    EXPECT_EQ(L.IndexOf("BANK.EXAMPLE"), 0);
    EXPECT_EQ(L.IndexOf("missing"), -1);
    L.CaseSensitive = true;
    // With CaseSensitive set, only the exact spelling matches, so the later duplicate at index 2
    // is found.
    EXPECT_EQ(L.IndexOf("bank.example"), 2);
    EXPECT_EQ(L.IndexOf("BANK.EXAMPLE"), -1);

    // Inserting at 1 gives [A, first, other, a], then appending "last" and deleting index 0 leaves
    // the expected four items.
    L.Insert(1, "first");
    L.Insert(L.Count(), "last");
    L.Delete(0);
    EXPECT_EQ(L.Items(), (TItems{"first", "other", "bank.example", "last"}));
    // Insert accepts 0 to Count, while Delete and Get accept 0 to Count-1. Any other index throws
    // std::out_of_range.
    EXPECT_THROW(L.Insert(-1, "x"), std::out_of_range);
    EXPECT_THROW(L.Insert(L.Count() + 1, "x"), std::out_of_range);
    EXPECT_THROW(L.Delete(L.Count()), std::out_of_range);
    EXPECT_THROW(L.Get(4), std::out_of_range);
}

TEST(StringListTest, NameValuePairs) {
    TStringList L;
    L.Add("Key=va=lue");
    L.Add("NoEquals");
    L.Add("Empty=");
    // The name ends at the first '=', and the rest, including later '=' signs, is the value.
    EXPECT_EQ(L.Names(0), "Key");
    EXPECT_EQ(L.ValueFromIndex(0), "va=lue");
    // An entry without '=' has an empty name and value, so IndexOfName never finds it.
    EXPECT_EQ(L.Names(1), "");
    EXPECT_EQ(L.ValueFromIndex(1), "");
    EXPECT_EQ(L.IndexOfName("KEY"), 0);
    EXPECT_EQ(L.IndexOfName("NoEquals"), -1);
    EXPECT_EQ(L.IndexOfName("empty"), 2);
    EXPECT_EQ(L.Values("key"), "va=lue");
    EXPECT_EQ(L.Values("nothing"), "");

    // SetValue replaces the whole entry using the spelling passed in, so "Key" becomes "KEY".
    L.SetValue("KEY", "new");
    EXPECT_EQ(L[0], "KEY=new");
    L.SetValue("Added", "1");
    EXPECT_EQ(L[3], "Added=1");
    // Setting an empty value deletes the entry, so Count drops back to 3.
    L.SetValue("Added", "");
    EXPECT_EQ(L.IndexOfName("Added"), -1);
    EXPECT_EQ(L.Count(), 3);
}

TEST(StringListTest, TextUsesCrLfAndReadsAnyLineBreak) {
    TStringList L;
    // CRLF, LF and CR each end a line, and a final break adds no empty item. Text writes CRLF
    // after every item.
    L.SetText("a\r\nb\nc\rd\r\n");
    EXPECT_EQ(L.Items(), (TItems{"a", "b", "c", "d"}));
    EXPECT_EQ(L.Text(), "a\r\nb\r\nc\r\nd\r\n");
    // Leading breaks give empty items, while "\r\n" alone gives one empty item.
    L.SetText("\n\nx");
    EXPECT_EQ(L.Items(), (TItems{"", "", "x"}));
    L.SetText("\r\n");
    EXPECT_EQ(L.Items(), (TItems{""}));
    // Empty text gives an empty list, and an empty list gives empty text.
    L.SetText("");
    EXPECT_EQ(L.Count(), 0);
    EXPECT_EQ(L.Text(), "");
}
