// The start sequence when the plug-in library cannot be found (this binary's library search
// path holds no plug-in).
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/AppTestSupport.h"
#include "app/Fm_Main.h"
#include "host/U_PluginHost.h"

using namespace apptest;

namespace {
class MainWindowWithoutPlugin : public TMainWindowTest {};
}  // namespace

TEST_F(MainWindowWithoutPlugin, StartShowsTheErrorAndKeepsTheServersRunning) {
    StartWindow();
    EXPECT_TRUE(Form().ErrorShown());
    EXPECT_TRUE(Form().PageTabsVisible());
    EXPECT_TRUE(Form().TrayIcon->isVisible());
    // The error image is mostly red; the program's own icon has no red at all.
    const double Red = TrayIconRedShare(Form());
    EXPECT_GT(Red, 0.3);

    // The servers started anyway and the start phase ended normally.
    EXPECT_TRUE(PluginHost->IsRunning());
    EXPECT_TRUE(Form().IsHidden());
    const std::string Status = Form().memo_Status->toPlainText().toStdString();
    EXPECT_NE(Status.find("Режим: HTTP/HTTPS"), std::string::npos) << Status;
    EXPECT_NE(Status.find("Библиотека не загружена!"), std::string::npos) << Status;
    EXPECT_EQ(HttpRequest(FHttpPort, "GET / HTTP/1.0\r\n\r\n"), 200);

    // The tray timer started with the servers; at its next tick it stops and leaves the error
    // icon alone.
    EXPECT_TRUE(Form().timer_Tray->isActive());
    Form().EOnTimer(Form().timer_Tray);
    EXPECT_FALSE(Form().timer_Tray->isActive());
    EXPECT_TRUE(Form().TrayIcon->isVisible());
    EXPECT_EQ(TrayIconRedShare(Form()), Red);
}
