// quill-reg: reads and writes values of the per-user registry store.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace {

enum TExitCode { ExitOk = 0, ExitUsage = 1, ExitNotFound = 2, ExitFailure = 3 };

// The stream is a parameter so that an explicit help request prints to stdout with exit 0, while a
// call with no arguments prints the same text to stderr with exit 1.
void PrintUsage(std::ostream& Out) {
    Out << "Usage: quill-reg <command> [arguments]\n"
           "\n"
           "Reads and writes the per-user registry store of Quill Plugin Host\n"
           "(" << RegistryStoreFolder() << ").\n"
           "\n"
           "Commands:\n"
           "  get <key> <name>                 print a value: text as it is, a 32-bit number\n"
           "                                   in decimal\n"
           "  set-sz <key> <name> <text>       write a text value (the key is created if needed)\n"
           "  set-dword <key> <name> <number>  write a 32-bit value: decimal\n"
           "                                   (-2147483648..4294967295) or hexadecimal (0x...)\n"
           "  delete-value <key> <name>        delete a value\n"
           "  add-key <key>                    create a key and every missing key on its way\n"
           "  delete-key <key>                 delete a key with all its subkeys and values\n"
           "  list <key>                       list the subkeys and values of a key\n"
           "  -h, --help                       show this text\n"
           "\n"
           "<key> is a path below HKEY_CURRENT_USER with \"\\\" between names, for example\n"
           "\"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\"; it may begin\n"
           "with a root such as \"HKCU\\\" or \"HKEY_LOCAL_MACHINE\\\". Names are compared\n"
           "ignoring letter case. An empty <name> is the key's default value.\n"
           "\n"
           "Exit codes: 0 done, 1 wrong usage, 2 key or value not found, 3 failure.\n";
}

// Returns Code unchanged so that callers can write the message and produce the exit status in one
// `return Fail(...)` statement.
int Fail(int Code, const std::string& Message) {
    std::cerr << "quill-reg: " << Message << "\n";
    return Code;
}

