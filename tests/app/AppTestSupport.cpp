/*
 * Sets the test process up the way the program runs: a global test environment, registered during
 * static initialisation, creates a temporary root with config, run and log folders, points the XDG
 * variables at them, writes the INI with two free ports, then creates the application object,
 * starts the host process and binds the main thread's queue to the event loop. Its TearDown undoes
 * these steps in reverse order. The helpers let tests wait while serving the event loop, read and
 * write files, and make raw HTTP/1.0 exchanges over loopback. TDialogAnswerer polls for modal
 * message boxes and answers them. TMainWindowTest writes a fresh INI for each window it starts.
 */
#include "app/AppTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/Fm_Main.h"
#include "app/U_ThreadDialogs.h"
#include "common/TestTempDir.h"
#include "host/U_HostProcess.h"
#include "host/U_PluginHost.h"
#include "platform/FileSys.h"
#include "platform/SysInfo.h"
#include "web/U_InitSSL.h"

namespace apptest {

namespace {

// Filled in by the environment's SetUp and read through the accessors below; they stay empty until
// SetUp has run.
std::string GRoot, GConfig, GRuntime, GLog;

// Sets the process up as the program would be: user folders in a temporary root, the INI of
// this binary there, the host log on, the application object, the main thread's queue served
// by the event loop.
// The offscreen platform says for every window that it cannot do what a desktop does.
QtMessageHandler PreviousHandler = nullptr;

// Drops only messages that start with this prefix. Every other message goes to whatever handler
// was installed before.
void QuietMessages(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
    if (Text.startsWith(QStringLiteral("This plugin does not support"))) return;
    if (PreviousHandler) PreviousHandler(Type, Context, Text);
}

class TAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The temporary folder object lives until TearDown; the globals only copy its path.
        FRoot = std::make_unique<testsupport::TTestTempDir>("quill_app");
        GRoot = FRoot->Path();
        GConfig = GRoot + "/config";
        GRuntime = GRoot + "/run";
        GLog = GRoot + "/log";
        // The runtime folder is made separately with mode 0700, because the XDG base directory
        // rules require the runtime directory to be readable by its owner only.
        ForceDirectories(GConfig);
        ForceDirectories(GLog);
        ::mkdir(GRuntime.c_str(), 0700);
        ::setenv("XDG_CONFIG_HOME", GConfig.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", GRuntime.c_str(), 1);
        ::unsetenv("QUILL_HEADLESS");
        // No window of the tests appears on a real screen, unless screenshots are asked for.
        if (!std::getenv("QUILL_SCREENSHOT_DIR")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The INI is written before the application object and the host start-up exist, so both
        // find it in place. The ports were free at this moment only.
        WriteAll(IniPath(), IniText(FreePort(), FreePort()));

        // Static because QApplication keeps references to argc and argv for as long as it lives.
        static int Argc = 1;
        static char Name[] = "test_app";
        static char* Argv[] = {Name, nullptr};
        // Installed before QApplication is constructed, so the platform plugin's start-up messages
        // are filtered too.
        PreviousHandler = qInstallMessageHandler(QuietMessages);
        FApp = new QApplication(Argc, Argv);
        // The key store of the build, as the program finds it beside itself.
        SetKeyStoreDir(std::string(QUILL_BIN_DIR) + "/ssl/");
        QApplication::setApplicationDisplayName(QString::fromUtf8(AppTitle));
        QApplication::setQuitOnLastWindowClosed(false);
        // The host start-up needs the application object to exist. Binding the main thread's queue
        // comes last, once everything it serves is ready.
        HostProcessStartup();
        BindMainThreadToEventLoop();
    }

    void TearDown() override {
        // The exact reverse of SetUp. The temporary root goes last, so its files stay in place
        // until the host and the application are gone.
        UnbindMainThreadFromEventLoop();
        HostProcessShutdown();
        delete FApp;
        FApp = nullptr;
        FRoot.reset();
    }

private:
    QApplication* FApp = nullptr;
    std::unique_ptr<testsupport::TTestTempDir> FRoot;
};

// AddGlobalTestEnvironment takes ownership of the environment. Initialising this static registers
// it before the test runner starts.
const auto* const Registered = ::testing::AddGlobalTestEnvironment(new TAppEnvironment);

}  // namespace

const std::string& RootDir() { return GRoot; }
const std::string& ConfigHome() { return GConfig; }
const std::string& RuntimeDir() { return GRuntime; }
const std::string& LogDir() { return GLog; }

std::string IniPath() {
    // For example, a binary named test_app gives <ConfigHome>/Quill/QuillPlugin/test_app.ini.
    return GConfig + "/Quill/QuillPlugin/" + ExtractFileName(GetModuleFileName(0)) + ".ini";
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads. The socket
// is closed at once, so another process may take the port before the caller uses it. A failed bind
// yields 0.
int FreePort() {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Addr.sin_port = 0;
    int Port = 0;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) == 0) {
        socklen_t Len = sizeof Addr;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len);
        Port = ntohs(Addr.sin_port);
    }
    ::close(Fd);
    return Port;
}

