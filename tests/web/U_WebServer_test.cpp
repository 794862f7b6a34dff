// The local web server end to end: real listeners on free 127.0.0.1 ports, raw requests over
// TCP and over TLS (a client that verifies the chain against the embedded CA), the replies byte
// for byte, the log lines, the connection-thread registry and the exit cleanup. Plus tables for
// the pure helpers (header look-up, Content-Length, request words, the RFC 822 date).
#include "web/U_WebServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "log/KvPluginLogerBase.h"
#include "log/U_LogFile.h"
#include "platform/Resources.h"
#include "platform/Sockets.h"
#include "settings/PluginHostName.h"
#include "settings/U_Settings.h"
#include "web/U_InitSSL.h"

namespace fs = std::filesystem;

namespace {

// Receive time-out of the connection threads in this test run.
constexpr int TestReceiveTimeoutMs = 1000;

// Returns the QUILL_TEST_BIN environment value when it is set and non-empty; an unset or empty
// variable falls back to the directory compiled into the test.
std::string BinDir()
{
    const char* Env = std::getenv("QUILL_TEST_BIN");
    return Env && *Env ? Env : QUILL_TEST_BIN_DIR;
}

// Reads the whole file in binary mode so the CR LF pairs of the log survive as written; a file
// that cannot be opened yields an empty string, because inserting a closed buffer writes nothing.
std::string ReadFileText(const std::string& FileName)
{
    std::ifstream In(FileName, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

// Waits (bounded) until Condition holds.
template <typename F>
bool WaitUntil(F Condition, int TimeoutMs = 10000)
{
    // The deadline is fixed once, and the condition is tested before each 5 ms sleep, so a
    // condition that already holds returns true at once. False comes back only after the deadline
    // has passed with the condition still false.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool NoConnectionThreadLeft()
{
    // A registry that no longer exists (after WebServerShutdown) counts as no thread left;
    // otherwise this polls for up to the default ten seconds until LiveCount reaches zero.
    return WaitUntil([] { return !ServerThreads() || ServerThreads()->LiveCount() == 0; });
}

// ---- The host behind the handlers ---------------------------------------------------------------

// A plugin host for the handlers: real settings with a real trusted-domain list in a temporary
// INI file, and a command executor of its own (the reply is "echo:" and the request reversed;
// the request "fail" fails, as a failing plug-in call would).
class TTestWebHost : public IWebHost {
public:
    // The trusted list starts with two entries, one a bare domain and one with scheme and port.
    // The confirm callback counts every prompt and accepts only a domain that begins with "yes"
    // (rfind at position 0 is a prefix test): "yes.example" is accepted, "no.example" is declined.
    explicit TTestWebHost(const std::string& IniFile) : Settings(IniFile)
    {
        Settings.Server().DomainList().SetDelimitedText("trusted.example;https://other.example:8443");
        Settings.Server().DomainList().SetOnConfirmDomain(
            [this](const std::string&, const std::string& Domain) {
                Prompts.fetch_add(1);
                return Domain.rfind("yes", 0) == 0;
            });
    }
    // Appears verbatim in the Server line of every reply that has headers, which is why Reply()
    // below hard-codes it.
    std::string ServerName() override { return "test_web/1.2.3.4"; }
    // Embedded unchanged between the pre tags of StatusBody, CR LF included.
    std::string StatusText() override { return "Line one\r\nLine two"; }
    // Every call is counted, the failing one too, so a test can prove that no request reached the
    // executor. "fail" returns false without touching Reply; any other request is reversed, e.g.
    // "hello" gives "echo:olleh" and an empty request gives "echo:".
    bool ProcessCommand(const std::string& Request, std::string& Reply) override
    {
        Commands.fetch_add(1);
        if (Request == "fail")
            return false;
        Reply = "echo:" + std::string(Request.rbegin(), Request.rend());
        return true;
    }
    // Hands out the settings' own list rather than a copy, so a domain accepted through the
    // callback is what a later request is checked against.
    TDomainListPlus* DomainList() override { return &Settings.Server().DomainList(); }

    THostSettings Settings;
    // Atomic because the callback and ProcessCommand run on connection threads while the test
    // thread reads the counts.
    std::atomic<int> Prompts{0};
    std::atomic<int> Commands{0};
};

// Handlers for the dispatcher's own rules: one that leaves the status alone, one that answers
// with a negative status (body kept out of the log).
void UntouchedProcessor(const std::string&, const std::string&, const std::string&, TStringList&,
                        std::string& AReply, int&)
{
    // Sets a body but never AResult; the routing table expects 500 with an empty body, so this
    // text must never reach the client.
    AReply = "never sent";
}

// Clears the header list and answers a negative status; the client gets 200 with the body, while
// the log test checks that the body text is never written.
void NegativeProcessor(const std::string&, const std::string&, const std::string&,
                       TStringList& AHeaders, std::string& AReply, int& AResult)
{
    AHeaders.Clear();
    AReply = "secret-body";
    AResult = -200;
}

// ---- Process set-up: log, key store, web server start-up, the two servers -----------------------

class TWebEnvironment : public ::testing::Environment {
public:
    // The order matters: the log configuration file exists before the logger is created, the key
    // store and receive time-out are set before any listener starts, and the host exists before it
    // is handed over as a raw pointer and before the server starts.
    void SetUp() override
    {
        SetMainThread();
        // The process id keeps parallel runs apart; remove_all clears anything a crashed earlier
        // run left behind.
        Dir = fs::temp_directory_path() / ("quill_web_test_" + std::to_string(getpid()));
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        const std::string LogIni = (Dir / "log.ini").string();
        {
            std::ofstream Ini(LogIni);
            Ini << "[Log]\nFileName=" << (Dir / "web.log").string() << "\n";
        }
        // The path is captured by value because LogIni goes out of scope when SetUp returns.
        SetLogConfigFileProvider([LogIni] { return LogIni; });
        CreateHostLoger();
        SetKeyStoreDir(BinDir() + "/ssl");
        SetReceiveTimeoutForTesting(TestReceiveTimeoutMs);
        Host = std::make_unique<TTestWebHost>((Dir / "host.ini").string());
        SetWebHost(Host.get());
        StartupAndRegister();
    }

    // Runs roughly in reverse of SetUp: the server is shut down while the host is still installed,
    // and only then is the host pointer cleared and the host freed. The error_code overload of
    // remove_all keeps a failing delete from throwing at exit.
    void TearDown() override
    {
        WebServerShutdown();
        SetWebHost(nullptr);
        Host.reset();
        ClearTempFiles();
        FreeHostLoger();
        SetLogConfigFileProvider(nullptr);
        SetKeyStoreDir("");
        std::error_code Ec;
        fs::remove_all(Dir, Ec);
    }

    // Static so the exit test can bring the server back after its own WebServerShutdown; the two
    // test routes are registered only after startup.
    static void StartupAndRegister()
    {
        WebServerStartup();
        RegisterProcessor({"GET"}, UntouchedProcessor, {"/t/untouched"});
        RegisterProcessor({"GET"}, NegativeProcessor, {"/t/negative"});
    }

    static inline fs::path Dir;
    static inline std::unique_ptr<TTestWebHost> Host;
};

// Registered at namespace scope, so gtest owns the environment and runs its SetUp before the first
// test. The typed pointer gives the tests direct access to Host.
TWebEnvironment* const Env =
    static_cast<TWebEnvironment*>(::testing::AddGlobalTestEnvironment(new TWebEnvironment));

std::string LogText()
{
    // Re-reads the whole log on each call, so every check sees the lines written up to that
    // moment.
    return ReadFileText(HostLogFileName());
}

// Whether the log holds a record of the kind "Error" or "Message" with Text as its value (with
// AnyCode: Text, a decimal number and ")").
bool LogHas(const std::string& Log, const std::string& Kind, const std::string& Text,
            bool AnyCode = false)
{
    // Without AnyCode, Text must be the complete value, ending in CR LF. With AnyCode, Text is a
    // prefix that must be followed by at least one digit and ")\r\n", e.g. "Error while accepting
    // SSL connection (" then "1" then ")\r\n".
    const std::string Value = "\r\nValue: " + Text + (AnyCode ? "" : "\r\n");
    // Every occurrence is tried, not only the first, because an earlier match may sit in a record
    // of the wrong kind.
    for (size_t P = Log.find(Value); P != std::string::npos; P = Log.find(Value, P + 1)) {
        if (AnyCode) {
            size_t E = P + Value.size();
            while (E < Log.size() && isdigit(static_cast<unsigned char>(Log[E])))
                ++E;
            // A match with no digits, or with digits not closed by ")" and CR LF, is skipped and
            // the search goes on.
            if (E == P + Value.size() || Log.compare(E, 3, ")\r\n") != 0)
                continue;
        }
        // The nearest "[DataID: " before the value decides the kind. The compared length, 9 + Kind
        // + 1, covers the nine-character prefix, the kind and the closing bracket, so "Message"
        // does not match a longer kind name.
        const size_t Header = Log.rfind("[DataID: ", P);
        if (Header != std::string::npos && Log.compare(Header, 9 + Kind.size() + 1,
                                                       "[DataID: " + Kind + "]") == 0)
            return true;
    }
    return false;
}

size_t CountOf(const std::string& Text, const std::string& What)
{
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    size_t N = 0;
    for (size_t P = Text.find(What); P != std::string::npos; P = Text.find(What, P + 1))
        ++N;
    return N;
}

// A listener started on a port that was free a moment ago; retried on a collision.
template <typename TDaemon>
std::unique_ptr<TDaemon> StartListener(TDaemonSettings& Settings, TListenerEvent OnConnect = {})
{
    // Up to ten attempts, because another process may take the port between FindFreeLocalPort and
    // the daemon's bind. A failed bind ends the daemon thread, which Finished() reports, and the
    // next attempt picks a new port. After ten failures the result is nullptr, and Settings keeps
    // the port of the last try.
    for (int Attempt = 0; Attempt < 10; ++Attempt) {
        Settings.SetPort(FindFreeLocalPort());
        auto Daemon = std::make_unique<TDaemon>(&Settings, OnConnect);
        WaitUntil([&] { return Daemon->IsListening() || Daemon->Finished(); });
        if (Daemon->IsListening())
            return Daemon;
    }
    return nullptr;
}

// The owner's stop sequence.
template <typename TDaemon>
void StopListener(std::unique_ptr<TDaemon>& Daemon)
{
    // A null daemon is allowed, so teardown can call this for a listener that never started.
    if (!Daemon)
        return;
    // OnConnect is cleared before Terminate, so no callback fires while the listener is stopping;
    // WaitFor joins the thread before the object is destroyed.
    Daemon->SetOnConnect(nullptr);
    Daemon->Terminate();
    Daemon->WaitFor();
    Daemon.reset();
}

// ---- Clients ---------------------------------------------------------------------------------------

int ConnectTo(int Port)
{
    // A client socket on the loopback address; -1 is returned when the connection is refused.
    const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval Tv{10, 0};  // bound for every blocking read and write of the client
    // The ten-second bound lets ReceiveUntilClosed return even when the server never closes the
    // connection, so a broken case fails instead of hanging the run.
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof(Tv));
    setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &Tv, sizeof(Tv));
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<uint16_t>(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
        close(S);
        return -1;
    }
    return S;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a peer that has
// already closed into an error return instead of a SIGPIPE that would end the test process. On an
// error the rest is dropped silently.
void SendAll(int S, const std::string& Data)
{
    size_t Done = 0;
    while (Done < Data.size()) {
        const ssize_t N = send(S, Data.data() + Done, Data.size() - Done, MSG_NOSIGNAL);
        if (N <= 0)
            return;
        Done += static_cast<size_t>(N);
    }
}

// Stops on an orderly close (0) or on an error or receive time-out (negative), and returns
// whatever arrived until then.
std::string ReceiveUntilClosed(int S)
{
    std::string Result;
    char Buffer[4096];
    for (;;) {
        const ssize_t N = recv(S, Buffer, sizeof(Buffer), 0);
        if (N <= 0)
            break;
        Result.append(Buffer, static_cast<size_t>(N));
    }
    return Result;
}

// Sends Request on a new connection and returns everything the server sends until it closes.
std::string Exchange(int Port, const std::string& Request)
{
    // A failed connect returns a marker that matches no expected reply, so the case fails with a
    // readable value.
    const int S = ConnectTo(Port);
    if (S < 0)
        return "<connect failed>";
    SendAll(S, Request);
    std::string Reply = ReceiveUntilClosed(S);
    close(S);
    return Reply;
}

// A TLS client that trusts only the embedded CA and checks the plugin host name.
class TTlsClient {
public:
    // The store of a new context is empty, and only the embedded CA is added, so only a chain
    // issued by that CA verifies. If the resource fails to parse, the store stays empty and
    // Connect fails verification. SSL_VERIFY_PEER makes the handshake itself fail on a bad chain.
    TTlsClient()
    {
        FCtx = SSL_CTX_new(TLS_client_method());
        if (!FCtx)
            return;
        const TResource CA = FindResource("SSL_CertCA");
        BIO* Bio = BIO_new_mem_buf(CA.Data, static_cast<int>(CA.Size));
        X509* Cert = PEM_read_bio_X509(Bio, nullptr, nullptr, nullptr);
        BIO_free(Bio);
        if (Cert) {
            X509_STORE_add_cert(SSL_CTX_get_cert_store(FCtx), Cert);
            X509_free(Cert);
        }
        SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, nullptr);
    }
    // Frees in reverse order of creation. SSL_set_fd does not hand the descriptor over to OpenSSL,
    // so the socket is closed separately.
    ~TTlsClient()
    {
        if (FSSL)
            SSL_free(FSSL);
        if (FSocket >= 0)
            close(FSocket);
        SSL_CTX_free(FCtx);
    }
    // SNI and the host-name check both use PluginHostName, so the server certificate must name it.
    // Success requires both a completed handshake and an X509_V_OK verify result.
    bool Connect(int Port)
    {
        FSocket = ConnectTo(Port);
        if (FSocket < 0)
            return false;
        FSSL = FCtx ? SSL_new(FCtx) : nullptr;
        if (!FSSL)
            return false;
        SSL_set_fd(FSSL, FSocket);
        SSL_set_tlsext_host_name(FSSL, PluginHostName);
        SSL_set1_host(FSSL, PluginHostName);
        return SSL_connect(FSSL) == 1 && SSL_get_verify_result(FSSL) == X509_V_OK;
    }
    // Only valid after a successful Connect. One write, then reads until SSL_read returns zero or
    // less: a close from the server, or the ten-second receive bound set by ConnectTo.
    std::string Exchange(const std::string& Request)
    {
        SSL_write(FSSL, Request.data(), static_cast<int>(Request.size()));
        std::string Result;
        char Buffer[4096];
        for (;;) {
            const int N = SSL_read(FSSL, Buffer, sizeof(Buffer));
            if (N <= 0)
                break;
            Result.append(Buffer, static_cast<size_t>(N));
        }
        return Result;
    }

private:
    // Owned by the client and freed in the destructor; it stays null when SSL_CTX_new fails, and
    // Connect then returns false.
    SSL_CTX* FCtx = nullptr;
    SSL* FSSL = nullptr;
    int FSocket = -1;
};

// Whether Value has the RFC 822 form "Thu, 7 Dec 2023 14:05:09 +0300".
bool IsRfc822Date(const std::string& Value)
{
    // The stream splits on any whitespace into six words, and a seventh word rejects the value.
    // The final equality rebuilds the text with single spaces, so runs of spaces, or spaces at
    // either end, fail too. Each rule rejects one bad form, e.g. a leading "0" in the day, a named
    // zone such as "GMT" (not five characters), a two-digit year, or a day name without its comma.
    static const std::vector<std::string> Days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const std::vector<std::string> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::istringstream In(Value);
    std::string Day, DayOfMonth, Month, Year, Time, Zone, Extra;
    In >> Day >> DayOfMonth >> Month >> Year >> Time >> Zone;
    // Returns false when the word is shorter than From + Count, so a short word is never indexed
    // past its end.
    const auto Digits = [](const std::string& S, size_t From, size_t Count) {
        if (S.size() < From + Count)
            return false;
        for (size_t I = From; I < From + Count; ++I)
            if (!isdigit(static_cast<unsigned char>(S[I])))
                return false;
        return true;
    };
    // The DayOfMonth size test comes before DayOfMonth[0], so an empty word is rejected without
    // being indexed.
    return !(In >> Extra) && Day.size() == 4 && Day[3] == ',' &&
           std::find(Days.begin(), Days.end(), Day.substr(0, 3)) != Days.end() &&
           (DayOfMonth.size() == 1 || DayOfMonth.size() == 2) && DayOfMonth[0] != '0' &&
           Digits(DayOfMonth, 0, DayOfMonth.size()) &&
           std::find(Months.begin(), Months.end(), Month) != Months.end() && Year.size() == 4 &&
           Digits(Year, 0, 4) && Time.size() == 8 && Digits(Time, 0, 2) && Time[2] == ':' &&
           Digits(Time, 3, 2) && Time[5] == ':' && Digits(Time, 6, 2) && Zone.size() == 5 &&
           (Zone[0] == '+' || Zone[0] == '-') && Digits(Zone, 1, 4) &&
           Value == Day + " " + DayOfMonth + " " + Month + " " + Year + " " + Time + " " + Zone;
}

// The Date line's value replaced by <date> once it has the RFC 822 form.
std::string MaskDate(const std::string& Reply)
{
    // Only the first Date line is masked. A value that is not in RFC 822 form is left as sent, so
    // a malformed date makes the comparison fail instead of being hidden.
    const std::string Key = "\r\nDate: ";
    const size_t Start = Reply.find(Key);
    if (Start == std::string::npos)
        return Reply;
    const size_t ValueStart = Start + Key.size();
    const size_t End = Reply.find("\r\n", ValueStart);
    if (End == std::string::npos || !IsRfc822Date(Reply.substr(ValueStart, End - ValueStart)))
        return Reply;
    return Reply.substr(0, ValueStart) + "<date>" + Reply.substr(End);
}

// The reply as the server writes it, for a request with a protocol word.
std::string Reply(int Status, const std::vector<std::string>& HeaderLines, const std::string& Body)
{
    std::string R = "HTTP/1.0 " + std::to_string(Status) + "\r\n";
    for (const auto& H : HeaderLines)
        R += H + "\r\n";
    R += "Content-length: " + std::to_string(Body.size()) + "\r\n";
    R += "Connection: close\r\nDate: <date>\r\nServer: test_web/1.2.3.4\r\n\r\n" + Body;
    return R;
}

const std::string ContentType = "Content-Type: text/html; charset=utf-8";
const std::string AllowHeaders = "Access-Control-Allow-Headers: content-type, x-compress";
// The status page body, with StatusText inserted verbatim.
const std::string StatusBody =
    "<b>Quill Plugin Host</b><br/><pre>Line one\r\nLine two</pre>";

// ---- Servers shared by the request tables ------------------------------------------------------

class WebServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Both listeners use the host's settings objects, so the chosen ports can be read back
        // from them. Each OnConnect increments the shared counter; a listener that never starts
        // stays null.
        Https = StartListener<TsslDaemon>(Env->Host->Settings.Server_SSL(), [](TObject*) {
            Connects.fetch_add(1);
        });
        Http = StartListener<ThttpDaemon>(Env->Host->Settings.Server_RPC(), [](TObject*) {
            Connects.fetch_add(1);
        });
    }
    static void TearDownTestSuite()
    {
        // Both stop requests first, so the two accept waits run out together.
        for (ThttpDaemon* D : {static_cast<ThttpDaemon*>(Https.get()), Http.get()})
            if (D)
                D->Terminate();
        StopListener(Https);
        StopListener(Http);
    }
    void SetUp() override
    {
        // Checked before every test, so a listener that failed to start gives a clear failure
        // instead of a null dereference.
        ASSERT_TRUE(Http && Https) << "listeners did not start";
    }
    // StartListener writes the chosen free port into these settings, so the port is read back from
    // them.
    static int HttpPort() { return Env->Host->Settings.Server_RPC().Port(); }
    static int HttpsPort() { return Env->Host->Settings.Server_SSL().Port(); }

