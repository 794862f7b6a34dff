#include "app/Fm_Main.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include "app/Frm_CommonSettings.h"
#include "app/U_ThreadDialogs.h"
#include "app/U_UniqueInstance.h"
#include "host/U_PluginHost.h"
#include "log/U_LogFile.h"
#include "platform/DateTime.h"
#include "platform/FileSys.h"
#include "platform/Registry.h"
#include "platform/Threads.h"
#include "proxy/U_RegistryMonitor.h"
#include "settings/PluginHostName.h"
#include "settings/U_Settings.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

namespace {

// The window as seen from other threads: set and cleared on the main thread under the lock,
// so that a connection thread never reaches a window that is being destroyed.
std::mutex WindowLock;
TFmMain* Window = nullptr;

QString Ru(const char* Utf8) { return QString::fromUtf8(Utf8); }

// Asks a yes/no question through a thread dialog; true for yes.
bool YesNoQuestion(const std::string& Text) {
    return ThreadMessageDlg(std::string(), Text, mtConfirmation, {mbYes, mbNo}) == mrYes;
}

}  // namespace

// The icons live in this library's resource file; a static library needs the explicit call,
// made in the global namespace where the resource compiler defines its function.
static void InitResources() { Q_INIT_RESOURCE(app_icons); }

TFmMain* FmMain() {
    std::lock_guard<std::mutex> Lock(WindowLock);
    return Window;
}

// The program's own icon, in every size it is drawn in.
static QIcon ApplicationIcon() {
    QIcon Icon;
    for (int Size : {16, 32, 48, 128, 256})
        Icon.addFile(QStringLiteral(":/MAINICON/%1").arg(Size), QSize(Size, Size));
    return Icon;
}

// The icon stored in the resource "ERROR_ICO", with each of its images.
static QIcon ErrorIcon() {
    QIcon Icon;
    QImageReader Reader(QStringLiteral(":/ERROR_ICO"));
    for (int i = 0; i < Reader.imageCount() || i == 0; ++i) {
        if (i > 0 && !Reader.jumpToNextImage()) break;
        const QImage Image = Reader.read();
        if (!Image.isNull()) Icon.addPixmap(QPixmap::fromImage(Image));
    }
    return Icon;
}

TFmMain::TFmMain(TUniqueInstance* AUnique, QWidget* Parent)
    : QWidget(Parent, Qt::Window), Unique(AUnique) {
    InitResources();
    CreateComponents();

    // FormCreate.
    FErrorShown = false;
    InitTrayIcon();
    InitForm();
    try {
        CreateHost();
    } catch (const std::exception& E) {
        HostLogException(this, "Starting the plugin host", E);
        CheckStep(false);
    }
    FShownForDialog = false;
    FOwnDialog = false;
    {
        std::lock_guard<std::mutex> Lock(WindowLock);
        Window = this;
    }
    OnBeforeThreadDialog = [this] { BeforeThreadDialog(); };
    OnAfterThreadDialog = [this] { AfterThreadDialog(); };
    FDeactivateConnection = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                    [this](Qt::ApplicationState State) {
                                        if (State == Qt::ApplicationInactive) AppDeactivate();
                                    });
    if (Unique) {
        Unique->SetOnOtherInstance([this](TUniqueInstance* Sender, int ParamCount,
                                          const std::vector<std::string>& Parameters) {
            EOnOtherInstance(Sender, ParamCount, Parameters);
        });
    }
}

TFmMain::~TFmMain() {
    // FormDestroy: the stop sequence.
    if (Unique) Unique->SetOnOtherInstance(nullptr);
    OnBeforeThreadDialog = nullptr;
    OnAfterThreadDialog = nullptr;
    try {
        StopProxyMonitor();
    } catch (const std::exception& E) {
        HostLogException(this, "Stopping the proxy monitor", E);
    }
    {
        std::lock_guard<std::mutex> Lock(WindowLock);
        Window = nullptr;
    }
    disconnect(FDeactivateConnection);
    UnbindHostEvents();
    ShutdownHost();
    qApp->removeEventFilter(this);
}

