#include "web/U_WebServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <map>
#include <thread>

#include "log/U_LogFile.h"
#include "platform/DateTime.h"
#include "platform/Sockets.h"
#include "settings/PluginHostName.h"
#include "settings/U_DomainList.h"
#include "settings/U_Settings.h"
#include "web/U_InitSSL.h"
#include "web/U_TlsSocket.h"

namespace {

std::atomic<IWebHost*> GWebHost{nullptr};

std::mutex GTitleLock;
std::string GApplicationTitle = "Quill Plugin Host";

std::atomic<int> GReceiveTimeout{ReceiveTimeoutMs};

// Created at start-up before any listener runs; freed at exit once no connection thread is left.
std::atomic<TServerThreadList*> GServerThreads{nullptr};

// The handler table: filled at start-up before any server runs, only read afterwards, freed at
// exit once no connection thread is left. std::string keys compare as unsigned bytes.
using TProcessorMap = std::map<std::string, TRequestProcessor>;
std::atomic<TProcessorMap*> GProcessors{nullptr};

std::mutex GAddressTextLock;
bool GAddressTextDone = false;
std::string GAddressText;

const char* const ContentTypeLine = "Content-Type: text/html; charset=utf-8";
const char* const AllowHeadersLine = "Access-Control-Allow-Headers: content-type, x-compress";

std::string TrimSpaces(const std::string& S)
{
    const size_t First = S.find_first_not_of(' ');
    if (First == std::string::npos)
        return std::string();
    const size_t Last = S.find_last_not_of(' ');
    return S.substr(First, Last - First + 1);
}

bool EndsWithText(const std::string& S, const std::string& Tail)
{
    return S.size() >= Tail.size() && SameText(S.substr(S.size() - Tail.size()), Tail);
}

bool HasControlCharacter(const std::string& S)
{
    return std::any_of(S.begin(), S.end(), [](char C) {
        const auto U = static_cast<unsigned char>(C);
        return U < 0x20 || U == 0x7F;
    });
}

std::string ServerNameText()
{
    IWebHost* Host = WebHost();
    return Host ? Host->ServerName() : std::string();
}

}  // namespace

// ---- Host interface ----------------------------------------------------------------------------

void SetWebHost(IWebHost* Host)
{
    GWebHost.store(Host);
}

IWebHost* WebHost()
{
    return GWebHost.load();
}

void SetApplicationTitle(const std::string& Title)
{
    std::lock_guard<std::mutex> Lock(GTitleLock);
    GApplicationTitle = Title;
}

std::string ApplicationTitle()
{
    std::lock_guard<std::mutex> Lock(GTitleLock);
    return GApplicationTitle;
}

void SetReceiveTimeoutForTesting(int Ms)
{
    GReceiveTimeout.store(Ms > 0 ? Ms : ReceiveTimeoutMs);
}

int CurrentReceiveTimeout()
{
    return GReceiveTimeout.load();
}

// ---- Server thread list --------------------------------------------------------------------------

TServerThreadList* ServerThreads()
{
    return GServerThreads.load();
}

void TServerThreadList::Created(ThttpThread* Thread)
{
    std::lock_guard<std::mutex> Lock(FLock);
    FLive.insert(Thread);
}

void TServerThreadList::Destroyed(ThttpThread* Thread)
{
    // Notified under the lock: once the waiter sees the list empty it may free the list, so
    // nothing of it may be touched after the lock is released.
    std::lock_guard<std::mutex> Lock(FLock);
    FServing.erase(std::remove(FServing.begin(), FServing.end(), Thread), FServing.end());
    FLive.erase(Thread);
    FChanged.notify_all();
}

void TServerThreadList::Add(ThttpThread* Thread)
{
    std::lock_guard<std::mutex> Lock(FLock);
    if (std::find(FServing.begin(), FServing.end(), Thread) == FServing.end())
        FServing.push_back(Thread);
}

void TServerThreadList::Remove(ThttpThread* Thread)
{
    std::lock_guard<std::mutex> Lock(FLock);
    FServing.erase(std::remove(FServing.begin(), FServing.end(), Thread), FServing.end());
    FChanged.notify_all();
}

bool TServerThreadList::Contains(const ThttpThread* Thread) const
{
    std::lock_guard<std::mutex> Lock(FLock);
    return std::find(FServing.begin(), FServing.end(), Thread) != FServing.end();
}

