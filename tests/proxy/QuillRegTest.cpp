// The quill-reg tool, run as its own process against a store in a temporary folder.
#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "proxy/ProxyTestSupport.h"
#include "settings/SettingsTestSupport.h"

namespace {

// One run of the tool: its arguments, the exit code it must return and the standard output it must
// print.
struct TStep {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Out;  // expected standard output; "*" accepts any
};

// The steps show that key paths and value names match regardless of case, and that an HKCU or
// HKEY_CURRENT_USER prefix or a trailing backslash is accepted. Exit code 2 marks a missing key or
// value, and 1 marks bad usage or rejected input. set-dword takes decimal or 0x hex within 32
// bits, and -2147483648 is stored as its two's-complement bits, so it prints as 2147483648.
// Rejected inputs leave N at 1. list prints subkeys with a trailing backslash, then values in
// lower case with their type and data.
TEST(QuillRegTool, CommandsExitCodesAndOutput) {
    TTempDir Dir;
    TEnvOverride Root("QUILL_REGISTRY_ROOT", Dir.Path().c_str());
    const std::string K = "Software\\Quill\\Tool";
    // Run in order: each step sees what the steps before it left in the store.
    const std::vector<TStep> Steps = {
        {{}, 1, ""},
        {{"frobnicate"}, 1, ""},
        {{"get", K}, 1, ""},
        {{"get", K, "Name"}, 2, ""},
        {{"set-sz", "HKCU\\" + K, "Name", "<local>;a b;"}, 0, ""},
        {{"get", "software\\QUILL\\tool\\", "NAME"}, 0, "<local>;a b;\n"},
        {{"get", "HKEY_CURRENT_USER\\" + K, "Name"}, 0, "<local>;a b;\n"},
        {{"get", K, "Other"}, 2, ""},
        {{"set-dword", K, "N", "0xFFFFFFFF"}, 0, ""},
        {{"get", K, "N"}, 0, "4294967295\n"},
        {{"set-dword", K, "N", "-2147483648"}, 0, ""},
        {{"get", K, "N"}, 0, "2147483648\n"},
        {{"set-dword", K, "N", "1"}, 0, ""},
        {{"get", K, "N"}, 0, "1\n"},
        {{"set-dword", K, "N", "4294967296"}, 1, ""},
        {{"set-dword", K, "N", "12abc"}, 1, ""},
        {{"set-dword", K, "N", "0x"}, 1, ""},
        {{"set-dword", K, "N", "0x123456789"}, 1, ""},
        {{"set-dword", K, "N", ""}, 1, ""},
        {{"get", K, "N"}, 0, "1\n"},
        {{"set-sz", K, "", "default"}, 0, ""},
        {{"add-key", K + "\\Sub"}, 0, ""},
        {{"list", K}, 0, "sub\\\n(default)\tREG_SZ\tdefault\nn\tREG_DWORD\t1\nname\tREG_SZ\t<local>;a b;\n"},
        {{"delete-value", K, "Name"}, 0, ""},
        {{"delete-value", K, "Name"}, 2, ""},
        {{"delete-value", K + "\\Missing", "Name"}, 2, ""},
        {{"delete-key", "HKCU"}, 1, ""},
        {{"delete-key", K}, 0, ""},
        {{"delete-key", K}, 2, ""},
        {{"get", K, "N"}, 2, ""},
        {{"list", K}, 2, ""},
        {{"--help"}, 0, "*"},
    };
    for (const TStep& S : Steps) {
        std::string Line;
        // Brackets around each argument make empty arguments and spaces visible in the failure
        // trace.
        for (const std::string& A : S.Args) Line += " [" + A + "]";
        SCOPED_TRACE("quill-reg" + Line);
        const TToolResult R = RunQuillReg(S.Args);
        EXPECT_EQ(R.ExitCode, S.ExitCode) << R.Err;
        if (S.Out != "*") {
            EXPECT_EQ(R.Out, S.Out);
        }
        // Errors are explained on standard error, success is quiet there.
        EXPECT_EQ(R.Err.empty(), S.ExitCode == 0) << R.Err;
    }
    // The help text names the store in use, so it must contain the temporary folder given through
    // QUILL_REGISTRY_ROOT.
    const TToolResult Help = RunQuillReg({"--help"});
    EXPECT_NE(Help.Out.find("Usage: quill-reg"), std::string::npos);
    EXPECT_NE(Help.Out.find(Dir.Path()), std::string::npos);  // names the store in use
}

TEST(QuillRegTool, SharesTheStoreWithTheHost) {
    TTempDir Dir;
    TEnvOverride Root("QUILL_REGISTRY_ROOT", Dir.Path().c_str());
    // TRegistry in this process and the tool in its child both use the folder named by
    // QUILL_REGISTRY_ROOT, so a write on either side is read by the other.
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKey("Software\\Shared", true));
    Reg.WriteString("FromHost", "h");
    Reg.WriteInteger("Number", 7);

    EXPECT_EQ(RunQuillReg({"get", "Software\\Shared", "FromHost"}).Out, "h\n");
    EXPECT_EQ(RunQuillReg({"get", "Software\\Shared", "Number"}).Out, "7\n");
    ASSERT_EQ(RunQuillReg({"set-sz", "Software\\Shared", "FromTool", "t"}).ExitCode, 0);
    ASSERT_EQ(RunQuillReg({"set-dword", "Software\\Shared", "Enable", "1"}).ExitCode, 0);
    EXPECT_EQ(Reg.ReadString("FromTool"), "t");
    EXPECT_EQ(Reg.ReadInteger("Enable"), 1);

    // A value the tool cannot interpret is reported as a failure, not printed.
    WriteTextFile(Dir / "HKEY_CURRENT_USER/software/shared/=odd", "REG_BINARY\n\x01\x02");
    // The value file is placed by hand under the store folder with a REG_BINARY type. Exit code 3
    // sets this case apart from a missing value, which gives 2.
    EXPECT_EQ(RunQuillReg({"get", "Software\\Shared", "Odd"}).ExitCode, 3);
}

}  // namespace
