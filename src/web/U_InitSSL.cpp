/*
 * Prepares the HTTPS server's TLS material and builds the server-side OpenSSL context from it.
 * PrepareSSLData reads the embedded CA and certificate texts and the key store's key and pass
 * phrase. It writes each text into an exclusively created temporary file and publishes the three
 * names and the pass phrase in the shared TsslData under SSLDataLock. InitSSLConnection copies
 * that state into a TsslContext, whose Setup loads the providers once and builds an SSL_CTX,
 * wiping the password once the key has been read. ClearTempFiles deletes the recorded files at
 * exit, and the library functions use dl_iterate_phdr to report whether libssl and libcrypto are
 * mapped.
 */
#include "web/U_InitSSL.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "log/U_LogFile.h"
#include "platform/FileSys.h"
#include "platform/Resources.h"
#include "platform/StringList.h"
#include "platform/SysInfo.h"
#include "util/OsUtils.h"

namespace {

// Overwrites a secret before the text is dropped.
void WipeString(std::string& S) {
    // clear only resets the length, so the characters are overwritten first with OPENSSL_cleanse;
    // an empty string needs no overwrite.
    if (!S.empty()) OPENSSL_cleanse(S.data(), S.size());
    S.clear();
}

// Turns a saved errno value into its text for the EFileError messages.
std::string ErrnoText(int Code) { return std::generic_category().message(Code); }

// The prepared material; guarded by SSLDataLock. Held on the heap and never destroyed, so that
// the exit cleanup may run from any static destructor.
struct TsslData {
    // Empty before the first successful PrepareSSLData and again after ClearTempFiles;
    // IsSSLDataPrepared treats empty as not prepared.
    std::string CertCAFileName;
    std::string CertificateFileName;
    std::string PrivateKeyFileName;
    // Copied into each TsslContext by InitSSLConnection; wiped before it is replaced or cleared.
    std::string KeyPassPhrase;
    // Created by the first WriteTempFile; it holds every file written in this run, including the
    // files of a set that was later replaced or left half written.
    std::unique_ptr<TStringList> TempFiles;
};

TsslData& Data() {
    // The pointer is built on the first call, so code in other files may use the data whatever the
    // order of static initialisation.
    static TsslData* D = new TsslData;
    return *D;
}

// Guards KeyStoreDirOverride only; an empty override means the default folder.
std::mutex KeyStoreDirLock;
std::string KeyStoreDirOverride;

// Drains the calling thread's error queue into the message, for example What + ": " + "A; B"; with
// an empty queue the message is What alone.
[[noreturn]] void RaiseSSLError(const std::string& What) {
    std::string Errors = SSLErrorQueueText();
    throw EsslError(Errors.empty() ? What : What + ": " + Errors);
}

// Provider state, filled once by LoadSSLProviders.
std::once_flag ProvidersOnce;
// Written only inside the call_once lambda. Setup calls LoadSSLProviders before it reads these, so
// they are final by then.
bool ProvidersLoaded = false;
std::string ProvidersError;

// Adds the certificates of CAFile that are not self-signed (intermediates) to the chain the
// server sends, unless the certificate file brought a chain of its own.
void AddIntermediates(SSL_CTX* Ctx, const std::string& CAFile) {
    STACK_OF(X509)* Chain = nullptr;
    // When the certificate chain file already put extra certificates into the context, CAFile is
    // not opened at all.
    if (SSL_CTX_get0_chain_certs(Ctx, &Chain) == 1 && Chain && sk_X509_num(Chain) > 0) return;
    BIO* In = BIO_new_file(CAFile.c_str(), "r");
    if (!In) RaiseSSLError("Cannot open CA certificate file " + CAFile);
    bool Ok = true;
    // Reads PEM certificates until a read fails, which is how the end of the file stops the loop.
    while (X509* Cert = PEM_read_bio_X509(In, nullptr, nullptr, nullptr)) {
        // Self-signed roots are not added. add1 takes its own reference, so Cert is freed here
        // either way. A failed add only sets Ok, so the remaining certificates are still read and
        // the BIO is closed before the raise.
        if (X509_self_signed(Cert, 0) != 1 && SSL_CTX_add1_chain_cert(Ctx, Cert) != 1) Ok = false;
        X509_free(Cert);
    }
    BIO_free(In);
    if (!Ok) RaiseSSLError("Cannot add the CA certificate to the certificate chain");
    ERR_clear_error();  // the end of the file leaves a "no start line" entry
}

}  // namespace