    static inline std::unique_ptr<ThttpDaemon> Http;
    static inline std::unique_ptr<TsslDaemon> Https;
    static inline std::atomic<int> Connects{0};
};

struct TRequestCase {
    const char* Name;
    std::string Request;
    // For the two-word request line the expected text is only the status line and, when there is
    // one, the body, with no header block.
    std::string Expected;  // with the Date value masked; empty: closed without a reply
};

// Routing and the origin policy: every status, the header block in order, the body.
TEST_F(WebServerTest, RoutesRequestsToTheirStatusHeadersAndBody)
{
    const std::string Origin = "Origin: https://trusted.example\r\n";
    const int PromptsBefore = Env->Host->Prompts.load();
    // The status page lists ContentType twice, once from the handler and once from the dispatcher.
    // A trusted Referer without an Origin yields "*". "Content-Length:5" without a space counts as
    // no length, so the command is empty and the reply is "echo:".
    const std::vector<TRequestCase> Cases = {
        {"status page over HTTP/1.1 with headers", "GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
         Reply(200, {ContentType, ContentType}, StatusBody)},
        {"runs of spaces between the words", "GET    /    HTTP/1.0   extra\r\n\r\n",
         Reply(200, {ContentType, ContentType}, StatusBody)},
        {"query text is part of the path", "GET /?x=1 HTTP/1.0\r\n\r\n", Reply(404, {ContentType}, "")},
        {"unknown path, request headers not echoed",
         "GET /index.html HTTP/1.0\r\nX-One: 1\r\nX-Two: 2\r\nOrigin: https://trusted.example\r\n\r\n",
         Reply(404, {ContentType}, "")},
        {"PUT on a known path", "PUT / HTTP/1.0\r\nX-One: 1\r\n\r\n", Reply(405, {ContentType}, "")},
        {"DELETE on a known path", "DELETE / HTTP/1.0\r\n\r\n", Reply(405, {ContentType}, "")},
        {"method letter case counts", "get / HTTP/1.0\r\n\r\n", Reply(405, {ContentType}, "")},
        {"path letter case does not count for the route", "GET /T/NEGATIVE HTTP/1.0\r\n\r\n",
         Reply(405, {ContentType}, "")},
        {"pre-flight from a trusted origin",
         "OPTIONS / HTTP/1.1\r\n" + Origin + "Access-Control-Request-Method: POST\r\n\r\n",
         Reply(200, {"Access-Control-Allow-Origin: https://trusted.example", AllowHeaders, ContentType}, "")},
        {"pre-flight to *, origin echoed as sent",
         "OPTIONS * HTTP/1.1\r\norigin:   https://Other.example:8443  \r\n\r\n",
         Reply(200, {"Access-Control-Allow-Origin: https://Other.example:8443", AllowHeaders, ContentType}, "")},
        {"pre-flight to another path", "OPTIONS /x HTTP/1.1\r\n" + Origin + "\r\n",
         Reply(404, {ContentType}, "")},
        {"pre-flight from an untrusted referer",
         "OPTIONS / HTTP/1.1\r\n" + Origin + "Referer: https://no.example/page\r\n\r\n",
         Reply(403, {ContentType}, "")},
        {"command from a trusted origin, header name in any case",
         "POST / HTTP/1.1\r\n" + Origin + "cOnTeNt-LeNgTh: 5\r\n\r\nhello",
         Reply(200, {"Access-Control-Allow-Origin: https://trusted.example", AllowHeaders, ContentType},
               "echo:olleh")},
        {"trusted referer alone allows any origin value",
         "POST / HTTP/1.0\r\nReferer: https://trusted.example/app\r\nContent-Length: 2\r\n\r\nab",
         Reply(200, {"Access-Control-Allow-Origin: *", AllowHeaders, ContentType}, "echo:ba")},
        {"no space after the colon: no body is read",
         "POST / HTTP/1.1\r\n" + Origin + "Content-Length:5\r\n\r\nhello",
         Reply(200, {"Access-Control-Allow-Origin: https://trusted.example", AllowHeaders, ContentType}, "echo:")},
        {"length that is not an integer: no body",
         "POST / HTTP/1.1\r\n" + Origin + "Content-Length: 5x\r\n\r\nhello",
         Reply(200, {"Access-Control-Allow-Origin: https://trusted.example", AllowHeaders, ContentType}, "echo:")},
        {"negative length: no body", "POST / HTTP/1.1\r\n" + Origin + "Content-Length: -5\r\n\r\nhello",
         Reply(200, {"Access-Control-Allow-Origin: https://trusted.example", AllowHeaders, ContentType}, "echo:")},
        {"length 0", "POST / HTTP/1.1\r\n" + Origin + "Content-Length: 0\r\n\r\n",
         Reply(200, {"Access-Control-Allow-Origin: https://trusted.example", AllowHeaders, ContentType}, "echo:")},
        {"failing command keeps the CORS lines, no body",
         "POST / HTTP/1.1\r\n" + Origin + "Content-Length: 4\r\n\r\nfail",
         Reply(500, {"Access-Control-Allow-Origin: https://trusted.example", AllowHeaders, ContentType}, "")},
        {"command without origin and referer",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", Reply(403, {ContentType}, "")},
        {"a handler that leaves the status answers 500", "GET /t/untouched HTTP/1.0\r\n\r\n",
         Reply(500, {"Content-Type: text/html; charset=utf-8"}, "")},
        {"a negative status answers its absolute value", "GET /t/negative HTTP/1.0\r\n\r\n",
         Reply(200, {ContentType}, "secret-body")},
        {"two-word request line: status line, then the body", "GET /\r\n",
         "HTTP/1.0 200\r\n" + StatusBody},
        {"two-word request line, unknown path", "GET /nothing\r\n", "HTTP/1.0 404\r\n"},
        {"protocol word not HTTP/", "GET / FTP/1.0\r\n\r\n", ""},
        {"protocol word in lower case", "GET / http/1.0\r\n\r\n", ""},
        {"one-word request line", "GET\r\n\r\n", ""},
        {"empty first line", "\r\nGET / HTTP/1.0\r\n\r\n", ""},
        {"leading space leaves no method", " GET / HTTP/1.0\r\n\r\n", ""},
    };
    // Each case uses its own connection, and the server closes after one reply, so no case can see
    // another's bytes.
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Date is masked because its value changes from run to run; everything else must match
        // byte for byte.
        EXPECT_EQ(C.Expected, MaskDate(Exchange(HttpPort(), C.Request)));
    }
    // Only the untrusted referer asked the user (and was declined); a request without origin
    // and referer is refused without asking.
    EXPECT_EQ(PromptsBefore + 1, Env->Host->Prompts.load());
    // Every connection thread has finished before the next test begins, so the registry counts of
    // later tests start at zero.
    EXPECT_TRUE(NoConnectionThreadLeft());
}

