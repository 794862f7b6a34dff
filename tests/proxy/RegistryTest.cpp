// The per-user registry store: keys and values on disk, access modes, and the one-shot change
// notification, all on a real store in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/Registry.h"
#include "proxy/ProxyTestSupport.h"
#include "settings/SettingsTestSupport.h"

namespace fs = std::filesystem;

namespace {

class RegistryStoreTest : public ::testing::Test {
protected:
    TTempDir Dir;
    TEnvOverride Root{"QUILL_REGISTRY_ROOT", Dir.Path().c_str()};
    // The folder of HKEY_CURRENT_USER in the store.
    std::string Hkcu() const { return Dir / "HKEY_CURRENT_USER"; }
};

TEST_F(RegistryStoreTest, StoreFolderFollowsOverrideThenXdgThenHome) {
    EXPECT_EQ(RegistryStoreFolder(), Dir.Path());
    TEnvOverride NoRoot("QUILL_REGISTRY_ROOT", nullptr);
    {
        TEnvOverride Xdg("XDG_CONFIG_HOME", "/x/cfg");
        EXPECT_EQ(RegistryStoreFolder(), "/x/cfg/Quill/registry");
    }
    // A relative XDG_CONFIG_HOME is not valid and falls back to the home folder.
    TEnvOverride Xdg("XDG_CONFIG_HOME", "rel/cfg");
    TEnvOverride Home("HOME", "/home/someone");
    EXPECT_EQ(RegistryStoreFolder(), "/home/someone/.config/Quill/registry");
}

TEST_F(RegistryStoreTest, ValuesRoundTripWithTypesChecked) {
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKey("Software\\Quill\\Test", true));
    EXPECT_EQ(Reg.CurrentPath(), "Software\\Quill\\Test");
    Reg.WriteString("ProxyOverride", "<local>;a.example");
    Reg.WriteInteger("ProxyEnable", 1);
    Reg.WriteInteger("Negative", -2);
    Reg.WriteString("", "default value");
    Reg.WriteString("Empty", "");
    Reg.CloseKey();

    // Another object, other letter case, read-only.
    TRegistry Other;
    ASSERT_TRUE(Other.OpenKeyReadOnly("SOFTWARE\\quill\\TEST\\"));
    EXPECT_EQ(Other.ReadString("proxyoverride"), "<local>;a.example");
    EXPECT_EQ(Other.ReadInteger("PROXYENABLE"), 1);
    EXPECT_EQ(Other.ReadInteger("Negative"), -2);
    EXPECT_EQ(Other.ReadString(""), "default value");
    EXPECT_TRUE(Other.ValueExists("Empty"));
    EXPECT_EQ(Other.ReadString("Empty"), "");
    EXPECT_EQ(Other.GetDataType("ProxyEnable"), TRegDataType::rdInteger);
    EXPECT_EQ(Other.GetDataType("ProxyOverride"), TRegDataType::rdString);

    // A missing value reads as empty text but cannot be read as a number; a value of the
    // other type cannot be read at all.
    EXPECT_FALSE(Other.ValueExists("Missing"));
    EXPECT_EQ(Other.ReadString("Missing"), "");
    EXPECT_THROW(Other.ReadInteger("Missing"), ERegistryException);
    EXPECT_THROW(Other.ReadInteger("ProxyOverride"), ERegistryException);
    EXPECT_THROW(Other.ReadString("ProxyEnable"), ERegistryException);

