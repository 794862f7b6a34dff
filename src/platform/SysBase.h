#pragma once
// Root object class, exception base and small text helpers shared by every unit.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

// Demangled run-time type name without namespaces or template arguments' namespaces,
// e.g. "TPluginHost" for quill::TPluginHost.
std::string DemangledClassName(const std::type_info& Info);

// Root of the host's class tree: objects know their class name for the log.
class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;
    std::string ClassName() const { return DemangledClassName(typeid(*this)); }
};

// Base of every exception the host raises itself. ClassName() gives the name as the log shows it.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
    std::string Message() const { return what(); }
    virtual std::string ClassName() const { return DemangledClassName(typeid(*this)); }
};

// Declares an exception class derived from Base that adds nothing.
#define QUILL_DECLARE_EXCEPTION(Name, Base) \
    class Name : public Base {               \
    public:                                  \
        using Base::Base;                    \
    }

// Class name of any exception: our own classes name themselves, standard ones by their type.
std::string ExceptionClassName(const std::exception& E);

// Text helpers (ASCII case only, as the host compares names).
std::string UpperCase(std::string S);
std::string LowerCase(std::string S);
bool SameText(const std::string& A, const std::string& B);
// Removes leading and trailing characters with codes up to 32.
std::string Trim(const std::string& S);
std::string TrimLeft(const std::string& S);
std::string TrimRight(const std::string& S);
std::string IntToStr(int64_t Value);
// Strict decimal parse of a whole text (blanks around it allowed); false when not an integer.
bool TryStrToInt(const std::string& S, int& Value);
int StrToIntDef(const std::string& S, int Default);
// Upper-case hexadecimal with at least Digits digits.
std::string IntToHex(uint64_t Value, int Digits);
// printf-style formatting into a std::string.
std::string Format(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));
// Replaces every occurrence of From (case-sensitive) by To.
std::string StringReplaceAll(std::string S, const std::string& From, const std::string& To);
