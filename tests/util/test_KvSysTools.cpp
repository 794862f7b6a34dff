/*
 * Tests the system helper unit: date-time formatting by pattern; converting plain values,
 * argument-list elements and variants to text; small string helpers; expansion of path and
 * environment variables; and lookup of module paths. Tests that change process-wide state put it
 * back through guards: TFormatSettingsGuard for the default format settings, TEnvGuard for
 * environment variables, and PathVarsTest's SetUp and TearDown for the clock that date variables
 * read. Most tests are tables of cases whose failures report the input.
 */
#include "util/KvSysTools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/FileSys.h"
#include "platform/SysInfo.h"
#include "util/TempDir.h"

namespace {

// Wednesday, 31 January 2024, 13:05:07.089
TDateTime SampleMoment() { return EncodeDateTime(2024, 1, 31, 13, 5, 7, 89); }
// Friday, 4 March 2005, 09:08:02.000
TDateTime MorningMoment() { return EncodeDateTime(2005, 3, 4, 9, 8, 2, 0); }

// Sets or removes an environment variable for one test and puts the old state back.
using TEnvGuard = testsupport::TScopedEnv;

// Puts the process-wide format settings back after a test changed them.
class TFormatSettingsGuard {
public:
    // The current defaults are copied on construction and written back on destruction, so a test
    // may change DefaultFormatSettings() freely once a guard exists.
    TFormatSettingsGuard() : FSaved(DefaultFormatSettings()) {}
    ~TFormatSettingsGuard() { DefaultFormatSettings() = FSaved; }

private:
    TFormatSettings FSaved;
};

// An empty TObject subclass whose class name shows up in the object text of VarRecToText.
class TSampleObject : public TObject {};

}  // namespace

// ---- Date-time patterns ---------------------------------------------------------------------