// ---- Layout -----------------------------------------------------------------------------------

void TFmMain::CreateComponents() {
    setObjectName(QStringLiteral("FmMain"));
    // Only the system menu and the close button: no minimise or maximise button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    resize(300, 400);

    pCtrl_Host = new QTabWidget(this);
    pCtrl_Host->setObjectName(QStringLiteral("pCtrl_Host"));
    auto* MainLayout = new QVBoxLayout(this);
    MainLayout->setContentsMargins(0, 0, 0, 0);
    MainLayout->addWidget(pCtrl_Host);

    // Page 0: the status.
    tab_Status = new QWidget();
    tab_Status->setObjectName(QStringLiteral("tab_Status"));
    memo_Status = new QPlainTextEdit(tab_Status);
    memo_Status->setObjectName(QStringLiteral("memo_Status"));
    memo_Status->setReadOnly(true);
    memo_Status->setLineWrapMode(QPlainTextEdit::NoWrap);
    pnl_Hide = new QFrame(tab_Status);
    pnl_Hide->setObjectName(QStringLiteral("pnl_Hide"));
    pnl_Hide->setFrameShape(QFrame::NoFrame);
    pnl_Hide->setFixedHeight(50);
    btn_Hide = new QPushButton(Ru("Свернуть"), pnl_Hide);
    btn_Hide->setObjectName(QStringLiteral("btn_Hide"));
    btn_Hide->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* HideLayout = new QHBoxLayout(pnl_Hide);
    HideLayout->setContentsMargins(10, 10, 10, 10);
    HideLayout->addWidget(btn_Hide);
    auto* StatusLayout = new QVBoxLayout(tab_Status);
    StatusLayout->setContentsMargins(0, 0, 0, 0);
    StatusLayout->setSpacing(0);
    StatusLayout->addWidget(memo_Status, 1);
    StatusLayout->addWidget(pnl_Hide);
    pCtrl_Host->addTab(tab_Status, Ru("Статус"));

    // Page 1: the settings, placed as designed.
    tab_Settings = new QWidget();
    tab_Settings->setObjectName(QStringLiteral("tab_Settings"));
    btn_Defaults = new QPushButton(Ru("Выставить по умолчанию"), tab_Settings);
    btn_Defaults->setObjectName(QStringLiteral("btn_Defaults"));
    btn_Defaults->setGeometry(8, 8, 200, 25);
    grp_Domains = new QGroupBox(Ru("Домены"), tab_Settings);
    grp_Domains->setObjectName(QStringLiteral("grp_Domains"));
    grp_Domains->setGeometry(8, 50, 200, 200);
    Frm_Server = new TFrmCommonSettings(grp_Domains);
    auto* DomainsLayout = new QVBoxLayout(grp_Domains);
    DomainsLayout->setContentsMargins(4, 4, 4, 4);
    DomainsLayout->addWidget(Frm_Server);
    chk_DynamicOption = new QCheckBox(tab_Settings);
    chk_DynamicOption->setObjectName(QStringLiteral("chk_DynamicOption"));
    chk_DynamicOption->setGeometry(8, 270, 200, 19);
    chk_DynamicOption->setVisible(false);
    grp_Icon = new QGroupBox(Ru("Прятать иконку"), tab_Settings);
    grp_Icon->setObjectName(QStringLiteral("grp_Icon"));
    grp_Icon->setGeometry(8, 300, 200, 60);
    lbl_HideIcon = new QLabel(Ru("при неактивности (сек.)"), grp_Icon);
    lbl_HideIcon->setObjectName(QStringLiteral("lbl_HideIcon"));
    lbl_HideIcon->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lbl_HideIcon->setWordWrap(true);
    lbl_HideIcon->setFixedWidth(140);
    edt_HideIcon = new QLineEdit(grp_Icon);
    edt_HideIcon->setObjectName(QStringLiteral("edt_HideIcon"));
    edt_HideIcon->setFixedSize(50, 23);
    // Digits only, at most three, as typed by the user; a value from the settings is shown
    // whole, as it is.
    edt_HideIcon->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), edt_HideIcon));
    auto* IconLayout = new QHBoxLayout(grp_Icon);
    IconLayout->setContentsMargins(4, 0, 4, 4);
    IconLayout->setSpacing(4);
    IconLayout->addWidget(lbl_HideIcon);
    IconLayout->addWidget(edt_HideIcon);
    IconLayout->addStretch(1);
    pCtrl_Host->addTab(tab_Settings, Ru("Настройки"));

    // The tray icon and its menu.
    TrayMenu = new QMenu(this);
    TrayMenu->setObjectName(QStringLiteral("TrayMenu"));
    mnu_Show = TrayMenu->addAction(Ru("Открыть"));
    mnu_Show->setObjectName(QStringLiteral("mnu_Show"));
    TrayMenu->setDefaultAction(mnu_Show);
    mnu_Logs = TrayMenu->addAction(Ru("Журналы"));
    mnu_Logs->setObjectName(QStringLiteral("mnu_Logs"));
    sep_1 = TrayMenu->addSeparator();
    sep_1->setObjectName(QStringLiteral("sep_1"));
    mnu_Exit = TrayMenu->addAction(Ru("Выход"));
    mnu_Exit->setObjectName(QStringLiteral("mnu_Exit"));
    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setContextMenu(TrayMenu);

    timer_Tray = new QTimer(this);
    timer_Tray->setObjectName(QStringLiteral("timer_Tray"));
    timer_Tray->setInterval(1000);
    timer_Start = new QTimer(this);
    timer_Start->setObjectName(QStringLiteral("timer_Start"));
    timer_Start->setInterval(100);

    // One handler per kind of event, dispatching on the sender.
    for (QPushButton* Button : {btn_Hide, btn_Defaults})
        connect(Button, &QPushButton::clicked, this, [this, Button] { EOnClick(Button); });
    for (QAction* Item : {mnu_Show, mnu_Logs, mnu_Exit})
        connect(Item, &QAction::triggered, this, [this, Item] { EOnClick(Item); });
    // The box reports every change of its state, also one made by the program.
    connect(chk_DynamicOption, &QCheckBox::toggled, this, [this] { EOnClick(chk_DynamicOption); });
    for (QTimer* Timer : {timer_Tray, timer_Start})
        connect(Timer, &QTimer::timeout, this, [this, Timer] { EOnTimer(Timer); });
    connect(TrayMenu, &QMenu::aboutToShow, this, [this] { EOnPopup(TrayMenu); });
    connect(TrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason Reason) {
                if (Reason == QSystemTrayIcon::DoubleClick) EOnDblClick(TrayIcon);
            });

    // Key preview: the window sees key presses before its controls.
    qApp->installEventFilter(this);
}

