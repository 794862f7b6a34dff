#pragma once
// Message dialogs that any thread may ask for: the dialog is built and shown on the main thread
// while the asking thread waits for the button that was pressed.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <exception>
#include <string>

#include "platform/SysBase.h"

// Dialog kinds; they choose the icon and the default caption.
enum TMsgDlgType : uint8_t { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons, in the order of their bits in TMsgDlgButtons.
enum TMsgDlgBtn : uint8_t {
    mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp,
    mbClose
};

// A set of buttons, one bit per button (bit 0 = mbYes).
class TMsgDlgButtons {
public:
    constexpr TMsgDlgButtons() = default;
    constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> Buttons) {
        for (TMsgDlgBtn B : Buttons) FBits = static_cast<uint16_t>(FBits | (1u << B));
    }
    constexpr bool Contains(TMsgDlgBtn B) const { return (FBits >> B) & 1u; }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr uint16_t Bits() const { return FBits; }

private:
    uint16_t FBits = 0;
};

// Modal results: the button that closed a dialog.
constexpr int32_t mrNone = 0;
constexpr int32_t mrOk = 1;
constexpr int32_t mrCancel = 2;
constexpr int32_t mrAbort = 3;
constexpr int32_t mrRetry = 4;
constexpr int32_t mrIgnore = 5;
constexpr int32_t mrYes = 6;
constexpr int32_t mrNo = 7;
constexpr int32_t mrAll = 8;
constexpr int32_t mrNoToAll = 9;
constexpr int32_t mrYesToAll = 10;
constexpr int32_t mrHelp = 11;
constexpr int32_t mrClose = 12;

// The modal result that pressing Button gives.
int32_t ModalResultOf(TMsgDlgBtn Button);

// A dialog that runs on the main thread on behalf of any thread.
class TThreadDialog : public TObject {
public:
    // Runs Perform on the main thread and returns when it has finished; an exception raised
    // there is raised again here.
    void RunInMainThread();

protected:
    virtual void Perform() = 0;
    virtual void ShowDialog() = 0;
};

// Runs the process-wide hooks around ShowDialog.
class TThreadDialogBase : public TThreadDialog {
protected:
    void Perform() override;
};

class TThreadMessageDlg : public TThreadDialogBase {
public:
    TThreadMessageDlg(const std::string& Caption, const std::string& Message, TMsgDlgType DlgType,
                      TMsgDlgButtons Buttons);
    int32_t Result() const { return FResult; }

protected:
    void ShowDialog() override;

private:
    std::string FCaption;
    std::string FMessage;
    TMsgDlgType FDlgType;
    TMsgDlgButtons FButtons;
    int32_t FResult = mrNone;
};

// Shows a message dialog on the main thread and returns the modal result. Any thread may call it.
int32_t ThreadMessageDlg(const std::string& Caption, const std::string& Message,
                         TMsgDlgType DlgType, TMsgDlgButtons Buttons);
int32_t ThreadMessageDlg(const std::string& Message, TMsgDlgType DlgType, TMsgDlgButtons Buttons);

// Called on the main thread just before and just after every thread dialog; unset by default.
// Set and read on the main thread only.
extern std::function<void()> OnBeforeThreadDialog;
extern std::function<void()> OnAfterThreadDialog;

// True when questions cannot be shown to anybody (QUILL_HEADLESS=1): every thread dialog is then
// answered at once with "no" (or "cancel" when there is no such button).
bool IsHeadlessRun();

// Serves the main-thread queue of synchronised calls from the Qt event loop: every queued call
// wakes the loop, which then runs the queue. Call on the main thread once the QApplication
// exists; UnbindMainThreadFromEventLoop before it is destroyed.
void BindMainThreadToEventLoop();
void UnbindMainThreadFromEventLoop();

// Logs an exception that ended an operation of the user interface (Context names it) and shows
// its message in an error dialog.
void ShowException(const TObject* Sender, const std::string& Context, const std::exception& E);

// Lets the logger core show its write errors (error mode 0) in a message box, asked on the main
// thread from whichever thread wrote; false removes that again (the errors then go to stderr).
void ShowLogerErrorsInMessageBoxes(bool Show);