// Requests that stall or break off: no reply once the receive time-out has passed.
TEST_F(WebServerTest, StalledOrBrokenRequestsAreDroppedWithoutReply)
{
    // Each case ends only when the server's receive time-out (TestReceiveTimeoutMs, one second)
    // runs out, so the table takes about a second per case.
    const std::vector<TRequestCase> Cases = {
        {"request line never ended", "GET / HTTP/1.0", ""},
        {"header lines ending in LF only", "GET / HTTP/1.0\r\nHost: x\n\n", ""},
        {"header block never ended", "GET / HTTP/1.0\r\nHost: x\r\n", ""},
        {"fewer body bytes than announced",
         "POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: 10\r\n\r\nabc", ""},
    };
    const int CommandsBefore = Env->Host->Commands.load();
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(C.Expected, Exchange(HttpPort(), C.Request));
    }
    // A client that breaks off in the middle of the body.
    const int S = ConnectTo(HttpPort());
    SendAll(S, "POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: 10\r\n\r\nabc");
    shutdown(S, SHUT_WR);
    EXPECT_EQ("", ReceiveUntilClosed(S));
    close(S);
    // An unchanged count proves that none of the incomplete requests reached the command executor.
    EXPECT_EQ(CommandsBefore, Env->Host->Commands.load());
    EXPECT_TRUE(NoConnectionThreadLeft());
}