void TFmMain::InitTrayIcon() {
    TrayIcon->hide();
    TrayIcon->setIcon(ApplicationIcon());
    TrayIcon->setToolTip(QString::fromUtf8(AppTitle));
}

void TFmMain::InitForm() {
    setWindowTitle(QString::fromUtf8(AppTitle));
    setWindowIcon(ApplicationIcon());
    pCtrl_Host->setCurrentIndex(0);
    ApplyDevModeUi(true);
    // Visible during the start, but off the screen.
    move(-1000, -1000);
}

bool TFmMain::PageTabsVisible() const { return !pCtrl_Host->tabBar()->isHidden(); }

void TFmMain::SetPageTabsVisible(bool Visible) { pCtrl_Host->tabBar()->setVisible(Visible); }

void TFmMain::ApplyDevModeUi(bool First) {
    const bool DevMode = PluginHost && PluginHost->Settings().DevMode();
    SetPageTabsVisible(DevMode);
    if (First) {
        chk_DynamicOption->setText(Ru("Проверять исключения прокси"));
        // Wide enough for the caption in the font in use.
        chk_DynamicOption->resize(std::max(200, chk_DynamicOption->sizeHint().width()),
                                  chk_DynamicOption->height());
        chk_DynamicOption->setVisible(true);
    } else if (DevMode) {
        if (TrayIcon) TrayIcon->show();
    } else {
        SetPageTabsVisible(PluginHost && PluginHost->Settings().DiffersFromDefault());
    }
}