int TServerThreadList::Count() const
{
    std::lock_guard<std::mutex> Lock(FLock);
    return static_cast<int>(FServing.size());
}

int TServerThreadList::LiveCount() const
{
    std::lock_guard<std::mutex> Lock(FLock);
    return static_cast<int>(FLive.size());
}

bool TServerThreadList::WaitUntilEmpty(int TimeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto Deadline = Clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
    const bool OnMain = IsMainThread();
    std::unique_lock<std::mutex> Lock(FLock);
    while (!FLive.empty()) {
        const auto Now = Clock::now();
        if (Now >= Deadline)
            return false;
        if (OnMain) {
            // A connection thread may be waiting for a call on the main thread (a dialog):
            // serve the queue between short waits, without holding the list's lock.
            FChanged.wait_for(Lock, std::min<Clock::duration>(std::chrono::milliseconds(50),
                                                              Deadline - Now));
            Lock.unlock();
            CheckSynchronize();
            Lock.lock();
        } else {
            FChanged.wait_until(Lock, Deadline);
        }
    }
    return true;
}

bool TServerThreadList::Cleanup(int TimeoutMs)
{
    {
        std::lock_guard<std::mutex> Lock(FLock);
        const size_t N = FServing.size();
        if (N > 0)
            HostLog(this, "Server threads cleanup: " + IntToStr(static_cast<int64_t>(N)) +
                              " threads.", 5);
        // Every thread in FLive is alive while the lock is held (its destructor takes the lock
        // before it goes). The qualified call sets the base's flag without a virtual dispatch,
        // which would race with a derived destructor that has already run.
        for (ThttpThread* Thread : FLive)
            Thread->TThread::Terminate();
    }
    if (WaitUntilEmpty(TimeoutMs))
        return true;
    HostLog(this, "Server threads cleanup: " + IntToStr(LiveCount()) +
                      " threads still running, left behind.", 1);
    return false;
}

// ---- Request parsing helpers ---------------------------------------------------------------------

std::string GetHeaderValue(const std::string& HeaderName, const TStringList& List)
{
    const std::string Prefix = HeaderName + ": ";
    for (const std::string& Line : List.Items()) {
        if (Line.size() < Prefix.size() || !SameText(Line.substr(0, Prefix.size()), Prefix))
            continue;
        const std::string Value = Trim(Line.substr(Line.find(": ") + 2));
        if (!Value.empty())
            return Value;
    }
    return std::string();
}

std::string FetchWord(std::string& Line)
{
    std::string Word;
    const size_t Space = Line.find(' ');
    if (Space == std::string::npos) {
        Word = Line;
        Line.clear();
    } else {
        Word = Line.substr(0, Space);
        Line.erase(0, Space + 1);
    }
    Line = TrimSpaces(Line);
    return TrimSpaces(Word);
}

int64_t ContentLengthOf(const TStringList& Headers)
{
    const std::string Text = GetHeaderValue("CONTENT-LENGTH", Headers);
    size_t I = 0;
    bool Negative = false;
    if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) {
        Negative = Text[I] == '-';
        ++I;
    }
    if (I == Text.size())
        return -1;
    int64_t Value = 0;
    bool Overflow = false;
    for (; I < Text.size(); ++I) {
        if (Text[I] < '0' || Text[I] > '9')
            return -1;
        const int Digit = Text[I] - '0';
        if (Value > (INT64_MAX - Digit) / 10)
            Overflow = true;
        else
            Value = Value * 10 + Digit;
    }
    if (Negative)
        return (Value == 0 && !Overflow) ? 0 : -1;
    return Overflow ? INT64_MAX : Value;
}

std::string Rfc822DateTime(TDateTime Value, int OffsetMinutes)
{
    static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
    DecodeDate(Value, Year, Month, Day);
    DecodeTime(Value, Hour, Minute, Second, MSec);
    const int WeekDay = DayOfWeek(Value);
    const int Offset = OffsetMinutes < 0 ? -OffsetMinutes : OffsetMinutes;
    return Format("%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", Days[(WeekDay - 1) % 7], Day,
                  Months[(Month - 1) % 12], Year, Hour, Minute, Second,
                  OffsetMinutes < 0 ? '-' : '+', Offset / 60, Offset % 60);
}

std::string Rfc822Now()
{
    const time_t Seconds = time(nullptr);
    tm Local{};
    localtime_r(&Seconds, &Local);
    // tm_gmtoff is the offset in force now: the daylight one during daylight time.
    return Rfc822DateTime(Now(), static_cast<int>(Local.tm_gmtoff / 60));
}

