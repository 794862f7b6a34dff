// TLS material: temporary files, key store, the server context and a real handshake against a
// client that verifies the certificate chain, and the OpenSSL check text.
#include "web/U_InitSSL.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "common/TestTempDir.h"
#include "log/KvPluginLogerBase.h"
#include "log/U_LogFile.h"
#include "platform/Resources.h"
#include "settings/PluginHostName.h"

namespace fs = std::filesystem;

namespace {

// QUILL_TEST_BIN wins when it is set and nonempty; otherwise the build-time folder is used. The
// key store lives in its ssl subfolder.
std::string BinDir() {
    const char* Env = std::getenv("QUILL_TEST_BIN");
    return Env && *Env ? Env : QUILL_TEST_BIN_DIR;
}

std::string ReadAll(const std::string& FileName) {
    std::ifstream In(FileName, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

void WriteAll(const std::string& FileName, const std::string& Text) {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out << Text;
}

// The search resumes one character after each hit, so overlapping matches count. Example: "aa" in
// "aaa" counts 2.
size_t CountOf(const std::string& Text, const std::string& What) {
    size_t N = 0;
    for (size_t P = Text.find(What); P != std::string::npos; P = Text.find(What, P + 1)) ++N;
    return N;
}

// lstat examines the name itself, so a link's own mode is returned and not its target's. Only the
// permission and special bits (07777) are kept. A missing name gives 0, which matches no expected
// mode.
unsigned ModeOf(const std::string& Path) {
    struct stat St {};
    if (::lstat(Path.c_str(), &St) != 0) return 0;
    return St.st_mode & 07777;
}

// The pass phrase is the first line of the installed pass file, without CR or LF. A file with no
// line end is used whole.
std::string InstalledPassPhrase() {
    std::string P = ReadAll(BinDir() + "/ssl/" + KeyStorePassFile);
    return P.substr(0, P.find_first_of("\r\n"));
}

// The host log of the whole test run goes to a file of its own, so tests can look at what the
// TLS unit wrote and make sure the pass phrase is never among it.
class HostLogEnvironment : public ::testing::Environment {
public:
    // Writes an INI whose [Log] FileName points into the temporary folder. The config provider is
    // pointed at that INI before the host logger is created, so the logger reads it. TearDown
    // undoes these steps in reverse order: logger, then provider, then folder.
    void SetUp() override {
        Temp = std::make_unique<testsupport::TTestTempDir>("quill-tls-log");
        Dir = Temp->Path();
        const std::string Ini = Dir + "/host.ini";
        WriteAll(Ini, "[Log]\r\nFileName=" + Dir + "/host.log\r\n");
        // The lambda captures Ini by value, so the provider keeps its own copy after SetUp
        // returns.
        SetLogConfigFileProvider([Ini] { return Ini; });
        CreateHostLoger();
    }
    void TearDown() override {
        FreeHostLoger();
        SetLogConfigFileProvider(nullptr);
        Temp.reset();
    }
    std::unique_ptr<testsupport::TTestTempDir> Temp;
    std::string Dir;
};

// Registered during static initialisation. gtest takes ownership and runs SetUp once before all
// tests and TearDown once after them.
HostLogEnvironment* LogEnv = static_cast<HostLogEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new HostLogEnvironment));

// An empty log file name gives empty text. Tests record the size before acting and then examine
// only the text written after it.
std::string LogText() {
    const std::string Name = HostLogFileName();
    return Name.empty() ? std::string() : ReadAll(Name);
}

// Every test runs with its own temporary folder and starts and ends with no material prepared.
class TlsMaterial : public ::testing::Test {
protected:
    // ClearTempFiles runs first, so material left by an earlier test is gone. TMPDIR is pointed at
    // the fresh folder, where the prepared files appear, as the TmpName checks show. The key store
    // is the installed one beside the test program.
    void SetUp() override {
        ClearTempFiles();
        ASSERT_NO_THROW(Temp = std::make_unique<testsupport::TTestTempDir>("quill-tls-tmp"));
        TmpDir = Temp->Path();
        ASSERT_FALSE(TmpDir.empty());
        TmpDirEnv = std::make_unique<testsupport::TScopedEnv>("TMPDIR", TmpDir);
        SetKeyStoreDir(BinDir() + "/ssl");
    }
    // Files are cleared while TMPDIR still names the test folder. Then the key store and TMPDIR
    // are reset, and the folder is removed last.
    void TearDown() override {
        ClearTempFiles();
        SetKeyStoreDir("");
        TmpDirEnv.reset();
        Temp.reset();
    }
    // The expected name of the Nth temporary file. Example: 3 gives TmpDir/TMP00003.tmp.
    std::string TmpName(int N) const {
        char Buf[32];
        std::snprintf(Buf, sizeof(Buf), "/TMP%05d.tmp", N);
        return TmpDir + Buf;
    }
    // The current CA, certificate and key file names, in that order. All three are empty when
    // nothing is prepared.
    std::vector<std::string> CurrentNames() const {
        return {CertCAFileName(), CertificateFileName(), PrivateKeyFileName()};
    }

