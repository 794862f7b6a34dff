// A small program that runs the host process the way the application does, without windows:
// start-up, the plugin host from the INI file beside the program, the stop sequence and the
// exit. The host tests run copies of it and judge its log, its output and its temporary files.
//
//   host_process_probe status   prints the status report and the server name, then exits
//   host_process_probe run      loads the plug-in, starts the servers, prints "READY" with the
//                               ports, the start-up texts and the temporary TLS files; on a
//                               line "stop" from standard input it runs the stop sequence and
//                               the exit, then prints what is left ("AFTER ...")
// The receive time-out of connection threads (ms) may be given as the second argument.
#include <dlfcn.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "host/U_HostProcess.h"
#include "host/U_PluginHost.h"
#include "lib/KvLibUtils.h"
#include "log/U_LogFile.h"
#include "settings/U_Settings.h"
#include "util/KvSysTools.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

namespace {

// Whether the library file is still mapped into the process.
bool IsMapped(const std::string& FileName) {
    void* Handle = ::dlopen(FileName.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (Handle == nullptr) return false;
    ::dlclose(Handle);
    return true;
}

int Status() {
    HostProcessStartup();
    PluginHost = new TPluginHost();
    std::cout << "STATUS\n" << PluginHost->StatusText() << "\nEND\n";
    std::cout << "SERVER " << PluginHost->ServerName() << "\n";
    FreePluginHost();
    HostProcessShutdown();
    return 0;
}

int Run() {
    HostProcessStartup();
    PluginHost = new TPluginHost();
    const bool Loaded = PluginHost->LoadPluginLibrary();
    const std::string LibraryPath = PluginHost->GetLibraryPath();
    // A second hold that nobody gives back: the exit has to free the library itself.
    LoadDynLibrary(LibraryPath, MakeProcPoints(), {});
    const bool Started = PluginHost->StartServers();
    std::cout << "READY " << Loaded << " " << Started << " "
              << PluginHost->Settings().Server_RPC().Port() << " "
              << PluginHost->Settings().Server_SSL().Port() << "\n";
    std::cout << "ADDRESS " << AddressCheckText() << "\n";
    const std::string OpenSSLText = OpenSSLCheckText();
    std::cout << "OPENSSL " << OpenSSLText.substr(0, OpenSSLText.find("\r\n")) << "\n";
    std::cout << "LIBRARY " << LibraryPath << "\n";
    for (const std::string& Name : TempFileNames()) std::cout << "TMP " << Name << "\n";
    std::cout << "END" << std::endl;

    std::string Line;
    while (std::getline(std::cin, Line) && Line != "stop") {
    }

    // The main window's stop sequence, then the window is gone and the host released.
    PluginHost->StopServers();
    PluginHost->UnloadPluginLibrary();
    FreePluginHost();
    const bool HostKept = !FreeReleasedPluginHosts();
    HostProcessShutdown();

    std::cout << "AFTER host_kept=" << HostKept << " routes=" << RouteExists("/")
              << " thread_list=" << (ServerThreads() != nullptr)
              << " libraries=" << LibManager()->GetLibraries()->Count()
              << " mapped=" << IsMapped(LibraryPath) << " logger=" << (HostLoger() != nullptr)
              << " temp_names=" << TempFileNames().size() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string Mode = argc > 1 ? argv[1] : "";
    if (argc > 2) SetReceiveTimeoutForTesting(std::atoi(argv[2]));
    if (Mode == "status") return Status();
    if (Mode == "run") return Run();
    std::cerr << "usage: host_process_probe status|run [receive-timeout-ms]\n";
    return 2;
}
