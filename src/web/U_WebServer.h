#pragma once
// The local web server: an HTTP and an HTTPS listener thread on "localhost", one short-lived
// thread per accepted connection that reads one HTTP/1.0 request, dispatches it through the
// handler table and writes one reply, the three handlers with the origin policy, and the
// start-up check of the plugin host name.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/StringList.h"
#include "platform/Threads.h"

class TDaemonSettings;
class TDomainListPlus;
class TTcpSocket;
class TTlsSocket;

// ---- What the server needs of the plugin host ------------------------------------------------

// The plugin host implements this; the handlers reach it through WebHost().
class IWebHost {
public:
    virtual ~IWebHost() = default;
    // Text of the reply header "Server".
    virtual std::string ServerName() = 0;
    // The host's status report, lines separated by CR LF (the status page shows it).
    virtual std::string StatusText() = 0;
    // Gives Request to the plug-in library; true with its reply in Reply, false after logging.
    virtual bool ProcessCommand(const std::string& Request, std::string& Reply) = 0;
    // The trusted domains, or null when there are none to consult (then nothing is trusted).
    virtual TDomainListPlus* DomainList() = 0;
};

// The process-wide host the handlers use; null when none is set. The host sets itself before
// it starts the servers and clears itself after they stopped and the connection threads ended.
void SetWebHost(IWebHost* Host);
IWebHost* WebHost();

// The application's title on the status page; "Quill Plugin Host" unless set otherwise.
void SetApplicationTitle(const std::string& Title);
std::string ApplicationTitle();

// ---- Limits and time-outs ----------------------------------------------------------------------

// Longest wait for further data of a request, in milliseconds.
constexpr int ReceiveTimeoutMs = 20000;
// How often a listener looks at its termination request while it waits for connections.
constexpr int AcceptWaitMs = 1000;
// Bounds of a request beyond which reading stops (logged at level 1, no reply).
constexpr size_t MaxRequestLineLength = 8 * 1024;
constexpr int MaxHeaderLines = 100;
constexpr int64_t MaxContentLength = 64 * 1024 * 1024;

// The receive time-out connection threads use; tests lower it. Applies to connections accepted
// afterwards; <= 0 restores ReceiveTimeoutMs.
void SetReceiveTimeoutForTesting(int Ms);
int CurrentReceiveTimeout();

// ---- Connection threads ------------------------------------------------------------------------

class ThttpThread;

// The connection threads that are serving a request (they put themselves in after reading can
// begin and take themselves out when they are freed), plus every connection thread that exists
// at all, so that the exit cleanup can wait for each of them.
//
// Exit hand-over: connection threads always free themselves; the cleanup never destroys one.
// It asks every existing thread to terminate, then waits - without holding the list's lock while
// it sleeps - on a condition variable that each thread's destructor signals after taking itself
// out. So a thread that has already decided to free itself is never destroyed twice, and a thread
// that needs the lock to finish always gets it. The wait is bounded; threads still running after
// that keep the list and the handler table alive (they are then not freed) so they never touch
// freed memory. Termination requests go through the thread base directly (a non-virtual call),
// so they are safe even while a thread's destructor waits for the lock.
class TServerThreadList : public TObject {
public:
    // Connection threads register existence at construction and leave at destruction.
    void Created(ThttpThread* Thread);
    void Destroyed(ThttpThread* Thread);
    // Serving threads.
    void Add(ThttpThread* Thread);
    void Remove(ThttpThread* Thread);
    bool Contains(const ThttpThread* Thread) const;
    // Number of serving threads.
    int Count() const;
    // Number of existing connection threads (serving or not).
    int LiveCount() const;
    // Waits up to TimeoutMs until no connection thread exists; on the main thread the queue of
    // synchronised calls is served meanwhile (a thread may be waiting for a dialog). True when
    // none is left.
    bool WaitUntilEmpty(int TimeoutMs);
    // The exit cleanup: logs "Server threads cleanup: N threads." when N threads are serving,
    // asks every connection thread to terminate and waits for all of them (bounded). True when
    // none is left.
    bool Cleanup(int TimeoutMs);

private:
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<ThttpThread*> FServing;  // in order of registration
    std::set<ThttpThread*> FLive;
};

