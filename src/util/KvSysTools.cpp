/*
 * Collects helpers used across the host: expansion of %...% variables in paths, process and module
 * names, tagged values (TVariant, TVarRec) and their text form, a date-time pattern formatter, and
 * small text routines. ExpandPathVars scans text for %Name% or %Name|Arg% pairs and passes each to
 * ResolvePathVar, which maps known cvp names to process, time or module values and hands any other
 * name to ExpandEnvVars. VarRecToText and VariantToText produce text through FloatToText,
 * BoolToText and FormatDateTime, which read DefaultFormatSettings, one shared TFormatSettings
 * instance. The wrappers around system calls catch every exception and return an empty string.
 */
#include "util/KvSysTools.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/FileSys.h"
#include "platform/IniFile.h"
#include "platform/SysInfo.h"

// ---- Path variables -------------------------------------------------------------------------

namespace {

// Pairs each TConfigVarParam with its spelled-out name, for the linear look-up in FindConfigVar.
struct TConfigVarName {
    TConfigVarParam Param;
    const char* Name;  // member name including its "cvp" prefix
};

const TConfigVarName ConfigVarNames[] = {
    {TConfigVarParam::cvpPID, "cvpPID"},
    {TConfigVarParam::cvpDate, "cvpDate"},
    {TConfigVarParam::cvpTime, "cvpTime"},
    {TConfigVarParam::cvpDateTime, "cvpDateTime"},
    {TConfigVarParam::cvpExeName, "cvpExeName"},
    {TConfigVarParam::cvpMachineName, "cvpMachineName"},
    {TConfigVarParam::cvpLibName, "cvpLibName"},
    {TConfigVarParam::cvpFullExeName, "cvpFullExeName"},
    {TConfigVarParam::cvpFullLibName, "cvpFullLibName"},
    {TConfigVarParam::cvpDocuments, "cvpDocuments"},
    {TConfigVarParam::cvpLibrary, "cvpLibrary"},
    {TConfigVarParam::cvpPublic, "cvpPublic"},
    {TConfigVarParam::cvpDownloads, "cvpDownloads"},
};

// Longest name (with its prefix) that the look-up compares.
constexpr size_t MaxVarNameLength = 255;
// Longest expansion of environment variables that ExpandEnvVars delivers.
constexpr size_t MaxEnvExpansion = 65534;

bool FindConfigVar(const std::string& Name, TConfigVarParam& Param) {
    // The prefix lets %Date% match "cvpDate". SameText ignores case, so %date% matches too; a name
    // longer than 255 characters including the prefix is cut before the comparison.
    std::string Full = "cvp" + Name;
    if (Full.size() > MaxVarNameLength) Full.resize(MaxVarNameLength);
    for (const auto& Item : ConfigVarNames) {
        if (SameText(Full, Item.Name)) {
            Param = Item.Param;
            return true;
        }
    }
    return false;
}

// File name without directory and extension.
std::string BareFileName(const std::string& Path) {
    return ChangeFileExt(ExtractFileName(Path), "");
}

// The directory argument of FullExeName/FullLibName: "Dir" gives the directory without a
// trailing separator, "Dir\" (or "Dir/") the directory with one; anything else leaves Path.
std::string ApplyDirArgument(const std::string& Path, const std::string& Arg) {
    // Arguments of two characters or fewer, or ones not starting with "Dir" in any case, return
    // Path unchanged. Example with "C:\App\host.exe": "Dir" gives "C:\App", "Dir\" gives
    // "C:\App\", and "" gives the full path.
    if (Arg.size() <= 2 || !SameText(Arg.substr(0, 3), "Dir")) return Path;
    std::string Dir = ExtractFilePath(Path);
    const bool KeepDelimiter = Arg.size() > 3 && IsPathDelimiter(Arg[3]);
    // Stripping and then re-adding the separator yields exactly one trailing separator, or none,
    // whichever form ExtractFilePath returns.
    if (!Dir.empty() && IsPathDelimiter(Dir.back())) Dir.pop_back();
    if (KeepDelimiter) Dir += PathDelim;
    return Dir;
}

std::string DateTimeVar(const std::string& Arg, const char* DefaultPattern) {
    // An empty Arg, as in %Date%, uses the default pattern; %Date|yyyy% formats with "yyyy".
    return FormatDateTime(Arg.empty() ? std::string(DefaultPattern) : Arg, Now());
}

}  // namespace

