#pragma once
// TLS material of the HTTPS server: the embedded certificates, the installation's encrypted key
// and its pass phrase, the temporary files the TLS context is built from, the server-side TLS
// context itself, and the start-up text that tells whether the OpenSSL libraries are loaded.
#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/SysBase.h"
#include "platform/Threads.h"

// ---- Names -----------------------------------------------------------------------------------

enum TsslResource { sslCertCA, sslCertificate, sslPrivateKey };

// "SSL_CertCA" and "SSL_Certificate" are embedded resources; "SSL_PrivateKey" names the key of
// the installation (its file in the key store is "SSL_PrivateKey.pem").
inline constexpr const char* sslResourceNames[] = {"SSL_CertCA", "SSL_Certificate",
                                                   "SSL_PrivateKey"};
inline const char* SSLResourceName(TsslResource R) { return sslResourceNames[R]; }

// The OpenSSL libraries the TLS layer runs on.
inline constexpr const char* SSLLibraryName = "libssl.so.3";
inline constexpr const char* CryptoLibraryName = "libcrypto.so.3";

// Files of the key store: the private key (PEM, encrypted) and its pass phrase (first line).
inline constexpr const char* KeyStoreKeyFile = "SSL_PrivateKey.pem";
inline constexpr const char* KeyStorePassFile = "SSL_PrivateKey.pass";

QUILL_DECLARE_EXCEPTION(EsslError, Exception);

// ---- Server-side TLS context ---------------------------------------------------------------

struct TsslSessionFree {
    void operator()(SSL* S) const;
};
// One TLS connection on an accepted socket; freeing it frees the SSL object (not the socket).
using TsslSession = std::unique_ptr<SSL, TsslSessionFree>;

// The TLS object of a connection: file names, key pass phrase and peer verification, and the
// OpenSSL server context built from them by Setup. Protocol versions and cipher suites are the
// library's defaults.
class TsslContext : public TObject {
public:
    TsslContext() = default;
    ~TsslContext() override;
    TsslContext(const TsslContext&) = delete;
    TsslContext& operator=(const TsslContext&) = delete;

    void SetCAFile(const std::string& FileName) { FCAFile = FileName; }
    void SetCertFile(const std::string& FileName) { FCertFile = FileName; }
    void SetKeyFile(const std::string& FileName) { FKeyFile = FileName; }
    // Kept only until Setup has read the key; wiped from memory afterwards.
    void SetKeyPassword(const std::string& Password);
    void SetVerifyPeer(bool Verify) { FVerifyPeer = Verify; }
    const std::string& CAFile() const { return FCAFile; }
    const std::string& CertFile() const { return FCertFile; }
    const std::string& KeyFile() const { return FKeyFile; }
    bool VerifyPeer() const { return FVerifyPeer; }

    // Builds the server context: certificate (chain) file, CA file (trusted for peer checks,
    // and sent with the certificate when it is an intermediate), the encrypted key read with the
    // pass phrase. Raises EsslError with OpenSSL's error texts when a step fails; the context
    // is then not ready.
    void Setup();
    bool IsReady() const { return FCtx != nullptr; }
    SSL_CTX* Handle() const { return FCtx; }

    // A server-side TLS object on an accepted socket, in accept state; the caller runs the
    // handshake (SSL_accept). Raises EsslError when the context is not ready.
    TsslSession NewSession(int SocketHandle) const;

private:
    static int PasswordCallback(char* Buf, int Size, int RWFlag, void* UserData);
    void WipePassword();
    std::string FCAFile;
    std::string FCertFile;
    std::string FKeyFile;
    std::string FKeyPassword;
    bool FVerifyPeer = true;
    SSL_CTX* FCtx = nullptr;
};

// OpenSSL's pending error texts of the calling thread, "; "-separated (the queue is emptied).
std::string SSLErrorQueueText();

// Loads OpenSSL's "default" and "legacy" providers once per process (the legacy DES-CBC key
// form only decrypts with "legacy" beside "default"). True when both are loaded.
bool LoadSSLProviders();

// ---- TLS material ------------------------------------------------------------------------------

// The lock of the prepared file names and pass phrase; it exists for the whole process.
TCriticalSection& SSLDataLock();

// Whole content of an embedded resource; empty when there is none.
std::string LoadResourceText(const std::string& ResourceName);

// Folder of the key store, with a trailing separator. Default: the executable's folder + "ssl/".
std::string KeyStoreDir();
// Points the key store elsewhere (tests, packaging); empty restores the default.
void SetKeyStoreDir(const std::string& Dir);
// The key's PEM text and its pass phrase from the key store; both empty when the key is absent.
// A pass phrase file that is absent gives an empty pass phrase. Raises EFileError when a file
// exists but cannot be read.
void LoadKeyMaterial(std::string& KeyText, std::string& PassPhrase);

// Writes Text into a new file "TMP" + five digits + ".tmp" in the temporary folder and records
// it for ClearTempFiles. The file is created exclusively (an existing name, including a link
// or a folder, is skipped) and readable by its owner only. Raises EFileError on failure.
std::string WriteTempFile(const std::string& Text);

// Writes the CA certificate, the certificate and the key into three new temporary files and
// keeps the pass phrase. On failure logs "Preparing SSL data" with the exception, keeps the
// earlier state and returns false.
bool PrepareSSLData(const TObject* Sender);
// True when all three file names are set and each names an existing file.
bool IsSSLDataPrepared();
// Prepares the data when a file is missing, then sets TLS up from the prepared files (peer
// verification off) and builds its context. False (logged) when that fails.
bool InitSSLConnection(TsslContext& TLS);
// Deletes every temporary file written in this run, then forgets the names and the pass
// phrase. Called at exit after the servers have stopped; harmless when nothing was written.
void ClearTempFiles();

// The current file names (empty before the first preparation) and every file written so far.
std::string CertCAFileName();
std::string CertificateFileName();
std::string PrivateKeyFileName();
std::vector<std::string> TempFileNames();

// ---- OpenSSL libraries -------------------------------------------------------------------------

// What the process knows about one library: mapped into the process or not, its file and the
// file's version.
struct TsslLibraryInfo {
    std::string Name;
    bool Loaded = false;   // mapped into the process under that file name
    std::string Path;      // the mapped module's file, or where the library search finds it
    std::string Version;   // see InspectSSLLibrary
};

// Looks a library up by file name. A mapped library's path is the module's file; otherwise the
// standard library search gives it (empty when not found). The version of the OpenSSL that the
// program runs on is the library's own release (major.minor.patch.0 from its version API);
// any other file gives its stamped file version ("0.0.0.0" when it has none).
TsslLibraryInfo InspectSSLLibrary(const std::string& Name);
// The check text for the libssl and libcrypto of the given names (the loaded/not-loaded line,
// then one line per library).
std::string BuildOpenSSLCheckText(const std::string& SslName, const std::string& CryptoName);
// BuildOpenSSLCheckText for SSLLibraryName and CryptoLibraryName, computed once.
std::string OpenSSLCheckText();
// Whether both OpenSSL libraries are mapped into the process.
bool IsSSLLibrariesLoaded();