// Requests beyond the bounds end like a failed read, with one warning saying which bound.
TEST_F(WebServerTest, OversizedRequestsAreRefusedWithAWarning)
{
    struct TBoundCase {
        const char* Name;
        std::string Request;
        std::string Warning;
    };
    std::string ManyHeaders = "GET / HTTP/1.0\r\n";
    // 101 header lines, one more than the bound of 100 that the warning names.
    for (int I = 0; I < 101; ++I)
        ManyHeaders += "X-H" + std::to_string(I) + ": v\r\n";
    ManyHeaders += "\r\n";
    // 67108865 is one byte over the bound of 64 MiB (67108864) that the warning names. A value too
    // large for 64 bits is read as INT64_MAX (see the ContentLength table) and so gets the same
    // warning.
    const std::vector<TBoundCase> Cases = {
        {"request line", "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n",
         "Request line too long (over 8192 bytes)"},
        {"header line", "GET / HTTP/1.0\r\nX: " + std::string(9000, 'b') + "\r\n\r\n",
         "Header line too long (over 8192 bytes)"},
        {"header count", ManyHeaders, "Too many header lines (over 100)"},
        {"content length",
         "POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: 67108865\r\n\r\n",
         "Request body too large (Content-Length over 67108864 bytes)"},
        {"content length beyond 64 bits",
         "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "Request body too large (Content-Length over 67108864 bytes)"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Counting before and after makes warnings from earlier tests irrelevant. Waiting for the
        // thread to finish first ensures the warning has been written before the log is read.
        const size_t Before = CountOf(LogText(), C.Warning);
        EXPECT_EQ("", Exchange(HttpPort(), C.Request));
        ASSERT_TRUE(NoConnectionThreadLeft());
        const std::string Log = LogText();
        EXPECT_EQ(Before + 1, CountOf(Log, C.Warning));
        EXPECT_TRUE(LogHas(Log, "Message", C.Warning));
    }
    // Exactly at the bounds the request is served.
    std::string Hundred = "GET / HTTP/1.0\r\n";
    for (int I = 0; I < 100; ++I)
        Hundred += "X-H" + std::to_string(I) + ": v\r\n";
    EXPECT_EQ(Reply(200, {ContentType, ContentType}, StatusBody),
              MaskDate(Exchange(HttpPort(), Hundred + "\r\n")));
    const std::string Line8K = "X: " + std::string(8192 - 3, 'c');
    EXPECT_EQ(Reply(200, {ContentType, ContentType}, StatusBody),
              MaskDate(Exchange(HttpPort(), "GET / HTTP/1.0\r\n" + Line8K + "\r\n\r\n")));
}

// A body of a few megabytes passes through unchanged, both ways.
TEST_F(WebServerTest, LargeBodyPassesThrough)
{
    // The pattern includes zero bytes and does not repeat every 256 bytes, so truncation, a shift
    // or NUL handling would show: byte 0 is 0, byte 1 is 7, and byte 251 is (1757 + 1) & 0xFF =
    // 222.
    std::string Body(3 * 1024 * 1024, '\0');
    for (size_t I = 0; I < Body.size(); ++I)
        Body[I] = static_cast<char>((I * 7 + I / 251) & 0xFF);
    const std::string Request = "POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: " +
                                std::to_string(Body.size()) + "\r\n\r\n" + Body;
    EXPECT_EQ(Reply(200, {"Access-Control-Allow-Origin: https://trusted.example", AllowHeaders, ContentType},
                    "echo:" + std::string(Body.rbegin(), Body.rend())),
              MaskDate(Exchange(HttpPort(), Request)));
}

// A new domain is asked about once; a yes keeps it trusted, a no refuses.
TEST_F(WebServerTest, NewDomainIsConfirmedOnce)
{
    // The first request prompts and the callback accepts it (the domain starts with "yes"). The
    // identical second request is answered the same way with no new prompt, so the accepted domain
    // stays trusted.
    const std::string Accepted =
        "POST / HTTP/1.0\r\nOrigin: https://yes.example\r\nContent-Length: 1\r\n\r\nx";
    const int PromptsBefore = Env->Host->Prompts.load();
    const std::string Expected = Reply(
        200, {"Access-Control-Allow-Origin: https://yes.example", AllowHeaders, ContentType}, "echo:x");
    EXPECT_EQ(Expected, MaskDate(Exchange(HttpPort(), Accepted)));
    EXPECT_EQ(Expected, MaskDate(Exchange(HttpPort(), Accepted)));
    EXPECT_EQ(PromptsBefore + 1, Env->Host->Prompts.load());

    // A new domain the callback declines costs one prompt and answers 403, also for a pre-flight.
    EXPECT_EQ(Reply(403, {ContentType}, ""),
              MaskDate(Exchange(HttpPort(), "OPTIONS / HTTP/1.0\r\nOrigin: https://no.example\r\n\r\n")));
    EXPECT_EQ(PromptsBefore + 2, Env->Host->Prompts.load());
}

// The request and reply dumps, and the body kept out of the log for a negative status.
TEST_F(WebServerTest, LogsTheRequestCycle)
{
    // "logbody" reversed is "ydobgol", which is why the reply check below looks for "
    // echo:ydobgol: ".
    Exchange(HttpPort(), "POST / HTTP/1.0\r\nOrigin: https://trusted.example\r\nContent-Length: 7\r\n\r\nlogbody");
    Exchange(HttpPort(), "GET /t/negative HTTP/1.0\r\n\r\n");
    // The connection threads must be done before the log is read, or their last lines may not have
    // been written yet.
    ASSERT_TRUE(NoConnectionThreadLeft());
    const std::string Log = LogText();
    for (const char* Text : {"Variables:", "Headers:", "Data:", "Reply: Status = 200",
                             "Reply [POST]: WriteBuffer done.", "Reply [GET]: WriteBuffer done.",
                             "Reply: SendReply done."})
        EXPECT_TRUE(LogHas(Log, "Message", Text)) << Text;
    // The request dump puts each variable on its own line, the second and later ones indented by
    // one space.
    EXPECT_NE(std::string::npos, Log.find("Method=POST\r\n URI=/\r\n Protocol=HTTP/1.0"));
    // The request body (a command that may carry a PIN) is never written, only its size.
    EXPECT_EQ(std::string::npos, Log.find("logbody"));
    EXPECT_NE(std::string::npos, Log.find(" (7 bytes, not logged): "));
    EXPECT_NE(std::string::npos, Log.find(" echo:ydobgol: "));
    EXPECT_EQ(std::string::npos, Log.find("secret-body"));
}

// HTTPS: the chain verifies against the embedded CA and the replies are the same as over HTTP.
TEST_F(WebServerTest, ServesOverVerifiedTls)
{
    {
        // Each block has its own client, so its destructor closes the connection before the next
        // one opens.
        TTlsClient Client;
        ASSERT_TRUE(Client.Connect(HttpsPort()));
        EXPECT_EQ(Reply(200, {ContentType, ContentType}, StatusBody),
                  MaskDate(Client.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    }
    {
        TTlsClient Client;
        ASSERT_TRUE(Client.Connect(HttpsPort()));
        EXPECT_EQ(Reply(200, {"Access-Control-Allow-Origin: https://trusted.example", AllowHeaders, ContentType},
                        "echo:cba"),
                  MaskDate(Client.Exchange(
                      "POST / HTTP/1.1\r\nOrigin: https://trusted.example\r\nContent-Length: 3\r\n\r\nabc")));
    }
    {
        TTlsClient Client;
        ASSERT_TRUE(Client.Connect(HttpsPort()));
        // A two-word request line gets only the status line over TLS too; without a body there is
        // nothing after the CR LF.
        EXPECT_EQ("HTTP/1.0 404\r\n", Client.Exchange("GET /x\r\n"));
    }
    ASSERT_TRUE(NoConnectionThreadLeft());
    EXPECT_TRUE(LogHas(LogText(), "Message", "Accepting SSL connection ..."));
}

// Handshakes that fail: one error line each, no reply, no thread registered.
TEST_F(WebServerTest, FailedHandshakeIsLoggedAndClosed)
{
    struct THandshakeCase {
        const char* Name;
        // Bytes written in place of a proper handshake; empty sends nothing.
        std::string Send;     // plain bytes sent instead of a handshake
        bool CloseAtOnce;     // the client gives up without sending anything
    };
    // Each case makes the server's TLS accept fail in a different way. Every failure must add
    // exactly one error line that ends in a decimal code and ")".
    const std::vector<THandshakeCase> Cases = {
        {"plain HTTP to the HTTPS port", "GET / HTTP/1.0\r\n\r\n", false},
        {"client gives up during the handshake", "", true},
        {"client sends half a hello and goes", std::string("\x16\x03\x01\x02\x00\x01", 6), true},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const size_t Before = CountOf(LogText(), "Error while accepting SSL connection (");
        const int S = ConnectTo(HttpsPort());
        ASSERT_GE(S, 0);
        SendAll(S, C.Send);
        // Half-closing the write side ends the client's input, so the server's handshake sees
        // end-of-stream instead of waiting for the receive time-out.
        if (C.CloseAtOnce)
            shutdown(S, SHUT_WR);
        const std::string Got = ReceiveUntilClosed(S);
        close(S);
        // Whatever bytes come back, none may be an HTTP reply.
        EXPECT_EQ(std::string::npos, Got.find("HTTP/1.0")) << "no HTTP reply expected";
        ASSERT_TRUE(NoConnectionThreadLeft());
        const std::string Log = LogText();
        EXPECT_EQ(Before + 1, CountOf(Log, "Error while accepting SSL connection ("));
        EXPECT_TRUE(LogHas(Log, "Error", "Error while accepting SSL connection (", true));
    }
    // The server goes on serving TLS clients.
    TTlsClient Client;
    ASSERT_TRUE(Client.Connect(HttpsPort()));
    EXPECT_EQ("HTTP/1.0 200\r\n" + StatusBody, Client.Exchange("GET /\r\n"));
}

// Two connections at once are served by two threads, both registered while they work.
TEST_F(WebServerTest, SimultaneousConnectionsAreServedInParallel)
{
    // Both send only the request line, so each connection thread waits inside the header block,
    // and both stay registered at the same moment.
    const int A = ConnectTo(HttpPort());
    const int B = ConnectTo(HttpPort());
    ASSERT_GE(A, 0);
    ASSERT_GE(B, 0);
    SendAll(A, "GET / HTTP/1.0\r\n");
    SendAll(B, "GET / HTTP/1.0\r\n");
    // Two live registrations at once show two threads, not one thread taking the connections in
    // turn.
    EXPECT_TRUE(WaitUntil([] { return ServerThreads()->Count() == 2; }));
    // The blank line ends each header block, and each thread then sends its reply and closes.
    SendAll(A, "\r\n");
    SendAll(B, "\r\n");
    EXPECT_EQ(Reply(200, {ContentType, ContentType}, StatusBody), MaskDate(ReceiveUntilClosed(A)));
    EXPECT_EQ(Reply(200, {ContentType, ContentType}, StatusBody), MaskDate(ReceiveUntilClosed(B)));
    close(A);
    close(B);
    EXPECT_TRUE(NoConnectionThreadLeft());
    // Once the threads are gone the registry holds no entries, not only no live ones.
    EXPECT_EQ(0, ServerThreads()->Count());
}

// OnConnect fires after each accepted connection on either server.
TEST_F(WebServerTest, OnConnectFiresPerConnection)
{
    // The counter is shared by the whole suite, so only the two connections made here are counted
    // from Before.
    const int Before = Connects.load();
    Exchange(HttpPort(), "GET /\r\n");
    TTlsClient Client;
    ASSERT_TRUE(Client.Connect(HttpsPort()));
    Client.Exchange("GET /\r\n");
    // Polled rather than read at once, because the callback may run after the client already has
    // its reply.
    EXPECT_TRUE(WaitUntil([&] { return Connects.load() == Before + 2; }));
}

// ---- Listener life cycle ---------------------------------------------------------------------

TEST(WebListenerTest, PortInUseIsReportedAndOthersUnaffected)
{
    // The holder binds the port first; the loop retries with a new port until a bind succeeds,
    // giving up after ten tries.
    TTcpSocket Holder;
    int Port = 0;
    for (int Attempt = 0; Attempt < 10 && !Holder.IsOpen(); ++Attempt) {
        Port = FindFreeLocalPort();
        Holder.Listen("127.0.0.1", std::to_string(Port), -1);
    }
    ASSERT_TRUE(Holder.IsOpen());
    TDaemonSettings Settings;
    Settings.SetPort(Port);
    // The daemon cannot bind the occupied port, so its thread ends without listening and logs the
    // EADDRINUSE code in the "Socket error (" line.
    auto Daemon = std::make_unique<ThttpDaemon>(&Settings, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Daemon->Finished(); }));
    EXPECT_FALSE(Daemon->IsListening());
    EXPECT_TRUE(LogHas(LogText(), "Error", "Socket error (" + std::to_string(EADDRINUSE) + ")"));
    StopListener(Daemon);

    // Another listener on another port serves, without OnConnect.
    auto Other = StartListener<ThttpDaemon>(Settings);
    ASSERT_TRUE(Other);
    EXPECT_EQ("HTTP/1.0 200\r\n" + StatusBody, Exchange(Settings.Port(), "GET /\r\n"));
    StopListener(Other);
}

// The TLS listener loads OpenSSL's providers on the thread that creates it, before any
// connection: a connection thread loading them raced with the other OpenSSL users of the process
// (a client context created meanwhile could come out empty). The threadsafe death-test style runs
// the statement in a freshly started process, where nothing has loaded them yet.
TEST(WebListenerTest, TlsListenerLoadsProvidersBeforeItsFirstConnection)
{
    // The threadsafe style runs the statement in a freshly started copy of the test binary, so the
    // first check sees a process in which no provider has been loaded yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through both its exit code and stderr. "loaded before the listener" also
    // matches "^loaded", but its exit code 1 fails the test; "not loaded" does not match the
    // anchored pattern. std::_Exit skips destructors and exit handlers in the child.
    EXPECT_EXIT(
        {
            if (OSSL_PROVIDER_available(nullptr, "legacy") == 1) {
                std::fputs("loaded before the listener\n", stderr);
                std::_Exit(1);
            }
            TDaemonSettings Settings;
            Settings.SetPort(FindFreeLocalPort());
            auto Daemon = std::make_unique<TsslDaemon>(&Settings, nullptr);
            const bool Loaded = OSSL_PROVIDER_available(nullptr, "legacy") == 1;
            StopListener(Daemon);
            std::fputs(Loaded ? "loaded\n" : "not loaded\n", stderr);
            std::_Exit(Loaded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^loaded");
}

TEST(WebListenerTest, RestartOnTheSamePortAfterServedConnections)
{
    // A default settings object; StartListener fills in a free port, which is kept for the
    // restart.
    TDaemonSettings Settings;
    auto Daemon = StartListener<ThttpDaemon>(Settings);
    ASSERT_TRUE(Daemon);
    const int Port = Settings.Port();
    EXPECT_EQ("HTTP/1.0 404\r\n", Exchange(Port, "GET /a\r\n"));
    StopListener(Daemon);
    ASSERT_TRUE(NoConnectionThreadLeft());
    // The port has connections of the earlier listener in TIME_WAIT; a new one still binds.
    Daemon = std::make_unique<ThttpDaemon>(&Settings, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Daemon->IsListening() || Daemon->Finished(); }));
    EXPECT_TRUE(Daemon->IsListening());
    EXPECT_EQ("HTTP/1.0 404\r\n", Exchange(Port, "GET /b\r\n"));
    StopListener(Daemon);
}

// At exit, a connection still serving is waited for and counted in the cleanup line; a thread
// asked to terminate in the middle of its header block does not serve the request.
TEST(WebExitTest, CleanupWaitsForServingThreads)
{
    // One connection is left waiting inside its header block, with its thread registered, before
    // the listener is stopped.
    TDaemonSettings Settings;
    auto Daemon = StartListener<ThttpDaemon>(Settings);
    ASSERT_TRUE(Daemon);
    const int S = ConnectTo(Settings.Port());
    SendAll(S, "GET / HTTP/1.0\r\n");
    ASSERT_TRUE(WaitUntil([] { return ServerThreads()->Count() == 1; }));
    // A slow client: one byte of a header line every 200 ms (each within the receive time-out),
    // then the end of the line and of the block.
    std::thread Trickle([S] {
        // Fifteen bytes at 200 ms intervals, about three seconds in all, each gap well under the
        // one-second receive time-out, so the thread keeps reading through the stop and the
        // shutdown. The last write ends the header line and the block.
        for (int I = 0; I < 15; ++I) {
            SendAll(S, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        SendAll(S, ": 1\r\n\r\n");
    });
    StopListener(Daemon);
    EXPECT_EQ(1, ServerThreads()->Count()) << "stopping a listener does not wait for connections";

    // Shutdown waits for the serving thread, logs it in the cleanup line, drops the registry and
    // empties the routing table, which the next two checks confirm.
    EXPECT_TRUE(WebServerShutdown());
    EXPECT_EQ(nullptr, ServerThreads());
    EXPECT_EQ(nullptr, FindProcessor("GET", "/"));
    Trickle.join();
    // The thread was asked to terminate during its header block, so the finished request gets no
    // reply; the connection just closes.
    EXPECT_EQ("", ReceiveUntilClosed(S));
    close(S);
    EXPECT_TRUE(LogHas(LogText(), "Message", "Server threads cleanup: 1 threads."));

    // Nothing left: no cleanup line.
    TWebEnvironment::StartupAndRegister();
    const size_t Lines = CountOf(LogText(), "Server threads cleanup: ");
    EXPECT_TRUE(WebServerShutdown());
    EXPECT_EQ(Lines, CountOf(LogText(), "Server threads cleanup: "));
    TWebEnvironment::StartupAndRegister();
    EXPECT_NE(nullptr, FindProcessor("GET", "/"));
}

// ---- The socket's line and block reads ------------------------------------------------------------

// The line reader on a real socket pair: the peer's bytes arrive in separate writes, so line
// ends and bounds are met across reads.
TEST(TcpSocketTest, ReceiveLineAcrossReads)
{
    struct TCase {
        const char* Name;
        // The writer sleeps between chunks, so each chunk arrives as its own read and a line end
        // or bound can fall across reads.
        std::vector<std::string> Chunks;  // written one by one, the peer then closes
        size_t MaxLength;
        std::vector<std::string> Lines;   // lines read before the first failure
        int Error;                        // the failure that ends the reading
    };
    // The expectations show that the bound counts the line without its CR LF (four bytes pass with
    // a bound of 4), that a longer line fails with EMSGSIZE before its end arrives, and that a
    // peer closing in the middle of a line or after the last line leaves ECONNRESET.
    const std::vector<TCase> Cases = {
        {"CR and LF in separate reads", {"ab\r", "\ncd\r\n"}, 0, {"ab", "cd"}, ECONNRESET},
        {"lone LF and CR stay in the line", {"a\nb\r\n", "x\r\ry\r\n"}, 0, {"a\nb", "x\r\ry"}, ECONNRESET},
        {"empty line", {"\r\n\r\nz\r\n"}, 0, {"", "", "z"}, ECONNRESET},
        {"peer closes inside a line", {"abc"}, 0, {}, ECONNRESET},
        {"line exactly at the bound", {"abcd", "\r", "\n"}, 4, {"abcd"}, ECONNRESET},
        {"line over the bound", {"abcde\r\n"}, 4, {}, EMSGSIZE},
        {"line over the bound without its end yet", {"abcdef"}, 4, {}, EMSGSIZE},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        int Pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair));
        // The writer half-closes after its last chunk, so the reader's final failure is the peer's
        // end of stream, not the time-out.
        std::thread Writer([&C, Peer = Pair[0]] {
            for (const auto& Chunk : C.Chunks) {
                SendAll(Peer, Chunk);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            shutdown(Peer, SHUT_WR);
        });
        TTcpSocket Socket(Pair[1]);
        // Five seconds is far longer than the writer's delays, so a time-out cannot end the
        // reading in any case here.
        Socket.Timeout = 5000;
        std::vector<std::string> Lines;
        std::string Line;
        // Capped at ten lines, so a reader that never fails cannot loop forever.
        while (Lines.size() < 10 && Socket.ReceiveLine(Line, C.MaxLength))
            Lines.push_back(Line);
        EXPECT_EQ(C.Lines, Lines);
        EXPECT_EQ(C.Error, Socket.LastError());
        Writer.join();
        Socket.Abort();
        close(Pair[0]);
    }
}

// The line read takes in more bytes than the line, and the block reads must take those buffered
// bytes first.
TEST(TcpSocketTest, BlockReadsTakeBufferedBytesFirstAndTimeOut)
{
    int Pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair));
    TTcpSocket Socket(Pair[1]);
    // A short 100 ms time-out keeps the expected time-out below quick.
    Socket.Timeout = 100;
    SendAll(Pair[0], "HEAD\r\nbody-and-more");
    std::string Line;
    ASSERT_TRUE(Socket.ReceiveLine(Line));
    EXPECT_EQ("HEAD", Line);
    std::string Body(8, '\0');
    EXPECT_EQ(8u, Socket.ReceiveBuf(Body.data(), Body.size()));
    EXPECT_EQ("body-and", Body);
    // Five bytes are left, ten are asked for: the wait for the rest times out.
    std::string Rest(10, '\0');
    // "body-and-more" is 13 bytes; 8 are taken above, so 5 ("-more") remain. With 10 asked for,
    // the wait for the missing bytes times out, and the call still returns the 5 it has.
    EXPECT_EQ(5u, Socket.ReceiveBuf(Rest.data(), Rest.size()));
    EXPECT_EQ(ETIMEDOUT, Socket.LastError());
    EXPECT_EQ("-more", Rest.substr(0, 5));
    // With the buffer empty and the peer silent, a line read fails with the same time-out.
    EXPECT_FALSE(Socket.ReceiveLine(Line));
    EXPECT_EQ(ETIMEDOUT, Socket.LastError());
    Socket.Abort();
    close(Pair[0]);
}

// ---- Pure helpers --------------------------------------------------------------------------------

TEST(WebHelpersTest, GetHeaderValue)
{
    TStringList L;
    // The table shows that the name is matched regardless of case, that lines with an empty or
    // whitespace-only value, with no space after the colon, or with only a control character yield
    // no value, and that the first usable line wins with its trailing spaces trimmed. A name that
    // is only a prefix, such as "Orig", does not match.
    for (const char* Line : {"Host: a", "origin: ", "ORIGIN:  \t ", "Origin:https://nospace",
                             "Origin: https://first  ", "origin: https://second", "Referer:",
                             "X-Empty: \x01"})
        L.Add(Line);
    struct TCase {
        const char* Name;
        const char* Expected;
    };
    for (const TCase& C : std::vector<TCase>{{"origin", "https://first"},
                                             {"ORIGIN", "https://first"},
                                             {"host", "a"},
                                             {"referer", ""},
                                             {"x-empty", ""},
                                             {"Orig", ""},
                                             {"missing", ""}}) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(C.Expected, GetHeaderValue(C.Name, L));
    }
}