// The list of the running process; created by WebServerStartup, null before.
TServerThreadList* ServerThreads();

// Reads one request from its connection, dispatches it and writes the reply; frees itself.
class ThttpThread : public TThread {
public:
    // Adopts the accepted socket handle and starts at once.
    explicit ThttpThread(int ClientSocket);
    ~ThttpThread() override;

    const std::string& Method() const { return FMethod; }
    const std::string& URI() const { return FURI; }
    const std::string& Protocol() const { return FProtocol; }

protected:
    // For derived threads: adopts the socket object without starting (they call Start()).
    explicit ThttpThread(std::unique_ptr<TTcpSocket> ASocket);
    void Execute() override;

    // The request cycle, separately usable by derived threads and by the fuzzer.
    bool ReadLine();
    bool ReadRequestLine();
    bool ReadHeaders();
    bool ReadBody();
    void SendReply(int Status);
    void ServeRequest();

    TTcpSocket& Socket() { return *FSocket; }

private:
    std::unique_ptr<TTcpSocket> FSocket;
    TStringList FHeaders;
    std::string FInputData;
    std::string FOutputData;
    std::string FLine;  // the current line
    std::string FMethod;
    std::string FURI;
    std::string FProtocol;
};

// The HTTPS connection thread: TLS handshake first, then the same cycle through TLS.
class TsslThread : public ThttpThread {
public:
    explicit TsslThread(int ClientSocket);

protected:
    void Execute() override;

private:
    bool AcceptTLS();
    TTlsSocket& TlsSocket();
};

// ---- Listeners ---------------------------------------------------------------------------------

// Fired on the listener thread after each accepted connection; the argument is the listener.
// It runs under the listener's event lock (so clearing it waits for a call in progress) and
// must therefore not wait for the main thread.
using TListenerEvent = std::function<void(TObject* Sender)>;

// Listens on "localhost" at the port of its settings and starts a connection thread for each
// accepted connection. The thread runs from construction; the owner stops it by clearing
// OnConnect, Terminate() and WaitFor(), then deletes it (the destructor does the same when the
// owner has not).
class ThttpDaemon : public TThread {
public:
    ThttpDaemon(TDaemonSettings* Settings, TListenerEvent OnConnect);
    ~ThttpDaemon() override;

    // Setting it to nothing waits for a call in progress, so afterwards none runs.
    void SetOnConnect(TListenerEvent Handler);
    TDaemonSettings* Settings() const { return FSettings; }
    // True while the listening socket is open (after binding, until the thread ends).
    bool IsListening() const { return FListening.load(); }

protected:
    // For derived listeners: does not start the thread (they call Start() when ready).
    ThttpDaemon(TDaemonSettings* Settings, TListenerEvent OnConnect, bool StartNow);
    void Execute() override;
    // The connection thread for an accepted socket; it owns itself.
    virtual ThttpThread* CreateConnection(int ClientSocket);

private:
    bool StartListening();
    void FireOnConnect();

    std::unique_ptr<TTcpSocket> FSocket;
    TDaemonSettings* FSettings;
    std::mutex FOnConnectLock;
    TListenerEvent FOnConnect;
    std::atomic<bool> FListening{false};
};

// The HTTPS listener: prepares the TLS material before it starts listening.
class TsslDaemon : public ThttpDaemon {
public:
    TsslDaemon(TDaemonSettings* Settings, TListenerEvent OnConnect);

protected:
    ThttpThread* CreateConnection(int ClientSocket) override;
};

// ---- Request parsing helpers -------------------------------------------------------------------