// ---- Start and stop ---------------------------------------------------------------------------

void TFmMain::CreateHost() {
    PluginHost = new TPluginHost();
    BindHostEvents();
    LoadSettingsToUi();
    ApplyDevModeUi(false);
    StartHost();
}

void TFmMain::StartHost() {
    if (PluginHost) {
        // All four run, whatever the earlier ones gave.
        CheckStep(IsPluginHostResolvable());
        CheckStep(IsSSLLibrariesLoaded());
        CheckStep(PluginHost->LoadPluginLibrary());
        CheckStep(PluginHost->StartServers());
    }
    FStartTicks = 1;
    timer_Start->start();
}

void TFmMain::CheckStep(bool Result) {
    if (!Result && !FErrorShown) {
        SetPageTabsVisible(true);
        ShowErrorIcon();
    }
}

void TFmMain::ShowErrorIcon() {
    FErrorShown = true;
    if (!TrayIcon) return;
    TrayIcon->setIcon(ErrorIcon());
    TrayIcon->show();
}

void TFmMain::ShutdownHost() {
    if (PluginHost) {
        PluginHost->StopServers();
        PluginHost->UnloadPluginLibrary();
    }
    RefreshStatus();
}

void TFmMain::RefreshStatus() {
    if (!PluginHost) return;
    QString Text = QString::fromStdString(PluginHost->StatusText());
    Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    memo_Status->setUpdatesEnabled(false);
    memo_Status->setPlainText(Text);
    memo_Status->setUpdatesEnabled(true);
}

void TFmMain::StartTimerTick() {
    if (PluginHost && PluginHost->IsRunning()) {
        timer_Start->stop();
        try {
            PluginHost->Settings().Save(0);
        } catch (const std::exception& E) {
            HostLogException(this, "Saving settings", E);
        }
        if (!PluginHost->Settings().DevMode()) timer_Tray->start();
    } else if (++FStartTicks > 10) {
        // Nothing retries: the start phase ends with the error icon.
        timer_Start->stop();
        ShowErrorIcon();
    }
    if (!timer_Start->isActive()) {
        HideMainWindow();
        RefreshStatus();
        if (PluginHost && PluginHost->Settings().ProxyMonitor()) {
            try {
                StartProxyMonitor();
            } catch (const std::exception& E) {
                HostLogException(this, "Starting the proxy monitor", E);
            }
        }
    }
}

void TFmMain::Terminate() {
    FTerminating = true;
    QCoreApplication::exit(0);
}

// ---- Showing and hiding -----------------------------------------------------------------------

void TFmMain::HideMainWindow() {
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    setWindowState(Qt::WindowNoState);
    hide();
    FShowInTaskBar = false;
}