// ---- Server-side TLS context -------------------------------------------------------------------

void TsslSessionFree::operator()(SSL* S) const { SSL_free(S); }

// Frees the built context, if any, and wipes a password that no Setup consumed.
TsslContext::~TsslContext() {
    SSL_CTX_free(FCtx);
    WipePassword();
}

void TsslContext::SetKeyPassword(const std::string& Password) {
    // The old pass phrase is overwritten before the new one is stored, so it does not linger in
    // freed memory.
    WipePassword();
    FKeyPassword = Password;
}

void TsslContext::WipePassword() { WipeString(FKeyPassword); }

// OpenSSL uses the returned length, so no terminating zero is written; an empty password returns
// 0. Example: Size 1024 and a 12-character password copy 12 bytes and return 12. A return of -1
// makes the key load fail.
int TsslContext::PasswordCallback(char* Buf, int Size, int /*RWFlag*/, void* UserData) {
    auto* Self = static_cast<TsslContext*>(UserData);
    if (!Self || Size <= 0) return -1;
    const std::string& P = Self->FKeyPassword;
    // A pass phrase that does not fit would be cut and then fail as a wrong one; refuse it.
    if (P.size() > static_cast<size_t>(Size)) return -1;
    std::memcpy(Buf, P.data(), P.size());
    return static_cast<int>(P.size());
}