// The first non-empty value of a line of List that begins with HeaderName + ": " (name compared
// ignoring case), trimmed of blanks and control characters; empty when there is none.
std::string GetHeaderValue(const std::string& HeaderName, const TStringList& List);

// Takes the first space-separated word off Line: the word is the text before the first space
// (or all of it), Line keeps what follows that space; both lose leading and trailing spaces.
std::string FetchWord(std::string& Line);

// The Content-Length of a request: -1 when absent, not an integer or negative; otherwise the
// value (values too large for 64 bits read as INT64_MAX).
int64_t ContentLengthOf(const TStringList& Headers);

// RFC 822 date-time: "Thu, 7 Dec 2023 14:05:09 +0300" for Value in local time and the zone's
// offset east of UTC in minutes.
std::string Rfc822DateTime(TDateTime Value, int OffsetMinutes);
// The current local time with the zone in force now.
std::string Rfc822Now();

// ---- Routing ---------------------------------------------------------------------------------

// A request handler: the method, the target, the whole body, the header lines (the request's on
// entry, the reply's on return), the reply body (empty on entry) and the status (500 on entry;
// a negative status answers with its absolute value and keeps the body out of the log).
using TRequestProcessor = void (*)(const std::string& Method, const std::string& URI,
                                   const std::string& Data, TStringList& AHeaders,
                                   std::string& AReply, int& AResult);

// Adds the handler under the key Method + "^" + Path for every method and path.
void RegisterProcessor(const std::vector<std::string>& MethodList, TRequestProcessor Processor,
                       const std::vector<std::string>& PathList = {"/"});
// The three handlers of the host: OPTIONS "*", POST "/", GET "/".
void RegisterDefaultProcessors();
// Frees the handler table.
void FreeProcessors();
// Whether some handler is registered for the path URI (letter case ignored).
bool RouteExists(const std::string& URI);
// The handler registered for exactly Method and Path, or null.
TRequestProcessor FindProcessor(const std::string& Method, const std::string& Path);

// Dispatches a request: runs the handler, leaves the reply's header lines in Headers and the
// reply body in OutputData, logs the reply for Sender, and returns the status.
int ProcessRequest(const TObject* Sender, const std::string& Method, const std::string& URI,
                   TStringList& Headers, const std::string& InputData, std::string& OutputData);

// The origin policy: judges the request's "origin" and "referer" by List (null trusts nothing),
// empties AHeaders and, when trusted, adds the two CORS lines; otherwise AResult := 403.
bool CheckOrigin(TDomainListPlus* List, TStringList& AHeaders, int& AResult);

void OptionsProcessor(const std::string& Method, const std::string& URI, const std::string& Data,
                      TStringList& AHeaders, std::string& AReply, int& AResult);
void CommandProcessor(const std::string& Method, const std::string& URI, const std::string& Data,
                      TStringList& AHeaders, std::string& AReply, int& AResult);
void StatusPageProcessor(const std::string& Method, const std::string& URI,
                         const std::string& Data, TStringList& AHeaders, std::string& AReply,
                         int& AResult);

// ---- Plugin host name --------------------------------------------------------------------------

// Resolves the plugin host name (IPv4); true with the first address found.
bool ResolvePluginHost(std::string& Address);
// Resolves afresh at every call.
bool IsPluginHostResolvable();
// "Адрес <name> (<address>) доступен!" or "Адрес <name> НЕ доступен!", computed once.
std::string AddressCheckText();

// ---- Process start and exit --------------------------------------------------------------------

// Start-up of the web server, before any listener exists: logs AddressCheckText and
// OpenSSLCheckText (level 2), creates ServerThreads and registers the three handlers.
void WebServerStartup();
// Exit cleanup, after the listeners were stopped: waits for connection threads still serving
// (up to the receive time-out plus a margin), then frees the handler table and the cached text.
// Returns false when threads were still running at the end of the wait.
bool WebServerShutdown();
