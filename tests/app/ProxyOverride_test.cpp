// The proxy exceptions kept by the main window: the real window offscreen, a real key store in a
// temporary folder, the real monitor thread, and changes written by the quill-reg process.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/Fm_Main.h"
#include "app/Frm_CommonSettings.h"
#include "host/U_PluginHost.h"
#include "platform/FileSys.h"
#include "platform/Registry.h"
#include "platform/Threads.h"
#include "proxy/ProxyTestSupport.h"
#include "proxy/U_RegistryMonitor.h"
#include "settings/PluginHostName.h"
#include "settings/U_Settings.h"

using namespace apptest;

namespace {

const std::string Name = PluginHostName;
const QString Question = QString::fromUtf8("Добавить криптоплагин в список исключений прокси?");
const QString ChangedQuestion =
    QString::fromUtf8("Изменились настройки исключений прокси.\nДобавить криптоплагин в список исключений прокси?");
const char* const MonitorStarted = "Starting registry monitor...";
const char* const MonitorStopped = "Registry monitor stopped.";
const char* const NotFound = "Domain not found in proxy overrides!";
const char* const Adding = "Adding domain to proxy overrides...";
const char* const NoProxyEnable = "Can not read ProxyEnable, taken as no proxy in use";

std::string Upper(std::string S) {
    for (char& C : S)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return S;
}

size_t Count(const std::string& Text, const std::string& Part) {
    size_t N = 0;
    for (size_t Pos = Text.find(Part); Pos != std::string::npos; Pos = Text.find(Part, Pos + 1)) ++N;
    return N;
}

size_t LogCount(const std::string& Line) { return Count(ReadLogs(LogDir()), Line); }

// The window on a key store of its own, in a fresh folder for every test.
class ProxyOverride : public TMainWindowTest {
protected:
    void SetUp() override {
        static int Serial = 0;
        FStore = RootDir() + "/registry-" + std::to_string(++Serial);
        ForceDirectories(FStore);
        ::setenv("QUILL_REGISTRY_ROOT", FStore.c_str(), 1);
    }
    void TearDown() override {
        TMainWindowTest::TearDown();
        ::unsetenv("QUILL_REGISTRY_ROOT");
    }

    // Writes the Internet settings in this process, while no monitor watches them; a value left
    // out is deleted.
    static void SetInternetSettings(std::optional<int> Enable, std::optional<std::string> Overrides) {
        TRegistry Reg;
        ASSERT_TRUE(Reg.OpenKey(InternetSettingsKey, true));
        if (Enable)
            Reg.WriteInteger("ProxyEnable", *Enable);
        else
            Reg.DeleteValue("ProxyEnable");
        if (Overrides)
            Reg.WriteString("ProxyOverride", *Overrides);
        else
            Reg.DeleteValue("ProxyOverride");
    }
    static std::optional<std::string> StoredOverrides() {
        TRegistry Reg;
        if (!Reg.OpenKeyReadOnly(InternetSettingsKey) || !Reg.ValueExists("ProxyOverride")) return {};
        return Reg.ReadString("ProxyOverride");
    }

    // Starts the window and waits until its monitor watches the key.
    void StartWatching(const std::string& ServerLines = std::string()) {
        const size_t Started = LogCount(MonitorStarted);
        StartWindow(ServerLines);
        ASSERT_NE(Form().RegMonitor(), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return LogCount(MonitorStarted) > Started; }));
    }

    // Another process changes the key.
    static void Tool(const std::vector<std::string>& Args) {
        const TToolResult R = RunQuillReg(Args);
        ASSERT_EQ(R.ExitCode, 0) << R.Err;
    }

    // Serves the main thread's queue, and nothing else, until a queued call ran: after a change,
    // that is the monitor's check, which has then completed.
    static bool ServeReportedChange() {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < Deadline) {
            if (CheckSynchronize()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string FStore;
};

}  // namespace