void TsslContext::Setup() {
    // The earlier context is dropped first, so a failing Setup leaves IsReady false rather than
    // the old context.
    SSL_CTX_free(FCtx);
    FCtx = nullptr;
    LoadSSLProviders();
    // Stale entries are cleared so that RaiseSSLError reports only this Setup's failures.
    ERR_clear_error();
    // The guard frees the half-built context on any throw; only the success path releases it into
    // FCtx.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> Ctx(SSL_CTX_new(TLS_server_method()),
                                                          &SSL_CTX_free);
    if (!Ctx) {
        WipePassword();
        RaiseSSLError("Cannot create the TLS context");
    }
    try {
        if (SSL_CTX_use_certificate_chain_file(Ctx.get(), FCertFile.c_str()) != 1)
            RaiseSSLError("Cannot load certificate file " + FCertFile);
        if (!FCAFile.empty()) {
            if (SSL_CTX_load_verify_locations(Ctx.get(), FCAFile.c_str(), nullptr) != 1)
                RaiseSSLError("Cannot load CA certificate file " + FCAFile);
            AddIntermediates(Ctx.get(), FCAFile);
        }
        // The callback and its pointer to this object are installed only around the key load and
        // removed right after. The context therefore never keeps a pointer that could outlive this
        // object.
        SSL_CTX_set_default_passwd_cb(Ctx.get(), &TsslContext::PasswordCallback);
        SSL_CTX_set_default_passwd_cb_userdata(Ctx.get(), this);
        const int KeyLoaded =
            SSL_CTX_use_PrivateKey_file(Ctx.get(), FKeyFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_default_passwd_cb(Ctx.get(), nullptr);
        SSL_CTX_set_default_passwd_cb_userdata(Ctx.get(), nullptr);
        // Wiped whether or not the key loaded; the pass phrase is not needed after this point.
        WipePassword();
        if (KeyLoaded != 1) {
            std::string What = "Cannot load private key file " + FKeyFile;
            // When providers failed to load, the provider error text is appended, since it may be
            // why an encrypted key cannot be read.
            if (!ProvidersLoaded) What += " (" + ProvidersError + ")";
            RaiseSSLError(What);
        }
        if (SSL_CTX_check_private_key(Ctx.get()) != 1)
            RaiseSSLError("The private key does not match the certificate");
    } catch (...) {
        WipePassword();
        throw;
    }
    // Set only on success; InitSSLConnection always passes false.
    SSL_CTX_set_verify(Ctx.get(), FVerifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // FCtx now owns the context; the next Setup or the destructor frees it.
    FCtx = Ctx.release();
}

TsslSession TsslContext::NewSession(int SocketHandle) const {
    // Setup has not succeeded, so there is no context to attach a connection to.
    if (!FCtx) throw EsslError("The TLS context is not set up");
    TsslSession S(SSL_new(FCtx));
    if (!S) RaiseSSLError("Cannot create a TLS connection");
    // The socket is only attached; TsslSessionFree frees the SSL object and leaves the socket to
    // the caller.
    if (SSL_set_fd(S.get(), SocketHandle) != 1) RaiseSSLError("Cannot attach the TLS connection");
    SSL_set_accept_state(S.get());
    return S;
}

// Empties the calling thread's queue, oldest entry first. The 256-byte buffer limits each entry to
// 255 characters; two entries A and B give "A; B".
std::string SSLErrorQueueText() {
    std::string Text;
    while (unsigned long Code = ERR_get_error()) {
        char Buf[256];
        ERR_error_string_n(Code, Buf, sizeof(Buf));
        if (!Text.empty()) Text += "; ";
        Text += Buf;
    }
    return Text;
}

// Later calls return the first attempt's result without retrying a failed load.
bool LoadSSLProviders() {
    std::call_once(ProvidersOnce, [] {
        // Loading any provider explicitly switches off the implicit "default", so both are
        // loaded. They stay loaded until the process exits; then they are unloaded, legacy first,
        // before OpenSSL's own clean-up (its exit handler was registered earlier, so it runs
        // later). OpenSSL 3.0 does not free the legacy provider's library context when the
        // provider is still loaded at its clean-up.
        static OSSL_PROVIDER* Default = nullptr;
        static OSSL_PROVIDER* Legacy = nullptr;
        // A null library context means OpenSSL's default context.
        Default = OSSL_PROVIDER_load(nullptr, "default");
        Legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        std::atexit([] {
            if (Legacy != nullptr) OSSL_PROVIDER_unload(Legacy);
            if (Default != nullptr) OSSL_PROVIDER_unload(Default);
            Legacy = Default = nullptr;
        });
        // True only when both loads succeeded; a partial success still keeps the loaded provider
        // until exit.
        ProvidersLoaded = Default && Legacy;
        if (!ProvidersLoaded) {
            std::string Errors = SSLErrorQueueText();
            // Names "legacy" when only that load failed, and otherwise "default", including when
            // both failed.
            ProvidersError = std::string("OpenSSL provider \"") + (Default ? "legacy" : "default") +
                             "\" not loaded" + (Errors.empty() ? "" : ": " + Errors);
        }
    });
    return ProvidersLoaded;
}

// ---- TLS material ----------------------------------------------------------------------------

TCriticalSection& SSLDataLock() {
    static TCriticalSection* Lock = new TCriticalSection;
    return *Lock;
}

// The resource bytes are copied; a missing resource gives "", which PrepareSSLData still writes as
// an empty file.
std::string LoadResourceText(const std::string& ResourceName) {
    TResource R = FindResource(ResourceName);
    if (!R) return std::string();
    return std::string(R.View());
}

// The override is read under its lock; the default is computed outside it from the executable's
// path.
std::string KeyStoreDir() {
    {
        std::lock_guard<std::mutex> Guard(KeyStoreDirLock);
        if (!KeyStoreDirOverride.empty()) return KeyStoreDirOverride;
    }
    return ExtractFilePath(GetModuleFileName(0)) + "ssl/";
}

void SetKeyStoreDir(const std::string& Dir) {
    std::lock_guard<std::mutex> Guard(KeyStoreDirLock);
    // A non-empty folder gets a trailing separator, so the file names can be appended directly.
    KeyStoreDirOverride = Dir.empty() ? std::string() : IncludeTrailingPathDelimiter(Dir);
}

void LoadKeyMaterial(std::string& KeyText, std::string& PassPhrase) {
    // Both outputs are wiped first, so each early return below leaves them empty, not stale.
    WipeString(KeyText);
    WipeString(PassPhrase);
    const std::string Dir = KeyStoreDir();
    const std::string KeyFile = Dir + KeyStoreKeyFile;
    // A missing key file is not an error: both stay empty, and PrepareSSLData then writes an empty
    // key file.
    if (!FileExists(KeyFile)) return;
    KeyText = ReadFileToString(KeyFile);
    const std::string PassFile = Dir + KeyStorePassFile;
    if (!FileExists(PassFile)) return;
    std::string Content = ReadFileToString(PassFile);
    // The pass phrase is the first line, without its line end.
    const size_t End = Content.find_first_of("\r\n");
    PassPhrase.assign(Content, 0, End);
    WipeString(Content);
}

std::string WriteTempFile(const std::string& Text) {
    // PrepareSSLData calls this while already holding SSLDataLock, so the same thread takes the
    // lock a second time.
    std::lock_guard<TCriticalSection> Guard(SSLDataLock());
    TsslData& D = Data();
    if (!D.TempFiles) D.TempFiles = std::make_unique<TStringList>();
    const std::string Dir = IncludeTrailingPathDelimiter(GetTempDir());
    // Tries TMP00000.tmp to TMP99999.tmp in order and takes the first free name.
    for (int N = 0; N <= 99999; ++N) {
        const std::string Name = Dir + Format("TMP%05d.tmp", N);
        // Exclusive creation never opens an existing file, folder or link (dangling or not),
        // so nothing planted under a name can redirect the key material.
        const int Fd = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              S_IRUSR | S_IWUSR);
        if (Fd < 0) {
            // EEXIST only means the name is taken, so the next one is tried; any other error stops
            // the search at once.
            if (errno == EEXIST) continue;
            const int Err = errno;
            throw EFileError("Cannot create temporary file " + Name + ": " + ErrnoText(Err));
        }
        int Err = 0;
        // The mode given to open passes through the umask, so fchmod sets owner read and write
        // explicitly.
        if (::fchmod(Fd, S_IRUSR | S_IWUSR) != 0) Err = errno;
        size_t Done = 0;
        // Loops over partial writes, retries on EINTR, and stops at the first other error.
        while (Err == 0 && Done < Text.size()) {
            const ssize_t W = ::write(Fd, Text.data() + Done, Text.size() - Done);
            if (W < 0) {
                if (errno == EINTR) continue;
                Err = errno;
            } else {
                Done += static_cast<size_t>(W);
            }
        }
        // A close error is reported only when nothing failed earlier.
        if (::close(Fd) != 0 && Err == 0) Err = errno;
        if (Err != 0) {
            ::unlink(Name.c_str());
            throw EFileError("Cannot write temporary file " + Name + ": " + ErrnoText(Err));
        }
        D.TempFiles->Add(Name);
        return Name;
    }
    throw EFileError("No free temporary file name in " + Dir);
}