    std::unique_ptr<testsupport::TTestTempDir> Temp;
    std::unique_ptr<testsupport::TScopedEnv> TmpDirEnv;  // points TMPDIR at TmpDir
    std::string TmpDir;
};

// A single preparation writes files numbered 0, 1 and 2, in the order CA, certificate, key.
TEST_F(TlsMaterial, PreparedFilesHoldTheMaterialForTheOwnerOnly) {
    const size_t LogStart = LogText().size();
    ASSERT_TRUE(PrepareSSLData(nullptr));
    ASSERT_TRUE(IsSSLDataPrepared());
    EXPECT_EQ(CurrentNames(), (std::vector<std::string>{TmpName(0), TmpName(1), TmpName(2)}));

    const std::string CA = LoadResourceText("ssl_certca");  // names ignore letter case
    const std::string Cert = LoadResourceText("SSL_Certificate");
    ASSERT_EQ(CA.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    ASSERT_EQ(Cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_NE(CA, Cert);
    // The embedded CA resource equals the ca.pem installed in the key store.
    EXPECT_EQ(CA, ReadAll(BinDir() + "/ssl/ca.pem"));

    const std::string Key = ReadAll(BinDir() + "/ssl/" + KeyStoreKeyFile);
    ASSERT_NE(Key.find("DEK-Info: DES-CBC,"), std::string::npos) << "key must be stored encrypted";
    // The temporary key file is the key store's encrypted key, byte for byte. The pass phrase
    // itself must appear in none of the three files.
    const std::string Expected[3] = {CA, Cert, Key};
    const std::string Pass = InstalledPassPhrase();
    // A phrase this long cannot turn up by chance, so the later searches for it in the files and
    // the log are meaningful.
    ASSERT_GE(Pass.size(), 16u);
    for (int I = 0; I < 3; ++I) {
        EXPECT_EQ(ModeOf(CurrentNames()[I]), 0600u) << CurrentNames()[I];
        const std::string Content = ReadAll(CurrentNames()[I]);
        EXPECT_EQ(Content, Expected[I]) << CurrentNames()[I];
        EXPECT_EQ(Content.find(Pass), std::string::npos) << "pass phrase in a temporary file";
    }

    // The key store beside the executable is private to its owner.
    EXPECT_EQ(ModeOf(BinDir() + "/ssl"), 0700u);
    EXPECT_EQ(ModeOf(BinDir() + "/ssl/" + KeyStoreKeyFile), 0600u);
    EXPECT_EQ(ModeOf(BinDir() + "/ssl/" + KeyStorePassFile), 0600u);

    // Exactly one start line and one end line are logged per preparation.
    const std::string Log = LogText().substr(LogStart);
    EXPECT_EQ(CountOf(Log, "Preparing SSL data..."), 1u);
    EXPECT_EQ(CountOf(Log, "SSL data prepared!"), 1u);
}

// The key is the key file's content, and the pass is the first line of the pass file without CR or
// LF. With no pass file the pass is empty. With no key file both are empty, even when a pass file
// exists. Both outputs start as "stale" to show they are overwritten in every case.
TEST_F(TlsMaterial, KeyMaterialComesFromTheKeyStore) {
    struct Case {
        const char* What;
        bool WithKey;
        const char* PassFile;  // nullptr: no pass phrase file
        const char* Key;
        const char* Pass;
    };
    const Case Cases[] = {
        {"first line, LF", true, "secret one\nsecond\n", "KEY", "secret one"},
        {"first line, CR LF", true, "secret\r\nsecond", "KEY", "secret"},
        {"no line end", true, "secret", "KEY", "secret"},
        {"no pass phrase file", true, nullptr, "KEY", ""},
        {"no key: nothing at all", false, "secret\n", "", ""},
    };
    for (const Case& C : Cases) {
        // The store is rebuilt for each case, so files from an earlier case do not carry over.
        const std::string Store = TmpDir + "/store";
        fs::remove_all(Store);
        fs::create_directory(Store);
        if (C.WithKey) WriteAll(Store + "/" + KeyStoreKeyFile, "KEY");
        if (C.PassFile) WriteAll(Store + "/" + KeyStorePassFile, C.PassFile);
        SetKeyStoreDir(Store);
        std::string Key = "stale", Pass = "stale";
        LoadKeyMaterial(Key, Pass);
        EXPECT_EQ(Key, C.Key) << C.What;
        EXPECT_EQ(Pass, C.Pass) << C.What;
    }
}

// Each of the three files is removed in turn. Removing any one makes the material count as
// unprepared, and the next InitSSLConnection prepares a full new set before building the context.
TEST_F(TlsMaterial, MissingFileIsPreparedAgainBeforeTheNextConnection) {
    for (int Missing = 0; Missing < 3; ++Missing) {
        ASSERT_TRUE(PrepareSSLData(nullptr));
        const std::vector<std::string> Before = CurrentNames();
        // TempFileNames keeps every file written until it is cleared, so the list grows by exactly
        // three.
        const size_t Written = TempFileNames().size();
        ASSERT_TRUE(fs::remove(Before[Missing]));
        EXPECT_FALSE(IsSSLDataPrepared());

        TsslContext TLS;
        ASSERT_TRUE(InitSSLConnection(TLS)) << "missing file " << Missing;
        EXPECT_TRUE(TLS.IsReady());
        // The server context does not ask the client for a certificate.
        EXPECT_FALSE(TLS.VerifyPeer());
        const std::vector<std::string> After = CurrentNames();
        EXPECT_EQ(TLS.CAFile(), After[0]);
        EXPECT_EQ(TLS.CertFile(), After[1]);
        EXPECT_EQ(TLS.KeyFile(), After[2]);
        // Three new files (the freed name may be taken again), all of them in place.
        const std::vector<std::string> All = TempFileNames();
        ASSERT_EQ(All.size(), Written + 3);
        EXPECT_EQ(std::vector<std::string>(All.end() - 3, All.end()), After);
        EXPECT_NE(After, Before);
        for (const std::string& F : After) EXPECT_TRUE(fs::is_regular_file(F)) << F;
        EXPECT_TRUE(IsSSLDataPrepared());

        // With every file in place the next connection prepares nothing.
        TsslContext Next;
        ASSERT_TRUE(InitSSLConnection(Next));
        EXPECT_EQ(CurrentNames(), After);
    }
}

// A second preparation writes new files without deleting the first three, so six distinct names
// exist. The current CA name is number 3.
TEST_F(TlsMaterial, TwoStartsLeaveSixFilesThatAreAllClearedAtExit) {
    ASSERT_TRUE(PrepareSSLData(nullptr));
    ASSERT_TRUE(PrepareSSLData(nullptr));
    const std::vector<std::string> Files = TempFileNames();
    ASSERT_EQ(Files.size(), 6u);
    EXPECT_EQ(std::set<std::string>(Files.begin(), Files.end()).size(), 6u);
    for (const std::string& F : Files) EXPECT_TRUE(fs::exists(F)) << F;
    EXPECT_EQ(CurrentNames()[0], TmpName(3));

    const size_t LogStart = LogText().size();
    ClearTempFiles();
    for (const std::string& F : Files) EXPECT_FALSE(fs::exists(F)) << F;
    EXPECT_TRUE(TempFileNames().empty());
    EXPECT_EQ(CurrentNames(), (std::vector<std::string>{"", "", ""}));
    EXPECT_FALSE(IsSSLDataPrepared());

    ClearTempFiles();  // nothing written since: no lines at all
    const std::string Log = LogText().substr(LogStart);
    EXPECT_EQ(CountOf(Log, "Clearing temporary files..."), 1u);
    EXPECT_EQ(CountOf(Log, "Temporary files cleared!"), 1u);
    EXPECT_EQ(CountOf(Log, "Failed to delete temporary file: "), 0u);
}

TEST_F(TlsMaterial, PlantedNamesAreSkippedAndNeverFollowed) {
    // Another user could plant these in a shared temporary folder before the program starts.
    const std::string Victim = TmpDir + "/victim";
    const std::string Absent = TmpDir + "/would-be-created";
    WriteAll(Victim, "victim");
    fs::create_symlink(Absent, TmpName(0));  // dangling link
    fs::create_symlink(Victim, TmpName(1));  // link to an existing file
    fs::create_directory(TmpName(2));        // a folder
    WriteAll(TmpName(3), "someone else's");  // a plain file

    // Every planted name is passed over, whatever it is, so the three files take numbers 4, 5 and
    // 6. The dangling link is not followed to create its target, and nothing is written through
    // the link to the victim file.
    ASSERT_TRUE(PrepareSSLData(nullptr));
    EXPECT_EQ(CurrentNames(), (std::vector<std::string>{TmpName(4), TmpName(5), TmpName(6)}));
    EXPECT_FALSE(fs::exists(Absent));
    EXPECT_EQ(ReadAll(Victim), "victim");
    EXPECT_EQ(ReadAll(TmpName(3)), "someone else's");
    EXPECT_TRUE(fs::is_symlink(TmpName(0)));
    EXPECT_TRUE(fs::is_symlink(TmpName(1)));

    // Only our own files are removed at exit.
    ClearTempFiles();
    EXPECT_TRUE(fs::is_symlink(TmpName(0)));
    EXPECT_TRUE(fs::is_symlink(TmpName(1)));
    EXPECT_TRUE(fs::is_directory(TmpName(2)));
    EXPECT_TRUE(fs::exists(TmpName(3)));
    EXPECT_FALSE(fs::exists(TmpName(4)));
}

TEST_F(TlsMaterial, UnwritableTempFolderKeepsTheEarlierState) {
    // A path through a regular file cannot be written, not even by root.
    WriteAll(TmpDir + "/plain", "x");
    const std::string Good = TmpDir;
    const std::string Bad = TmpDir + "/plain/sub";

    ::setenv("TMPDIR", Bad.c_str(), 1);
    const size_t LogStart = LogText().size();
    // A failed preparation with nothing prepared before leaves all three names empty.
    EXPECT_FALSE(PrepareSSLData(nullptr));
    EXPECT_EQ(CurrentNames(), (std::vector<std::string>{"", "", ""}));
    TsslContext First;
    EXPECT_FALSE(InitSSLConnection(First));  // tries the preparation again, in vain
    EXPECT_FALSE(First.IsReady());
    const std::string Log = LogText().substr(LogStart);
    // There are two preparation failures: the direct call and the retry inside InitSSLConnection.
    // The connection then logs one EsslError of its own.
    EXPECT_EQ(CountOf(Log, "Preparing SSL data: Exception EFileError: "), 2u);
    EXPECT_EQ(CountOf(Log, "Initializing SSL connection: Exception EsslError: "), 1u);

    ::setenv("TMPDIR", Good.c_str(), 1);
    ASSERT_TRUE(PrepareSSLData(nullptr));
    const std::vector<std::string> Prepared = CurrentNames();

    ::setenv("TMPDIR", Bad.c_str(), 1);
    // A later failure keeps the names from the last good preparation. A connection still works
    // with them, because those files are still in place.
    EXPECT_FALSE(PrepareSSLData(nullptr));
    EXPECT_EQ(CurrentNames(), Prepared);
    TsslContext Later;
    EXPECT_TRUE(InitSSLConnection(Later));
    ::setenv("TMPDIR", Good.c_str(), 1);
}

// With a wrong pass phrase, or an empty store, preparation succeeds but building the context
// fails. InitSSLConnection returns false and logs one EsslError and no success line. NewSession
// then throws EsslError.
TEST_F(TlsMaterial, ContextIsNotReadyWithoutAUsableKey) {
    struct Case {
        const char* What;
        const char* PassPhrase;  // nullptr: empty key store
    };
    const Case Cases[] = {{"wrong pass phrase", "not the pass phrase"}, {"no key", nullptr}};
    const std::string Pass = InstalledPassPhrase();
    for (const Case& C : Cases) {
        const std::string Store = TmpDir + "/store";
        fs::remove_all(Store);
        fs::create_directory(Store);
        if (C.PassPhrase) {
            // The real encrypted key, paired with a wrong pass phrase.
            fs::copy_file(BinDir() + "/ssl/" + KeyStoreKeyFile, Store + "/" + KeyStoreKeyFile);
            WriteAll(Store + "/" + KeyStorePassFile, C.PassPhrase);
        }
        SetKeyStoreDir(Store);
        const size_t LogStart = LogText().size();
        // Preparation itself succeeds: an absent key gives an empty file.
        ASSERT_TRUE(PrepareSSLData(nullptr)) << C.What;
        TsslContext TLS;
        EXPECT_FALSE(InitSSLConnection(TLS)) << C.What;
        EXPECT_FALSE(TLS.IsReady()) << C.What;
        EXPECT_THROW(TLS.NewSession(0), EsslError) << C.What;
        const std::string Log = LogText().substr(LogStart);
        EXPECT_EQ(CountOf(Log, "Initializing SSL connection: Exception EsslError: "), 1u)
            << C.What;
        EXPECT_EQ(CountOf(Log, "SSL connection initialized!"), 0u) << C.What;
        // Cleared inside the loop, so the next case prepares from its own store.
        ClearTempFiles();
    }
    // Whatever happened, the real pass phrase was never written to the log.
    EXPECT_EQ(LogText().find(Pass), std::string::npos);
}

// ---- A real handshake on loopback ------------------------------------------------------------

void SetTimeouts(int Fd) {
    // Five-second receive and send timeouts make a stalled read or write fail instead of hanging
    // the test.
    timeval Tv{5, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof(Tv));
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Tv, sizeof(Tv));
}

// VerifyResult starts at -1, not X509_V_OK (0), so a client that failed before the handshake never
// matches a passing row.
struct ClientResult {
    bool Connected = false;
    long VerifyResult = -1;
    std::string Reply;
};

// A client that trusts only the embedded CA certificate and checks the server's name (or IP).
ClientResult RunClient(int Port, const std::string& Host, bool IsIP) {
    ClientResult R;
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    SetTimeouts(Fd);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = htons(static_cast<uint16_t>(Port));
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The TCP connection to the loopback port comes before any TLS setup; a failed connect returns
    // with Connected false.
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0) {
        ::close(Fd);
        return R;
    }
    SSL_CTX* Ctx = SSL_CTX_new(TLS_client_method());
    if (!Ctx) {
        ::close(Fd);
        return R;
    }
    // The CA is parsed from the embedded resource and added to the context's store, so only chains
    // ending there verify. The store holds its own reference, which is why X509_free follows right
    // away.
    const std::string CA = LoadResourceText("SSL_CertCA");
    BIO* Mem = BIO_new_mem_buf(CA.data(), static_cast<int>(CA.size()));
    X509* CACert = PEM_read_bio_X509(Mem, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(Ctx), CACert);
    X509_free(CACert);
    BIO_free(Mem);
    // SSL_VERIFY_PEER without a callback makes SSL_connect fail when verification fails.
    SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER, nullptr);
    SSL* S = SSL_new(Ctx);
    if (!S) {
        SSL_CTX_free(Ctx);
        ::close(Fd);
        return R;
    }
    SSL_set_fd(S, Fd);
    // An IP address is checked against the certificate's IP entries. A host name is sent as SNI
    // and checked with SSL_set1_host.
    if (IsIP) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(S), Host.c_str());
    } else {
        SSL_set_tlsext_host_name(S, Host.c_str());
        SSL_set1_host(S, Host.c_str());
    }
    R.Connected = SSL_connect(S) == 1;
    // The verify result is read even after a failed handshake; that is how the rejected row gets
    // its mismatch code.
    R.VerifyResult = SSL_get_verify_result(S);
    // One round trip: "ping" out, and up to 16 bytes back.
    if (R.Connected && SSL_write(S, "ping", 4) == 4) {
        char Buf[16];
        const int N = SSL_read(S, Buf, sizeof(Buf));
        if (N > 0) R.Reply.assign(Buf, static_cast<size_t>(N));
        SSL_shutdown(S);
    }
    SSL_free(S);
    SSL_CTX_free(Ctx);
    ::close(Fd);
    // Clears errors left on this thread's OpenSSL queue, so they do not show up in later checks.
    ERR_clear_error();
    return R;
}