TEST(WebHelpersTest, ContentLength)
{
    struct TCase {
        const char* Line;
        int64_t Expected;
    };
    // Only a plain decimal after ": " counts, with an optional "+" and trailing spaces. A sign of
    // minus, a fraction, hex, an empty value or a missing space gives -1. A number too large for
    // int64 is read as INT64_MAX, which the bound test then refuses as too large.
    for (const TCase& C : std::vector<TCase>{{"Content-Length: 12", 12},
                                             {"content-length:   7 ", 7},
                                             {"Content-Length: 0", 0},
                                             {"Content-Length: +3", 3},
                                             {"Content-Length: -1", -1},
                                             {"Content-Length: 1.5", -1},
                                             {"Content-Length: 0x10", -1},
                                             {"Content-Length: ", -1},
                                             {"Content-Length:5", -1},
                                             {"Content-Length: 99999999999999999999", INT64_MAX}}) {
        SCOPED_TRACE(C.Line);
        TStringList L;
        L.Add(C.Line);
        EXPECT_EQ(C.Expected, ContentLengthOf(L));
    }
}

TEST(WebHelpersTest, FetchWordSplitsAtSpacesOnly)
{
    struct TCase {
        std::string Line, Word, Rest;
    };
    // Only spaces separate words: a tab stays inside the word. The spaces after the word are
    // dropped from the rest, and trailing spaces are trimmed. A leading space gives an empty word,
    // and the rest loses that space.
    for (const TCase& C : std::vector<TCase>{{"GET / HTTP/1.0", "GET", "/ HTTP/1.0"},
                                             {"GET   /  ", "GET", "/"},
                                             {"GET", "GET", ""},
                                             {" GET /", "", "GET /"},
                                             {"GET\t/ x", "GET\t/", "x"},
                                             {"", "", ""}}) {
        SCOPED_TRACE(C.Line);
        std::string Line = C.Line;
        EXPECT_EQ(C.Word, FetchWord(Line));
        EXPECT_EQ(C.Rest, Line);
    }
}