bool PrepareSSLData(const TObject* Sender) {
    std::string KeyText;
    std::string PassPhrase;
    bool Ok = false;
    try {
        HostLog(Sender, "Preparing SSL data...", 2);
        const std::string CAText = LoadResourceText(SSLResourceName(sslCertCA));
        const std::string CertText = LoadResourceText(SSLResourceName(sslCertificate));
        LoadKeyMaterial(KeyText, PassPhrase);
        {
            // The names and the pass phrase change together, and only after all three files
            // are written: a failure leaves the earlier set in force.
            std::lock_guard<TCriticalSection> Guard(SSLDataLock());
            // If a later write throws, the files already written stay recorded in TempFiles and
            // are deleted by ClearTempFiles, but they never become current.
            std::string CAFile = WriteTempFile(CAText);
            std::string CertFile = WriteTempFile(CertText);
            std::string KeyFile = WriteTempFile(KeyText);
            TsslData& D = Data();
            D.CertCAFileName = std::move(CAFile);
            D.CertificateFileName = std::move(CertFile);
            D.PrivateKeyFileName = std::move(KeyFile);
            WipeString(D.KeyPassPhrase);
            // A copy; the local PassPhrase is wiped below on every path.
            D.KeyPassPhrase = PassPhrase;
        }
        HostLog(Sender, "SSL data prepared!", 2);
        Ok = true;
    } catch (const std::exception& E) {
        HostLogException(Sender, "Preparing SSL data", E);
    }
    WipeString(KeyText);
    WipeString(PassPhrase);
    return Ok;
}