TEST_F(TlsMaterial, HandshakeSucceedsWithAClientThatVerifiesChainAndName) {
    struct Case {
        std::string Host;
        bool IsIP;
        bool Accepted;
        long Verify;
    };
    const std::vector<Case> Cases = {
        {PluginHostName, false, true, X509_V_OK},
        {"127.0.0.1", true, true, X509_V_OK},
        {std::string("not-") + PluginHostName + ".invalid", false, false,
         X509_V_ERR_HOSTNAME_MISMATCH},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Host);
        TsslContext TLS;
        ASSERT_TRUE(InitSSLConnection(TLS));

        const int Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Addr{};
        Addr.sin_family = AF_INET;
        Addr.sin_port = 0;  // any free port
        Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(Listener, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)), 0);
        ASSERT_EQ(::listen(Listener, 1), 0);
        // getsockname reads back the port the kernel picked.
        socklen_t Len = sizeof(Addr);
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Addr), &Len);
        const int Port = ntohs(Addr.sin_port);

        bool ServerAccepted = false;
        std::string ServerGot;
        // The server runs on its own thread, because accept and the handshake block while the
        // client runs on this one. ServerAccepted and ServerGot are read only after join.
        std::thread Server([&] {
            pollfd P{Listener, POLLIN, 0};
            // Waits at most five seconds for the client; an early return leaves ServerAccepted
            // false.
            if (::poll(&P, 1, 5000) != 1) return;
            const int Fd = ::accept(Listener, nullptr, nullptr);
            if (Fd < 0) return;
            SetTimeouts(Fd);
            // The session is reset before the socket is closed.
            TsslSession S = TLS.NewSession(Fd);
            ServerAccepted = SSL_accept(S.get()) == 1;
            if (ServerAccepted) {
                char Buf[16];
                const int N = SSL_read(S.get(), Buf, sizeof(Buf));
                if (N > 0) ServerGot.assign(Buf, static_cast<size_t>(N));
                SSL_write(S.get(), "pong", 4);
                SSL_shutdown(S.get());
            }
            S.reset();
            ::close(Fd);
            ERR_clear_error();
        });
        // The client runs on this thread. Join comes before closing the listener, so the server
        // thread is done with it.
        const ClientResult R = RunClient(Port, C.Host, C.IsIP);
        Server.join();
        ::close(Listener);

        EXPECT_EQ(R.Connected, C.Accepted);
        EXPECT_EQ(R.VerifyResult, C.Verify);
        EXPECT_EQ(ServerAccepted, C.Accepted);
        if (C.Accepted) {
            EXPECT_EQ(ServerGot, "ping");
            EXPECT_EQ(R.Reply, "pong");
        }
    }
}