void TFmMain::ShowMainWindow() {
    FShowInTaskBar = true;
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (QScreen* Screen = QGuiApplication::primaryScreen()) {
        const QRect Area = Screen->availableGeometry();
        move(Area.center() - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
    activateWindow();
    AppDeactivate();
    QCoreApplication::processEvents();
}

void TFmMain::AppDeactivate() {
    if (!isVisible()) return;
    // A question shown over the window keeps the front place.
    QWidget* Target = QApplication::activeModalWidget();
    if (!Target) Target = this;
    Target->raise();
    Target->activateWindow();
}

void TFmMain::closeEvent(QCloseEvent* Event) {
    if (FTerminating) {
        Event->accept();
        return;
    }
    // Closing never ends the program.
    Event->ignore();
    HideMainWindow();
}

void TFmMain::changeEvent(QEvent* Event) {
    QWidget::changeEvent(Event);
    if (Event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
        HideMainWindow();
}

bool TFmMain::eventFilter(QObject* Watched, QEvent* Event) {
    if (Event->type() == QEvent::KeyPress && Watched->isWidgetType()) {
        auto* Widget = static_cast<QWidget*>(Watched);
        // Each key press is looked at once, on its way to the focused control of this window.
        if (Widget->window() == this && (Widget == QApplication::focusWidget() || Widget == this)) {
            auto* Key = static_cast<QKeyEvent*>(Event);
            FormKeyDown(Key->key(), Key->modifiers());
        }
    }
    return QWidget::eventFilter(Watched, Event);
}

void TFmMain::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
    if (Key == Qt::Key_D && Shift.testFlag(Qt::ControlModifier) && Shift.testFlag(Qt::AltModifier) &&
        !PageTabsVisible())
        SetPageTabsVisible(true);
}

// ---- Tray -------------------------------------------------------------------------------------

int TFmMain::HideIconSeconds() const {
    int Seconds = 0;
    if (TryStrToInt(edt_HideIcon->text().toStdString(), Seconds)) return Seconds;
    // An emptied field stands for the idle time in the settings.
    return PluginHost ? PluginHost->Settings().IdleTime() : 0;
}

void TFmMain::TrayTimerTick() {
    timer_Tray->stop();
    if (FErrorShown || !PluginHost || PluginHost->Settings().DevMode()) return;
    const int N = HideIconSeconds();
    const TDateTime Last = PluginHost->LastConnect();
    if (N == 0) {
        if (TrayIcon) TrayIcon->show();
    } else if (Last > 0) {
        const long long IdleMs = std::llround(std::fabs(Now() - Last) * 86400000.0);
        const long long IdleSeconds = IdleMs / 1000;
        if (IdleSeconds > N) {
            timer_Tray->setInterval(1000);
            if (TrayIcon) TrayIcon->hide();
        } else {
            timer_Tray->setInterval(static_cast<int>(std::min<long long>(1000LL * N, INT_MAX)));
            if (TrayIcon) TrayIcon->show();
        }
    }
    if (N > 0 || Last == 0) timer_Tray->start();
}

void TFmMain::EOnPopup(QObject* Sender) {
    if (Sender == TrayMenu) mnu_Show->setEnabled(IsHidden());
}

void TFmMain::EOnDblClick(QObject* /*Sender*/) {
    // A disabled item ignores the click.
    if (mnu_Show->isEnabled()) mnu_Show->trigger();
}

void TFmMain::EOnTimer(QObject* Sender) {
    if (Sender == timer_Tray) TrayTimerTick();
    if (Sender == timer_Start) StartTimerTick();
}

// ---- Clicks -----------------------------------------------------------------------------------

void TFmMain::EOnClick(QObject* Sender) {
    try {
        if (Sender == btn_Defaults && PluginHost) {
            PluginHost->Settings().SetDefaults();
            LoadSettingsToUi();
        }
        if (Sender == mnu_Exit) {
            // The icon leaves the notification area before the program ends.
            delete TrayIcon;
            TrayIcon = nullptr;
            Terminate();
        }
        if (Sender == mnu_Show) ShowMainWindow();
        if (Sender == btn_Hide) HideMainWindow();
        if (Sender == mnu_Logs && PluginHost) {
            // The folder as stored: path variables in it are not expanded.
            const std::string Dir =
                ExtractFileDir(NormalizePath(PluginHost->Settings().LogFileName()));
            if (!Dir.empty()) QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(Dir)));
        }
        if (Sender == chk_DynamicOption && PluginHost &&
            chk_DynamicOption->isChecked() != PluginHost->Settings().ProxyMonitor()) {
            // Only a real change of the switch: setting the box from the settings agrees with
            // them and does nothing.
            if (chk_DynamicOption->isChecked())
                StartProxyMonitor();
            else
                StopProxyMonitor();
            SaveUiToSettings();
            PluginHost->Settings().Save(sfGeneral);
        }
    } catch (const std::exception& E) {
        ShowException(this, "EOnClick", E);
    }
}

// ---- Later instances --------------------------------------------------------------------------

void TFmMain::EOnOtherInstance(QObject* /*Sender*/, int ParamCount,
                               const std::vector<std::string>& Parameters) {
    if (ParamCount > 0 && !Parameters.empty() && Parameters[0] == "exit") {
        Terminate();
        return;
    }
    if (TrayIcon && !TrayIcon->isVisible()) TrayIcon->show();
    if (IsHidden()) ShowMainWindow();
}