TEST(WebHelpersTest, Rfc822DateTime)
{
    struct TCase {
        TDateTime Value;
        int Offset;
        const char* Expected;
    };
    // The offset is in minutes east: 180 gives +0300, -330 gives -0530, and 585 (9 × 60 + 45)
    // gives +0945. The milliseconds are dropped rather than rounded (400 ms still prints :59), and
    // the day of the month has no leading zero.
    for (const TCase& C : std::vector<TCase>{
             {EncodeDateTime(2023, 12, 7, 14, 5, 9, 0), 180, "Thu, 7 Dec 2023 14:05:09 +0300"},
             {EncodeDateTime(2024, 1, 21, 0, 0, 0, 0), 0, "Sun, 21 Jan 2024 00:00:00 +0000"},
             {EncodeDateTime(2024, 2, 29, 23, 59, 59, 400), -330, "Thu, 29 Feb 2024 23:59:59 -0530"},
             {EncodeDateTime(1999, 7, 3, 9, 8, 7, 0), 585, "Sat, 3 Jul 1999 09:08:07 +0945"}}) {
        EXPECT_EQ(C.Expected, Rfc822DateTime(C.Value, C.Offset));
    }
    // The current time must have the same form, checked with the parser above.
    EXPECT_TRUE(IsRfc822Date(Rfc822Now())) << Rfc822Now();
    // Each bad form breaks exactly one rule of IsRfc822Date: a leading zero in the day, a named
    // zone, a two-digit year, and a day name without its comma.
    for (const char* Bad : {"Thu, 07 Dec 2023 14:05:09 +0300", "Thu, 7 Dec 2023 14:05:09 GMT",
                            "Thu, 7 Dec 23 14:05:09 +0300", "Thu 7 Dec 2023 14:05:09 +0300"})
        EXPECT_FALSE(IsRfc822Date(Bad)) << Bad;
}

