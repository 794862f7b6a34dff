/*
 * Shows message boxes on the main thread on behalf of any thread, and connects the main thread's
 * queue of synchronised calls to the Qt event loop. ThreadMessageDlg builds a TThreadMessageDlg,
 * whose RunInMainThread runs Perform either directly or through Synchronize. Perform wraps
 * ShowDialog in the before and after hooks, and ShowDialog turns the requested buttons into
 * message box buttons and modal results through ButtonTable. BindMainThreadToEventLoop installs a
 * wake function that queues CheckSynchronize onto the application object, so the event loop serves
 * each queued call.
 */
#include "app/U_ThreadDialogs.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QString>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "log/KvLoger.h"
#include "log/U_LogFile.h"
#include "platform/Threads.h"

std::function<void()> OnBeforeThreadDialog;
std::function<void()> OnAfterThreadDialog;

namespace {

// One row per dialog button. The table's order is the order in which ShowDialog adds the buttons
// to the box.
struct TButtonInfo {
    TMsgDlgBtn Button;
    QMessageBox::StandardButton Standard;  // NoButton: a button of our own
    int32_t Result;
};

// The standard buttons have their captions from the toolkit (translated for the user's
// language); "all" has no standard counterpart and gets its caption here.
constexpr TButtonInfo ButtonTable[] = {
    {mbYes, QMessageBox::Yes, mrYes},
    {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOk},
    {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},
    {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore},
    {mbAll, QMessageBox::NoButton, mrAll},
    {mbNoToAll, QMessageBox::NoToAll, mrNoToAll},
    {mbYesToAll, QMessageBox::YesToAll, mrYesToAll},
    {mbHelp, QMessageBox::Help, mrHelp},
    {mbClose, QMessageBox::Close, mrClose},
};

// Used only when the caller gives an empty caption; mtCustom falls back to the application's
// display name.
QString DefaultCaption(TMsgDlgType DlgType) {
    switch (DlgType) {
        case mtWarning: return QString::fromUtf8("Предупреждение");
        case mtError: return QString::fromUtf8("Ошибка");
        case mtInformation: return QString::fromUtf8("Информация");
        case mtConfirmation: return QString::fromUtf8("Подтверждение");
        case mtCustom: break;
    }
    return QGuiApplication::applicationDisplayName();
}

QMessageBox::Icon IconOf(TMsgDlgType DlgType) {
    switch (DlgType) {
        case mtWarning: return QMessageBox::Warning;
        case mtError: return QMessageBox::Critical;
        case mtInformation: return QMessageBox::Information;
        case mtConfirmation: return QMessageBox::Question;
        case mtCustom: break;
    }
    return QMessageBox::NoIcon;
}

// Read by WakeEventLoop from any thread. While it is false, wakes do nothing, so nothing is queued
// before binding or after unbinding.
std::atomic<bool> WakeBound{false};

void WakeEventLoop() {
    if (!WakeBound.load()) return;
    QCoreApplication* App = QCoreApplication::instance();
    // The queued lambda runs on the application object's thread at the loop's next turn; without
    // an application object the wake is dropped.
    if (App) QMetaObject::invokeMethod(App, [] { CheckSynchronize(); }, Qt::QueuedConnection);
}

}  // namespace

// Linear search over the table, for example mbYes gives mrYes (6). A value that is not in the
// table gives mrNone.
int32_t ModalResultOf(TMsgDlgBtn Button) {
    for (const TButtonInfo& Info : ButtonTable)
        if (Info.Button == Button) return Info.Result;
    return mrNone;
}

void TThreadDialog::RunInMainThread() {
    // On the main thread Perform runs at once instead of going through the synchronised queue.
    if (IsMainThread())
        Perform();
    else
        Synchronize([this] { Perform(); });
}

void TThreadDialogBase::Perform() {
    if (OnBeforeThreadDialog) OnBeforeThreadDialog();
    try {
        ShowDialog();
    } catch (...) {
        // The after-hook also runs when ShowDialog throws, so the before and after calls stay
        // paired; the exception then continues to the caller.
        if (OnAfterThreadDialog) OnAfterThreadDialog();
        throw;
    }
    if (OnAfterThreadDialog) OnAfterThreadDialog();
}