// Example: "a%PID%b" becomes "a", then the process id, then "b". An unclosed % keeps its text as
// written, so "50%" stays "50%" and "x%y" stays "x%y".
std::string ExpandPathVars(const std::string& Text) {
    std::string Result;
    std::string Pending;  // "%" and what followed it while a variable is open
    Result.reserve(Text.size());
    for (char C : Text) {
        if (C == '%') {
            if (Pending.empty()) {
                Pending = "%";
            } else {
                // substr(1) drops the opening "%" before the name is resolved; the closing "%" is
                // never stored.
                Result += ResolvePathVar(Pending.substr(1));
                Pending.clear();
            }
        } else if (!Pending.empty()) {
            Pending += C;
        } else {
            Result += C;
        }
    }
    Result += Pending;
    return Result;
}

std::string ResolvePathVar(const std::string& VarSpec) {
    std::string Arg = VarSpec;
    // CutToken splits at the first "|": "FullExeName|Dir\" gives Name "FullExeName" and Arg
    // "Dir\". Without a bar, Arg becomes empty.
    const std::string Name = CutToken(Arg, "|");
    TConfigVarParam Param;
    // Names not in the table are wrapped back in "%" and handed to the environment, so %AppData%
    // expands through the system and any "|Arg" is dropped.
    if (!FindConfigVar(Name, Param)) return ExpandEnvVars("%" + Name + "%");
    switch (Param) {
        case TConfigVarParam::cvpPID:
            return IntToStr(GetCurrentProcessId());
        case TConfigVarParam::cvpDate:
            return DateTimeVar(Arg, "yyyymmdd");
        case TConfigVarParam::cvpTime:
            return DateTimeVar(Arg, "hhnnss");
        case TConfigVarParam::cvpDateTime:
            return DateTimeVar(Arg, "yyyymmdd_hhnnss");
        case TConfigVarParam::cvpExeName:
            return BareFileName(GetExeFullName());
        case TConfigVarParam::cvpMachineName:
            return GetMachineName();
        case TConfigVarParam::cvpLibName:
            return BareFileName(GetLibFullName());
        case TConfigVarParam::cvpFullExeName:
            return ApplyDirArgument(GetExeFullName(), Arg);
        case TConfigVarParam::cvpFullLibName:
            return ApplyDirArgument(GetLibFullName(), Arg);
        default:
            // Documents, Library, Public, Downloads have no value of their own.
            return ExpandEnvVars("%" + Name + "%");
    }
}

std::string ExpandEnvVars(const std::string& Text) {
    try {
        std::string Result = ExpandEnvironmentStrings(Text);
        // An expansion longer than MaxEnvExpansion is treated like a failure and yields empty
        // text.
        if (Result.size() > MaxEnvExpansion) return {};
        return Result;
    } catch (...) {
        return {};
    }
}

std::string GetMachineName() {
    try {
        std::string Name = GetComputerName();
        // Only the first 15 characters of the computer name are kept.
        if (Name.size() > 15) Name.resize(15);
        return Name;
    } catch (...) {
        return {};
    }
}

std::string GetModuleFullName(uintptr_t Handle) {
    try {
        // Surrounding blanks are trimmed, and any failure yields empty text.
        return Trim(GetModuleFileName(Handle));
    } catch (...) {
        return {};
    }
}

std::string GetExeFullName() { return GetModuleFullName(0); }

std::string GetLibFullName() {
    std::string Path;
    try {
        // The address of this very function identifies the module the code is linked into, rather
        // than the executable.
        Path = Trim(GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&GetLibFullName)));
    } catch (...) {
        return {};
    }
    static const char LongPathPrefix[] = "\\\\?\\";
    // Drops the long-path prefix, as IniFilePath does for the executable's path; GetExeFullName
    // keeps the path as the system returns it.
    if (Path.compare(0, 4, LongPathPrefix) == 0) Path.erase(0, 4);
    return Path;
}

