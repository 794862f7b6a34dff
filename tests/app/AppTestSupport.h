#pragma once
// What the application tests share: a process set up like the program (temporary user folders,
// the offscreen platform, the host log), the main window on an INI with free ports, a person
// who answers message boxes, and waits that serve the event loop.
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class TFmMain;

namespace apptest {

// The process-wide folders of this test process (created by the environment).
const std::string& RootDir();        // temporary root, removed at exit
const std::string& ConfigHome();     // $XDG_CONFIG_HOME
const std::string& RuntimeDir();     // $XDG_RUNTIME_DIR (0700)
const std::string& LogDir();         // where the host log of this process goes
// The INI file that the program under test reads (per-user folder, named after this binary).
std::string IniPath();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Serves the event loop until Condition holds or TimeoutMs passed; returns the condition.
bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 5000);
// Serves the event loop for about Ms milliseconds.
void Pump(int Ms);

std::string ReadAll(const std::string& FileName);
void WriteAll(const std::string& FileName, const std::string& Data);
// Every host log file in Dir, concatenated in name order.
std::string ReadLogs(const std::string& Dir);
// True when the texts occur in Text in this order.
bool InOrder(const std::string& Text, const std::vector<std::string>& Parts);

// One HTTP/1.0 exchange with 127.0.0.1:Port; the status code, or -1 when it failed.
int HttpRequest(int Port, const std::string& Request, std::string* Reply = nullptr);

// A person in front of the screen: whenever a message box is shown, the answer for it is
// pressed. Each answer picks the button by its standard id, or by its caption when Standard
// is NoButton. What was seen is recorded.
struct TSeenDialog {
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    Qt::TextFormat Format = Qt::AutoText;
    std::vector<QMessageBox::StandardButton> Buttons;
    bool MainWindowVisible = false;  // the main window (if any) at that moment
};

class TDialogAnswerer : public QObject {
public:
    struct TAnswer {
        QMessageBox::StandardButton Standard = QMessageBox::NoButton;
        QString Caption;
        // When set, picks the answer for a box by its text instead of by order.
        std::function<bool(const QString& Text)> Matches;
    };
    TDialogAnswerer(std::initializer_list<TAnswer> Answers);
    ~TDialogAnswerer() override;

    const std::vector<TSeenDialog>& Seen() const { return FSeen; }
    // Called while a box is up, before it is answered.
    std::function<void(const TSeenDialog&)> OnSeen;

private:
    void Tick();
    QTimer FTimer;
    std::vector<TAnswer> FAnswers;
    std::vector<TSeenDialog> FSeen;
};

// Stands in for the desktop's handler of file addresses: records what would have been opened.
class TUrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> Urls;
public slots:
    void Open(const QUrl& Url) { Urls.append(Url); }
};

// INI text with the two ports and the given extra lines for [Server] and [Log] (the log always
// goes to LogDir()).
std::string IniText(int HttpPort, int HttpsPort, const std::string& ServerLines = std::string(),
                    bool WithLog = true);

// The main window on a fresh INI with free ports; the window and the plugin host go in the
// destructor, in the program's order.
class TMainWindowTest : public ::testing::Test {
protected:
    void TearDown() override;
    // Writes the INI and creates and shows the window; waits for the end of the start phase.
    void StartWindow(const std::string& ServerLines = std::string());
    TFmMain& Form() { return *FForm; }
    std::string IniFileText() const;

    int FHttpPort = 0;
    int FHttpsPort = 0;
    TFmMain* FForm = nullptr;
};

// The share of clearly red pixels in the tray icon's 16-pixel image (0..1).
double TrayIconRedShare(const TFmMain& Form);

}  // namespace apptest