TThreadMessageDlg::TThreadMessageDlg(const std::string& Caption, const std::string& Message,
                                     TMsgDlgType DlgType, TMsgDlgButtons Buttons)
    : FCaption(Caption), FMessage(Message), FDlgType(DlgType), FButtons(Buttons) {}

void TThreadMessageDlg::ShowDialog() {
    if (IsHeadlessRun()) {
        // Example: the buttons {mbYes, mbNo} give mrNo, and {mbOK} gives mrCancel.
        FResult = FButtons.Contains(mbNo) ? mrNo : mrCancel;
        HostLog(this, "Question declined: no display to ask the user", 1, FMessage);
        return;
    }

    QMessageBox Box;
    Box.setIcon(IconOf(FDlgType));
    Box.setWindowTitle(FCaption.empty() ? DefaultCaption(FDlgType) : QString::fromStdString(FCaption));
    // The text may quote what a web page sent (its address): never let it be read as markup.
    Box.setTextFormat(Qt::PlainText);
    QString Text = QString::fromStdString(FMessage);
    // Turns Windows line breaks into single breaks so that plain text shows one break per line.
    Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    Box.setText(Text);

    std::map<QAbstractButton*, int32_t> Results;
    for (const TButtonInfo& Info : ButtonTable) {
        if (!FButtons.Contains(Info.Button)) continue;
        QAbstractButton* Button = Info.Standard != QMessageBox::NoButton
                                      ? Box.addButton(Info.Standard)
                                      : Box.addButton(QString::fromUtf8("Все"), QMessageBox::AcceptRole);
        // Only buttons the box actually created are recorded in Results.
        if (Button) Results[Button] = Info.Result;
    }
    // An empty button set still gets an OK button that answers mrOk, so the box can always be
    // closed with a result.
    if (Results.empty()) Results[Box.addButton(QMessageBox::Ok)] = mrOk;

    Box.exec();
    // Closing the box without a button (no escape button to stand in) counts as cancel.
    auto Found = Results.find(Box.clickedButton());
    FResult = Found != Results.end() ? Found->second : mrCancel;
}

int32_t ThreadMessageDlg(const std::string& Caption, const std::string& Message,
                         TMsgDlgType DlgType, TMsgDlgButtons Buttons) {
    // The dialog is owned here for the whole wait and freed on return or exception.
    auto Dialog = std::make_unique<TThreadMessageDlg>(Caption, Message, DlgType, Buttons);
    Dialog->RunInMainThread();
    return Dialog->Result();
}

int32_t ThreadMessageDlg(const std::string& Message, TMsgDlgType DlgType, TMsgDlgButtons Buttons) {
    return ThreadMessageDlg(std::string(), Message, DlgType, Buttons);
}

bool IsHeadlessRun() {
    // Only the exact value "1" counts; "true" or "0" leave questions enabled.
    const char* Value = std::getenv("QUILL_HEADLESS");
    return Value && std::strcmp(Value, "1") == 0;
}

void BindMainThreadToEventLoop() {
    // Set before the hook is installed, because WakeEventLoop checks it and would otherwise drop
    // the first wake.
    WakeBound.store(true);
    SetWakeMainThread(WakeEventLoop);
    // Calls queued before the hook existed are served at the loop's next turn.
    WakeEventLoop();
}

void UnbindMainThreadFromEventLoop() {
    WakeBound.store(false);
    SetWakeMainThread(nullptr);
}

void ShowException(const TObject* Sender, const std::string& Context, const std::exception& E) {
    HostLogException(Sender, Context, E);
    // The empty caption and mtError give the default caption "Ошибка" with the critical icon.
    ThreadMessageDlg(E.what(), mtError, {mbOK});
}

void ShowLogerErrorsInMessageBoxes(bool Show) {
    if (!Show) {
        SetLogerMessageBoxHook(nullptr);
        return;
    }
    // Each logger error becomes an error box with only OK, and the writing thread waits until it
    // is closed.
    SetLogerMessageBoxHook([](const std::string& Caption, const std::string& Text) {
        ThreadMessageDlg(Caption, Text, mtError, {mbOK});
    });
}