bool IsSSLDataPrepared() {
    // The names are copied under the lock and checked against the disk outside it.
    std::string Names[3];
    {
        std::lock_guard<TCriticalSection> Guard(SSLDataLock());
        const TsslData& D = Data();
        Names[0] = D.CertCAFileName;
        Names[1] = D.CertificateFileName;
        Names[2] = D.PrivateKeyFileName;
    }
    for (const std::string& N : Names)
        if (N.empty() || !FileExists(N)) return false;
    return true;
}

bool InitSSLConnection(TsslContext& TLS) {
    try {
        // A failed preparation is only logged by PrepareSSLData. The names copied below may then
        // be empty or earlier ones, and Setup raises on them.
        if (!IsSSLDataPrepared()) PrepareSSLData(&TLS);
        HostLog(&TLS, "Initializing SSL connection...", 2);
        {
            std::lock_guard<TCriticalSection> Guard(SSLDataLock());
            const TsslData& D = Data();
            TLS.SetCAFile(D.CertCAFileName);
            TLS.SetCertFile(D.CertificateFileName);
            TLS.SetKeyFile(D.PrivateKeyFileName);
            TLS.SetKeyPassword(D.KeyPassPhrase);
        }
        // Peer verification is always turned off here, overriding TsslContext's default of on.
        TLS.SetVerifyPeer(false);
        TLS.Setup();
        HostLog(&TLS, "SSL connection initialized!", 2);
        return true;
    } catch (const std::exception& E) {
        HostLogException(&TLS, "Initializing SSL connection", E);
        return false;
    }
}

void ClearTempFiles() {
    std::unique_ptr<TStringList> Files;
    {
        std::lock_guard<TCriticalSection> Guard(SSLDataLock());
        TsslData& D = Data();
        // The list is moved out so the files are deleted outside the lock; a later WriteTempFile
        // starts a new list.
        Files = std::move(D.TempFiles);
        D.CertCAFileName.clear();
        D.CertificateFileName.clear();
        D.PrivateKeyFileName.clear();
        WipeString(D.KeyPassPhrase);
    }
    if (!Files) return;
    HostLog(nullptr, "Clearing temporary files...", 2);
    try {
        while (Files->Count() > 0) {
            // Always takes the first entry. A failed deletion is logged at level 1 and dropped
            // from the list, not retried.
            const std::string Name = (*Files)[0];
            if (!DeleteFile(Name)) HostLog(nullptr, "Failed to delete temporary file: " + Name, 1);
            Files->Delete(0);
        }
    } catch (const std::exception& E) {
        HostLogException(nullptr, "Clearing temporary files", E);
    }
    Files.reset();
    HostLog(nullptr, "Temporary files cleared!", 2);
}

std::string CertCAFileName() {
    std::lock_guard<TCriticalSection> Guard(SSLDataLock());
    return Data().CertCAFileName;
}