TEST(WebHelpersTest, RoutingTable)
{
    // RouteExists ignores letter case ("/T/Untouched" is found) and keeps the query as part of the
    // path. FindProcessor needs both the method and the path exactly as registered, which is why
    // "get" and the upper-case path give nullptr.
    EXPECT_TRUE(RouteExists("/"));
    EXPECT_TRUE(RouteExists("*"));
    EXPECT_TRUE(RouteExists("/T/Untouched"));
    EXPECT_FALSE(RouteExists("/x"));
    EXPECT_FALSE(RouteExists("/?a=1"));
    EXPECT_EQ(&OptionsProcessor, FindProcessor("OPTIONS", "*"));
    EXPECT_EQ(&CommandProcessor, FindProcessor("POST", "/"));
    EXPECT_EQ(&StatusPageProcessor, FindProcessor("GET", "/"));
    EXPECT_EQ(nullptr, FindProcessor("OPTIONS", "/"));
    EXPECT_EQ(nullptr, FindProcessor("get", "/"));
    EXPECT_EQ(nullptr, FindProcessor("GET", "/T/UNTOUCHED"));
}

// An origin value with a control character inside is never echoed into a header line.
TEST(WebHelpersTest, CheckOriginNeverEchoesControlCharacters)
{
    TStringList Headers;
    // The LF inside the value would start a second header line if the value were echoed.
    Headers.Add("Origin: https://trusted.example/\nX-Injected: 1");
    int Result = 500;
    // The origin is still accepted, but it is echoed as "null", and Result keeps its 500 because
    // CheckOrigin leaves the status alone when it allows the request.
    ASSERT_TRUE(CheckOrigin(Env->Host->DomainList(), Headers, Result));
    ASSERT_EQ(2, Headers.Count());
    EXPECT_EQ("Access-Control-Allow-Origin: null", Headers[0]);
    EXPECT_EQ(500, Result);

    Headers.Clear();
    Headers.Add("Origin: https://trusted.example");
    // Without a domain list nothing is trusted: the header list is emptied and the status becomes
    // 403.
    EXPECT_FALSE(CheckOrigin(nullptr, Headers, Result));
    EXPECT_EQ(0, Headers.Count());
    EXPECT_EQ(403, Result);
}

TEST(WebHelpersTest, PluginHostNameResolves)
{
    std::string Address;
    // Resolving fills in a non-empty address. AddressCheckText embeds PluginHostName and that
    // address in the format string, and the same text must appear as a logged message.
    ASSERT_TRUE(ResolvePluginHost(Address));
    EXPECT_FALSE(Address.empty());
    EXPECT_TRUE(IsPluginHostResolvable());
    EXPECT_EQ(Format("Адрес %s (%s) доступен!", PluginHostName, Address.c_str()), AddressCheckText());
    EXPECT_TRUE(LogHas(LogText(), "Message", AddressCheckText()));
}

}  // namespace