// Splits an optional leading root name off Path; the rest is returned with a leading "\".
HKEY ParseRoot(const std::string& Path, std::string& Key) {
    struct TRootName {
        const char* Name;
        HKEY Root;
    };
    static const TRootName Roots[] = {
        {"HKCU", HKEY_CURRENT_USER},        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKLM", HKEY_LOCAL_MACHINE},       {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCR", HKEY_CLASSES_ROOT},        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKU", HKEY_USERS},                {"HKEY_USERS", HKEY_USERS},
        {"HKCC", HKEY_CURRENT_CONFIG},      {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    // A leading backslash is dropped first, so "\HKLM\Software" is recognised the same as
    // "HKLM\Software".
    std::string P = Path;
    if (!P.empty() && P[0] == '\\') P.erase(0, 1);
    const size_t Sep = P.find('\\');
    const std::string First = P.substr(0, Sep);
    // Only the first path segment is matched against the table, using SameText. For example,
    // "HKLM\Software\X" gives First "HKLM", Key "\Software\X" and HKEY_LOCAL_MACHINE, while
    // "Software\X" matches nothing and gives Key "\Software\X" under HKEY_CURRENT_USER.
    for (const TRootName& R : Roots) {
        if (SameText(First, R.Name)) {
            // A bare root such as "HKCU" has no separator, so Key becomes just "\". delete-key
            // refuses that value later.
            Key = "\\" + (Sep == std::string::npos ? std::string() : P.substr(Sep + 1));
            return R.Root;
        }
    }
    Key = "\\" + P;
    return HKEY_CURRENT_USER;
}

// Decimal in the signed or unsigned 32-bit range, or "0x" and up to eight hex digits.
bool ParseDword(const std::string& Text, uint32_t& Value) {
    if (Text.empty()) return false;
    try {
        size_t Used = 0;
        if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
            // A length of at most 10 allows "0x" plus eight digits, so N always fits in 32 bits. A
            // sign is rejected because stoull accepts a leading minus and would wrap the result.
            if (Text.size() > 10 || Text[2] == '-' || Text[2] == '+') return false;
            const unsigned long long N = std::stoull(Text.substr(2), &Used, 16);
            // Used must cover every digit, so trailing text such as "0x1G" is rejected instead of
            // being silently ignored.
            if (Used != Text.size() - 2) return false;
            Value = static_cast<uint32_t>(N);
            return true;
        }
        const char First = Text[0];
        // Requiring a digit or '-' first rejects leading whitespace and '+', which stoll would
        // otherwise accept.
        if (!(First == '-' || (First >= '0' && First <= '9'))) return false;
        const long long N = std::stoll(Text, &Used, 10);
        // Negative inputs keep their two's-complement bits. For example, "-1" becomes 0xFFFFFFFF,
        // the same stored value as "4294967295".
        if (Used != Text.size() || N < -2147483648LL || N > 4294967295LL) return false;
        Value = static_cast<uint32_t>(N);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int CmdGet(TRegistry& Reg, const std::string& Key, const std::string& Name) {
    if (!Reg.OpenKeyReadOnly(Key)) return Fail(ExitNotFound, "key not found");
    if (!Reg.ValueExists(Name)) return Fail(ExitNotFound, "value not found");
    // Only text and integer values are printed. The integer is cast to uint32_t, so a value
    // written as -1 prints as 4294967295.
    switch (Reg.GetDataType(Name)) {
    case TRegDataType::rdString:
        std::cout << Reg.ReadString(Name) << "\n";
        return ExitOk;
    case TRegDataType::rdInteger:
        std::cout << static_cast<uint32_t>(Reg.ReadInteger(Name)) << "\n";
        return ExitOk;
    default:
        return Fail(ExitFailure, "the value has a type this tool cannot read");
    }
}

int CmdList(TRegistry& Reg, const std::string& Key) {
    if (!Reg.OpenKeyReadOnly(Key)) return Fail(ExitNotFound, "key not found");
    // Subkey names get a trailing backslash so they can be told apart from value lines. Each value
    // line is tab-separated: name, type and data.
    for (const std::string& Name : Reg.GetKeyNames()) std::cout << Name << "\\\n";
    for (const std::string& Name : Reg.GetValueNames()) {
        const std::string Shown = Name.empty() ? "(default)" : Name;
        switch (Reg.GetDataType(Name)) {
        case TRegDataType::rdString:
            std::cout << Shown << "\tREG_SZ\t" << Reg.ReadString(Name) << "\n";
            break;
        case TRegDataType::rdInteger:
            std::cout << Shown << "\tREG_DWORD\t" << static_cast<uint32_t>(Reg.ReadInteger(Name))
                      << "\n";
            break;
        default:
            std::cout << Shown << "\t(unknown type)\n";
        }
    }
    return ExitOk;
}

int Run(const std::vector<std::string>& Args) {
    if (Args.empty()) {
        PrintUsage(std::cerr);
        return ExitUsage;
    }
    const std::string& Cmd = Args[0];
    if (Cmd == "-h" || Cmd == "--help" || Cmd == "help") {
        PrintUsage(std::cout);
        return ExitOk;
    }
    struct TCommand {
        const char* Name;
        size_t Arguments;
    };
    // Arguments counts what follows the command name, so Args.size() must equal it plus one.
    static const TCommand Commands[] = {{"get", 2},          {"set-sz", 3},  {"set-dword", 3},
                                        {"delete-value", 2}, {"add-key", 1}, {"delete-key", 1},
                                        {"list", 1}};
    const TCommand* Found = nullptr;
    // There is no break, but the names are distinct, so at most one entry matches.
    for (const TCommand& C : Commands)
        if (Cmd == C.Name) Found = &C;
    if (!Found) return Fail(ExitUsage, "unknown command \"" + Cmd + "\" (see quill-reg --help)");
    // Args is non-empty here, so the subtraction cannot wrap.
    if (Args.size() - 1 != Found->Arguments)
        return Fail(ExitUsage, Cmd + " takes " + std::to_string(Found->Arguments) +
                                   " argument(s) (see quill-reg --help)");

    std::string Key;
    TRegistry Reg;
    // Every command takes at least one argument, so Args[1], the key path, always exists. The root
    // must be set before any key is opened or checked.
    Reg.SetRootKey(ParseRoot(Args[1], Key));

    if (Cmd == "get") return CmdGet(Reg, Key, Args[2]);
    if (Cmd == "list") return CmdList(Reg, Key);
    if (Cmd == "set-sz" || Cmd == "set-dword") {
        uint32_t Number = 0;
        // The number is validated before the key is opened, so a malformed value never causes the
        // key to be created.
        if (Cmd == "set-dword" && !ParseDword(Args[3], Number))
            return Fail(ExitUsage, "not a 32-bit number: \"" + Args[3] + "\"");
        if (!Reg.OpenKey(Key, true)) return Fail(ExitFailure, "cannot open or create the key");
        if (Cmd == "set-sz")
            Reg.WriteString(Args[2], Args[3]);
        else
            Reg.WriteInteger(Args[2], static_cast<int>(Number));
        return ExitOk;
    }
    if (Cmd == "delete-value") {
        // OpenKey is passed false so that a missing key is reported as not found (exit 2) rather
        // than created.
        if (!Reg.OpenKey(Key, false)) return Fail(ExitNotFound, "key not found");
        if (!Reg.ValueExists(Args[2])) return Fail(ExitNotFound, "value not found");
        if (!Reg.DeleteValue(Args[2])) return Fail(ExitFailure, "cannot delete the value");
        return ExitOk;
    }
    if (Cmd == "add-key") {
        if (!Reg.CreateKey(Key)) return Fail(ExitFailure, "cannot create the key");
        return ExitOk;
    }
    // delete-key
    if (Key == "\\" || Key.empty()) return Fail(ExitUsage, "a root key cannot be deleted");
    // Existence is checked first so that a missing key gives exit 2, leaving exit 3 for a delete
    // that fails.
    if (!Reg.KeyExists(Key)) return Fail(ExitNotFound, "key not found");
    if (!Reg.DeleteKey(Key)) return Fail(ExitFailure, "cannot delete the key");
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // argv + 1 skips the program name, so Args[0] is the command.
    std::vector<std::string> Args(argv + 1, argv + argc);
    try {
        return Run(Args);
    } catch (const std::exception& E) {
        return Fail(ExitFailure, E.what());
    }
}