// ---- Trusted-domain prompt --------------------------------------------------------------------

std::string TFmMain::DomainPromptText(const std::string& APage, const std::string& ADomain) {
    return "Страница \"" + APage + "\" пытается получить доступ к крипто-плагину.\r\n"
           "Разрешить и добавить домен \"" + ADomain + "\" в список доверенных?";
}

bool TFmMain::ConfirmDomainAccess(const std::string& APage, const std::string& ADomain) {
    return AskYesNo(DomainPromptText(APage, ADomain));
}

bool TFmMain::AskYesNo(const std::string& Text) {
    FOwnDialog = true;
    return YesNoQuestion(Text);
}

void TFmMain::BeforeThreadDialog() {
    if (FOwnDialog) {
        QWidget* Active = ActiveForm();
        FShownForDialog = !Active || !Active->isVisible();
        if (FShownForDialog) ShowMainWindow();
    }
    if (!FOwnDialog || !FShownForDialog) {
        // Bring the application to the front for the question.
        if (QWidget* Active = ActiveForm()) {
            Active->raise();
            Active->activateWindow();
        }
    }
    FOwnDialog = false;
}

QWidget* TFmMain::ActiveForm() const {
    // The window system names the active window only while this application has the focus;
    // otherwise the main window still counts as the active form while it is shown.
    if (QWidget* Active = QApplication::activeWindow()) return Active;
    return isVisible() ? const_cast<TFmMain*>(this) : nullptr;
}

void TFmMain::AfterThreadDialog() {
    if (FShownForDialog) {
        FShownForDialog = false;
        HideMainWindow();
    }
}

void TFmMain::DomainListChanged() {
    // Raised on a connection thread; the page and the settings belong to the main thread.
    Synchronize([] {
        if (TFmMain* W = FmMain()) W->Frm_Server->LoadFromSettings();
        if (PluginHost) PluginHost->Settings().Save(sfDomains);
    });
}

void TFmMain::BindHostEvents() {
    if (!PluginHost) return;
    TCommonSettings& Server = PluginHost->Settings().Server();
    Frm_Server->SetSettings(&Server);
    // The list calls these on connection threads; they reach the window only while it exists.
    Server.DomainList().SetOnConfirmDomain([](const std::string& APage, const std::string& ADomain) {
        // ConfirmDomainAccess, with the window's flag set under the lock: the question itself
        // is asked without holding it, as the main thread needs the lock to end the window.
        {
            std::lock_guard<std::mutex> Lock(WindowLock);
            if (!Window) return false;
            Window->FOwnDialog = true;
        }
        return YesNoQuestion(DomainPromptText(APage, ADomain));
    });
    Server.DomainList().SetOnNewDomain([] {
        if (TFmMain* W = FmMain()) W->DomainListChanged();
    });
}

void TFmMain::UnbindHostEvents() {
    if (PluginHost) {
        TDomainListPlus& List = PluginHost->Settings().Server().DomainList();
        List.SetOnConfirmDomain(nullptr);
        List.SetOnNewDomain(nullptr);
    }
    Frm_Server->SetSettings(nullptr);
}

// ---- Settings page ----------------------------------------------------------------------------

void TFmMain::LoadSettingsToUi() {
    if (!PluginHost) return;
    THostSettings& Settings = PluginHost->Settings();
    Frm_Server->LoadFromSettings();
    edt_HideIcon->setText(QString::number(Settings.IdleTime()));
    chk_DynamicOption->setChecked(Settings.ProxyMonitor());
}

void TFmMain::SaveUiToSettings() {
    if (!PluginHost) return;
    THostSettings& Settings = PluginHost->Settings();
    Frm_Server->SaveToSettings();
    int Seconds = 0;
    // An emptied field keeps the stored idle time.
    if (TryStrToInt(edt_HideIcon->text().toStdString(), Seconds)) Settings.SetIdleTime(Seconds);
    Settings.SetProxyMonitor(chk_DynamicOption->isChecked());
}