// After the time-out the condition is checked once more, so a condition that became true during
// the last pump still counts. Each round serves events for up to 10 ms, then sleeps 5 ms.
bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs) {
    QElapsedTimer Clock;
    Clock.start();
    while (!Condition()) {
        if (Clock.elapsed() > TimeoutMs) return Condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

void Pump(int Ms) {
    QElapsedTimer Clock;
    Clock.start();
    while (Clock.elapsed() < Ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

// A file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& FileName) {
    std::ifstream In(FileName, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
}

// Creates the parent folder first and truncates any existing file.
void WriteAll(const std::string& FileName, const std::string& Data) {
    ForceDirectories(ExtractFileDir(FileName));
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out << Data;
}

// The error_code overload makes a missing folder yield an empty text instead of throwing. Sorting
// the names gives the same concatenation on every run.
std::string ReadLogs(const std::string& Dir) {
    std::vector<std::string> Names;
    std::error_code Ec;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir, Ec))
        if (Entry.is_regular_file()) Names.push_back(Entry.path().string());
    std::sort(Names.begin(), Names.end());
    std::string All;
    for (const std::string& Name : Names) All += ReadAll(Name);
    return All;
}

// Each search starts after the end of the previous match, so matches cannot overlap. For example,
// "abcabc" with {"bc","a"} finds "bc" at 1, continues from 3, finds "a" at 3, and returns true. An
// empty list is true.
bool InOrder(const std::string& Text, const std::vector<std::string>& Parts) {
    size_t Pos = 0;
    for (const std::string& Part : Parts) {
        Pos = Text.find(Part, Pos);
        if (Pos == std::string::npos) return false;
        Pos += Part.size();
    }
    return true;
}

// Send and receive time out after 15 s each. MSG_NOSIGNAL keeps a peer that closed early from
// raising SIGPIPE. The reply is read until the peer closes the connection or the receive times
// out.
int HttpRequest(int Port, const std::string& Request, std::string* Reply) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (Fd < 0) return -1;
    timeval Timeout{15, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof Timeout);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Addr.sin_port = htons(static_cast<uint16_t>(Port));
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) {
        ::close(Fd);
        return -1;
    }
    size_t Sent = 0;
    while (Sent < Request.size()) {
        const ssize_t N = ::send(Fd, Request.data() + Sent, Request.size() - Sent, MSG_NOSIGNAL);
        if (N <= 0) break;
        Sent += static_cast<size_t>(N);
    }
    std::string Answer;
    char Buffer[4096];
    while (true) {
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (N <= 0) break;
        Answer.append(Buffer, static_cast<size_t>(N));
    }
    ::close(Fd);
    if (Reply) *Reply = Answer;
    // "HTTP/1.0 200 OK"
    if (Answer.compare(0, 9, "HTTP/1.0 ") != 0 || Answer.size() < 12) return -1;
    // With "HTTP/1.0 200 OK", substr(9, 3) is "200", so the result is 200. The size check makes
    // sure three characters follow the prefix.
    return std::atoi(Answer.substr(9, 3).c_str());
}

// ---- Dialog answerer --------------------------------------------------------------------------

TDialogAnswerer::TDialogAnswerer(std::initializer_list<TAnswer> Answers) : FAnswers(Answers) {
    // The timer fires every 10 ms, also while a message box runs its own modal loop on the main
    // thread, so a box is answered from inside that loop.
    FTimer.setInterval(10);
    connect(&FTimer, &QTimer::timeout, this, &TDialogAnswerer::Tick);
    FTimer.start();
}

TDialogAnswerer::~TDialogAnswerer() { FTimer.stop(); }