// ---- OpenSSL check text ------------------------------------------------------------------------

// Whether the kernel has the file at Path mapped into this process (/proc/self/maps).
bool IsMapped(const std::string& Path) {
    // Each maps line carries its path from the first slash onward. fs::equivalent compares files
    // rather than text, so another spelling of the same path still matches. A comparison error
    // only sets Ec and counts as no match.
    std::ifstream Maps("/proc/self/maps");
    std::string Line;
    std::error_code Ec;
    while (std::getline(Maps, Line)) {
        const size_t Slash = Line.find('/');
        if (Slash != std::string::npos && fs::equivalent(Line.substr(Slash), Path, Ec)) return true;
    }
    return false;
}

// Splits on CR LF only. The remainder after the last separator is always pushed, so text ending in
// CR LF gives an empty last entry.
std::vector<std::string> SplitCRLF(const std::string& Text) {
    std::vector<std::string> Lines;
    size_t Start = 0;
    for (size_t P; (P = Text.find("\r\n", Start)) != std::string::npos; Start = P + 2)
        Lines.push_back(Text.substr(Start, P - Start));
    Lines.push_back(Text.substr(Start));
    return Lines;
}

// "\t[<state>] <path> (<version>)": checks state and version, returns the path.
std::string CheckLibraryLine(const std::string& Line, const std::string& State,
                             const std::string& Version) {
    const std::string Head = "\t[" + State + "] ";
    const std::string Tail = " (" + Version + ")";
    // Failures are recorded, but the function goes on. An empty path is returned when the line is
    // too short to hold the head, the tail and at least one character between them.
    EXPECT_EQ(Line.rfind(Head, 0), 0u) << Line;
    EXPECT_TRUE(Line.size() > Head.size() + Tail.size() &&
                Line.compare(Line.size() - Tail.size(), Tail.size(), Tail) == 0)
        << Line;
    if (Line.size() <= Head.size() + Tail.size()) return std::string();
    return Line.substr(Head.size(), Line.size() - Head.size() - Tail.size());
}

