// Program entry: one instance per user, the main window, the message loop.
#include <cstdio>
#include <cstdlib>
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/Fm_Main.h"
#include "app/U_ThreadDialogs.h"
#include "app/U_UniqueInstance.h"
#include "host/U_HostProcess.h"
#include "host/U_PluginHost.h"
#include "log/U_LogFile.h"

namespace {

// A termination signal (Ctrl+C, the session ending) ends the program like "Выход" in the tray
// menu, so that the stop sequence runs and the temporary key files are deleted.
int SignalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Written = ::write(SignalPipe[1], &Byte, 1);
}

void CatchTerminationSignals() {
    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction Action {};
    Action.sa_handler = OnTerminationSignal;
    sigemptyset(&Action.sa_mask);
    for (int Signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(Signal, &Action, nullptr);
    auto* Notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(Notifier, &QSocketNotifier::activated, [] {
        char Buffer[16];
        while (::read(SignalPipe[0], Buffer, sizeof Buffer) > 0) {
        }
        if (TFmMain* Form = FmMain())
            Form->EOnClick(Form->mnu_Exit);
        else
            QCoreApplication::exit(0);
    });
}

// Without a display the offscreen platform reports, for every window, each desktop feature it
// lacks; those reports say nothing about the program.
QtMessageHandler PreviousMessageHandler = nullptr;

void FilterMessages(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen") &&
        Text.startsWith(QLatin1String("This plugin does not support")))
        return;
    if (PreviousMessageHandler) PreviousMessageHandler(Type, Context, Text);
}

}  // namespace

int main(int argc, char* argv[]) {
    PreviousMessageHandler = qInstallMessageHandler(FilterMessages);
    // Qt scales the interface with the screen's pixel density by itself.
    QApplication App(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quill-plugin-host"));
    QApplication::setApplicationDisplayName(QString::fromUtf8(AppTitle));
    QApplication::setDesktopFileName(QStringLiteral("quill-plugin-host"));
    // The windows live in the tray: hiding the last one must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // The toolkit's own texts (dialog buttons) in the user's language.
    QTranslator Translator;
    if (Translator.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&Translator);

    HostProcessStartup();
    BindMainThreadToEventLoop();
    ShowLogerErrorsInMessageBoxes(true);

    // Qt has taken its own options out of argv; what is left are the program's parameters.
    std::vector<std::string> Parameters(argv + 1, argv + argc);
    int ExitCode = 0;
    {
        TUniqueInstance Unique;
        if (!Unique.Start(Parameters)) {
            HostLog(nullptr, "Another instance is running! Exiting...", 2);
        } else {
            auto* MainForm = new TFmMain(&Unique);
            MainForm->show();
            CatchTerminationSignals();
            ExitCode = QApplication::exec();
            // The stop sequence runs while the plugin host and the host log still exist.
            delete MainForm;
            FreePluginHost();
        }
    }

    ShowLogerErrorsInMessageBoxes(false);
    UnbindMainThreadFromEventLoop();
    if (!HostProcessShutdown()) {
        // Connection threads outlived the exit wait (a plug-in command still running, a client
        // that never finished its request). They may still use process-wide objects, so the
        // process ends here rather than destroy those under them.
        std::fflush(nullptr);
        std::_Exit(ExitCode);
    }
    return ExitCode;
}
