/*
 * Supplies the run-time class names used for logging, and ASCII-only text and number helpers.
 * Class names come from type_info, are demangled through the C++ ABI and then stripped of every
 * qualifier; both TObject::ClassName and Exception::ClassName funnel into DemangledClassName. The
 * text helpers are free functions with no shared state; case folding and blank tests treat only
 * ASCII letters and bytes up to 32 specially.
 */
#include "platform/SysBase.h"

#include <cxxabi.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

bool IsNameChar(char C) {
    return std::isalnum(static_cast<unsigned char>(C)) != 0 || C == '_' || C == '$' || C == '~';
}

// Removes every qualifier ("ns::", "Outer::", "(anonymous namespace)::", "func()::") from a
// demangled name, at every template depth. When "::" is met, the output is cut back to the start
// of the component before it: over identifier characters and balanced (...) / <...> groups, up to
// an unbalanced opening bracket, a comma, a blank or the start.
std::string StripQualifiers(const std::string& Name) {
    std::string Out;
    Out.reserve(Name.size());
    // E.g. "std::vector<quill::TFoo>": the first "::" cuts "std" back to the start, the second
    // cuts "quill" back to the "<", giving "vector<TFoo>".
    for (size_t I = 0; I < Name.size(); ++I) {
        if (Name[I] == ':' && I + 1 < Name.size() && Name[I + 1] == ':') {
            size_t Pos = Out.size();
            while (Pos > 0) {
                char C = Out[Pos - 1];
                if (C == ')' || C == '>') {
                    const char Open = C == ')' ? '(' : '<';
                    // Depth counts closing brackets against opening ones while walking left, so a
                    // nested group such as "(anonymous namespace)" or "f(int (*)())" is removed
                    // whole.
                    int Depth = 0;
                    while (Pos > 0) {
                        char D = Out[Pos - 1];
                        if (D == C) {
                            ++Depth;
                        } else if (D == Open) {
                            --Depth;
                        }
                        --Pos;
                        if (Depth == 0) break;
                    }
                } else if (IsNameChar(C)) {
                    --Pos;
                } else {
                    break;
                }
            }
            Out.erase(Pos);
            ++I;  // skip the second ':'
            continue;
        }
        Out += Name[I];
    }
    return Out;
}

}  // namespace

std::string DemangledClassName(const std::type_info& Info) {
    const char* Mangled = Info.name();
    int Status = 0;
    // __cxa_demangle allocates with malloc, so the result is held by a unique_ptr that frees it
    // with std::free; on a failing status the mangled name is used as it is.
    std::unique_ptr<char, void (*)(void*)> Demangled(
        abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status), std::free);
    std::string Name = (Status == 0 && Demangled) ? std::string(Demangled.get()) : std::string(Mangled);
    return StripQualifiers(Name);
}

std::string ExceptionClassName(const std::exception& E) {
    // Own exceptions go through the virtual ClassName so an override in a subclass is honoured;
    // others are named by their dynamic type.
    if (const auto* Own = dynamic_cast<const Exception*>(&E)) return Own->ClassName();
    return DemangledClassName(typeid(E));
}

std::string UpperCase(std::string S) {
    for (char& C : S)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return S;
}

std::string LowerCase(std::string S) {
    for (char& C : S)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return S;
}

bool SameText(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I) {
        char X = A[I], Y = B[I];
        // Bytes outside A to Z compare exactly, so non-ASCII letters differing only in case do not
        // match.
        if (X >= 'A' && X <= 'Z') X = static_cast<char>(X - 'A' + 'a');
        if (Y >= 'A' && Y <= 'Z') Y = static_cast<char>(Y - 'A' + 'a');
        if (X != Y) return false;
    }
    return true;
}

namespace {
bool IsBlank(char C) { return static_cast<unsigned char>(C) <= 32; }
}  // namespace

std::string Trim(const std::string& S) {
    size_t B = 0, E = S.size();
    while (B < E && IsBlank(S[B])) ++B;
    while (E > B && IsBlank(S[E - 1])) --E;
    return S.substr(B, E - B);
}

std::string TrimLeft(const std::string& S) {
    size_t B = 0;
    while (B < S.size() && IsBlank(S[B])) ++B;
    return S.substr(B);
}

std::string TrimRight(const std::string& S) {
    size_t E = S.size();
    while (E > 0 && IsBlank(S[E - 1])) --E;
    return S.substr(0, E);
}

std::string IntToStr(int64_t Value) { return std::to_string(Value); }

bool TryStrToInt(const std::string& S, int& Value) {
    // Blanks around the number are trimmed, but a sign must touch the digits: " - 5" fails.
    const std::string T = Trim(S);
    if (T.empty()) return false;
    size_t I = 0;
    bool Negative = false;
    if (T[0] == '+' || T[0] == '-') {
        Negative = T[0] == '-';
        I = 1;
    }
    if (I >= T.size()) return false;
    int64_t Acc = 0;
    for (; I < T.size(); ++I) {
        const char C = T[I];
        if (C < '0' || C > '9') return false;
        Acc = Acc * 10 + (C - '0');
        // The bound INT_MAX + 1 lets "-2147483648" reach the sign step and stops long inputs
        // before Acc could overflow; "+2147483648" passes here and is refused below.
        if (Acc > static_cast<int64_t>(INT_MAX) + 1) return false;
    }
    if (Negative) Acc = -Acc;
    if (Acc > INT_MAX || Acc < INT_MIN) return false;
    Value = static_cast<int>(Acc);
    return true;
}

int StrToIntDef(const std::string& S, int Default) {
    int V = 0;
    return TryStrToInt(S, V) ? V : Default;
}

std::string IntToHex(uint64_t Value, int Digits) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string Out;
    do {
        // The do-while emits at least one digit, so 0 gives "0"; IntToHex(255, 4) gives "00FF",
        // and a longer value is never cut to Digits.
        Out.insert(Out.begin(), Hex[Value & 0xF]);
        Value >>= 4;
    } while (Value != 0);
    if (Digits > 0 && Out.size() < static_cast<size_t>(Digits))
        Out.insert(0, static_cast<size_t>(Digits) - Out.size(), '0');
    return Out;
}

std::string Format(const char* Fmt, ...) {
    va_list Args;
    va_start(Args, Fmt);
    va_list Copy;
    // The first vsnprintf only measures and consumes its argument list, so it runs on a copy and
    // the real call uses the original; an empty result or a formatting error gives an empty
    // string.
    va_copy(Copy, Args);
    const int Needed = std::vsnprintf(nullptr, 0, Fmt, Copy);
    va_end(Copy);
    std::string Out;
    if (Needed > 0) {
        std::vector<char> Buf(static_cast<size_t>(Needed) + 1);
        std::vsnprintf(Buf.data(), Buf.size(), Fmt, Args);
        Out.assign(Buf.data(), static_cast<size_t>(Needed));
    }
    va_end(Args);
    return Out;
}

std::string StringReplaceAll(std::string S, const std::string& From, const std::string& To) {
    // An empty From would match at every position without end, so the text comes back unchanged.
    if (From.empty()) return S;
    size_t Pos = 0;
    while ((Pos = S.find(From, Pos)) != std::string::npos) {
        S.replace(Pos, From.size(), To);
        // Searching resumes after the inserted text, so a To that contains From, e.g. "a" to "aa",
        // is not replaced again.
        Pos += To.size();
    }
    return S;
}