std::string GetModulePathByName(const std::string& ModuleName) {
    try {
        // Only modules that are already loaded count; no load is triggered. A module that is
        // not loaded has no path (rather than the executable's).
        const HMODULE Handle = GetModuleHandle(ModuleName);
        // A zero handle means the module is not loaded, so no path is returned.
        if (Handle == 0) return {};
        return GetModuleFileName(Handle);
    } catch (...) {
        return {};
    }
}

// ---- Tagged values --------------------------------------------------------------------------

TVariant TVariant::Null() {
    TVariant V;
    // Code 1 is named "Null" by VarTypeName, and VariantToText renders it as empty text; the
    // payload keeps its default.
    V.VType = 1;
    return V;
}

TVariant TVariant::Int(int64_t Value, uint16_t Code) {
    TVariant V;
    // The caller chooses the code. VariantToText later narrows the stored int64 by that code; for
    // example, code 2 with 70000 prints as 4464.
    V.VType = Code;
    V.Payload = Value;
    return V;
}

TVariant TVariant::UInt(uint64_t Value, uint16_t Code) {
    TVariant V;
    V.VType = Code;
    V.Payload = Value;
    return V;
}

TVariant TVariant::Float(double Value, uint16_t Code) {
    TVariant V;
    V.VType = Code;
    V.Payload = Value;
    return V;
}

TVariant TVariant::Currency(int64_t Units) {
    TVariant V;
    // Code 6 is "Currency" in the name table, and the payload counts ten-thousandths:
    // CurrencyToText prints 12345 as 1.2345.
    V.VType = 6;
    V.Payload = Units;
    return V;
}

TVariant TVariant::DateTime(TDateTime Value) {
    TVariant V;
    // Code 7 is "Date"; VariantToText formats it with the pattern "yyyy.mm.dd hh:nn:ss:zzz".
    V.VType = 7;
    V.Payload = Value;
    return V;
}

TVariant TVariant::Text(const std::string& Value, uint16_t Code) {
    TVariant V;
    V.VType = Code;
    V.Payload = Value;
    return V;
}

TVariant TVariant::Bool(bool Value) {
    TVariant V;
    // Code 11 is "Boolean"; BoolToText renders it as TRUE or FALSE.
    V.VType = 11;
    V.Payload = Value;
    return V;
}

TVariant TVariant::Raw(uint16_t Code) {
    TVariant V;
    // No payload is set, so numeric conversions of a Raw value read 0 and text conversions read
    // empty text.
    V.VType = Code;
    return V;
}

