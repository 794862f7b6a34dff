#pragma once
// The plug-in's cryptography on OpenSSL 3: key generation, the PIN-encrypted PKCS#8 form of
// private keys, certificates and certificate requests, and detached CMS signatures. Failures
// of the library raise EPluginError with the code CRYPTO_ERROR; input that cannot be read
// raises the code that names the input (BAD_ARGUMENT, BAD_CERTIFICATE).
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TSecretText;

template <typename T, void (*FreeFn)(T*)>
struct TOsslDeleter {
    void operator()(T* P) const { FreeFn(P); }
};
using TPKeyPtr = std::unique_ptr<EVP_PKEY, TOsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using TX509Ptr = std::unique_ptr<X509, TOsslDeleter<X509, X509_free>>;
using TX509NamePtr = std::unique_ptr<X509_NAME, TOsslDeleter<X509_NAME, X509_NAME_free>>;

// Key algorithms a container can be created with.
inline constexpr const char* AlgorithmRsa2048 = "RSA-2048";
inline constexpr const char* AlgorithmEcP256 = "EC-P256";

// PBKDF2 iterations used when encrypting a private key under a PIN.
inline constexpr int DefaultKdfIterations = 600000;
// The fewest iterations QUILL_PLUGIN_KDF_ITERATIONS may ask for.
inline constexpr int MinKdfIterations = 100000;
// The iteration count for new key files: DefaultKdfIterations, or the value of the environment
// variable QUILL_PLUGIN_KDF_ITERATIONS when it is a number from MinKdfIterations to 10000000
// (the tests use it to keep many key operations quick).
int KdfIterations();

// Base64 (standard alphabet, padded) without line breaks.
std::string Base64Encode(std::string_view Data);
// Strict decoder: ASCII blanks and line breaks are skipped, anything else outside the alphabet,
// bad padding or a length that is not a multiple of four after the blanks gives false.
bool Base64Decode(std::string_view Text, std::string& Out);

// Current time as "YYYY-MM-DDThh:mm:ssZ".
std::string UtcNowIso();

// A new key pair of one of the algorithms above; BAD_ARGUMENT for any other name.
TPKeyPtr GenerateKey(const std::string& Algorithm);
// "RSA-<bits>", "EC-P256" or the library's name of the key type.
std::string KeyAlgorithmName(const EVP_PKEY* Key);

std::string PublicKeyPem(EVP_PKEY* Key);
// Null when the text is not a PEM public key.
TPKeyPtr ReadPublicKeyPem(const std::string& Pem);
bool SamePublicKey(const EVP_PKEY* A, const EVP_PKEY* B);

// The private key as an "ENCRYPTED PRIVATE KEY" PEM: PKCS#8 with PBES2, AES-256-CBC and
// PBKDF2-HMAC-SHA256 over the PIN with a random 16-byte salt and Iterations rounds.
std::string EncryptPrivateKey(EVP_PKEY* Key, const TSecretText& Pin, int Iterations);
// Opens such a PEM with the PIN: WRONG_PIN when the PIN does not open it, STORAGE_ERROR when
// the text is not an encrypted PKCS#8 key at all.
TPKeyPtr DecryptPrivateKey(const std::string& Pem, const TSecretText& Pin);

// A distinguished name from attribute/value pairs in the given order ("CN", "O", "C", OIDs...);
// BAD_ARGUMENT naming the attribute when the library refuses one (unknown name, bad length).
TX509NamePtr BuildName(const std::vector<std::pair<std::string, std::string>>& Attributes);

// A self-signed end-entity certificate for Key with Subject, valid for Days from now.
TX509Ptr MakeSelfSignedCertificate(EVP_PKEY* Key, const X509_NAME* Subject, int Days);
// A PKCS#10 request for Key with Subject, signed with SHA-256, as PEM.
std::string MakeCertificateRequest(EVP_PKEY* Key, const X509_NAME* Subject);

// Reads the first certificate of a PEM text, or a base64 DER certificate; null when neither.
TX509Ptr ReadCertificate(const std::string& Text);
std::string CertificatePem(X509* Cert);

struct TCertificateInfo {
    std::string Subject;       // RFC 2253 form, UTF-8
    std::string Issuer;
    std::string SerialNumber;  // upper-case hexadecimal
    std::string NotBefore;     // "YYYY-MM-DDThh:mm:ssZ"
    std::string NotAfter;
    bool SelfSigned = false;
};
TCertificateInfo DescribeCertificate(X509* Cert);

// A detached CMS SignedData over Data by Cert and Key (SHA-256, signing time included), DER.
std::string SignDetached(X509* Cert, EVP_PKEY* Key, const std::string& Data);

struct TVerifyResult {
    bool Valid = false;
    std::string Reason;  // why it is not valid; empty when valid
};
// Checks that DER is a CMS signature over Data made by Cert (and by no one else). Whether Cert
// is trusted is not examined: the caller chooses the certificate.
TVerifyResult VerifyDetached(const std::string& Der, const std::string& Data, X509* Cert);

// Text of the first error in this thread's OpenSSL error queue (empty when none); the queue is
// cleared.
std::string TakeOpenSslError();