TEST(AppendPluginHost, SeparatorOnlyWhereTheListLacksOne) {
    struct TCase {
        std::string Overrides;
        std::string Expected;
    };
    const std::vector<TCase> Cases = {
        {"", Name},
        {"a", "a;" + Name},
        {"a;", "a;" + Name},
        {"a;b", "a;b;" + Name},
        {";", ";" + Name},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(TFmMain::AppendPluginHost(Case.Overrides), Case.Expected) << Case.Overrides;
}

TEST_F(ProxyOverride, FirstCheckAsksOnlyWhenAProxyIsInUseAndTheNameIsMissing) {
    // The start phase starts monitoring with its first check.
    SetInternetSettings(0, "");
    {
        TDialogAnswerer Person({{QMessageBox::No, {}, {}}});
        StartWatching();
        EXPECT_TRUE(Person.Seen().empty());
        EXPECT_FALSE(Form().RegMonitor()->Finished());
    }

    // Every later start of monitoring checks the same way.
    struct TCase {
        const char* What;
        bool Key;
        std::optional<int> Enable;
        std::string Overrides;
        bool Asks;
    };
    const std::vector<TCase> Cases = {
        {"no proxy, list without the name", true, 0, "a.example;b.example", false},
        {"only exactly 1 counts", true, 2, "a.example", false},
        {"the name as an entry", true, 1, "<local>;" + Name, false},
        {"the name inside a longer entry", true, 1, "*.x" + Name + "y.example;b", false},
        {"the name in other letter case", true, 1, "a.example;" + Upper(Name), true},
        {"empty list", true, 1, "", true},
        {"ProxyEnable missing", true, std::nullopt, "a.example", false},
        {"no Internet settings key", false, 1, "", false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        Form().StopProxyMonitor();
        ASSERT_EQ(Form().RegMonitor(), nullptr);
        if (Case.Key) {
            SetInternetSettings(Case.Enable, Case.Overrides);
        } else {
            TRegistry Reg;
            ASSERT_TRUE(Reg.DeleteKey(InternetSettingsKey));
        }
        const size_t Warnings = LogCount(NoProxyEnable);
        const size_t NotFounds = LogCount(NotFound);
        TDialogAnswerer Person({{QMessageBox::No, {}, {}}});
        Form().StartProxyMonitor();

        if (Case.Asks) {
            ASSERT_EQ(Person.Seen().size(), 1u);
            // The first check follows no reported change: the question alone.
            EXPECT_EQ(Person.Seen()[0].Text, Question);
            EXPECT_EQ(LogCount(NotFound), NotFounds + 1);
        } else {
            EXPECT_TRUE(Person.Seen().empty());
            EXPECT_EQ(LogCount(NotFound), NotFounds);
        }
        // "No", or no question: the list stays as it was.
        if (Case.Key)
            EXPECT_EQ(StoredOverrides(), Case.Overrides);
        else
            EXPECT_EQ(StoredOverrides(), std::nullopt);
        EXPECT_EQ(LogCount(NoProxyEnable), Warnings + (Case.Enable ? 0 : 1));
        // Monitoring starts in every case; without the key the monitor ends at once.
        ASSERT_NE(Form().RegMonitor(), nullptr);
        if (!Case.Key) {
            EXPECT_TRUE(WaitUntil([&] { return Form().RegMonitor()->Finished(); }));
        }
    }
}

TEST_F(ProxyOverride, YesAppendsTheNameAndTheFollowingChangeStaysSilent) {
    struct TCase {
        std::string Overrides;
        std::string Expected;
    };
    const std::vector<TCase> Cases = {
        {"", Name},
        {"a", "a;" + Name},
        {"a;", "a;" + Name},
        {"a;b", "a;b;" + Name},
    };
    SetInternetSettings(0, "");
    StartWatching();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE("list '" + Case.Overrides + "'");
        Form().StopProxyMonitor();
        SetInternetSettings(1, Case.Overrides);
        const size_t Adds = LogCount(Adding);
        const size_t Starts = LogCount(MonitorStarted);
        TDialogAnswerer Person({{QMessageBox::Yes, {}, {}}, {QMessageBox::Yes, {}, {}}});
        Form().StartProxyMonitor();
        ASSERT_EQ(Person.Seen().size(), 1u);
        EXPECT_EQ(StoredOverrides(), Case.Expected);
        EXPECT_TRUE(InOrder(ReadLogs(LogDir()), {NotFound, Adding}));
        EXPECT_EQ(LogCount(Adding), Adds + 1);

        // The next change of the key finds the name: no question, nothing appended again.
        ASSERT_TRUE(WaitUntil([&] { return LogCount(MonitorStarted) > Starts; }));
        Tool({"set-sz", InternetSettingsKey, "ProxyServer", "proxy.example:3128"});
        ASSERT_TRUE(ServeReportedChange());
        EXPECT_EQ(Person.Seen().size(), 1u);
        EXPECT_EQ(StoredOverrides(), Case.Expected);
        EXPECT_FALSE(Form().RegMonitor()->Finished());
    }
}

TEST_F(ProxyOverride, NoWritesNothingAndTheNextChangeAsksAgainWithTheChangedLine) {
    SetInternetSettings(1, "a.example;b.example");
    TDialogAnswerer Person({{QMessageBox::No, {}, {}}, {QMessageBox::Yes, {}, {}}});
    StartWatching();
    ASSERT_EQ(Person.Seen().size(), 1u);
    EXPECT_EQ(Person.Seen()[0].Text, Question);
    EXPECT_EQ(StoredOverrides(), "a.example;b.example");

    // The refusal is not remembered: another program's change brings the question back.
    Tool({"set-sz", InternetSettingsKey, "ProxyOverride", "a.example;b.example;c.example"});
    ASSERT_TRUE(WaitUntil([&] { return Person.Seen().size() == 2; }));
    EXPECT_EQ(Person.Seen()[1].Text, ChangedQuestion);
    // Asked from the tray: the window stood behind the question and is hidden again.
    EXPECT_TRUE(Person.Seen()[1].MainWindowVisible);
    EXPECT_TRUE(WaitUntil([&] { return StoredOverrides() == "a.example;b.example;c.example;" + Name; }));
    EXPECT_TRUE(WaitUntil([&] { return Form().IsHidden(); }));
    EXPECT_FALSE(Form().RegMonitor()->Finished());
}

TEST_F(ProxyOverride, ListChangedWhileTheQuestionIsOpenIsKept) {
    SetInternetSettings(1, "a.example");
    TDialogAnswerer Person({{QMessageBox::Yes, {}, {}}});
    Person.OnSeen = [](const TSeenDialog&) {
        Tool({"set-sz", InternetSettingsKey, "ProxyOverride", "a.example;new.example"});
    };
    StartWindow();
    ASSERT_EQ(Person.Seen().size(), 1u);
    EXPECT_EQ(StoredOverrides(), "a.example;new.example;" + Name);
}

TEST_F(ProxyOverride, MissingProxyEnableDuringMonitoringKeepsTheMonitorRunning) {
    SetInternetSettings(1, "a;" + Name);
    TDialogAnswerer Person({{QMessageBox::No, {}, {}}});
    StartWatching();
    const size_t Warnings = LogCount(NoProxyEnable);

    Tool({"delete-value", InternetSettingsKey, "ProxyEnable"});
    ASSERT_TRUE(ServeReportedChange());
    EXPECT_EQ(LogCount(NoProxyEnable), Warnings + 1);
    EXPECT_TRUE(Person.Seen().empty());
    EXPECT_FALSE(Form().RegMonitor()->Finished());

    // Still watching: the proxy coming back with the name gone asks.
    Tool({"set-sz", InternetSettingsKey, "ProxyOverride", "a"});
    Tool({"set-dword", InternetSettingsKey, "ProxyEnable", "1"});
    ASSERT_TRUE(WaitUntil([&] { return Person.Seen().size() == 1; }));
    EXPECT_EQ(Person.Seen()[0].Text, ChangedQuestion);
    EXPECT_EQ(StoredOverrides(), "a");
}

TEST_F(ProxyOverride, SwitchStopsAndStartsMonitoringAndSavesOnlyTheGeneralValues) {
    SetInternetSettings(0, "a");
    TDialogAnswerer Person({{QMessageBox::No, {}, {}}, {QMessageBox::No, {}, {}}});
    StartWatching("Domains=a.example");
    ASSERT_TRUE(Form().chk_DynamicOption->isChecked());
    const size_t Stops = LogCount(MonitorStopped);

    // Unticking stops the monitor at once and saves the switch, and only the general values:
    // a domain typed into the page stays out of the file.
    Form().Frm_Server->memo_Domains->setPlainText(QStringLiteral("a.example\nb.example"));
    Form().chk_DynamicOption->click();
    EXPECT_EQ(Form().RegMonitor(), nullptr);
    EXPECT_EQ(LogCount(MonitorStopped), Stops + 1);
    std::string Ini = IniFileText();
    EXPECT_NE(Ini.find("ProxyMonitor=0"), std::string::npos) << Ini;
    EXPECT_NE(Ini.find("Domains=a.example\n"), std::string::npos) << Ini;
    EXPECT_FALSE(PluginHost->Settings().ProxyMonitor());
    EXPECT_TRUE(Person.Seen().empty());

    // Ticking checks at once (a proxy came on meanwhile) and starts watching again.
    SetInternetSettings(1, "a");
    const size_t Starts = LogCount(MonitorStarted);
    Form().chk_DynamicOption->click();
    ASSERT_EQ(Person.Seen().size(), 1u);
    EXPECT_EQ(Person.Seen()[0].Text, Question);
    ASSERT_NE(Form().RegMonitor(), nullptr);
    Ini = IniFileText();
    EXPECT_NE(Ini.find("ProxyMonitor=1"), std::string::npos) << Ini;
    ASSERT_TRUE(WaitUntil([&] { return LogCount(MonitorStarted) > Starts; }));
    Tool({"set-sz", InternetSettingsKey, "ProxyOverride", "b"});
    ASSERT_TRUE(WaitUntil([&] { return Person.Seen().size() == 2; }));
    EXPECT_EQ(Person.Seen()[1].Text, ChangedQuestion);

    // The window's stop sequence stops the monitor.
    const size_t StopsBefore = LogCount(MonitorStopped);
    TearDown();
    EXPECT_EQ(LogCount(MonitorStopped), StopsBefore + 1);
}

TEST_F(ProxyOverride, ChangeReportedWhileStoppingAsksNothing) {
    SetInternetSettings(1, Name);
    TDialogAnswerer Person({{QMessageBox::Yes, {}, {}}});
    StartWatching();
    // The change is reported, but the main thread does not serve it before the switch is
    // unticked: the stop's wait runs the check, which must not ask any more.
    Tool({"set-sz", InternetSettingsKey, "ProxyOverride", "a"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Form().chk_DynamicOption->click();
    EXPECT_EQ(Form().RegMonitor(), nullptr);
    EXPECT_TRUE(Person.Seen().empty());
    EXPECT_EQ(StoredOverrides(), "a");
}

TEST_F(ProxyOverride, SettingTheBoxFromTheSettingsNeitherStartsNorStops) {
    // A proxy without the name: any check would ask.
    SetInternetSettings(1, "a");
    TDialogAnswerer Person({{QMessageBox::No, {}, {}}});
    StartWindow("ProxyMonitor=0");
    EXPECT_FALSE(Form().chk_DynamicOption->isChecked());
    EXPECT_EQ(Form().RegMonitor(), nullptr);
    const std::string Ini = IniFileText();

    // The defaults turn the setting on and tick the box from it: the two agree, so monitoring
    // stays off until the user clicks, and nothing is saved.
    Form().btn_Defaults->click();
    EXPECT_TRUE(Form().chk_DynamicOption->isChecked());
    EXPECT_EQ(Form().RegMonitor(), nullptr);
    EXPECT_TRUE(Person.Seen().empty());
    EXPECT_EQ(IniFileText(), Ini);
}
