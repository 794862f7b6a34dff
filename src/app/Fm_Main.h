#pragma once
// The main window: status and settings pages, the tray icon with its menu and idle hiding, the
// start and stop sequences of the whole program, and the questions asked on behalf of the
// servers' connection threads.
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/SysBase.h"

class QAction;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class TFrmCommonSettings;
class TRegMonThread;
class TUniqueInstance;

// The title of the application: the window's caption and the tray icon's hint.
inline constexpr const char* AppTitle = "Quill Plugin Host";

// The current user's Internet settings key, below HKEY_CURRENT_USER (the trailing backslash
// belongs to it). Its text value "ProxyOverride" lists the host names that bypass the proxy,
// separated by ";"; its 32-bit value "ProxyEnable" is 1 while a proxy is in use.
// On Linux the key lives in the host's own per-user key store and no other program reads it:
// it is the host's own bypass list, kept under this name and layout so that desktop
// integrations which route the browser through a proxy can take the plugin host name from it.
inline constexpr const char* InternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

class TFmMain : public QWidget, public TObject {
    Q_OBJECT
public:
    // Creates the window and runs the start sequence (FormCreate). Unique, when given, is the
    // single-instance guard whose messages from later instances this window handles.
    explicit TFmMain(TUniqueInstance* Unique = nullptr, QWidget* Parent = nullptr);
    // Runs the stop sequence (FormDestroy).
    ~TFmMain() override;

    // ---- Components --------------------------------------------------------------------------
    QPushButton* btn_Hide;
    QCheckBox* chk_DynamicOption;
    QLineEdit* edt_HideIcon;
    TFrmCommonSettings* Frm_Server;
    QGroupBox* grp_Domains;
    QGroupBox* grp_Icon;
    QLabel* lbl_HideIcon;
    QPlainTextEdit* memo_Status;
    QAction* mnu_Logs;
    QFrame* pnl_Hide;
    QTabWidget* pCtrl_Host;
    QWidget* tab_Settings;
    QWidget* tab_Status;
    QPushButton* btn_Defaults;
    QAction* sep_1;
    QAction* mnu_Show;
    QAction* mnu_Exit;
    QTimer* timer_Tray;
    QTimer* timer_Start;
    QMenu* TrayMenu;
    QSystemTrayIcon* TrayIcon;  // null once "Выход" has removed it
    TUniqueInstance* Unique;

    // ---- Window operations -------------------------------------------------------------------
    void ShowMainWindow();
    void HideMainWindow();
    void ShowErrorIcon();
    void RefreshStatus();
    // The window counts as hidden while it is kept out of the task bar.
    bool IsHidden() const { return !FShowInTaskBar; }
    bool ErrorShown() const { return FErrorShown; }
    bool PageTabsVisible() const;

    // ---- Trusted-domain prompt and settings page -----------------------------------------------
    // Any thread: asks a yes/no question through a thread dialog; true for yes.
    bool AskYesNo(const std::string& Text);
    bool ConfirmDomainAccess(const std::string& APage, const std::string& ADomain);
    void DomainListChanged();
    void BeforeThreadDialog();
    void AfterThreadDialog();
    void BindHostEvents();
    void UnbindHostEvents();
    void LoadSettingsToUi();
    void SaveUiToSettings();

    // ---- Proxy exceptions --------------------------------------------------------------------
    // Main thread. Makes sure that the plugin host name bypasses the user's proxy: when a proxy
    // is in use and "ProxyOverride" lacks the name, asks the user and, on consent, appends it.
    // Sender is null for the check made when monitoring starts, the monitor after a change.
    void CheckProxyOverride(TObject* Sender);
    // The bypass list with the plugin host name appended, after a ";" unless the list is empty
    // or already ends with one.
    static std::string AppendPluginHost(const std::string& Overrides);
    // Checks once and starts watching the Internet settings key; nothing when already watching.
    void StartProxyMonitor();
    // Stops the monitor and waits for its end, serving the main thread's queue meanwhile.
    void StopProxyMonitor();
    // The running monitor, or null while proxy monitoring is off.
    const TRegMonThread* RegMonitor() const { return FRegMonitor; }

    // ---- Handlers ----------------------------------------------------------------------------
    void EOnClick(QObject* Sender);
    void EOnTimer(QObject* Sender);
    void EOnPopup(QObject* Sender);
    void EOnDblClick(QObject* Sender);
    void EOnOtherInstance(QObject* Sender, int ParamCount, const std::vector<std::string>& Parameters);
    // The key handler of the window (it sees key presses before its controls).
    void FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
    void AppDeactivate();
    // Developer mode and changed settings decide whether the page tabs are shown (First: the
    // call before the plugin host exists).
    void ApplyDevModeUi(bool First);

    // The text of the tray icon's prompt for a new domain.
    static std::string DomainPromptText(const std::string& APage, const std::string& ADomain);

protected:
    void closeEvent(QCloseEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void CreateComponents();
    void InitTrayIcon();
    void InitForm();
    void CreateHost();
    void StartHost();
    void CheckStep(bool Result);
    void ShutdownHost();
    void SetPageTabsVisible(bool Visible);
    // The form that counts as active for a question: the active window, else this one if shown.
    QWidget* ActiveForm() const;
    // The idle time in edt_HideIcon; an empty field stands for the idle time in the settings.
    int HideIconSeconds() const;
    void TrayTimerTick();
    void StartTimerTick();
    // Ends the program: the message loop stops and the window lets itself be closed.
    void Terminate();

    bool FErrorShown = false;
    int32_t FStartTicks = 0;
    // Written by the asking thread, read and cleared on the main thread.
    std::atomic<bool> FOwnDialog{false};
    bool FShownForDialog = false;
    TRegMonThread* FRegMonitor = nullptr;
    // Set while StopProxyMonitor waits: a change reported meanwhile is not checked any more.
    bool FStoppingProxyMonitor = false;
    bool FShowInTaskBar = true;
    bool FTerminating = false;
    QMetaObject::Connection FDeactivateConnection;
};

// The main window while it exists, else null.
TFmMain* FmMain();