    // The stored form: one file per value, lower-case names, type line and data.
    const std::string Key = Hkcu() + "/software/quill/test";
    EXPECT_EQ(ReadTextFile(Key + "/=proxyoverride"), "REG_SZ\n<local>;a.example");
    EXPECT_EQ(ReadTextFile(Key + "/=negative"), "REG_DWORD\n4294967294");
    EXPECT_EQ(ReadTextFile(Key + "/="), "REG_SZ\ndefault value");
    // Owner-only permissions.
    struct stat St {};
    ASSERT_EQ(::stat((Key + "/=proxyenable").c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 077, 0u);
    ASSERT_EQ(::stat(Key.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 077, 0u);

    // A damaged value file exists but reads as neither type.
    WriteTextFile(Key + "/=broken", "REG_DWORD\n12x");
    EXPECT_TRUE(Other.ValueExists("Broken"));
    EXPECT_EQ(Other.GetDataType("Broken"), TRegDataType::rdUnknown);
    EXPECT_THROW(Other.ReadInteger("Broken"), ERegistryException);
    EXPECT_THROW(Other.ReadString("Broken"), ERegistryException);

    EXPECT_EQ(Other.GetValueNames(),
              (std::vector<std::string>{"", "broken", "empty", "negative", "proxyenable",
                                        "proxyoverride"}));
}

TEST_F(RegistryStoreTest, HostileNamesStayInsideTheirKey) {
    // Each name must become exactly one subkey of Software, and be found again by its name.
    const std::vector<std::string> Names = {
        "..", ".", ".hidden", "a/b", "../../escape", "%2E", "=value", "tab\tname", "100%", "x=y",
    };
    TRegistry Reg;
    for (size_t I = 0; I < Names.size(); ++I) {
        SCOPED_TRACE(Names[I]);
        ASSERT_TRUE(Reg.OpenKey("\\Software\\" + Names[I], true));
        Reg.WriteInteger("Index", static_cast<int>(I));
    }
    // Nothing was created beside HKEY_CURRENT_USER\Software.
    for (const std::string& Entry : ListTree(Dir.Path()))
        EXPECT_EQ(Entry.rfind("HKEY_CURRENT_USER", 0), 0u) << Entry;
    for (const auto& E : fs::directory_iterator(Hkcu()))
        EXPECT_EQ(E.path().filename(), "software");
    ASSERT_TRUE(Reg.OpenKeyReadOnly("\\Software"));
    EXPECT_EQ(Reg.GetKeyNames().size(), Names.size());
    EXPECT_TRUE(Reg.GetValueNames().empty());  // "=value" is a key, not a value
    for (size_t I = 0; I < Names.size(); ++I) {
        SCOPED_TRACE(Names[I]);
        ASSERT_TRUE(Reg.OpenKeyReadOnly("\\SOFTWARE\\" + Names[I]));
        EXPECT_EQ(Reg.ReadInteger("Index"), static_cast<int>(I));
    }

    // A value name cannot leave its key either.
    ASSERT_TRUE(Reg.OpenKey("\\Software\\Plain", true));
    Reg.WriteString("../../outside", "x");
    EXPECT_EQ(Reg.ReadString("../../OUTSIDE"), "x");
    EXPECT_EQ(Reg.GetValueNames(), std::vector<std::string>{"../../outside"});
    EXPECT_TRUE(Reg.GetKeyNames().empty());

    // Names that cannot be stored are refused, not cut.
    const std::string Long(300, 'k');
    EXPECT_FALSE(Reg.OpenKey("\\Software\\" + Long, true));
    EXPECT_THROW(Reg.WriteString(Long, "x"), ERegistryException);
    EXPECT_FALSE(Reg.OpenKey("\\Software\\a\\\\b", true));  // empty name inside the path
}

TEST_F(RegistryStoreTest, OpenModesAndKeyPaths) {
    TRegistry Reg;
    // Neither read-only nor writable opening creates a missing key.
    EXPECT_FALSE(Reg.OpenKeyReadOnly("Software\\Missing"));
    EXPECT_FALSE(Reg.OpenKey("Software\\Missing", false));
    EXPECT_FALSE(Reg.KeyExists("Software\\Missing"));
    EXPECT_FALSE(fs::exists(Hkcu() + "/software"));

    ASSERT_TRUE(Reg.CreateKey("Software\\Quill\\Inner"));
    EXPECT_EQ(Reg.CurrentKey(), 0u);  // CreateKey does not open it

    // Relative paths start at the open key, a leading "\" at the root.
    ASSERT_TRUE(Reg.OpenKey("Software", false));
    ASSERT_TRUE(Reg.OpenKey("Quill", false));
    EXPECT_EQ(Reg.CurrentPath(), "Software\\Quill");
    ASSERT_TRUE(Reg.OpenKey("Inner\\", false));
    EXPECT_EQ(Reg.CurrentPath(), "Software\\Quill\\Inner");
    EXPECT_FALSE(Reg.OpenKey("Software", false));  // there is no Inner\Software
    EXPECT_EQ(Reg.CurrentPath(), "Software\\Quill\\Inner");  // a failed open keeps the key
    ASSERT_TRUE(Reg.OpenKey("\\Software", false));
    EXPECT_EQ(Reg.CurrentPath(), "Software");
    Reg.WriteString("Writable", "yes");

    // Read-only: reads work, writes raise, deletes fail.
    ASSERT_TRUE(Reg.OpenKeyReadOnly("\\Software"));
    EXPECT_EQ(Reg.ReadString("Writable"), "yes");
    EXPECT_THROW(Reg.WriteString("Writable", "no"), ERegistryException);
    EXPECT_THROW(Reg.WriteInteger("Number", 1), ERegistryException);
    EXPECT_FALSE(Reg.DeleteValue("Writable"));
    EXPECT_EQ(Reg.ReadString("Writable"), "yes");

    // No key open: reads find nothing, writes raise.
    Reg.CloseKey();
    EXPECT_EQ(Reg.ReadString("Writable"), "");
    EXPECT_FALSE(Reg.ValueExists("Writable"));
    EXPECT_THROW(Reg.WriteString("Writable", "x"), ERegistryException);

    // Another root is another folder.
    Reg.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(Reg.KeyExists("Software"));
    ASSERT_TRUE(Reg.OpenKey("Software", true));
    EXPECT_TRUE(fs::is_directory(Dir / "HKEY_LOCAL_MACHINE/software"));
    Reg.SetRootKey(0x12345);  // not a root
    EXPECT_FALSE(Reg.OpenKey("Software", true));
}

TEST_F(RegistryStoreTest, DeleteValueAndKey) {
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKey("Software\\Quill\\Deep\\Deeper", true));
    Reg.WriteString("V", "1");
    ASSERT_TRUE(Reg.OpenKey("\\Software\\Quill", false));
    Reg.WriteString("Keep", "1");
    EXPECT_TRUE(Reg.DeleteValue("KEEP"));
    EXPECT_FALSE(Reg.ValueExists("Keep"));
    EXPECT_FALSE(Reg.DeleteValue("Keep"));

    EXPECT_TRUE(Reg.DeleteKey("Deep"));  // relative to the open key, with everything below
    EXPECT_FALSE(Reg.KeyExists("Deep"));
    EXPECT_FALSE(Reg.DeleteKey("Deep"));
    EXPECT_FALSE(Reg.DeleteKey("\\"));  // never a root
    // No working files are left behind.
    EXPECT_EQ(ListTree(Hkcu()), (std::vector<std::string>{"software", "software/quill"}));
}

TEST_F(RegistryStoreTest, ReaderNeverSeesHalfAValue) {
    const std::string A(256 * 1024, 'a');
    const std::string B(256 * 1024, 'b');
    TRegistry Writer;
    ASSERT_TRUE(Writer.OpenKey("Software\\Quill", true));
    Writer.WriteString("Big", A);

    std::atomic<bool> Stop{false};
    std::atomic<int> Reads{0}, Torn{0};
    std::thread Reader([&] {
        TRegistry Reg;
        if (!Reg.OpenKeyReadOnly("Software\\Quill")) {
            Torn = -1;
            return;
        }
        while (!Stop.load()) {
            const std::string V = Reg.ReadString("Big");
            if (V != A && V != B) ++Torn;
            ++Reads;
        }
    });
    // Keep writing until the reader has read a good number of times meanwhile (bounded).
    for (int I = 0; I < 2000 && (I < 40 || Reads.load() < 40); ++I)
        Writer.WriteString("Big", I % 2 ? A : B);
    Stop = true;
    Reader.join();
    EXPECT_EQ(Torn.load(), 0);
    EXPECT_GE(Reads.load(), 1);
    EXPECT_EQ(ListTree(Hkcu() + "/software/quill"), std::vector<std::string>{"=big"});
}

// ---- change notification -----------------------------------------------------------------

class RegistryNotifyTest : public RegistryStoreTest {
protected:
    void SetUp() override {
        TRegistry Reg;
        ASSERT_TRUE(Reg.OpenKey("Watched\\Sub", true));
        Reg.WriteString("Old", "1");
        ASSERT_TRUE(Reg.OpenKey("\\Watched", false));
        Reg.WriteString("Old", "1");
    }
    void TearDown() override {
        if (Key) RegCloseKey(Key);
    }
    void Arm(uint32_t Filter, bool Subtree) {
        ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Watched", KEY_READ, &Key), ERROR_SUCCESS);
        ASSERT_EQ(RegNotifyChangeKeyValue(Key, Subtree, Filter, Event, true), ERROR_SUCCESS);
    }
    // Whether the event comes within the wait; a change that does not count must leave it
    // unset for a while.
    bool Signalled(bool Expected) { return Event->WaitFor(Expected ? 10000 : 250); }
    static void Write(const std::string& Key, const std::string& Name) {
        TRegistry Reg;
        ASSERT_TRUE(Reg.OpenKey(Key, true));
        Reg.WriteString(Name, "new");
    }

