/*
 * Covers the base helpers. DemangledClassName and ClassName give type names without namespaces,
 * ExceptionClassName names the dynamic type of an exception, and QUILL_DECLARE_EXCEPTION declares
 * exception classes. The rest are strict decimal parsing, trimming and case folding for ASCII
 * only, number-to-text formatting, replace-all, and printf-style Format. The classes below sit in
 * a nested namespace, an anonymous namespace, the global namespace, another class and a template,
 * giving DemangledClassName one case for each kind.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

#include "platform/SysBase.h"

namespace quill {
class TPluginHost : public TObject {};
namespace inner {
class TDeep : public TObject {};
template <class T>
class THolder : public TObject {};
}  // namespace inner
}  // namespace quill

namespace {
class TAnonymous : public TObject {};
}  // namespace

class TGlobal : public TObject {
public:
    class TNested : public TObject {};
};

// Declares an exception and a subclass of it, so the tests can check that the most derived name is
// reported.
QUILL_DECLARE_EXCEPTION(ETestFailure, Exception);
QUILL_DECLARE_EXCEPTION(ETestSubFailure, ETestFailure);

TEST(SysBaseTest, ClassNamesCarryNoNamespaces) {
    struct TCase {
        const std::type_info& Info;
        std::string Expected;
    };
    // Namespaces are stripped inside template arguments too, an anonymous namespace leaves no
    // trace, std:: is dropped, and a built-in type keeps its name.
    const TCase Cases[] = {
        {typeid(quill::TPluginHost), "TPluginHost"},
        {typeid(quill::inner::TDeep), "TDeep"},
        {typeid(TAnonymous), "TAnonymous"},
        {typeid(TGlobal), "TGlobal"},
        {typeid(TGlobal::TNested), "TNested"},
        {typeid(quill::inner::THolder<quill::TPluginHost>), "THolder<TPluginHost>"},
        {typeid(quill::inner::THolder<TAnonymous>), "THolder<TAnonymous>"},
        {typeid(std::runtime_error), "runtime_error"},
        {typeid(int), "int"},
    };
    // On failure the message shows the raw name from the type info.
    for (const auto& C : Cases) EXPECT_EQ(DemangledClassName(C.Info), C.Expected) << C.Info.name();
}

TEST(SysBaseTest, ClassNameIsTheDynamicType) {
    quill::inner::TDeep Deep;
    // ClassName called through a base reference still names the dynamic type.
    const TObject& AsBase = Deep;
    EXPECT_EQ(AsBase.ClassName(), "TDeep");

    try {
        throw ETestSubFailure("broken");
    } catch (const std::exception& E) {
        // The exception is caught as std::exception, yet the name of the thrown subclass comes
        // back.
        EXPECT_EQ(ExceptionClassName(E), "ETestSubFailure");
        EXPECT_STREQ(E.what(), "broken");
    }
    try {
        throw std::out_of_range("range");
    } catch (const std::exception& E) {
        EXPECT_EQ(ExceptionClassName(E), "out_of_range");
    }
}

TEST(SysBaseTest, TryStrToIntAcceptsOnlyWholeDecimalIntegers) {
    struct TCase {
        std::string Text;
        bool Ok;
        int Value;
    };
    // Blanks around the number and one leading sign are allowed. Values outside 32-bit int, hex,
    // '$', decimals, inner blanks and a doubled sign are rejected. For example, "2147483648" is
    // one past the largest int, so it fails.
    const TCase Cases[] = {
        {"42", true, 42},           {"  -7\t", true, -7},       {"+3", true, 3},
        {"0", true, 0},             {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},   {"-2147483649", false, 0},  {"99999999999999999999", false, 0},
        {"", false, 0},             {"   ", false, 0},          {"-", false, 0},
        {"12a", false, 0},          {"1 2", false, 0},          {"0x10", false, 0},
        {"$10", false, 0},          {"1.5", false, 0},          {"--1", false, 0},
    };
    for (const auto& C : Cases) {
        // The sentinel is checked only when parsing succeeds; after a failure the output value is
        // not examined.
        int V = -12345;
        EXPECT_EQ(TryStrToInt(C.Text, V), C.Ok) << "'" << C.Text << "'";
        if (C.Ok) {
            EXPECT_EQ(V, C.Value) << "'" << C.Text << "'";
        }
        // StrToIntDef returns its default in exactly the cases where TryStrToInt fails.
        EXPECT_EQ(StrToIntDef(C.Text, -99), C.Ok ? C.Value : -99) << "'" << C.Text << "'";
    }
}

TEST(SysBaseTest, TextHelpers) {
    // Trim removes bytes up to 32 only; UTF-8 sequences (bytes above 127) stay.
    EXPECT_EQ(Trim("\t\r\n  a b \x01"), "a b");
    EXPECT_EQ(Trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
    EXPECT_EQ(TrimLeft("  a  "), "a  ");
    EXPECT_EQ(TrimRight("  a  "), "  a");
    EXPECT_EQ(Trim(""), "");

    // Only ASCII letters change case; multi-byte sequences pass through untouched.
    EXPECT_EQ(UpperCase("abc-\xD0\xB0z"), "ABC-\xD0\xB0Z");
    EXPECT_EQ(LowerCase("ABC-\xD0\x90Z"), "abc-\xD0\x90z");
    EXPECT_TRUE(SameText("Server_HTTP", "server_http"));
    EXPECT_FALSE(SameText("Server", "Server_"));
    EXPECT_FALSE(SameText("\xD0\x90", "\xD0\xB0"));  // only ASCII letters fold

    // IntToHex writes uppercase digits, pads with zeros to the minimum width, and never truncates:
    // 0x12345 with width 2 still gives five digits.
    EXPECT_EQ(IntToHex(255, 4), "00FF");
    EXPECT_EQ(IntToHex(0x12345, 2), "12345");
    EXPECT_EQ(IntToHex(0, 0), "0");
    // The full 64-bit range is supported.
    EXPECT_EQ(IntToHex(0xFFFFFFFFFFFFFFFFull, 1), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(IntToStr(-9000000000LL), "-9000000000");

    // Matches are found left to right without overlap: "aaa" becomes "b" for the first "aa",
    // followed by the leftover "a".
    EXPECT_EQ(StringReplaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(StringReplaceAll("a.b.c", ".", ".."), "a..b..c");  // no re-scan of the insert
    // An empty search string leaves the input unchanged.
    EXPECT_EQ(StringReplaceAll("abc", "", "x"), "abc");
}

TEST(SysBaseTest, FormatHandlesLongOutput) {
    // A 5000-character argument checks that Format's output is not cut off at some fixed size.
    const std::string Long(5000, 'x');
    EXPECT_EQ(Format("%s|%d|%s", "a", 42, Long.c_str()), "a|42|" + Long);
    EXPECT_EQ(Format("Port: %d", 11754), "Port: 11754");
    EXPECT_EQ(Format("%s", ""), "");
}
