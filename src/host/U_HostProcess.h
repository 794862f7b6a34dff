#pragma once
// The start and the end of the host process, as explicit steps rather than the order in which
// static objects happen to be destroyed. The program entry calls HostProcessStartup before the
// main window exists and HostProcessShutdown after the window and PluginHost are gone (or holds
// a THostProcess for the same).

// Marks the calling thread as the main thread, makes the host log read its configuration from
// the settings file, creates the host logger (which reads that configuration once) and the lock
// of the TLS material, and starts the web server unit: it logs whether the plugin host name
// resolves and whether OpenSSL is loaded, creates the list of connection threads and registers
// the request handlers. A second call does nothing.
void HostProcessStartup();

// In this order: frees PluginHost if it still exists; waits for connection threads still
// serving ("Server threads cleanup: ") and frees the handler table; frees the plugin hosts that
// had to outlive those threads; deletes the temporary TLS files; frees the host logger; and
// finally frees every library the registry still holds, without reports. Connection threads
// that did not end within the wait keep what they may still use (handler table, released hosts,
// libraries). Does nothing without a HostProcessStartup before it. Returns false when connection
// threads were still running at the end of the wait: the process should then end without
// running static destructors (std::_Exit), which those threads may still depend on.
bool HostProcessShutdown();

// HostProcessStartup on construction, HostProcessShutdown on destruction.
class THostProcess {
public:
    THostProcess() { HostProcessStartup(); }
    ~THostProcess() { HostProcessShutdown(); }
    THostProcess(const THostProcess&) = delete;
    THostProcess& operator=(const THostProcess&) = delete;
};