// ---- Connection threads ----------------------------------------------------------------------------

ThttpThread::ThttpThread(std::unique_ptr<TTcpSocket> ASocket)
    : TThread(true), FSocket(std::move(ASocket))
{
    FSocket->Timeout = CurrentReceiveTimeout();
    if (TServerThreadList* List = ServerThreads())
        List->Created(this);
}

ThttpThread::ThttpThread(int ClientSocket) : ThttpThread(std::make_unique<TTcpSocket>(ClientSocket))
{
    // Free-on-terminate before the start, so even an instant end frees the thread.
    FreeOnTerminate = true;
    Start();
}

ThttpThread::~ThttpThread()
{
    TServerThreadList* List = ServerThreads();
    if (List)
        List->Remove(this);
    // Closing the socket ends the connection; the exit cleanup waits for this too.
    FSocket.reset();
    FHeaders.Clear();
    FInputData.clear();
    FOutputData.clear();
    if (List)
        List->Destroyed(this);
}

void ThttpThread::Execute()
{
    try {
        ServeRequest();
    } catch (const std::exception& E) {
        HostLogException(this, "ThttpThread.Execute", E);
    } catch (...) {
        HostLogException(this, "ThttpThread.Execute", Exception("Unknown exception"));
    }
}

void ThttpThread::ServeRequest()
{
    if (TServerThreadList* List = ServerThreads())
        List->Add(this);
    if (!ReadRequestLine() || !ReadHeaders() || !ReadBody())
        return;
    const int Status = ProcessRequest(this, FMethod, FURI, FHeaders, FInputData, FOutputData);
    SendReply(Status);
    HostLog(this, "Reply: SendReply done.", 3);
}

bool ThttpThread::ReadLine()
{
    FLine.clear();
    if (Terminated())
        return false;
    if (!FSocket->ReceiveLine(FLine, MaxRequestLineLength))
        return false;
    return FSocket->LastError() == 0 && !FLine.empty();
}

bool ThttpThread::ReadRequestLine()
{
    if (!ReadLine()) {
        if (FSocket->LastError() == EMSGSIZE)
            HostLog(this, "Request line too long (over " + IntToStr(MaxRequestLineLength) +
                              " bytes)", 1);
        return false;
    }
    std::string Rest = FLine;
    FMethod = FetchWord(Rest);
    if (FMethod.empty() || Rest.empty())
        return false;
    FURI = FetchWord(Rest);
    if (FURI.empty())
        return false;
    FProtocol = FetchWord(Rest);
    HostLog(this, "Variables:", 3,
            "Method=" + FMethod + "\r\nURI=" + FURI + "\r\nProtocol=" + FProtocol);
    return true;
}

bool ThttpThread::ReadHeaders()
{
    FHeaders.Clear();
    if (FProtocol.empty())
        return true;
    if (FProtocol.compare(0, 5, "HTTP/") != 0)
        return false;
    while (ReadLine()) {
        if (FHeaders.Count() >= MaxHeaderLines) {
            HostLog(this, "Too many header lines (over " + IntToStr(MaxHeaderLines) + ")", 1);
            return false;
        }
        FHeaders.Add(FLine);
    }
    if (FSocket->LastError() == EMSGSIZE) {
        HostLog(this, "Header line too long (over " + IntToStr(MaxRequestLineLength) + " bytes)",
                1);
        return false;
    }
    // A termination request ends the header block unfinished: that is no request to serve.
    if (FSocket->LastError() != 0 || Terminated())
        return false;
    HostLog(this, "Headers:", 3, FHeaders.Text());
    return true;
}

bool ThttpThread::ReadBody()
{
    FInputData.clear();
    const int64_t Size = ContentLengthOf(FHeaders);
    if (Size < 0)
        return true;
    if (Size > MaxContentLength) {
        HostLog(this, "Request body too large (Content-Length over " + IntToStr(MaxContentLength) +
                          " bytes)", 1);
        return false;
    }
    if (Terminated())
        return Size == 0;
    // The buffer grows with the bytes that arrive, so a large Content-Length alone does not
    // reserve memory.
    constexpr size_t Chunk = 64 * 1024;
    size_t Remaining = static_cast<size_t>(Size);
    FInputData.reserve(std::min(Remaining, static_cast<size_t>(1024 * 1024)));
    while (Remaining > 0) {
        const size_t Want = std::min(Remaining, Chunk);
        const size_t Old = FInputData.size();
        FInputData.resize(Old + Want);
        const size_t Received = FSocket->ReceiveBuf(FInputData.data() + Old, Want);
        FInputData.resize(Old + Received);
        if (FSocket->LastError() != 0)
            return false;
        if (Received < Want)
            break;
        Remaining -= Received;
    }
    // Request bodies are commands for the plug-in and carry PINs and other secrets, so the
    // dump names only their size; the log never holds a command's bytes.
    HostLog(this, "Data:", 3,
            FInputData.empty() ? std::string()
                               : "(" + IntToStr(static_cast<int64_t>(FInputData.size())) +
                                     " bytes, not logged)");
    return true;
}

