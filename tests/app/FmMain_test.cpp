// The main window driven as a user and the program would drive it, on real servers with the
// well-behaved test plug-in beside the test binary.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <thread>

#include "app/AppTestSupport.h"
#include "app/Fm_Main.h"
#include "app/Frm_CommonSettings.h"
#include "host/U_PluginHost.h"
#include "platform/DateTime.h"
#include "platform/FileSys.h"
#include "settings/U_Settings.h"

using namespace apptest;

namespace {

// Adds nothing to the fixture; the separate name only groups these tests.
class MainWindow : public TMainWindowTest {};

// A fixed clock for the tray timer; restored at the end of the scope.
class TFixedClock {
public:
    // Installs a clock that returns FNow until the destructor removes it again. FNow is atomic so
    // that Set and reads through the installed function never race.
    explicit TFixedClock(TDateTime Start) : FNow(Start) {
        SetClockForTesting([this] { return FNow.load(); });
    }
    ~TFixedClock() { SetClockForTesting(nullptr); }
    void Set(TDateTime Value) { FNow = Value; }

private:
    std::atomic<TDateTime> FNow;
};

// One second as a fraction of a day, the unit TDateTime counts in here; Ago * OneSecond turns the
// seconds of a case into that unit.
constexpr TDateTime OneSecond = 1.0 / 86400.0;

// toStdString encodes as UTF-8, so the Cyrillic labels compare with the UTF-8 literals below.
std::string Utf8(const QString& S) { return S.toStdString(); }

}  // namespace

// The window starts hidden and error-free, with the host running.
TEST_F(MainWindow, StartWithAllChecksPassingHidesTheWindowAndShowsTheStatus) {
    StartWindow();
    EXPECT_FALSE(Form().isVisible());
    EXPECT_TRUE(Form().IsHidden());
    EXPECT_FALSE(Form().ErrorShown());
    // The test's ports differ from the default ports, which opens the settings page.
    EXPECT_TRUE(Form().PageTabsVisible());
    EXPECT_TRUE(PluginHost->IsRunning());
    // No page has connected yet: the icon waits, the tray timer runs.
    EXPECT_FALSE(Form().TrayIcon->isVisible());
    EXPECT_TRUE(Form().timer_Tray->isActive());

    const std::string Status = Utf8(Form().memo_Status->toPlainText());
    // The labels must appear in this order, with the ports shown as "Порты: <HTTP> / <HTTPS>".
    EXPECT_TRUE(InOrder(Status, {"Путь к хост-приложению: ", "Режим: HTTP/HTTPS",
                                 "Порты: " + std::to_string(FHttpPort) + " / " + std::to_string(FHttpsPort),
                                 "Библиотека: ", "libnpQuillPlugin.so"}))
        << Status;
    EXPECT_EQ(Status.find('\r'), std::string::npos);
    EXPECT_EQ(Form().windowTitle(), QStringLiteral("Quill Plugin Host"));
    EXPECT_EQ(Form().TrayIcon->toolTip(), QStringLiteral("Quill Plugin Host"));
}