    HKEY Key = 0;
    std::shared_ptr<TEvent> Event = std::make_shared<TEvent>(true, false);
};

struct TNotifyCase {
    const char* Name;
    uint32_t Filter;
    bool Subtree;
    std::function<void()> Change;
    bool Expected;
};

TEST_F(RegistryNotifyTest, WhatCountsAsAChange) {
    auto Reg = [] { return std::make_shared<TRegistry>(); };
    const std::vector<TNotifyCase> Cases = {
        {"value written", 5, false, [] { Write("Watched", "New"); }, true},
        {"value replaced", 5, false, [] { Write("Watched", "Old"); }, true},
        {"value deleted", 5, false,
         [&] { auto R = Reg(); R->OpenKey("Watched", false); R->DeleteValue("Old"); }, true},
        {"direct subkey added", 5, false, [&] { Reg()->CreateKey("Watched\\Added"); }, true},
        {"direct subkey deleted", 5, false, [&] { Reg()->DeleteKey("Watched\\Sub"); }, true},
        {"watched key deleted", 4, false, [&] { Reg()->DeleteKey("Watched"); }, true},
        {"subkey value, subtree", 5, true, [] { Write("Watched\\Sub", "New"); }, true},
        {"value in a new subkey, subtree, values only", 4, true,
         [] { Write("Watched\\Fresh\\Fresher", "New"); }, true},
        {"subkey value", 5, false, [] { Write("Watched\\Sub", "New"); }, false},
        {"grandchild key added", 5, false, [&] { Reg()->CreateKey("Watched\\Sub\\Deeper"); },
         false},
        {"subkey added, values only", 4, false, [&] { Reg()->CreateKey("Watched\\Added"); },
         false},
        {"value written, subkeys only", 1, false, [] { Write("Watched", "New"); }, false},
        {"value read", 5, false,
         [&] { auto R = Reg(); R->OpenKeyReadOnly("Watched"); R->ReadString("Old"); }, false},
        {"other key", 5, true, [] { Write("Elsewhere", "New"); }, false},
    };
    for (const TNotifyCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        SetUp();
        Arm(C.Filter, C.Subtree);
        C.Change();
        EXPECT_EQ(Signalled(C.Expected), C.Expected);
        if (!C.Expected) {
            // The watch is still alive: a change that counts does signal.
            if (C.Filter & REG_NOTIFY_CHANGE_LAST_SET)
                Write("Watched", "Sentinel");
            else
                TRegistry().CreateKey("Watched\\Sentinel");
            EXPECT_TRUE(Signalled(true));
        }
        RegCloseKey(Key);
        Key = 0;
        Event->ResetEvent();
        TRegistry().DeleteKey("Watched");
        TRegistry().DeleteKey("Elsewhere");
    }
}

TEST_F(RegistryNotifyTest, AtomicWriteSignalsAtTheRenameOnly) {
    Arm(REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, false);
    // The stages of a write done the way the store does it: a hidden temporary file, written
    // and closed, then renamed over the value.
    const std::string Folder = Hkcu() + "/watched";
    WriteTextFile(Folder + "/.tmp.stage", "REG_SZ\nstaged");
    EXPECT_FALSE(Signalled(false));
    fs::rename(Folder + "/.tmp.stage", Folder + "/=old");
    EXPECT_TRUE(Signalled(true));
    TRegistry Reg;
    ASSERT_TRUE(Reg.OpenKeyReadOnly("Watched"));
    EXPECT_EQ(Reg.ReadString("Old"), "staged");
}

TEST_F(RegistryNotifyTest, FiresOnceAndOnClose) {
    Arm(5, false);
    Write("Watched", "First");
    ASSERT_TRUE(Signalled(true));
    // One-shot: once reset, later changes leave it alone until it is armed again.
    Event->ResetEvent();
    Write("Watched", "Second");
    EXPECT_FALSE(Signalled(false));
    ASSERT_EQ(RegNotifyChangeKeyValue(Key, false, 5, Event, true), ERROR_SUCCESS);
    Write("Watched", "Third");
    EXPECT_TRUE(Signalled(true));

    // Closing the key ends a pending notification and signals it.
    Event->ResetEvent();
    ASSERT_EQ(RegNotifyChangeKeyValue(Key, false, 5, Event, true), ERROR_SUCCESS);
    EXPECT_FALSE(Signalled(false));
    EXPECT_EQ(RegCloseKey(Key), ERROR_SUCCESS);
    Key = 0;
    EXPECT_TRUE(Event->IsSet());
}

TEST_F(RegistryNotifyTest, SynchronousWaitReturnsAfterTheChange) {
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Watched", KEY_READ, &Key), ERROR_SUCCESS);
    std::atomic<int32_t> Result{-1};
    std::thread Waiter([&] { Result = RegNotifyChangeKeyValue(Key, false, 4, nullptr, false); });
    // The waiter may not have armed yet: write until it reports (bounded).
    for (int I = 0; I < 200 && Result.load() == -1; ++I) {
        Write("Watched", "Tick");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Waiter.join();
    EXPECT_EQ(Result.load(), ERROR_SUCCESS);
}

TEST_F(RegistryNotifyTest, RefusedRequests) {
    HKEY WriteOnly = 0;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Watched", KEY_WRITE, &WriteOnly), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Watched", KEY_READ, &Key), ERROR_SUCCESS);
    struct TCase {
        const char* Name;
        HKEY Handle;
        uint32_t Filter;
        bool HasEvent;
        int32_t Expected;
    };
    const std::vector<TCase> Cases = {
        {"no notify right", WriteOnly, 5, true, ERROR_ACCESS_DENIED},
        {"unknown handle", 0x4242, 5, true, ERROR_INVALID_HANDLE},
        {"root handle", HKEY_CURRENT_USER, 5, true, ERROR_INVALID_HANDLE},
        {"empty filter", Key, 0, true, ERROR_INVALID_PARAMETER},
        {"unknown filter bit", Key, 0x40, true, ERROR_INVALID_PARAMETER},
        {"asynchronous without event", Key, 5, false, ERROR_INVALID_PARAMETER},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(RegNotifyChangeKeyValue(C.Handle, false, C.Filter,
                                          C.HasEvent ? Event : nullptr, true),
                  C.Expected);
    }
    EXPECT_EQ(RegCloseKey(WriteOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(WriteOnly), ERROR_INVALID_HANDLE);

    // A key deleted while open cannot be watched any more.
    TRegistry().DeleteKey("Watched");
    EXPECT_EQ(RegNotifyChangeKeyValue(Key, false, 5, Event, true), ERROR_KEY_DELETED);
}

}  // namespace
