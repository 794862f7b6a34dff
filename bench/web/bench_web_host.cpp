// The plugin host as a server process of its own for the benchmark: the process start-up, the
// host on the INI file beside the program (ports, log), the plug-in beside the program, both
// servers; "READY" on standard output, then it serves until standard input ends or says "stop",
// and runs the stop sequence and the exit.
#include <iostream>
#include <string>

#include "host/U_HostProcess.h"
#include "host/U_PluginHost.h"
#include "settings/U_Settings.h"
#include "web/U_WebServer.h"

int main() {
    HostProcessStartup();
    PluginHost = new TPluginHost();
    const bool Loaded = PluginHost->LoadPluginLibrary();
    const bool Started = PluginHost->StartServers();
    if (Loaded && Started)
        std::cout << "READY " << PluginHost->Settings().Server_RPC().Port() << " "
                  << PluginHost->Settings().Server_SSL().Port() << std::endl;
    else
        std::cout << "FAILED library=" << Loaded << " servers=" << Started << std::endl;

    std::string Line;
    while (Loaded && Started && std::getline(std::cin, Line) && Line != "stop") {
    }

    PluginHost->StopServers();
    PluginHost->UnloadPluginLibrary();
    FreePluginHost();
    HostProcessShutdown();
    return Loaded && Started ? 0 : 1;
}