void ThttpThread::SendReply(int Status)
{
    std::string Head = "HTTP/1.0 " + IntToStr(Status) + "\r\n";
    if (!FProtocol.empty()) {
        FHeaders.Add("Content-length: " + IntToStr(static_cast<int64_t>(FOutputData.size())));
        FHeaders.Add("Connection: close");
        FHeaders.Add("Date: " + Rfc822Now());
        FHeaders.Add("Server: " + ServerNameText());
        FHeaders.Add("");
        for (const std::string& Line : FHeaders.Items())
            Head += Line + "\r\n";
    }
    FSocket->SendText(Head);
    if (FSocket->LastError() != 0) {
        HostLog(this, "Error while sending reply (" + IntToStr(FSocket->LastError()) + ")", 0,
                FSocket->LastErrorDesc());
        return;
    }
    if (!FOutputData.empty())
        FSocket->SendText(FOutputData);
}

TsslThread::TsslThread(int ClientSocket) : ThttpThread(std::make_unique<TTlsSocket>(ClientSocket))
{
    FreeOnTerminate = true;
    Start();
}

TTlsSocket& TsslThread::TlsSocket()
{
    return static_cast<TTlsSocket&>(Socket());
}

bool TsslThread::AcceptTLS()
{
    HostLog(this, "Accepting SSL connection ...", 2);
    // The connection's TLS settings; the session made from them keeps its own reference to the
    // OpenSSL context, so this object may go when the handshake is done.
    TsslContext TLS;
    InitSSLConnection(TLS);
    try {
        TTlsSocket& S = TlsSocket();
        if (S.AcceptTLS(TLS.Handle()) && S.TlsError() == 0)
            return true;
        HostLog(this, "Error while accepting SSL connection (" + IntToStr(S.TlsError()) + ")", 0,
                S.TlsErrorDesc());
    } catch (const std::exception& E) {
        HostLogException(this, "Accepting SSL connection", E);
    }
    return false;
}

void TsslThread::Execute()
{
    try {
        if (AcceptTLS())
            ThttpThread::Execute();
    } catch (const std::exception& E) {
        HostLogException(this, "TsslThread.Execute", E);
    } catch (...) {
        HostLogException(this, "TsslThread.Execute", Exception("Unknown exception"));
    }
}

// ---- Listeners -------------------------------------------------------------------------------------

ThttpDaemon::ThttpDaemon(TDaemonSettings* Settings, TListenerEvent OnConnect)
    : ThttpDaemon(Settings, std::move(OnConnect), true)
{
}

ThttpDaemon::ThttpDaemon(TDaemonSettings* Settings, TListenerEvent OnConnect, bool StartNow)
    : TThread(true), FSettings(Settings), FOnConnect(std::move(OnConnect))
{
    if (StartNow)
        Start();
}

ThttpDaemon::~ThttpDaemon()
{
    // The owner normally stopped the thread already; the socket must not go while it runs.
    Terminate();
    WaitFor();
    FSocket.reset();
}

void ThttpDaemon::SetOnConnect(TListenerEvent Handler)
{
    std::lock_guard<std::mutex> Lock(FOnConnectLock);
    FOnConnect = std::move(Handler);
}

void ThttpDaemon::FireOnConnect()
{
    // Called under the lock, so that clearing the event waits for a call in progress.
    std::lock_guard<std::mutex> Lock(FOnConnectLock);
    if (FOnConnect)
        FOnConnect(this);
}

ThttpThread* ThttpDaemon::CreateConnection(int ClientSocket)
{
    return new ThttpThread(ClientSocket);
}