// TearDown is called by hand between the two StartWindow calls; the fixture's own TearDown at the
// end then finds no window.
TEST_F(MainWindow, DeveloperModeAndChangedSettingsOpenTheSettingsPage) {
    // Developer mode: settings page and tray icon at once, no idle hiding.
    StartWindow("DevMode=1");
    EXPECT_TRUE(Form().PageTabsVisible());
    EXPECT_TRUE(Form().TrayIcon->isVisible());
    EXPECT_FALSE(Form().timer_Tray->isActive());
    EXPECT_TRUE(Form().chk_DynamicOption->isVisibleTo(Form().tab_Settings));
    EXPECT_EQ(Form().chk_DynamicOption->text(), QString::fromUtf8("Проверять исключения прокси"));
    TearDown();

    // Otherwise the page is reachable exactly while a setting differs from its default.
    StartWindow();
    THostSettings& Settings = PluginHost->Settings();
    struct TCase {
        const char* Name;
        std::function<void()> Change;
        bool Tabs;
    };
    const std::vector<TCase> Cases = {
        {"all defaults", [] {}, false},
        {"idle time", [&] { Settings.SetIdleTime(5); }, true},
        {"proxy monitor off", [&] { Settings.SetProxyMonitor(false); }, true},
        {"HTTP port", [&] { Settings.Server_RPC().SetPort(8080); }, true},
        {"HTTPS port", [&] { Settings.Server_SSL().SetPort(8443); }, true},
        {"log file does not count", [&] { Settings.SetLogFileName("/tmp/x.log"); }, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case starts from all defaults and changes exactly one setting.
        // ApplyDevModeUi(false) then works out again whether the page tabs show. Changing the log
        // file name must not reveal them.
        Settings.SetDefaults();
        Case.Change();
        Form().ApplyDevModeUi(false);
        EXPECT_EQ(Form().PageTabsVisible(), Case.Tabs);
        EXPECT_FALSE(Form().TrayIcon->isVisible());
    }
}

// When a connection lies within the idle time, the icon shows and the timer interval becomes idle
// time × 1000. Otherwise the icon hides and the interval is 1000. For example, with idle 5 a
// connection 3 s ago gives visible and 5000, 6 s ago gives hidden and 1000, and 5.9 s still counts
// as in use. With an empty field the stored 7 applies.
TEST_F(MainWindow, TrayTimerShowsTheIconWhilePagesUseTheHost) {
    StartWindow("IdleTime=7");
    const TDateTime T0 = EncodeDateTime(2024, 3, 1, 12, 0, 0, 0);
    TFixedClock Clock(T0);

    struct TCase {
        const char* Name;
        QString Idle;        // text of edt_HideIcon
        bool Connect;        // a connection is made before the tick (none can be undone)
        double Ago;          // seconds between that connection and the tick
        bool Visible;
        int Interval;
        bool Active;
    };
    // The cases without a connection come first: nothing resets the time of the last one.
    const std::vector<TCase> Cases = {
        {"always shown, no connection yet", "0", false, 0, true, 1000, true},
        {"no connection yet: waits", "5", false, 0, false, 1000, true},
        {"negative idle time, no connection yet: waits", "-3", false, 0, false, 1000, true},
        {"in use", "5", true, 3, true, 5000, true},
        {"exactly the idle time is still in use", "5", true, 5.9, true, 5000, true},
        {"idle", "5", true, 6, false, 1000, true},
        {"connection an hour ahead (clock set back)", "5", true, -3600, false, 1000, true},
        {"always shown after a connection: the timer stops", "0", true, 2, true, 1000, false},
        {"negative idle time: hidden, the timer stops", "-3", true, 1, false, 1000, false},
        {"empty field: the stored idle time (7)", "", true, 6, true, 7000, true},
        {"empty field, idle beyond the stored time", "", true, 8, false, 1000, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Without a connection the icon keeps its state; with one it must change to pass.
        Form().TrayIcon->setVisible(Case.Connect && !Case.Visible);
        Form().timer_Tray->setInterval(1000);
        Form().edt_HideIcon->setText(Case.Idle);
        if (Case.Connect) {
            // The clock is moved back by Ago while the connection is recorded, then returns to T0
            // for the tick. A negative Ago places the connection an hour in the future.
            Clock.Set(T0 - Case.Ago * OneSecond);
            PluginHost->UpdateLastConnect(nullptr);
        }
        Clock.Set(T0);
        Form().EOnTimer(Form().timer_Tray);
        EXPECT_EQ(Form().TrayIcon->isVisible(), Case.Visible);
        EXPECT_EQ(Form().timer_Tray->interval(), Case.Interval);
        EXPECT_EQ(Form().timer_Tray->isActive(), Case.Active);
    }
}

// In the error state the tick stops the timer and keeps the red icon. In developer mode the timer
// does not run after start, so it is started by hand to see the tick stop it.
TEST_F(MainWindow, TrayTimerStopsInErrorStateAndDeveloperMode) {
    StartWindow();
    Form().ShowErrorIcon();
    EXPECT_TRUE(Form().TrayIcon->isVisible());
    Form().EOnTimer(Form().timer_Tray);
    EXPECT_FALSE(Form().timer_Tray->isActive());
    EXPECT_TRUE(Form().TrayIcon->isVisible()) << "the error icon stays";
    EXPECT_GT(TrayIconRedShare(Form()), 0.3);
    TearDown();

    StartWindow("DevMode=1");
    Form().timer_Tray->start();
    Form().EOnTimer(Form().timer_Tray);
    EXPECT_FALSE(Form().timer_Tray->isActive());
    EXPECT_TRUE(Form().TrayIcon->isVisible());
}

// A real GET is the connection here. The wait covers the time until the host reports a last
// connection, which may come after the reply has arrived.
TEST_F(MainWindow, ARealConnectionShowsTheIconAtTheNextTick) {
    StartWindow("IdleTime=5");
    Form().EOnTimer(Form().timer_Tray);
    EXPECT_FALSE(Form().TrayIcon->isVisible());
    EXPECT_EQ(HttpRequest(FHttpPort, "GET / HTTP/1.0\r\n\r\n"), 200);
    ASSERT_TRUE(WaitUntil([] { return PluginHost->LastConnect() > 0; }));
    Form().EOnTimer(Form().timer_Tray);
    EXPECT_TRUE(Form().TrayIcon->isVisible());
    EXPECT_EQ(Form().timer_Tray->interval(), 5000);
    EXPECT_EQ(TrayIconRedShare(Form()), 0.0) << "the program's own icon";
}

// Emitting aboutToShow and activated directly acts out opening the menu and double-clicking the
// icon without any real input. Whether the double click opens the window depends on the enabled
// state that mnu_Show got at the last popup.
TEST_F(MainWindow, TrayMenuDecidesWhetherADoubleClickOpensTheWindow) {
    StartWindow();
    auto Popup = [&] { QMetaObject::invokeMethod(Form().TrayMenu, "aboutToShow"); };
    auto DoubleClick = [&] {
        QMetaObject::invokeMethod(Form().TrayIcon, "activated",
                                  Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::DoubleClick));
    };
    // Never opened: the item is enabled, a double click opens the window.
    DoubleClick();
    EXPECT_TRUE(Form().isVisible());
    EXPECT_FALSE(Form().IsHidden());
    EXPECT_TRUE(Form().windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // The menu opened while the window is shown disables "Открыть".
    Popup();
    EXPECT_FALSE(Form().mnu_Show->isEnabled());
    Form().btn_Hide->click();
    EXPECT_TRUE(Form().IsHidden());
    EXPECT_FALSE(Form().windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    DoubleClick();
    EXPECT_TRUE(Form().IsHidden()) << "the disabled item ignores the double click";

    Popup();
    EXPECT_TRUE(Form().mnu_Show->isEnabled());
    DoubleClick();
    EXPECT_TRUE(Form().isVisible());
    // The items and their order.
    const QList<QAction*> Items = Form().TrayMenu->actions();
    ASSERT_EQ(Items.size(), 4);
    EXPECT_EQ(Items[0]->objectName(), QStringLiteral("mnu_Show"));
    EXPECT_EQ(Items[1]->text(), QString::fromUtf8("Журналы"));
    EXPECT_TRUE(Items[2]->isSeparator());
    EXPECT_EQ(Items[3]->text(), QString::fromUtf8("Выход"));
    EXPECT_EQ(Form().TrayMenu->defaultAction(), Form().mnu_Show);
}

// Only Ctrl+Alt+D reveals the tabs, with or without Shift. The tab bar is hidden again before each
// case, so every case starts from a hidden bar.
TEST_F(MainWindow, CtrlAltDRevealsTheSettingsPage) {
    struct TCase {
        Qt::KeyboardModifiers Modifiers;
        int Key;
        bool Reveals;
    };
    const std::vector<TCase> Cases = {
        {Qt::NoModifier, Qt::Key_D, false},
        {Qt::ControlModifier, Qt::Key_D, false},
        {Qt::AltModifier, Qt::Key_D, false},
        {Qt::ControlModifier | Qt::AltModifier, Qt::Key_E, false},
        {Qt::ControlModifier | Qt::AltModifier, Qt::Key_D, true},
        {Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, Qt::Key_D, true},
    };
    StartWindow();
    Form().ShowMainWindow();
    for (const TCase& Case : Cases) {
        // As after a start with default settings.
        Form().pCtrl_Host->tabBar()->hide();
        // The key goes to a control; the window sees it first.
        Form().memo_Status->setFocus();
        QTest::keyClick(Form().memo_Status, static_cast<Qt::Key>(Case.Key), Case.Modifiers);
        EXPECT_EQ(Form().PageTabsVisible(), Case.Reveals) << int(Case.Modifiers) << " " << Case.Key;
    }
}

// Closing is refused and only hides the window. Minimising also hides it and resets the window
// state, and the host keeps running.
TEST_F(MainWindow, ClosingOrMinimisingOnlyHidesTheWindow) {
    StartWindow();
    Form().ShowMainWindow();
    ASSERT_TRUE(Form().isVisible());
    EXPECT_FALSE(Form().close());
    EXPECT_FALSE(Form().isVisible());
    EXPECT_TRUE(Form().IsHidden());

    Form().ShowMainWindow();
    Form().setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(WaitUntil([&] { return Form().IsHidden(); }, 2000));
    EXPECT_FALSE(Form().isVisible());
    EXPECT_EQ(Form().windowState(), Qt::WindowNoState);
    EXPECT_TRUE(PluginHost->IsRunning());
}

// The defaults button resets the controls and the settings in memory. The domains list and the INI
// file stay as they were.
TEST_F(MainWindow, DefaultsComeBackIntoTheControlsButNotIntoTheFile) {
    StartWindow("IdleTime=42\nProxyMonitor=0\nDomains=a.example");
    EXPECT_EQ(Form().edt_HideIcon->text(), QStringLiteral("42"));
    EXPECT_FALSE(Form().chk_DynamicOption->isChecked());
    const std::string Before = IniFileText();

    Form().btn_Defaults->click();
    EXPECT_EQ(Form().edt_HideIcon->text(), QStringLiteral("300"));
    EXPECT_TRUE(Form().chk_DynamicOption->isChecked());
    EXPECT_EQ(Form().Frm_Server->memo_Domains->toPlainText(), QStringLiteral("a.example"));
    EXPECT_EQ(PluginHost->Settings().IdleTime(), 300);
    EXPECT_EQ(IniFileText(), Before);
}

// Saving the page writes only the domain list; a domain with a blank is written in quotes.
// Toggling the proxy switch writes the general section, including the idle time typed in, and an
// emptied idle field keeps the value stored before.
TEST_F(MainWindow, SettingsPageSavesTheDomainsAndTheProxySwitch) {
    StartWindow("IdleTime=42");
    Form().Frm_Server->memo_Domains->setPlainText(QStringLiteral("a.example\nb.example\nwith blank\n"));
    Form().edt_HideIcon->setText(QStringLiteral("9"));
    Form().Frm_Server->btn_Save->click();
    std::string Ini = IniFileText();
    EXPECT_NE(Ini.find("Domains=a.example;b.example;\"with blank\""), std::string::npos) << Ini;
    // Only the domain section is written: the idle time typed in stays out of the file.
    EXPECT_NE(Ini.find("IdleTime=42"), std::string::npos) << Ini;
    EXPECT_EQ(Ini.find("IdleTime=9"), std::string::npos) << Ini;

    // The proxy switch takes the page's values into the general section.
    Form().chk_DynamicOption->setChecked(false);
    Ini = IniFileText();
    EXPECT_NE(Ini.find("ProxyMonitor=0"), std::string::npos) << Ini;
    EXPECT_NE(Ini.find("IdleTime=9"), std::string::npos) << Ini;
    EXPECT_FALSE(PluginHost->Settings().ProxyMonitor());

    // An emptied idle-time field keeps the stored value.
    Form().edt_HideIcon->clear();
    Form().chk_DynamicOption->setChecked(true);
    Ini = IniFileText();
    EXPECT_NE(Ini.find("IdleTime=9"), std::string::npos) << Ini;
    EXPECT_NE(Ini.find("ProxyMonitor=1"), std::string::npos) << Ini;
}

// The desktop's file handler is replaced by the catcher, so the test can see which folder would
// open. A stored name with no folder part, or an empty name, opens nothing.
TEST_F(MainWindow, LogsMenuOpensTheStoredLogFolder) {
    StartWindow();
    TUrlCatcher Catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &Catcher, "Open");
    struct TCase {
        std::string LogFileName;
        QString Opened;  // empty: nothing is opened
    };
    const std::vector<TCase> Cases = {
        {LogDir() + "/sub/host.log", QString::fromStdString(LogDir() + "/sub")},
        // As stored: path variables are not expanded, backslashes are separators.
        {"%Temp%\\Quill\\host.log", QStringLiteral("%Temp%/Quill")},
        {"host.log", QString()},
        {"", QString()},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.LogFileName);
        Catcher.Urls.clear();
        PluginHost->Settings().SetLogFileName(Case.LogFileName);
        Form().mnu_Logs->trigger();
        if (Case.Opened.isEmpty()) {
            EXPECT_TRUE(Catcher.Urls.isEmpty());
        } else {
            ASSERT_EQ(Catcher.Urls.size(), 1);
            EXPECT_EQ(Catcher.Urls[0], QUrl::fromLocalFile(Case.Opened));
        }
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// ---- Questions from connection threads ------------------------------------------------------

namespace {

// The body "ping" is exactly the 4 bytes that Content-Length announces.
std::string PostFrom(const std::string& Origin, const std::string& Referer) {
    return "POST / HTTP/1.0\r\nOrigin: " + Origin + "\r\nReferer: " + Referer +
           "\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nping";
}

}  // namespace

// The request runs on its own thread because the question is shown on the main thread. WaitUntil
// serves the event loop so the answerer's timer can fire. Status stays 0 until the exchange ends;
// a failure gives -1. The later request names the origin without its port and is still trusted
// without a second question.
TEST_F(MainWindow, NewDomainQuestionFromAConnectionThread) {
    struct TCase {
        QMessageBox::StandardButton Answer;
        bool WindowShownBefore;
        int Status;
        bool Added;
    };
    const std::vector<TCase> Cases = {
        {QMessageBox::Yes, false, 200, true},
        {QMessageBox::No, false, 403, false},
        {QMessageBox::Yes, true, 200, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(testing::Message() << "answer " << int(Case.Answer) << ", shown " << Case.WindowShownBefore);
        StartWindow("IdleTime=300");
        if (Case.WindowShownBefore) Form().ShowMainWindow();
        const std::string IniBefore = IniFileText();

        // One answer, pressed on the first box that appears. Each case starts its own window and
        // tears it down at the end.
        TDialogAnswerer Person({{Case.Answer, {}, {}}});
        std::atomic<int> Status{0};
        std::thread Page([&] {
            Status = HttpRequest(FHttpPort, PostFrom("https://bank.example:8443", "https://bank.example:8443/pay?x=1"));
        });
        EXPECT_TRUE(WaitUntil([&] { return Status.load() != 0; }, 15000));
        Page.join();

        EXPECT_EQ(Status.load(), Case.Status);
        ASSERT_EQ(Person.Seen().size(), 1u);
        const TSeenDialog& Seen = Person.Seen()[0];
        EXPECT_EQ(Seen.Text, QString::fromUtf8("Страница \"https://bank.example:8443/pay?x=1\" пытается получить "
                                               "доступ к крипто-плагину.\nРазрешить и добавить домен "
                                               "\"bank.example:8443\" в список доверенных?"));
        EXPECT_EQ(Seen.Icon, QMessageBox::Question);
        // Behind the question the window is shown; afterwards it is as it was.
        EXPECT_TRUE(Seen.MainWindowVisible);
        EXPECT_EQ(Form().isVisible(), Case.WindowShownBefore);
        EXPECT_EQ(Form().IsHidden(), !Case.WindowShownBefore);

        const QString Memo = Form().Frm_Server->memo_Domains->toPlainText();
        const std::string Ini = IniFileText();
        if (Case.Added) {
            EXPECT_EQ(Memo, QStringLiteral("bank.example:8443"));
            EXPECT_NE(Ini.find("Domains=bank.example:8443"), std::string::npos) << Ini;
            // Only the domain section was written.
            EXPECT_EQ(Ini.find("ProxyMonitor"), std::string::npos) << Ini;
            // The next request of that page is trusted without a question.
            EXPECT_EQ(HttpRequest(FHttpPort, PostFrom("https://bank.example", "")), 200);
            EXPECT_EQ(Person.Seen().size(), 1u);
        } else {
            EXPECT_TRUE(Memo.isEmpty());
            EXPECT_EQ(Ini, IniBefore);
        }
        TearDown();
    }
}

// Not a check: pictures of both pages for a person to look at. Runs only when asked for, e.g.
//   QUILL_SCREENSHOT_DIR=/tmp/shots QT_QPA_PLATFORM=xcb xvfb-run -a
//     build/tests/test_app --gtest_filter='*Screenshots*'
TEST_F(MainWindow, Screenshots) {
    const char* Dir = std::getenv("QUILL_SCREENSHOT_DIR");
    // Skips unless a folder for the pictures is given.
    if (!Dir || !*Dir) GTEST_SKIP() << "QUILL_SCREENSHOT_DIR is not set";
    StartWindow("DevMode=1\nDomains=bank.example;pay.bank.example:8443");
    Form().ShowMainWindow();
    Pump(300);
    ForceDirectories(Dir);
    Form().pCtrl_Host->setCurrentIndex(0);
    Pump(100);
    EXPECT_TRUE(Form().grab().save(QString::fromUtf8(Dir) + "/status.png"));
    Form().pCtrl_Host->setCurrentIndex(1);
    Pump(100);
    EXPECT_TRUE(Form().grab().save(QString::fromUtf8(Dir) + "/settings.png"));
}

// The single shot fires once exec has started its loop. The Limit timer ends the loop with 98
// after 10 s, so a hang fails the test instead of blocking it. After exec returns 0, both the tray
// icon object and the form's pointer to it must be gone.
TEST_F(MainWindow, ExitItemRemovesTheTrayIconBeforeTheProgramEnds) {
    StartWindow("DevMode=1");
    ASSERT_TRUE(Form().TrayIcon->isVisible());
    QTimer::singleShot(0, [&] { Form().mnu_Exit->trigger(); });
    QTimer Limit;
    Limit.setSingleShot(true);
    QObject::connect(&Limit, &QTimer::timeout, [] { QCoreApplication::exit(98); });
    Limit.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(Form().findChild<QSystemTrayIcon*>(), nullptr);
    EXPECT_EQ(Form().TrayIcon, nullptr);
    // The window lets itself be closed now, and its stop sequence copes without the icon.
    EXPECT_TRUE(Form().close());
}