// ---- Proxy exceptions -------------------------------------------------------------------------

namespace {

const char* const ProxyChangedLine = "Изменились настройки исключений прокси.";
const char* const ProxyQuestion = "Добавить криптоплагин в список исключений прокси?";

}  // namespace

std::string TFmMain::AppendPluginHost(const std::string& Overrides) {
    std::string Result = Overrides;
    if (!Result.empty() && Result.back() != ';') Result += ';';
    return Result + PluginHostName;
}

void TFmMain::CheckProxyOverride(TObject* Sender) {
    TRegistry Reg;
    Reg.SetRootKey(HKEY_CURRENT_USER);
    // No key, nothing to keep up to date.
    if (!Reg.OpenKeyReadOnly(InternetSettingsKey)) return;

    // Only exactly 1 means that a proxy is in use. A value that is missing or not a number
    // says nothing about a proxy: taken as none, so that the check (and the monitor that
    // runs it) carries on.
    int ProxyEnable = 0;
    try {
        ProxyEnable = Reg.ReadInteger("ProxyEnable");
    } catch (const ERegistryException& E) {
        HostLog(this, "Can not read ProxyEnable, taken as no proxy in use", 1, E.what());
        return;
    }
    if (ProxyEnable != 1) return;

    // A missing list reads as empty; a list that is not text cannot be extended safely.
    std::string Overrides;
    try {
        Overrides = Reg.ReadString("ProxyOverride");
    } catch (const ERegistryException& E) {
        HostLog(this, "Can not read ProxyOverride, proxy overrides not checked", 1, E.what());
        return;
    }
    // Anywhere in the list, letter case significant.
    if (Overrides.find(PluginHostName) != std::string::npos) return;

    HostLog(this, "Domain not found in proxy overrides!", 2);
    std::string Prompt;
    if (Sender) Prompt = std::string(ProxyChangedLine) + "\r\n";
    Prompt += ProxyQuestion;
    if (!AskYesNo(Prompt)) return;

    HostLog(this, "Adding domain to proxy overrides...", 2);
    Reg.CloseKey();
    // The key must still be there; it is never created here.
    if (!Reg.OpenKey(InternetSettingsKey, false)) return;
    try {
        // The question may have been open for a while: extend the list as it is now, so that
        // a change made meanwhile by the user or another program is kept.
        const std::string Current = Reg.ReadString("ProxyOverride");
        if (Current.find(PluginHostName) == std::string::npos)
            Reg.WriteString("ProxyOverride", AppendPluginHost(Current));
    } catch (const std::exception& E) {
        HostLogException(this, "Adding domain to proxy overrides", E);
    }
}

void TFmMain::StartProxyMonitor() {
    if (FRegMonitor) return;
    try {
        CheckProxyOverride(nullptr);
    } catch (const std::exception& E) {
        // The check failing must not cost the monitoring.
        HostLogException(this, "Checking proxy overrides", E);
    }
    // The question above runs a nested event loop; monitoring may have started meanwhile.
    if (FRegMonitor) return;

    auto* Monitor = new TRegMonThread(true);
    Monitor->FKey = InternetSettingsKey;
    Monitor->OnChange = [this](TObject* Sender) {
        if (!FStoppingProxyMonitor) CheckProxyOverride(Sender);
    };
    FRegMonitor = Monitor;
    Monitor->Start();
}

void TFmMain::StopProxyMonitor() {
    if (!FRegMonitor) return;
    TRegMonThread* Monitor = FRegMonitor;
    // Whatever happens while waiting, the monitor goes and monitoring is off afterwards.
    struct TRelease {
        TFmMain* Form;
        TRegMonThread* Monitor;
        ~TRelease() {
            delete Monitor;
            Form->FRegMonitor = nullptr;
            Form->FStoppingProxyMonitor = false;
        }
    } Release{this, Monitor};
    // The monitor may be waiting for a change handler on this thread: the wait serves the
    // main thread's queue, and a change reported now is no longer put to the user.
    FStoppingProxyMonitor = true;
    Monitor->StopMonitor();
    Monitor->WaitFor();
}