bool ThttpDaemon::StartListening()
{
    if (!FSettings)
        throw Exception("No server settings");
    FSocket = std::make_unique<TTcpSocket>();
    if (!FSocket->Listen("localhost", IntToStr(FSettings->Port()), 10000)) {
        HostLog(this, "Socket error (" + IntToStr(FSocket->LastError()) + ")", 0,
                FSocket->LastErrorDesc());
        FSocket.reset();
        return false;
    }
    FListening.store(true);
    return true;
}

void ThttpDaemon::Execute()
{
    try {
        if (StartListening()) {
            while (!Terminated()) {
                if (!FSocket->WaitForConnection(AcceptWaitMs) || Terminated())
                    continue;
                const int Client = FSocket->Accept();
                if (FSocket->LastError() != 0 || Client < 0) {
                    // A failed accept is ignored. When the process is out of descriptors or
                    // memory the connection stays pending and poll reports it again at once,
                    // so pause briefly instead of spinning.
                    const int Err = FSocket->LastError();
                    if (Err == EMFILE || Err == ENFILE || Err == ENOBUFS || Err == ENOMEM)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                try {
                    CreateConnection(Client);
                } catch (const std::exception& E) {
                    // No thread for this connection (thread or memory limit): the connection is
                    // closed, the listener goes on serving the next ones.
                    HostLogException(this, "ThttpDaemon.CreateConnection", E);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                FireOnConnect();
            }
        }
    } catch (const std::exception& E) {
        HostLogException(this, "ThttpDaemon.Execute", E);
    }
    FListening.store(false);
    // Stop listening at once; the object itself lives until its owner frees it.
    if (FSocket)
        FSocket->Abort();
}

TsslDaemon::TsslDaemon(TDaemonSettings* Settings, TListenerEvent OnConnect)
    : ThttpDaemon(Settings, std::move(OnConnect), false)
{
    // The providers are loaded here, before the listener and its connection threads exist.
    // Loading them on the first connection's thread raced with every other OpenSSL user of the
    // process: OpenSSL 3.0 can fail SSL_CTX_new or SSL_new on one thread while another thread
    // loads a provider into the same library context.
    LoadSSLProviders();
    PrepareSSLData(nullptr);
    Start();
}

ThttpThread* TsslDaemon::CreateConnection(int ClientSocket)
{
    return new TsslThread(ClientSocket);
}

// ---- Routing ---------------------------------------------------------------------------------------

void RegisterProcessor(const std::vector<std::string>& MethodList, TRequestProcessor Processor,
                       const std::vector<std::string>& PathList)
{
    TProcessorMap* Map = GProcessors.load();
    if (!Map) {
        Map = new TProcessorMap;
        GProcessors.store(Map);
    }
    for (const std::string& Method : MethodList)
        for (const std::string& Path : PathList)
            (*Map)[Method + "^" + Path] = Processor;
}

void RegisterDefaultProcessors()
{
    RegisterProcessor({"OPTIONS"}, OptionsProcessor, {"*"});
    RegisterProcessor({"POST"}, CommandProcessor);
    RegisterProcessor({"GET"}, StatusPageProcessor);
}

void FreeProcessors()
{
    delete GProcessors.exchange(nullptr);
}

bool RouteExists(const std::string& URI)
{
    const TProcessorMap* Map = GProcessors.load();
    if (!Map)
        return false;
    const std::string Tail = "^" + URI;
    for (const auto& Entry : *Map)
        if (EndsWithText(Entry.first, Tail))
            return true;
    return false;
}

TRequestProcessor FindProcessor(const std::string& Method, const std::string& Path)
{
    const TProcessorMap* Map = GProcessors.load();
    if (!Map)
        return nullptr;
    const auto It = Map->find(Method + "^" + Path);
    return It == Map->end() ? nullptr : It->second;
}

int ProcessRequest(const TObject* Sender, const std::string& Method, const std::string& URI,
                   TStringList& Headers, const std::string& InputData, std::string& OutputData)
{
    std::string AReply;
    int Status = 0;
    bool Ran = false;
    if (!RouteExists(URI)) {
        Status = 404;
    } else {
        TRequestProcessor Processor = FindProcessor(Method, URI);
        if (!Processor)
            Processor = FindProcessor(Method, "*");
        if (!Processor) {
            Status = 405;
        } else {
            Status = 500;
            Processor(Method, URI, InputData, Headers, AReply, Status);
            Ran = true;
        }
    }
    // Without a handler the request's own header lines must not go back to the client.
    if (!Ran)
        Headers.Clear();
    const bool LogBody = Status > 0;
    if (Status < 0)
        Status = Status == INT_MIN ? INT_MAX : -Status;
    Headers.Add(ContentTypeLine);
    HostLog(Sender, "Reply: Status = " + IntToStr(Status), 3, Headers.Text());
    if (Status == 200 && !AReply.empty()) {
        OutputData = AReply;
        HostLog(Sender, "Reply [" + Method + "]: WriteBuffer done.", 3,
                LogBody ? AReply : std::string());
    }
    return Status;
}

bool CheckOrigin(TDomainListPlus* List, TStringList& AHeaders, int& AResult)
{
    const std::string Origin = GetHeaderValue("origin", AHeaders);
    const std::string Referer = GetHeaderValue("referer", AHeaders);
    const bool Trusted = List && List->IsTrusted(Origin, Referer);
    AHeaders.Clear();
    if (Trusted) {
        // The value echoes the request's origin; a control character in it (a lone LF passes
        // the line reader) would split the header line, so such a value becomes "null".
        std::string Allow = List->AllowOriginValue(Origin);
        if (HasControlCharacter(Allow))
            Allow = "null";
        AHeaders.Add("Access-Control-Allow-Origin: " + Allow);
        AHeaders.Add(AllowHeadersLine);
    } else {
        AResult = 403;
    }
    return Trusted;
}

void OptionsProcessor(const std::string& /*Method*/, const std::string& /*URI*/,
                      const std::string& /*Data*/, TStringList& AHeaders, std::string& /*AReply*/,
                      int& AResult)
{
    IWebHost* Host = WebHost();
    if (CheckOrigin(Host ? Host->DomainList() : nullptr, AHeaders, AResult))
        AResult = 200;
}

void CommandProcessor(const std::string& /*Method*/, const std::string& /*URI*/,
                      const std::string& Data, TStringList& AHeaders, std::string& AReply,
                      int& AResult)
{
    IWebHost* Host = WebHost();
    if (!CheckOrigin(Host ? Host->DomainList() : nullptr, AHeaders, AResult))
        return;
    if (Host && Host->ProcessCommand(Data, AReply))
        AResult = 200;
}

void StatusPageProcessor(const std::string& /*Method*/, const std::string& /*URI*/,
                         const std::string& /*Data*/, TStringList& AHeaders, std::string& AReply,
                         int& AResult)
{
    AHeaders.Clear();
    AHeaders.Add(ContentTypeLine);
    IWebHost* Host = WebHost();
    AReply = "<b>" + ApplicationTitle() + "</b><br/><pre>" +
             (Host ? Host->StatusText() : std::string()) + "</pre>";
    AResult = 200;
}

// ---- Plugin host name --------------------------------------------------------------------------

bool ResolvePluginHost(std::string& Address)
{
    const std::vector<std::string> Found = ResolveHostIPv4(PluginHostName);
    if (Found.empty())
        return false;
    Address = Found.front();
    return true;
}

bool IsPluginHostResolvable()
{
    std::string Address;
    return ResolvePluginHost(Address);
}

std::string AddressCheckText()
{
    std::lock_guard<std::mutex> Lock(GAddressTextLock);
    if (!GAddressTextDone) {
        std::string Address;
        if (ResolvePluginHost(Address))
            GAddressText = Format("Адрес %s (%s) доступен!", PluginHostName, Address.c_str());
        else
            GAddressText = Format("Адрес %s НЕ доступен!", PluginHostName);
        GAddressTextDone = true;
    }
    return GAddressText;
}

// ---- Process start and exit ----------------------------------------------------------------------

void WebServerStartup()
{
    HostLog(nullptr, AddressCheckText(), 2);
    HostLog(nullptr, OpenSSLCheckText(), 2);
    if (!GServerThreads.load())
        GServerThreads.store(new TServerThreadList);
    RegisterDefaultProcessors();
}

bool WebServerShutdown()
{
    bool Drained = true;
    if (TServerThreadList* List = GServerThreads.load()) {
        // A thread still waiting for data ends at the latest at its receive time-out.
        Drained = List->Cleanup(CurrentReceiveTimeout() + 5000);
        if (Drained) {
            GServerThreads.store(nullptr);
            delete List;
        }
    }
    // Threads left running still use the handler table; it then stays.
    if (Drained)
        FreeProcessors();
    std::lock_guard<std::mutex> Lock(GAddressTextLock);
    GAddressTextDone = false;
    GAddressText.clear();
    return Drained;
}