namespace {

void AppendUtf8(std::string& Out, char32_t C) {
    // Code points above 0x10FFFF and surrogates become U+FFFD. Example: U+20AC falls in the
    // three-byte branch and yields E2 82 AC.
    if (C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) C = 0xFFFD;
    if (C < 0x80) {
        Out += static_cast<char>(C);
    } else if (C < 0x800) {
        Out += static_cast<char>(0xC0 | (C >> 6));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
        Out += static_cast<char>(0xE0 | (C >> 12));
        Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (C >> 18));
        Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& S) {
    std::string Out;
    // The input length is a lower bound on the output length, since each UTF-16 unit gives at
    // least one byte.
    Out.reserve(S.size());
    for (size_t I = 0; I < S.size(); ++I) {
        char32_t C = S[I];
        if (C >= 0xD800 && C <= 0xDBFF && I + 1 < S.size() && S[I + 1] >= 0xDC00 &&
            S[I + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate goes on alone and becomes
            // U+FFFD.
            C = 0x10000 + ((C - 0xD800) << 10) + (S[I + 1] - 0xDC00);
            ++I;
        }
        AppendUtf8(Out, C);
    }
    return Out;
}

}  // namespace

TVarRec::TVarRec(int V) : Kind(TVarKind::vtInteger), Int(V) {}
// Booleans are stored as 1 or 0 in Int; VarRecToText treats any non-zero value as TRUE.
TVarRec::TVarRec(bool V) : Kind(TVarKind::vtBoolean), Int(V ? 1 : 0) {}
TVarRec::TVarRec(double V) : Kind(TVarKind::vtExtended), Float(V) {}
TVarRec::TVarRec(int64_t V) : Kind(TVarKind::vtInt64), Int(V) {}
TVarRec::TVarRec(uint64_t V) : Kind(TVarKind::vtUInt64), UInt(V) {}
// A null pointer is stored as empty text, so no conversion reads through it.
TVarRec::TVarRec(const char* V) : Kind(TVarKind::vtPChar), Str(V ? V : "") {}
TVarRec::TVarRec(const std::string& V) : Kind(TVarKind::vtAnsiString), Str(V) {}
TVarRec::TVarRec(const TObject* V) : Kind(TVarKind::vtObject), Obj(V) {}
TVarRec::TVarRec(const void* V) : Kind(TVarKind::vtPointer), Ptr(V) {}
TVarRec::TVarRec(const TVariant& V) : Kind(TVarKind::vtVariant), Var(V) {}

TVarRec TVarRec::Char(char C) {
    TVarRec R;
    R.Kind = TVarKind::vtChar;
    // The cast through unsigned char stores bytes above 0x7F as 128 to 255 rather than as negative
    // numbers.
    R.Int = static_cast<unsigned char>(C);
    return R;
}

TVarRec TVarRec::ShortString(const std::string& S) {
    TVarRec R;
    R.Kind = TVarKind::vtString;
    R.Str = S.substr(0, 255);  // a length byte holds at most 255
    return R;
}

TVarRec TVarRec::Class(const std::string& ClassName) {
    TVarRec R;
    R.Kind = TVarKind::vtClass;
    R.Str = ClassName;
    return R;
}

TVarRec TVarRec::WideChar(char32_t C) {
    TVarRec R;
    R.Kind = TVarKind::vtWideChar;
    R.Int = static_cast<int64_t>(C);
    return R;
}

TVarRec TVarRec::WideString(const std::u16string& S, TVarKind Kind) {
    TVarRec R;
    R.Kind = Kind;
    // The text is converted to UTF-8 once, at construction, so VarRecToText returns Str directly.
    R.Str = Utf16ToUtf8(S);
    return R;
}

TVarRec TVarRec::CurrencyUnits(int64_t Units) {
    TVarRec R;
    R.Kind = TVarKind::vtCurrency;
    // Int counts ten-thousandths, as in TVariant::Currency.
    R.Int = Units;
    return R;
}

TVarRec TVarRec::Interface(const void* P) {
    TVarRec R;
    R.Kind = TVarKind::vtInterface;
    R.Ptr = P;
    return R;
}

std::string BoolToText(bool Value) { return Value ? "TRUE" : "FALSE"; }

std::string IntToText(int32_t Value) { return std::to_string(Value); }

std::string FloatToText(double Value) {
    // NaN and the infinities get fixed spellings instead of going through snprintf.
    if (std::isnan(Value)) return "NAN";
    if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";
    char Buf[64];
    // "%.15g" keeps up to 15 significant digits: 0.1 gives "0.1", and 1e20 gives "1e+20".
    std::snprintf(Buf, sizeof Buf, "%.15g", Value);
    std::string S = Buf;
    // Negative zero prints as "0".
    if (S == "-0") S = "0";
    const char Sep = DefaultFormatSettings().DecimalSeparator;
    // The decimal point is replaced by the configured separator, so 2.5 prints as "2,5" when that
    // separator is ','.
    if (Sep != '.') {
        for (char& C : S)
            if (C == '.') C = Sep;
    }
    return S;
}

namespace {

std::string CurrencyToText(int64_t Units) {
    // The division is done in long double before narrowing, e.g. 12345 units become 1.2345.
    return FloatToText(static_cast<double>(static_cast<long double>(Units) / 10000.0L));
}

// VarTypeName separates the base code from the array and by-reference flag bits with these masks.
constexpr uint16_t VarTypeMask = 0x0FFF;
constexpr uint16_t VarArray = 0x2000;
constexpr uint16_t VarByRef = 0x4000;

// The payload as a signed or unsigned integer, whichever alternative it holds.
int64_t PayloadInt(const TVariant& V) {
    if (auto P = std::get_if<int64_t>(&V.Payload)) return *P;
    if (auto P = std::get_if<uint64_t>(&V.Payload)) return static_cast<int64_t>(*P);
    // A true bool reads as -1 and false as 0; doubles are truncated toward zero, and any other
    // alternative, such as text, reads as 0.
    if (auto P = std::get_if<bool>(&V.Payload)) return *P ? -1 : 0;
    if (auto P = std::get_if<double>(&V.Payload)) return static_cast<int64_t>(*P);
    return 0;
}

uint64_t PayloadUInt(const TVariant& V) {
    if (auto P = std::get_if<uint64_t>(&V.Payload)) return *P;
    // An unsigned payload is returned unchanged; anything else goes through PayloadInt and is
    // reinterpreted as unsigned.
    return static_cast<uint64_t>(PayloadInt(V));
}

double PayloadFloat(const TVariant& V) {
    if (auto P = std::get_if<double>(&V.Payload)) return *P;
    if (auto P = std::get_if<uint64_t>(&V.Payload)) return static_cast<double>(*P);
    // Unsigned payloads convert directly, so large values are not first wrapped into negative
    // int64 numbers.
    return static_cast<double>(PayloadInt(V));
}

bool PayloadBool(const TVariant& V) {
    if (auto P = std::get_if<bool>(&V.Payload)) return *P;
    if (auto P = std::get_if<double>(&V.Payload)) return *P != 0;
    // A double is true when non-zero; other payloads go through PayloadInt.
    return PayloadInt(V) != 0;
}

std::string PayloadText(const TVariant& V) {
    if (auto P = std::get_if<std::string>(&V.Payload)) return *P;
    return {};
}

}  // namespace

std::string VarTypeName(uint16_t VType) {
    static const char* const Names[] = {
        "Empty",  "Null",  "Smallint", "Integer", "Single",  "Double",  "Currency", "Date",
        "OleStr", "Dispatch", "Error", "Boolean", "Variant", "Unknown", "Decimal",  "???",
        "ShortInt", "Byte", "Word",    "LongWord", "Int64",  "UInt64"};
    // Flags are stripped before the table look-up. Example: 0x2003 gives "Array of Integer", and
    // 0x6003 gives "Ref to Array of Integer". Codes outside the table and outside 256 to 258 get
    // "$" followed by hex digits.
    const uint16_t Base = VType & VarTypeMask;
    std::string Name;
    if (Base < sizeof(Names) / sizeof(Names[0]))
        Name = Names[Base];
    else if (Base == 256)
        Name = "String";
    else if (Base == 257)
        Name = "Any";
    else if (Base == 258)
        Name = "UnicodeString";
    else
        Name = "$" + IntToHex(Base, 4);
    if (VType & VarArray) Name = "Array of " + Name;
    if (VType & VarByRef) Name = "Ref to " + Name;
    return Name;
}

std::string VariantToText(const TVariant& V) {
    const TVariant Copy = V;
    switch (Copy.VType) {
        case 0:
        case 1:
            return {};
        case 2:
            // Each integer code truncates the payload to its width before printing: code 2 with
            // 70000 prints "4464".
            return std::to_string(static_cast<int16_t>(PayloadInt(Copy)));
        case 3:
            return std::to_string(static_cast<int32_t>(PayloadInt(Copy)));
        case 16:
            // Widened to int after the int8 cast, so the value prints as a number rather than as a
            // character.
            return std::to_string(static_cast<int>(static_cast<int8_t>(PayloadInt(Copy))));
        case 17:
            return std::to_string(static_cast<unsigned>(static_cast<uint8_t>(PayloadInt(Copy))));
        case 18:
            return std::to_string(static_cast<uint16_t>(PayloadInt(Copy)));
        case 19:
            return std::to_string(static_cast<uint32_t>(PayloadUInt(Copy)));
        case 20:
            return std::to_string(PayloadInt(Copy));
        case 21:
            return std::to_string(PayloadUInt(Copy));
        case 4:
            // Rounding through float shows its precision: 0.1 prints "0.100000001490116".
            return FloatToText(static_cast<float>(PayloadFloat(Copy)));
        case 5:
            return FloatToText(PayloadFloat(Copy));
        case 6:
            return CurrencyToText(PayloadInt(Copy));
        case 7:
            return FormatDateTime("yyyy.mm.dd hh:nn:ss:zzz", PayloadFloat(Copy));
        case 8:
        case 72:
        case 73:
        case 256:
        case 258:
            // These codes return the payload's text, or empty text when the payload is not a
            // string.
            return PayloadText(Copy);
        case 9:
            return "IDispatch";
        case 11:
            return BoolToText(PayloadBool(Copy));
        default:
            // Every other code throws, naming the type and its number; for example, code 10
            // reports "Error (10)".
            throw EVariantTypeCastError("Variant type cannot be converted to text: " +
                                        VarTypeName(Copy.VType) + " (" +
                                        std::to_string(Copy.VType) + ")");
    }
}

std::string VarRecToText(const TVarRec& Element) {
    switch (Element.Kind) {
        case TVarKind::vtInteger:
            // Int holds 64 bits, so vtInteger narrows it back to 32 bits before printing.
            return std::to_string(static_cast<int32_t>(Element.Int));
        case TVarKind::vtInt64:
            return std::to_string(Element.Int);
        case TVarKind::vtUInt64:
            return std::to_string(Element.UInt);
        case TVarKind::vtBoolean:
            return BoolToText(Element.Int != 0);
        case TVarKind::vtChar:
            // Prints the stored byte as a single character.
            return std::string(1, static_cast<char>(Element.Int));
        case TVarKind::vtWideChar: {
            std::string S;
            AppendUtf8(S, static_cast<char32_t>(Element.Int));
            return S;
        }
        case TVarKind::vtExtended:
            return FloatToText(Element.Float);
        case TVarKind::vtCurrency:
            return CurrencyToText(Element.Int);
        case TVarKind::vtString:
        case TVarKind::vtAnsiString:
        case TVarKind::vtPChar:
        case TVarKind::vtPWideChar:
        case TVarKind::vtWideString:
        case TVarKind::vtUnicodeString:
        case TVarKind::vtClass:
            return Element.Str;
        case TVarKind::vtPointer:
            // A raw pointer is never taken for an object: reading through an arbitrary address
            // could fault.
            return IntToHex(reinterpret_cast<uintptr_t>(Element.Ptr), 4);
        case TVarKind::vtObject: {
            const std::string Hex = IntToHex(reinterpret_cast<uintptr_t>(Element.Obj), 4);
            if (!Element.Obj) return Hex;
            // A null object prints only its hex address; otherwise the class name is followed by
            // the address in parentheses.
            return Element.Obj->ClassName() + "(" + Hex + ")";
        }
        case TVarKind::vtInterface:
            // Interfaces are printed with at least 8 hex digits, pointers with at least 4.
            return IntToHex(reinterpret_cast<uintptr_t>(Element.Ptr), 8);
        case TVarKind::vtVariant:
            return VariantToText(Element.Var);
    }
    // A kind not handled above gives empty text.
    return {};
}

// ---- Date-time patterns ---------------------------------------------------------------------

TFormatSettings& DefaultFormatSettings() {
    // A function-local static, built on first use and shared by every caller; changes made through
    // the reference affect all later formatting.
    static TFormatSettings Settings;
    return Settings;
}

namespace {

std::string Padded(int Value, int Digits) {
    // The magnitude is padded and the sign placed in front: Padded(-5, 2) gives "-05". Longer
    // values are not cut, so Padded(123, 2) gives "123".
    std::string S = std::to_string(Value < 0 ? -Value : Value);
    if (static_cast<int>(S.size()) < Digits) S.insert(0, Digits - S.size(), '0');
    return Value < 0 ? "-" + S : S;
}

char UpperAscii(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }

}  // namespace

std::string FormatDateTime(const std::string& Pattern, TDateTime Value) {
    return FormatDateTime(Pattern, Value, DefaultFormatSettings());
}

std::string FormatDateTime(const std::string& Pattern, TDateTime Value, const TFormatSettings& FS) {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
    DecodeDate(Value, Year, Month, Day);
    DecodeTime(Value, Hour, Minute, Second, MSec);
    const int WeekDay = DayOfWeek(Value);  // 1 = Sunday
    // An out-of-range month or weekday maps to index 0, so the name arrays are never indexed out
    // of bounds.
    auto MonthIndex = [&] { return (Month >= 1 && Month <= 12) ? Month - 1 : 0; };
    auto DayIndex = [&] { return (WeekDay >= 1 && WeekDay <= 7) ? WeekDay - 1 : 0; };

    std::string Out;
    // Because ':' and other literals leave LastSpec unchanged, the "mm" in "hh:mm" means minutes;
    // "mmm" and longer always mean month names.
    char LastSpec = 0;  // the last date-time element written, upper case
    const size_t N = Pattern.size();
    size_t I = 0;
    while (I < N) {
        const char C = Pattern[I];
        const char U = UpperAscii(C);
        // Length of the run of the same letter (either case) starting at I.
        auto RunLength = [&] {
            size_t J = I;
            while (J < N && UpperAscii(Pattern[J]) == U) ++J;
            return J - I;
        };
        switch (U) {
            case 'D': {
                // "d" prints the day unpadded, "dd" padded to two digits, "ddd" the short day
                // name, and four or more letters the long name.
                const size_t Count = RunLength();
                if (Count == 1)
                    Out += std::to_string(Day);
                else if (Count == 2)
                    Out += Padded(Day, 2);
                else if (Count == 3)
                    Out += FS.ShortDayNames[DayIndex()];
                else
                    Out += FS.LongDayNames[DayIndex()];
                I += Count;
                LastSpec = U;
                break;
            }
            case 'M': {
                const size_t Count = RunLength();
                if (Count <= 2 && LastSpec == 'H')
                    Out += Count == 1 ? std::to_string(Minute) : Padded(Minute, 2);
                else if (Count == 1)
                    Out += std::to_string(Month);
                else if (Count == 2)
                    Out += Padded(Month, 2);
                else if (Count == 3)
                    Out += FS.ShortMonthNames[MonthIndex()];
                else
                    Out += FS.LongMonthNames[MonthIndex()];
                I += Count;
                LastSpec = U;
                break;
            }
            case 'Y': {
                const size_t Count = RunLength();
                // Runs of one or two letters give the last two digits of the year, longer runs
                // four digits: 2024 gives "24" or "2024".
                Out += Count <= 2 ? Padded(Year % 100, 2) : Padded(Year, 4);
                I += Count;
                LastSpec = U;
                break;
            }
            case 'H':
            case 'N':
            case 'S': {
                const size_t Count = RunLength();
                const int V = U == 'H' ? Hour : (U == 'N' ? Minute : Second);
                Out += Count == 1 ? std::to_string(V) : Padded(V, 2);
                I += Count;
                LastSpec = U;
                break;
            }
            case 'Z': {
                const size_t Count = RunLength();
                // The width is the run length, capped at 3: "z" prints 7 ms as "7", "zzz" prints
                // "007".
                Out += Padded(MSec, Count >= 3 ? 3 : static_cast<int>(Count));
                I += Count;
                LastSpec = U;
                break;
            }
            case '"':
            case '\'': {
                // Text inside matching quotes is copied without the quotes; an unclosed quote
                // copies the rest of the pattern.
                size_t J = I + 1;
                while (J < N && Pattern[J] != C) ++J;
                Out.append(Pattern, I + 1, J - I - 1);
                I = J < N ? J + 1 : N;
                break;
            }
            case ':':
                // Example: "yyyymmdd_hhnnss" at 2024-03-05 14:07:09 gives "20240305_140709".
                // Colons and slashes in a pattern are replaced by the configured separators.
                Out += FS.TimeSeparator;
                ++I;
                break;
            case '/':
                Out += FS.DateSeparator;
                ++I;
                break;
            default:
                Out += C;
                ++I;
                break;
        }
    }
    return Out;
}

// ---- Text helpers ---------------------------------------------------------------------------

int PosText(const std::string& SubStr, const std::string& S, int Offset) {
    // Positions are 1-based and 0 means not found. A needle that cannot fit from Offset, an empty
    // needle, or an Offset below 1 returns 0.
    if (static_cast<int64_t>(SubStr.size()) + Offset - 1 > static_cast<int64_t>(S.size())) return 0;
    if (SubStr.empty() || Offset <= 0) return 0;
    // Both strings are upper-cased, so the search ignores case; PosText("b", "ABC", 1) returns 2.
    const std::string Hay = UpperCase(S);
    const std::string Needle = UpperCase(SubStr);
    const size_t Found = Hay.find(Needle, static_cast<size_t>(Offset - 1));
    return Found == std::string::npos ? 0 : static_cast<int>(Found) + 1;
}

std::string CutToken(std::string& S, const std::string& Delim) {
    // Example: "a|b|c" with "|" returns "a" and leaves "b|c". With no match or an empty Delim, the
    // whole of S is returned and S is left empty.
    const size_t Found = Delim.empty() ? std::string::npos : S.find(Delim);
    std::string Token;
    if (Found == std::string::npos) {
        Token.swap(S);
        S.clear();
    } else {
        Token = S.substr(0, Found);
        S.erase(0, Found + Delim.size());
    }
    return Token;
}

std::string ExtractBetween(const std::string& S, const std::string& StartTag,
                           const std::string& EndTag, int& StartPos, int& EndPos) {
    std::string Result;
    // StartPos is 1-based on input. On output, StartPos is the first character after StartTag and
    // EndPos the last character before EndTag. Example: "x<a>yz</a>" with tags "<a>" and "</a>"
    // and StartPos 1 gives StartPos 5, EndPos 6 and "yz".
    StartPos = PosText(StartTag, S, StartPos);
    if (StartPos <= 0) {
        EndPos = 0;
        return Result;
    }
    StartPos += static_cast<int>(StartTag.size());
    EndPos = PosText(EndTag, S, StartPos);
    if (EndPos > 0) {
        EndPos -= 1;
        // Adjacent tags leave EndPos at StartPos - 1 and return empty text; a missing end tag sets
        // EndPos to 0.
        if (EndPos >= StartPos)
            Result = S.substr(static_cast<size_t>(StartPos - 1),
                              static_cast<size_t>(EndPos - StartPos + 1));
    } else {
        EndPos = 0;
    }
    return Result;
}

std::string PrefixLines(const std::string& Text, const std::string& Prefix,
                        const std::string& Delimiter) {
    // Example: "a\nb" with prefix "> " gives "> a\n> b". A trailing delimiter ends the loop, so
    // "a\n" gives "> a\n" with no prefix after it.
    if (Text.empty() || Prefix.empty() || Delimiter.empty()) return Text;
    std::string Out;
    Out.reserve(Text.size() + Prefix.size() + 1024);
    size_t Start = 0;
    while (Start < Text.size()) {
        const size_t Found = Text.find(Delimiter, Start);
        Out += Prefix;
        if (Found == std::string::npos) {
            Out.append(Text, Start, std::string::npos);
            break;
        }
        Out.append(Text, Start, Found - Start);
        Out += Delimiter;
        Start = Found + Delimiter.size();
    }
    return Out;
}

std::string ReadIniString(const std::string& FileName, const std::string& Section,
                          const std::string& Ident, const std::string& Default) {
    try {
        // Each call loads the file into a fresh image; any failure returns Default.
        TMemIniFile Ini(FileName);
        return Ini.ReadString(Section, Ident, Default);
    } catch (...) {
        return Default;
    }
}