// Two calls give the same text: a header line, then one line per library, SSL first, then crypto.
TEST(OpenSSLCheck, BothLibrariesLoaded) {
    const std::string Text = OpenSSLCheckText();
    EXPECT_EQ(OpenSSLCheckText(), Text);
    EXPECT_TRUE(IsSSLLibrariesLoaded());
    const std::vector<std::string> Lines = SplitCRLF(Text);
    ASSERT_EQ(Lines.size(), 3u) << Text;
    EXPECT_EQ(Lines[0], "Библиотеки OpenSSL загружены:");
    // The expected version is the runtime's version string with ".0" added.
    const std::string Version = std::string(OpenSSL_version(OPENSSL_VERSION_STRING)) + ".0";
    const char* Names[] = {SSLLibraryName, CryptoLibraryName};
    for (int I = 0; I < 2; ++I) {
        const std::string Path = CheckLibraryLine(Lines[I + 1], "загружена", Version);
        EXPECT_EQ(fs::path(Path).filename(), Names[I]);
        EXPECT_TRUE(fs::path(Path).is_absolute()) << Path;
        // The reported path must be absolute and mapped into this process, so it names the library
        // actually in use.
        EXPECT_TRUE(IsMapped(Path)) << Path;
    }
}

TEST(OpenSSLCheck, LibraryNotLoaded) {
    // A library that is nowhere, and one that the search finds in the current folder but that is
    // not mapped: either makes the first line say the libraries are not loaded.
    const testsupport::TTestTempDir Search("quill-tls-search");
    const std::string Dir = Search.Path();
    const std::string Old = fs::current_path().string();
    const std::string Probe = "libquill-tls-probe.so.1";
    WriteAll(Dir + "/" + Probe, "not a library");
    // The current folder is changed so that a search looking there finds the probe. It is restored
    // before any assertion could return early.
    fs::current_path(Dir);

    const std::string Absent = "libquill-tls-absent.so.1";
    // In A, the first name cannot be found anywhere, while the crypto line still reports loaded
    // with the runtime version. In B, the probe is found but not mapped, so its line reports the
    // found path with version 0.0.0.0.
    const std::vector<std::string> A = SplitCRLF(BuildOpenSSLCheckText(Absent, CryptoLibraryName));
    const std::vector<std::string> B = SplitCRLF(BuildOpenSSLCheckText(SSLLibraryName, Probe));
    fs::current_path(Old);

    ASSERT_EQ(A.size(), 3u);
    EXPECT_EQ(A[0], "Библиотеки OpenSSL не загружены!:");
    EXPECT_EQ(A[1], "\t" + Absent + " не найдена!");
    CheckLibraryLine(A[2], "загружена", std::string(OpenSSL_version(OPENSSL_VERSION_STRING)) + ".0");

    ASSERT_EQ(B.size(), 3u);
    EXPECT_EQ(B[0], "Библиотеки OpenSSL не загружены!:");
    const std::string Found = CheckLibraryLine(B[2], "не загружена", "0.0.0.0");
    std::error_code Ec;
    // The found path may be relative to the search folder, so it is joined with Dir before the two
    // are compared as files.
    const fs::path FoundPath = fs::path(Found).is_absolute() ? fs::path(Found) : Dir / fs::path(Found);
    EXPECT_TRUE(fs::equivalent(fs::path(Dir) / Probe, FoundPath, Ec)) << Found;
}

}  // namespace