TEST(FormatDateTimeTest, PatternElements) {
    struct TCase {
        const char* Pattern;
        TDateTime Value;
        const char* Expected;
    };
    // Elements ignore letter case (YYYY works); y and yy give two-digit years; z gives unpadded
    // milliseconds and zzz pads them to three digits. Text in single or double quotes is copied
    // without its quotes, adjacent pieces such as 'o''clock' join as oclock, an unterminated quote
    // runs to the end, and characters that are not elements pass through unchanged.
    const TCase Cases[] = {
        {"yyyy.mm.dd hh:nn:ss:zzz", SampleMoment(), "2024.01.31 13:05:07:089"},
        {"yyyymmdd", SampleMoment(), "20240131"},
        {"hhnnss", SampleMoment(), "130507"},
        {"yyyymmdd_hhnnss", SampleMoment(), "20240131_130507"},
        {"d/m/yy", MorningMoment(), "4/3/05"},
        {"dd/mm/yyyy", MorningMoment(), "04/03/2005"},
        {"h:n:s", MorningMoment(), "9:8:2"},
        {"hh:nn:ss", MorningMoment(), "09:08:02"},
        {"z|zzz", SampleMoment(), "89|089"},
        {"z|zzz", MorningMoment(), "0|000"},
        {"ddd dddd", SampleMoment(), "Wed Wednesday"},
        {"ddd dddd", MorningMoment(), "Fri Friday"},
        {"mmm mmmm", MorningMoment(), "Mar March"},
        // m and mm right after an hour element are minutes, also across separators and text.
        {"hh:mm", SampleMoment(), "13:05"},
        {"h:m", MorningMoment(), "9:8"},
        {"hh 'o''clock' mm", SampleMoment(), "13 oclock 05"},
        // ... but not after any other element.
        {"hh:nn mm", SampleMoment(), "13:05 01"},
        {"mm", SampleMoment(), "01"},
        {"y", SampleMoment(), "24"},
        {"\"yyyy\"-yyyy", SampleMoment(), "yyyy-2024"},
        {"'dd' dd", SampleMoment(), "dd 31"},
        {"'unterminated", SampleMoment(), "unterminated"},
        {"YYYY-MM-DD HH:NN", SampleMoment(), "2024-01-31 13:05"},
        {"[x] #", SampleMoment(), "[x] #"},
        {"", SampleMoment(), ""},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(FormatDateTime(C.Pattern, C.Value), C.Expected) << "pattern " << C.Pattern;
}

TEST(FormatDateTimeTest, SeparatorsComeFromTheFormatSettings) {
    TFormatSettings FS;
    FS.TimeSeparator = '.';
    FS.DateSeparator = '-';
    // The characters / and : in a pattern stand for the separators in the given settings, so the
    // date comes out with '-' and the time with '.'.
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn:ss", SampleMoment(), FS), "31-01-2024 13.05.07");
    // Quoted separators are text and stay as written.
    EXPECT_EQ(FormatDateTime("hh':'nn'/'", SampleMoment(), FS), "13:05/");

    // Without explicit settings, FormatDateTime uses DefaultFormatSettings(), which is changed
    // here under a guard.
    TFormatSettingsGuard Guard;
    DefaultFormatSettings().DateSeparator = '.';
    EXPECT_EQ(FormatDateTime("d/m/yy", MorningMoment()), "4.3.05");
}

// ---- Values to text -------------------------------------------------------------------------

TEST(ValueTextTest, BoolIntAndFloat) {
    EXPECT_EQ(BoolToText(true), "TRUE");
    EXPECT_EQ(BoolToText(false), "FALSE");
    // The lowest 32-bit value is written as -2147483647 - 1 because the literal 2147483648 does
    // not fit in int.
    EXPECT_EQ(IntToText(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(IntToText(0), "0");

    struct TCase {
        double Value;
        const char* Expected;
    };
    // Floats show at most 15 significant digits with trailing zeros dropped: 1/3 gives fifteen
    // threes, 123456789012345678 rounds to 1.23456789012346e+17, and 1e20 is written in exponent
    // form while 100 is not.
    const TCase Cases[] = {
        {2.5, "2.5"},       {1.0 / 3, "0.333333333333333"}, {-0.1, "-0.1"},
        {100, "100"},       {1e20, "1e+20"},                {0.0, "0"},
        {123456789012345678.0, "1.23456789012346e+17"},
    };
    for (const auto& C : Cases) EXPECT_EQ(FloatToText(C.Value), C.Expected) << C.Value;

    TFormatSettingsGuard Guard;
    // The decimal separator also comes from the default settings.
    DefaultFormatSettings().DecimalSeparator = ',';
    EXPECT_EQ(FloatToText(2.5), "2,5");
}

TEST(ValueTextTest, VarRecOfEveryKind) {
    const TSampleObject Object;
    // Objects print as class name plus address in upper-case hex padded to at least four digits,
    // so the expectation is built from this object's own address.
    const std::string ObjectHex = IntToHex(reinterpret_cast<uintptr_t>(&Object), 4);
    const TObject* NullObject = nullptr;
    struct TCase {
        const char* What;
        TVarRec Element;
        std::string Expected;
    };
    // Short strings are cut to 255 characters. Pointers print in upper-case hex of at least four
    // digits (0xA gives 000A), and so does a null object; interfaces pad to eight digits (0xABC
    // gives 00000ABC). Currency counts ten-thousandths, so 12345 gives 1.2345 and -50000 gives -5.
    // Wide text comes out as UTF-8 bytes, and a lone surrogate still yields output rather than an
    // error.
    const std::vector<TCase> Cases = {
        {"integer", TVarRec(-42), "-42"},
        {"boolean", TVarRec(true), "TRUE"},
        {"char", TVarRec::Char('x'), "x"},
        {"extended", TVarRec(2.25), "2.25"},
        {"short string", TVarRec::ShortString(std::string(300, 'a')), std::string(255, 'a')},
        {"pointer", TVarRec(reinterpret_cast<const void*>(uintptr_t{0xA})), "000A"},
        {"pointer wide", TVarRec(reinterpret_cast<const void*>(uintptr_t{0x12345abc})), "12345ABC"},
        {"pchar", TVarRec("zero-terminated"), "zero-terminated"},
        {"pchar null", TVarRec(static_cast<const char*>(nullptr)), ""},
        {"object", TVarRec(static_cast<const TObject*>(&Object)),
         "TSampleObject(" + ObjectHex + ")"},
        {"null object", TVarRec(NullObject), "0000"},
        {"class", TVarRec::Class("TStringList"), "TStringList"},
        {"wide char", TVarRec::WideChar(U'\u0436'), "\xD0\xB6"},
        {"pwidechar", TVarRec::WideString(u"\u0430b", TVarKind::vtPWideChar), "\xD0\xB0" "b"},
        {"ansi string", TVarRec(std::string("bytes")), "bytes"},
        {"currency", TVarRec::CurrencyUnits(12345), "1.2345"},
        {"currency negative", TVarRec::CurrencyUnits(-50000), "-5"},
        {"variant", TVarRec(TVariant::Text("inside")), "inside"},
        {"interface", TVarRec::Interface(reinterpret_cast<const void*>(uintptr_t{0xABC})),
         "00000ABC"},
        {"wide string", TVarRec::WideString(u"\U0001F600", TVarKind::vtWideString),
         "\xF0\x9F\x98\x80"},
        {"lone surrogate", TVarRec::WideString(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD"},
        {"int64", TVarRec(int64_t{-9000000000}), "-9000000000"},
        {"uint64", TVarRec(uint64_t{18446744073709551615u}), "18446744073709551615"},
    };
    for (const auto& C : Cases) EXPECT_EQ(VarRecToText(C.Element), C.Expected) << C.What;
}

TEST(ValueTextTest, VariantCodesWithText) {
    struct TCase {
        TVariant V;
        const char* Expected;
    };
    // The second argument is the variant type code. Every integer width, both float codes,
    // currency, date-time (shown as yyyy.mm.dd hh:nn:ss:zzz), the text codes and boolean all
    // convert; empty and null give empty text, and raw code 9 gives its type name.
    const std::vector<TCase> Cases = {
        {TVariant::Empty(), ""},
        {TVariant::Null(), ""},
        {TVariant::Int(-5, 2), "-5"},
        {TVariant::Int(-123456, 3), "-123456"},
        {TVariant::Int(-7, 16), "-7"},
        {TVariant::Int(255, 17), "255"},
        {TVariant::Int(65535, 18), "65535"},
        {TVariant::UInt(4000000000u, 19), "4000000000"},
        {TVariant::Int(-9000000000, 20), "-9000000000"},
        {TVariant::UInt(18446744073709551615u, 21), "18446744073709551615"},
        {TVariant::Float(0.5, 4), "0.5"},
        {TVariant::Float(1.0 / 3, 5), "0.333333333333333"},
        {TVariant::Currency(15000), "1.5"},
        {TVariant::DateTime(SampleMoment()), "2024.01.31 13:05:07:089"},
        {TVariant::Text("ole", 8), "ole"},
        {TVariant::Text("arg", 72), "arg"},
        {TVariant::Text("uarg", 73), "uarg"},
        {TVariant::Text("bytes", 256), "bytes"},
        {TVariant::Text("unicode", 258), "unicode"},
        {TVariant::Raw(9), "IDispatch"},
        {TVariant::Bool(true), "TRUE"},
        {TVariant::Bool(false), "FALSE"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(VariantToText(C.V), C.Expected) << "code " << C.V.VType;
}

TEST(ValueTextTest, VariantCodesWithoutTextRaise) {
    struct TCase {
        uint16_t Code;
        const char* TypeText;
    };
    const TCase Cases[] = {
        {10, "Error (10)"},
        {12, "Variant (12)"},
        {13, "Unknown (13)"},
        {14, "Decimal (14)"},
        {15, "??? (15)"},
        {257, "Any (257)"},
        {300, "$012C (300)"},
        {0x2003, "Array of Integer (8195)"},
        {0x4008, "Ref to OleStr (16392)"},
    };
    for (const auto& C : Cases) {
        const std::string Expected =
            std::string("Variant type cannot be converted to text: ") + C.TypeText;
        // try/catch is used instead of EXPECT_THROW so that the message text can be compared.
        try {
            VariantToText(TVariant::Raw(C.Code));
            ADD_FAILURE() << "no exception for code " << C.Code;
        } catch (const EVariantTypeCastError& E) {
            EXPECT_EQ(E.Message(), Expected);
        }
        // A variant element of an argument list passes the error on.
        EXPECT_THROW(VarRecToText(TVarRec(TVariant::Raw(C.Code))), EVariantTypeCastError);
    }
}

// ---- Text helpers ---------------------------------------------------------------------------

TEST(TextHelpersTest, PosText) {
    struct TCase {
        const char* Sub;
        const char* S;
        int Offset;
        int Expected;
    };
    // PosText finds Sub in S ignoring case and returns a 1-based position. It returns 0 for no
    // match, an empty Sub, or an Offset below 1. The search starts at Offset, so "ab" in "xxAB" is
    // found at 3 from offset 3 but not at all from offset 4.
    const TCase Cases[] = {
        {"ab", "xxAB", 1, 3},   {"ab", "xxAB", 3, 3},  {"ab", "xxAB", 4, 0},
        {"AB", "xxab", 1, 3},   {"ab", "abab", 2, 3},  {"", "abc", 1, 0},
        {"a", "abc", 0, 0},     {"a", "abc", -3, 0},   {"zz", "abc", 1, 0},
        {"abcd", "abc", 1, 0},  {"c", "abc", 3, 3},    {"%", "a%Date%b", 3, 7},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(PosText(C.Sub, C.S, C.Offset), C.Expected)
            << C.Sub << " in " << C.S << " from " << C.Offset;
}

TEST(TextHelpersTest, CutToken) {
    struct TCase {
        const char* S;
        const char* Delim;
        const char* Token;
        const char* Rest;
    };
    // CutToken returns the text before the first Delim and leaves the text after it in S. Matching
    // is case-sensitive, so XY does not cut xy. With no match or an empty Delim, the whole string
    // is the token and S becomes empty.
    const TCase Cases[] = {
        {"Date|yyyymmdd", "|", "Date", "yyyymmdd"},
        {"Date", "|", "Date", ""},
        {"a|b|c", "|", "a", "b|c"},
        {"|x", "|", "", "x"},
        {"keyXYvalue", "XY", "key", "value"},
        {"keyxyvalue", "XY", "keyxyvalue", ""},
        {"abc", "", "abc", ""},
        {"", "|", "", ""},
    };
    for (const auto& C : Cases) {
        std::string S = C.S;
        EXPECT_EQ(CutToken(S, C.Delim), C.Token) << C.S;
        EXPECT_EQ(S, C.Rest) << C.S;
    }
}

TEST(TextHelpersTest, ExtractBetween) {
    struct TCase {
        const char* S;
        const char* StartTag;
        const char* EndTag;
        int StartIn;
        const char* Expected;
        int StartOut;
        int EndOut;
    };
    // Positions are 1-based and tags match ignoring case. On success StartPos marks the first
    // character of the content and EndPos its last. Adjacent tags give EndPos one below StartPos,
    // so a%%b gives 3 and 2. With no start tag both become 0; with a start tag but no end tag,
    // StartPos points past it and EndPos is 0.
    const TCase Cases[] = {
        {"a%Date%b", "%", "%", 1, "Date", 3, 6},
        {"<b>bold</B>", "<B>", "</b>", 1, "bold", 4, 7},
        {"a%%b", "%", "%", 1, "", 3, 2},
        {"no markers", "%", "%", 1, "", 0, 0},
        {"a%open", "%", "%", 1, "", 3, 0},
        {"x%A%y%B%", "%", "%", 4, "y", 5, 5},
        {"x%A%y%B%", "%", "%", 5, "B", 7, 7},
    };
    for (const auto& C : Cases) {
        // EndPos starts at -1, so each case proves that the call sets it.
        int StartPos = C.StartIn, EndPos = -1;
        EXPECT_EQ(ExtractBetween(C.S, C.StartTag, C.EndTag, StartPos, EndPos), C.Expected) << C.S;
        EXPECT_EQ(StartPos, C.StartOut) << C.S;
        EXPECT_EQ(EndPos, C.EndOut) << C.S;
    }
}

TEST(TextHelpersTest, ExtractBetweenWalksThroughVariables) {
    // The logger's way through a file-name pattern: continue at EndPos + 2 after each variable.
    const std::string S = "%AppData%/log_%Date|yyyy%_%PID%.txt";
    std::vector<std::string> Found;
    // Each step resumes at EndPos + 2, past the closing '%', so that tag is not read as the next
    // opening one. EndPos 0 means no variables are left, and Guard caps the loop at ten rounds.
    int StartPos = 1, EndPos = 0;
    for (int Guard = 0; Guard < 10; ++Guard) {
        const std::string Name = ExtractBetween(S, "%", "%", StartPos, EndPos);
        if (EndPos <= 0) break;
        Found.push_back(Name);
        StartPos = EndPos + 2;
    }
    EXPECT_EQ(Found, (std::vector<std::string>{"AppData", "Date|yyyy", "PID"}));
}

TEST(TextHelpersTest, PrefixLines) {
    struct TCase {
        const char* Text;
        const char* Prefix;
        const char* Delim;
        const char* Expected;
    };
    // The first line and every line after a CRLF get the prefix, empty lines included, but nothing
    // follows a trailing CRLF. A bare LF is not a delimiter, and an empty text, prefix or
    // delimiter returns the text unchanged.
    const TCase Cases[] = {
        {"a\r\nb", "P", "\r\n", "Pa\r\nPb"},
        {"single", "> ", "\r\n", "> single"},
        {"a\r\n", "P", "\r\n", "Pa\r\n"},
        {"a\r\n\r\nb", "P", "\r\n", "Pa\r\nP\r\nPb"},
        {"\r\nb", "P", "\r\n", "P\r\nPb"},
        {"a\nb\r\nc", "P", "\r\n", "Pa\nb\r\nPc"},
        {"", "P", "\r\n", ""},
        {"a\r\nb", "", "\r\n", "a\r\nb"},
        {"a\r\nb", "P", "", "a\r\nb"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(PrefixLines(C.Text, C.Prefix, C.Delim), C.Expected) << C.Text;

    // A long block: every one of many lines gets its prefix.
    std::string Block, Expected;
    // Two thousand lines check that the prefixing holds across a large block.
    for (int I = 0; I < 2000; ++I) {
        Block += "line" + std::to_string(I) + "\r\n";
        Expected += "\t\tline" + std::to_string(I) + "\r\n";
    }
    EXPECT_EQ(PrefixLines(Block, "\t\t", "\r\n"), Expected);
}

TEST(TextHelpersTest, ReadIniString) {
    TTempDir Dir;
    const std::string Name = Dir / "settings.ini";
    // The file uses LF line ends. Section and key lookups ignore letter case, and a missing key, a
    // missing file or a folder all give the default.
    std::ofstream(Name) << "[Log]\nFileName=%AppData%\\Quill\\log.txt\nLevel=3\n";
    EXPECT_EQ(ReadIniString(Name, "Log", "FileName", "-"), "%AppData%\\Quill\\log.txt");
    EXPECT_EQ(ReadIniString(Name, "LOG", "level", "-"), "3");
    EXPECT_EQ(ReadIniString(Name, "Log", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ReadIniString(Dir / "missing.ini", "Log", "Level", "dflt"), "dflt");
    EXPECT_EQ(ReadIniString(Dir.Path(), "Log", "Level", "dflt"), "dflt");  // a folder
}

// ---- Path variables -------------------------------------------------------------------------

class PathVarsTest : public ::testing::Test {
protected:
    // A fixed clock makes date and time variables predictable; TearDown resets it with an empty
    // function after each test.
    void SetUp() override {
        SetClockForTesting([] { return SampleMoment(); });
    }
    void TearDown() override { SetClockForTesting({}); }
};

TEST_F(PathVarsTest, ProcessAndDateVariables) {
    const std::string Pid = std::to_string(::getpid());
    struct TCase {
        const char* Text;
        std::string Expected;
    };
    // Names ignore letter case. Text after '|' is a format pattern for date and time variables,
    // where an empty pattern falls back to yyyymmdd, hhnnss or yyyymmdd_hhnnss; PID ignores it.
    const std::vector<TCase> Cases = {
        {"%pid%", Pid},
        {"%PID%", Pid},
        {"log_%Pid|ignored%.txt", "log_" + Pid + ".txt"},
        {"%Date%", "20240131"},
        {"%Date|yyyy-mm-dd%", "2024-01-31"},
        {"%date|%", "20240131"},
        {"%Time%", "130507"},
        {"%Time|hh:nn%", "13:05"},
        {"%DateTime%", "20240131_130507"},
        {"%DateTime|yyyy|mm%", "2024|01"},
        {"a%Date%b%Time%c", "a20240131b130507c"},
    };
    for (const auto& C : Cases) EXPECT_EQ(ExpandPathVars(C.Text), C.Expected) << C.Text;
}

TEST_F(PathVarsTest, ModuleVariables) {
    const std::string Exe = GetExeFullName();
    ASSERT_FALSE(Exe.empty());
    // The result is compared with the resolved /proc/self/exe, so GetExeFullName gives the
    // canonical path.
    EXPECT_EQ(Exe, std::filesystem::canonical("/proc/self/exe").string());
    // The code of this unit is linked into the test program itself.
    EXPECT_EQ(GetLibFullName(), Exe);

    const std::string Dir = Exe.substr(0, Exe.rfind('/'));
    struct TCase {
        const char* Text;
        std::string Expected;
    };
    const std::vector<TCase> Cases = {
        {"%ExeName%", "test_util"},
        {"%LibName%", "test_util"},
        {"%FullExeName%", Exe},
        {"%FullExeName|Dir%", Dir},
        {"%FullExeName|dir%", Dir},
        {"%FullExeName|Dir\\%", Dir + "/"},
        {"%FullExeName|DIR/%", Dir + "/"},
        {"%FullExeName|Directory%", Dir},
        {"%FullExeName|x%", Exe},
        {"%FullExeName|Di%", Exe},
        {"%FullLibName|Dir%", Dir},
        {"%FullExeName|Dir%\\QuillPlugin.ini", Dir + "\\QuillPlugin.ini"},
        {"%MachineName%", GetMachineName()},
    };
    for (const auto& C : Cases) EXPECT_EQ(ExpandPathVars(C.Text), C.Expected) << C.Text;

    const std::string Machine = GetMachineName();
    EXPECT_FALSE(Machine.empty());
    EXPECT_LE(Machine.size(), 15u);
}

TEST_F(PathVarsTest, EnvironmentVariables) {
    TTempDir Config;
    // AppData resolves to XDG_CONFIG_HOME when no AppData variable is set, so pointing
    // XDG_CONFIG_HOME at a temporary folder fixes its value.
    TEnvGuard Xdg("XDG_CONFIG_HOME", Config.Path().c_str());
    TEnvGuard AppData("AppData", nullptr);
    TEnvGuard Own("QUILL_UTIL_TEST_VAR", "own value");
    TEnvGuard Documents("Documents", nullptr);
    TEnvGuard Missing("NoSuchVariable", nullptr);
    struct TCase {
        const char* Text;
        std::string Expected;
    };
    // Unknown variables and stray '%' signs stay exactly as written, delimiters included.
    // Documents and Downloads stay unexpanded while the environment does not define them.
    const std::vector<TCase> Cases = {
        {"%AppData%\\Quill\\QuillPlugin", Config.Path() + "\\Quill\\QuillPlugin"},
        {"%AppData|x%", Config.Path()},
        {"%QUILL_UTIL_TEST_VAR%", "own value"},
        {"%NoSuchVariable%", "%NoSuchVariable%"},
        {"%Documents%", "%Documents%"},
        {"%Downloads%/x", "%Downloads%/x"},
        {"100%", "100%"},
        {"a%b", "a%b"},
        {"a%NoSuchVariable%b%c", "a%NoSuchVariable%b%c"},
        {"%%", "%%"},
        {"no variables at all", "no variables at all"},
        {"", ""},
    };
    for (const auto& C : Cases) EXPECT_EQ(ExpandPathVars(C.Text), C.Expected) << C.Text;

    // A name the enumeration declares still takes the environment way when it is defined there.
    TEnvGuard DefinedDocuments("Documents", "/home/docs");
    EXPECT_EQ(ExpandPathVars("%Documents%"), "/home/docs");
    EXPECT_EQ(ResolvePathVar("Documents"), "/home/docs");
}

// Expansion results must stay below 65535 characters: 65534 passes through unchanged, while 65535
// yields an empty string.
TEST(EnvVarsTest, ExpansionLimit) {
    const std::string Fits(65534, 'a');
    EXPECT_EQ(ExpandEnvVars(Fits), Fits);
    EXPECT_EQ(ExpandEnvVars(std::string(65535, 'a')), "");
}

TEST(ModulePathTest, LoadedAndMissingModules) {
    // The C library is loaded into every test program; a made-up name is not loaded anywhere.
    const std::string Libc = GetModulePathByName("libc.so.6");
    // The path found by name must contain the library name and point to a file that exists.
    EXPECT_NE(Libc.find("libc.so.6"), std::string::npos) << Libc;
    EXPECT_TRUE(FileExists(Libc)) << Libc;
    EXPECT_EQ(GetModulePathByName("libquill_not_loaded_anywhere.so"), "");
    // Module handle 0 resolves to the executable's own path.
    EXPECT_EQ(GetModuleFullName(0), GetExeFullName());
}
