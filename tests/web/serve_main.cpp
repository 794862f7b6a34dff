// Manual-run tool (not a test): starts the HTTP and HTTPS servers with a small host so that curl
// and openssl s_client can be pointed at them.
//
//   quill_web_serve [http-port] [https-port] [seconds]
//
// Trusted domains: "trusted.example" and the plugin host name. The command handler answers
// "echo:" and the request reversed; the request "fail" fails. The host log goes to the file
// named by QUILL_SERVE_LOG when set; QUILL_KEY_STORE points the key store elsewhere. Runs for
// the given seconds (default 60) or until interrupted.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "log/KvPluginLogerBase.h"
#include "log/U_LogFile.h"
#include "platform/FileSys.h"
#include "platform/Threads.h"
#include "settings/U_Settings.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

namespace {

class TServeHost : public IWebHost {
public:
    explicit TServeHost(const std::string& Ini) : Settings(Ini)
    {
        Settings.Server().DomainList().SetDelimitedText("trusted.example");
    }
    std::string ServerName() override { return "quill_web_serve/0.0.0.0"; }
    std::string StatusText() override { return "Manual test server"; }
    bool ProcessCommand(const std::string& Request, std::string& Reply) override
    {
        if (Request == "fail")
            return false;
        Reply = "echo:" + std::string(Request.rbegin(), Request.rend());
        return true;
    }
    TDomainListPlus* DomainList() override { return &Settings.Server().DomainList(); }
    THostSettings Settings;
};

std::atomic<bool> GStop{false};

}  // namespace

int main(int argc, char** argv)
{
    SetMainThread();
    const int HttpPort = argc > 1 ? std::atoi(argv[1]) : 11754;
    const int HttpsPort = argc > 2 ? std::atoi(argv[2]) : 11755;
    const int Seconds = argc > 3 ? std::atoi(argv[3]) : 60;
    std::signal(SIGINT, [](int) { GStop.store(true); });
    std::signal(SIGTERM, [](int) { GStop.store(true); });

    const std::string Dir = GetTempDir() + "/quill_web_serve_" + std::to_string(getpid());
    ForceDirectories(Dir);
    if (const char* Log = std::getenv("QUILL_SERVE_LOG")) {
        std::ofstream(Dir + "/log.ini") << "[Log]\nFileName=" << Log << "\n";
        const std::string Ini = Dir + "/log.ini";
        SetLogConfigFileProvider([Ini] { return Ini; });
    }
    CreateHostLoger();
    if (const char* Store = std::getenv("QUILL_KEY_STORE"))
        SetKeyStoreDir(Store);
    WebServerStartup();
    {
        TServeHost Host(Dir + "/host.ini");
        SetWebHost(&Host);
        Host.Settings.Server_RPC().SetPort(HttpPort);
        Host.Settings.Server_SSL().SetPort(HttpsPort);
        auto Https = std::make_unique<TsslDaemon>(&Host.Settings.Server_SSL(), nullptr);
        auto Http = std::make_unique<ThttpDaemon>(&Host.Settings.Server_RPC(), nullptr);
        std::cout << "HTTP on 127.0.0.1:" << HttpPort << ", HTTPS on 127.0.0.1:" << HttpsPort
                  << " for " << Seconds << " s" << std::endl;
        for (int I = 0; I < Seconds * 10 && !GStop.load(); ++I)
            SleepServingMainThread(100);
        for (auto* D : {static_cast<ThttpDaemon*>(Https.get()), Http.get()}) {
            D->SetOnConnect(nullptr);
            D->Terminate();
            D->WaitFor();
        }
        Https.reset();
        Http.reset();
        WebServerShutdown();
        SetWebHost(nullptr);
    }
    ClearTempFiles();
    FreeHostLoger();
    DeleteFile(Dir + "/host.ini");
    DeleteFile(Dir + "/log.ini");
    rmdir(Dir.c_str());
    return 0;
}