std::string CertificateFileName() {
    std::lock_guard<TCriticalSection> Guard(SSLDataLock());
    return Data().CertificateFileName;
}

std::string PrivateKeyFileName() {
    std::lock_guard<TCriticalSection> Guard(SSLDataLock());
    return Data().PrivateKeyFileName;
}

std::vector<std::string> TempFileNames() {
    std::lock_guard<TCriticalSection> Guard(SSLDataLock());
    const TsslData& D = Data();
    return D.TempFiles ? D.TempFiles->Items() : std::vector<std::string>();
}

// ---- OpenSSL libraries -----------------------------------------------------------------------

namespace {

struct TModuleSearch {
    const std::string* Name;
    std::string Path;
};

// Finds the mapped module whose file name (the part after the last "/") is Name.
int FindMappedModule(struct dl_phdr_info* Info, size_t /*Size*/, void* Arg) {
    auto* Search = static_cast<TModuleSearch*>(Arg);
    if (!Info->dlpi_name || !*Info->dlpi_name) return 0;
    const char* Slash = std::strrchr(Info->dlpi_name, '/');
    const char* Base = Slash ? Slash + 1 : Info->dlpi_name;
    if (*Search->Name != Base) return 0;
    Search->Path = Info->dlpi_name;
    return 1;
}

}  // namespace

TsslLibraryInfo InspectSSLLibrary(const std::string& Name) {
    TsslLibraryInfo Lib;
    Lib.Name = Name;
    TModuleSearch Search{&Name, std::string()};
    dl_iterate_phdr(&FindMappedModule, &Search);
    Lib.Loaded = !Search.Path.empty();
    Lib.Path = Lib.Loaded ? Search.Path : SearchPath(Name);
    // Not mapped and not found: Path and Version stay empty.
    if (Lib.Path.empty()) return Lib;
    if (Lib.Loaded && (Name == SSLLibraryName || Name == CryptoLibraryName)) {
        // Only one library of each of these names can be mapped, and it is the one this program
        // runs on: its release comes from OpenSSL's version API (the system's OpenSSL files
        // carry no version record of their own). libssl ships with its libcrypto.
        Lib.Version = Format("%u.%u.%u.0", OPENSSL_version_major(), OPENSSL_version_minor(),
                             OPENSSL_version_patch());
    } else {
        Lib.Version = GetFileVersion(Lib.Path);
    }
    return Lib;
}

std::string BuildOpenSSLCheckText(const std::string& SslName, const std::string& CryptoName) {
    // A check line counts as found only when the path is set and the file still exists; otherwise
    // it reports the library's name as not found. The lines are joined by "\r\n" and each starts
    // with a tab.
    const TsslLibraryInfo Libs[2] = {InspectSSLLibrary(SslName), InspectSSLLibrary(CryptoName)};
    std::string Text = Libs[0].Loaded && Libs[1].Loaded ? "Библиотеки OpenSSL загружены"
                                                        : "Библиотеки OpenSSL не загружены!";
    Text += ":";
    for (const TsslLibraryInfo& Lib : Libs) {
        Text += "\r\n";
        const char* State = Lib.Loaded ? "загружена" : "не загружена";
        if (!Lib.Path.empty() && FileExists(Lib.Path))
            Text += Format("\t[%s] %s (%s)", State, Lib.Path.c_str(), Lib.Version.c_str());
        else
            Text += Format("\t%s не найдена!", Lib.Name.c_str());
    }
    return Text;
}

std::string OpenSSLCheckText() {
    // Built on the first call only; later calls return the same text even if the libraries change.
    static const std::string Text = BuildOpenSSLCheckText(SSLLibraryName, CryptoLibraryName);
    return Text;
}

bool IsSSLLibrariesLoaded() {
    // Looks both libraries up again on every call; nothing is cached.
    return InspectSSLLibrary(SSLLibraryName).Loaded && InspectSSLLibrary(CryptoLibraryName).Loaded;
}