// Ignores the moment when no visible message box is active or no answers are left. Otherwise it
// takes the first answer that has no matcher or whose matcher accepts the text. A box that no
// answer fits is left open. The chosen answer is removed and the box is recorded; OnSeen runs
// before any button is pressed.
void TDialogAnswerer::Tick() {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!Box || !Box->isVisible() || FAnswers.empty()) return;

    TSeenDialog Seen;
    Seen.Title = Box->windowTitle();
    Seen.Text = Box->text();
    Seen.Icon = Box->icon();
    Seen.Format = Box->textFormat();
    for (QAbstractButton* B : Box->buttons()) Seen.Buttons.push_back(Box->standardButton(B));
    if (TFmMain* W = FmMain()) Seen.MainWindowVisible = W->isVisible();

    auto It = std::find_if(FAnswers.begin(), FAnswers.end(),
                           [&](const TAnswer& A) { return !A.Matches || A.Matches(Seen.Text); });
    if (It == FAnswers.end()) return;
    // Copied before erase, because erasing invalidates It.
    const TAnswer Answer = *It;
    FAnswers.erase(It);
    FSeen.push_back(Seen);
    if (OnSeen) OnSeen(Seen);

    QAbstractButton* Target = nullptr;
    // When matching by caption, the last button with an equal caption is the one pressed.
    if (Answer.Standard != QMessageBox::NoButton) {
        Target = Box->button(Answer.Standard);
    } else {
        for (QAbstractButton* B : Box->buttons())
            if (B->text() == Answer.Caption) Target = B;
    }
    // If no button fits the answer, the box is rejected so that it still closes.
    if (Target)
        Target->click();
    else
        Box->reject();
}

// ---- The main window ----------------------------------------------------------------------------

std::string IniText(int HttpPort, int HttpsPort, const std::string& ServerLines, bool WithLog) {
    // For example, IniText(8080, 8443, "DevMode=1") gives
    // "[Server]\nDevMode=1\n[Server_HTTP]\nPort=8080\n[Server_HTTPS]\nPort=8443\n[Log]\nFileName=<LogDir>/host.log\n".
    // A newline is added only after non-empty lines that lack one.
    std::string Text = "[Server]\n" + ServerLines;
    if (!ServerLines.empty() && ServerLines.back() != '\n') Text += "\n";
    Text += "[Server_HTTP]\nPort=" + std::to_string(HttpPort) + "\n";
    Text += "[Server_HTTPS]\nPort=" + std::to_string(HttpsPort) + "\n";
    if (WithLog) Text += "[Log]\nFileName=" + GLog + "/host.log\n";
    return Text;
}

// Each call picks new ports, so a test that starts a second window does not reuse the first one's
// ports. Because of the ASSERT, a start phase that does not end within 10 s returns from this
// method only, not from the test.
void TMainWindowTest::StartWindow(const std::string& ServerLines) {
    FHttpPort = FreePort();
    FHttpsPort = FreePort();
    WriteAll(IniPath(), IniText(FHttpPort, FHttpsPort, ServerLines));
    FForm = new TFmMain();
    FForm->show();
    ASSERT_TRUE(WaitUntil([this] { return !FForm->timer_Start->isActive(); }, 10000));
}

// The window goes before the plugin host. A test may call TearDown itself before starting another
// window; the framework's later call then deletes a null pointer, which does nothing.
void TMainWindowTest::TearDown() {
    delete FForm;
    FForm = nullptr;
    FreePluginHost();
    OnBeforeThreadDialog = nullptr;
    OnAfterThreadDialog = nullptr;
}

std::string TMainWindowTest::IniFileText() const { return ReadAll(IniPath()); }

// Counts pixels that are opaque enough (alpha > 200) and clearly red (red > 120, green and blue <
// 60), then divides by the image's area. For example, 100 such pixels out of 256 give about 0.39.
// A null image gives 0.
double TrayIconRedShare(const TFmMain& Form) {
    const QImage Image = Form.TrayIcon->icon().pixmap(16, 16).toImage();
    if (Image.isNull()) return 0;
    int Red = 0;
    for (int Y = 0; Y < Image.height(); ++Y)
        for (int X = 0; X < Image.width(); ++X) {
            const QRgb P = Image.pixel(X, Y);
            Red += qAlpha(P) > 200 && qRed(P) > 120 && qGreen(P) < 60 && qBlue(P) < 60;
        }
    return double(Red) / (Image.width() * Image.height());
}

}  // namespace apptest
