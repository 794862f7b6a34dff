#pragma once
// Path variables in configurable file names, value and date-time formatting, text helpers.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/DateTime.h"
#include "platform/SysBase.h"

// ---- Path variables -------------------------------------------------------------------------

enum class TConfigVarParam {
    cvpPID, cvpDate, cvpTime, cvpDateTime, cvpExeName, cvpMachineName, cvpLibName,
    cvpFullExeName, cvpFullLibName, cvpDocuments, cvpLibrary, cvpPublic, cvpDownloads
};

std::string ExpandPathVars(const std::string& Text);
std::string ResolvePathVar(const std::string& VarSpec);
std::string ExpandEnvVars(const std::string& Text);
std::string GetMachineName();
std::string GetExeFullName();
std::string GetLibFullName();
std::string GetModuleFullName(uintptr_t Handle);
std::string GetModulePathByName(const std::string& ModuleName);

// ---- Tagged values --------------------------------------------------------------------------

// A variant: a 16-bit type code and its payload.
struct TVariant {
    uint16_t VType = 0;  // 0 empty, 1 null, 2..21, 256.. as the framework numbers them
    std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string> Payload;

    static TVariant Empty() { return {}; }
    static TVariant Null();
    static TVariant Int(int64_t V, uint16_t Code = 3);
    static TVariant UInt(uint64_t V, uint16_t Code = 21);
    static TVariant Float(double V, uint16_t Code = 5);
    static TVariant Currency(int64_t Units);  // 1/10000 units, code 6
    static TVariant DateTime(TDateTime V);    // code 7
    static TVariant Text(const std::string& V, uint16_t Code = 256);
    static TVariant Bool(bool V);             // code 11
    static TVariant Raw(uint16_t Code);       // any code without payload (error, dispatch, ...)
};

// Kinds of argument-list elements, in their numbering.
enum class TVarKind : uint8_t {
    vtInteger = 0, vtBoolean = 1, vtChar = 2, vtExtended = 3, vtString = 4, vtPointer = 5,
    vtPChar = 6, vtObject = 7, vtClass = 8, vtWideChar = 9, vtPWideChar = 10, vtAnsiString = 11,
    vtCurrency = 12, vtVariant = 13, vtInterface = 14, vtWideString = 15, vtInt64 = 16,
    vtUInt64 = 17, vtUnicodeString = 18
};

// One element of an argument list of mixed types.
struct TVarRec {
    TVarKind Kind = TVarKind::vtInteger;
    int64_t Int = 0;                 // integer kinds, Boolean (0/1), characters, currency units
    uint64_t UInt = 0;               // 64-bit unsigned
    double Float = 0;                // extended
    std::string Str;                 // string kinds (UTF-8), class name for vtClass
    const void* Ptr = nullptr;       // pointer, interface
    const TObject* Obj = nullptr;    // object
    TVariant Var;                    // variant

    TVarRec() = default;
    TVarRec(int V);
    TVarRec(bool V);
    TVarRec(double V);
    TVarRec(int64_t V);
    TVarRec(uint64_t V);
    TVarRec(const char* V);          // zero-terminated byte string
    TVarRec(const std::string& V);   // byte string
    TVarRec(const TObject* V);       // object reference (may be null)
    TVarRec(const void* V);          // raw pointer
    TVarRec(const TVariant& V);

    static TVarRec Char(char C);
    static TVarRec ShortString(const std::string& S);
    static TVarRec Class(const std::string& ClassName);
    static TVarRec WideChar(char32_t C);
    static TVarRec WideString(const std::u16string& S, TVarKind Kind = TVarKind::vtUnicodeString);
    static TVarRec CurrencyUnits(int64_t Units);
    static TVarRec Interface(const void* P);
};

QUILL_DECLARE_EXCEPTION(EVariantTypeCastError, Exception);

std::string BoolToText(bool Value);
std::string IntToText(int32_t Value);
std::string VarRecToText(const TVarRec& Element);
std::string VariantToText(const TVariant& V);
// Variant type name as used in the type-cast message (Error, Variant, ..., "$" + 4 hex digits).
std::string VarTypeName(uint16_t VType);
// General float format: shortest form with up to 15 significant digits.
std::string FloatToText(double Value);

// ---- Date-time patterns ---------------------------------------------------------------------

struct TFormatSettings {
    char TimeSeparator = ':';
    char DateSeparator = '/';
    char DecimalSeparator = '.';
    std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string LongMonthNames[12] = {"January", "February", "March",     "April",
                                      "May",     "June",     "July",      "August",
                                      "September", "October", "November", "December"};
    std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::string LongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                   "Thursday", "Friday", "Saturday"};
};
// The process-wide format settings used when none is passed.
TFormatSettings& DefaultFormatSettings();

std::string FormatDateTime(const std::string& Pattern, TDateTime Value);
std::string FormatDateTime(const std::string& Pattern, TDateTime Value, const TFormatSettings& FS);

// ---- Text helpers ---------------------------------------------------------------------------

int PosText(const std::string& SubStr, const std::string& S, int Offset = 1);
std::string CutToken(std::string& S, const std::string& Delim);
std::string ExtractBetween(const std::string& S, const std::string& StartTag,
                           const std::string& EndTag, int& StartPos, int& EndPos);
std::string PrefixLines(const std::string& Text, const std::string& Prefix,
                        const std::string& Delimiter);
std::string ReadIniString(const std::string& FileName, const std::string& Section,
                          const std::string& Ident, const std::string& Default);
