/*
 * Wraps OpenSSL 3 for the plug-in: key generation, private keys stored as PIN-encrypted PKCS#8
 * PEM, distinguished names, self-signed certificates and PKCS#10 requests, reading and describing
 * certificates, and making and checking detached CMS signatures, plus a strict Base64 codec and
 * time formatting. Each OpenSSL object lives in a unique_ptr with its matching free function, and
 * data goes in and out through memory BIOs. Library failures go through Check and CryptoFail,
 * which turn the first queued OpenSSL error into an EPluginError with the code CryptoError.
 * Readers that may fairly be given bad input return null or false instead and clear the error
 * queue, so a stale error cannot appear in a later message.
 */
#include "CryptoUtils.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "PluginError.h"
#include "SecretText.h"

namespace {

using TBioPtr = std::unique_ptr<BIO, TOsslDeleter<BIO, BIO_free_all>>;
using TCmsPtr = std::unique_ptr<CMS_ContentInfo, TOsslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using TX509ReqPtr = std::unique_ptr<X509_REQ, TOsslDeleter<X509_REQ, X509_REQ_free>>;
using TX509SigPtr = std::unique_ptr<X509_SIG, TOsslDeleter<X509_SIG, X509_SIG_free>>;
using TP8InfoPtr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, TOsslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using TBignumPtr = std::unique_ptr<BIGNUM, TOsslDeleter<BIGNUM, BN_free>>;
using TX509StorePtr = std::unique_ptr<X509_STORE, TOsslDeleter<X509_STORE, X509_STORE_free>>;
using TX509ExtPtr = std::unique_ptr<X509_EXTENSION, TOsslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Frees only the stack and not the certificates in it, which is why VerifyDetached can push a
// certificate the caller still owns.
struct TX509StackFree {
    void operator()(STACK_OF(X509)* S) const { sk_X509_free(S); }
};
using TX509StackPtr = std::unique_ptr<STACK_OF(X509), TX509StackFree>;

// Takes the first error left in OpenSSL's queue and empties the queue, so the message reads "What:
// reason", or just What when the queue held nothing.
[[noreturn]] void CryptoFail(const std::string& What) {
    const std::string Detail = TakeOpenSslError();
    throw EPluginError(PluginErrorCode::CryptoError, Detail.empty() ? What : What + ": " + Detail);
}

// Passes a non-null pointer through, so allocation and check fit in one expression; null throws
// with What.
template <typename T>
T* Check(T* P, const char* What) {
    if (!P) CryptoFail(What);
    return P;
}

// OpenSSL reports success as 1 and failure as 0 or a negative value, so anything not above zero
// fails. Callers also pass comparison results here, where false converts to 0.
void Check(int Result, const char* What) {
    if (Result <= 0) CryptoFail(What);
}

TBioPtr NewMemoryBio() { return TBioPtr(Check(BIO_new(BIO_s_mem()), "Cannot allocate a buffer")); }

// A read-only BIO over Data; the data must outlive the BIO.
TBioPtr ReadBio(std::string_view Data) {
    // BIO_new_mem_buf takes the length as an int, so larger data is refused before the cast could
    // wrap.
    if (Data.size() > static_cast<size_t>(INT_MAX))
        throw EPluginError(PluginErrorCode::BadArgument, "The data is too large");
    return TBioPtr(Check(BIO_new_mem_buf(Data.data(), static_cast<int>(Data.size())), "Cannot allocate a buffer"));
}

// BIO_get_mem_data only points into the buffer the BIO owns, so the bytes are copied out before
// the BIO is freed; an empty buffer or a failed call gives an empty string.
std::string BioText(BIO* Bio) {
    char* Data = nullptr;
    const long Size = BIO_get_mem_data(Bio, &Data);
    return Size > 0 ? std::string(Data, static_cast<size_t>(Size)) : std::string();
}

const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of Base64Alphabet: 'a' gives 26 and '/' gives 63. Anything else gives -1, '=' included,
// which Base64Decode handles itself.
int Base64Value(unsigned char C) {
    if (C >= 'A' && C <= 'Z') return C - 'A';
    if (C >= 'a' && C <= 'z') return C - 'a' + 26;
    if (C >= '0' && C <= '9') return C - '0' + 52;
    if (C == '+') return 62;
    if (C == '/') return 63;
    return -1;
}

// Same form as UtcNowIso; an absent time, or one the library cannot convert, gives an empty string
// rather than an error.
std::string FormatTime(const ASN1_TIME* Time) {
    struct tm Tm {};
    if (!Time || ASN1_TIME_to_tm(Time, &Tm) != 1) return std::string();
    char Buffer[32];
    std::strftime(Buffer, sizeof Buffer, "%Y-%m-%dT%H:%M:%SZ", &Tm);
    return Buffer;
}

std::string NameText(const X509_NAME* Name) {
    TBioPtr Bio = NewMemoryBio();
    // RFC 2253 order and escaping, but UTF-8 kept as it is instead of \XX escapes.
    X509_NAME_print_ex(Bio.get(), Name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    return BioText(Bio.get());
}

// Both the issuer and the subject of the context are Cert, so a "hash" subject key identifier is
// computed from Cert's own public key, which must therefore be set before that extension is added.
void AddExtension(X509* Cert, int Nid, const char* Value) {
    X509V3_CTX Ctx;
    X509V3_set_ctx(&Ctx, Cert, Cert, nullptr, nullptr, 0);
    TX509ExtPtr Ext(Check(X509V3_EXT_conf_nid(nullptr, &Ctx, Nid, Value), "Cannot make a certificate extension"));
    Check(X509_add_ext(Cert, Ext.get(), -1), "Cannot add a certificate extension");
}

}  // namespace

// Any unusable value falls back to the default instead of failing: "250000" gives 250000, while
// "250000x" (End not at the terminator), "50000" (below MinKdfIterations) or a number strtol flags
// through errno give DefaultKdfIterations. The upper bound keeps the value within int for the
// cast.
int KdfIterations() {
    const char* Text = std::getenv("QUILL_PLUGIN_KDF_ITERATIONS");
    if (!Text || !*Text) return DefaultKdfIterations;
    char* End = nullptr;
    errno = 0;
    const long Value = std::strtol(Text, &End, 10);
    if (errno != 0 || *End != '\0' || Value < MinKdfIterations || Value > 10000000) return DefaultKdfIterations;
    return static_cast<int>(Value);
}

// Each three bytes become four characters; a final one or two bytes are filled with zero bits and
// padded with "=". For "Ma" the loop does nothing, Rest is 2, V is 0x4D6100 and the output is
// "TWE=". The reserve is exact: (2 + 2) / 3 * 4 = 4.
std::string Base64Encode(std::string_view Data) {
    std::string Out;
    Out.reserve((Data.size() + 2) / 3 * 4);
    size_t I = 0;
    for (; I + 3 <= Data.size(); I += 3) {
        const uint32_t V = (uint32_t(uint8_t(Data[I])) << 16) | (uint32_t(uint8_t(Data[I + 1])) << 8) |
                           uint32_t(uint8_t(Data[I + 2]));
        Out += Base64Alphabet[(V >> 18) & 63];
        Out += Base64Alphabet[(V >> 12) & 63];
        Out += Base64Alphabet[(V >> 6) & 63];
        Out += Base64Alphabet[V & 63];
    }
    const size_t Rest = Data.size() - I;
    if (Rest > 0) {
        uint32_t V = uint32_t(uint8_t(Data[I])) << 16;
        if (Rest == 2) V |= uint32_t(uint8_t(Data[I + 1])) << 8;
        Out += Base64Alphabet[(V >> 18) & 63];
        Out += Base64Alphabet[(V >> 12) & 63];
        Out += Rest == 2 ? Base64Alphabet[(V >> 6) & 63] : '=';
        Out += '=';
    }
    return Out;
}

// Out is appended group by group, so after false it can hold a decoded prefix; callers use it only
// on true.
bool Base64Decode(std::string_view Text, std::string& Out) {
    Out.clear();
    std::string Clean;
    Clean.reserve(Text.size());
    for (char C : Text)
        if (C != ' ' && C != '\t' && C != '\r' && C != '\n') Clean += C;
    // Blanks are dropped before this check, so "TW E=" is one valid group while "TWE" is refused.
    if (Clean.size() % 4 != 0) return false;
    Out.reserve(Clean.size() / 4 * 3);
    for (size_t I = 0; I < Clean.size(); I += 4) {
        const bool Last = I + 4 == Clean.size();
        int V[4];
        int Padding = 0;
        for (int K = 0; K < 4; ++K) {
            const unsigned char C = static_cast<unsigned char>(Clean[I + K]);
            // '=' is padding only in the last group and only in its third or fourth place;
            // anywhere else it reaches Base64Value and gives -1. Once padding starts every later
            // character must be '=', so "TQ=A" is refused.
            if (C == '=' && Last && K >= 2) {
                V[K] = 0;
                ++Padding;
                continue;
            }
            if (Padding > 0) return false;  // data after padding
            V[K] = Base64Value(C);
            if (V[K] < 0) return false;
        }
        // For "TQ==" the values are 19, 16, 0, 0 with Padding 2; Bits is 0x4D0000 and only the
        // byte 'M' is appended. Padding 1 appends two bytes.
        const uint32_t Bits = (uint32_t(V[0]) << 18) | (uint32_t(V[1]) << 12) | (uint32_t(V[2]) << 6) | uint32_t(V[3]);
        Out += static_cast<char>((Bits >> 16) & 0xFF);
        if (Padding < 2) Out += static_cast<char>((Bits >> 8) & 0xFF);
        if (Padding < 1) Out += static_cast<char>(Bits & 0xFF);
    }
    return true;
}

std::string UtcNowIso() {
    const std::time_t Now = std::time(nullptr);
    struct tm Tm {};
    // gmtime_r fills the caller's struct tm, so concurrent calls share no static buffer.
    gmtime_r(&Now, &Tm);
    char Buffer[32];
    std::strftime(Buffer, sizeof Buffer, "%Y-%m-%dT%H:%M:%SZ", &Tm);
    return Buffer;
}

// An unknown Algorithm is refused before any key work; both keys come from EVP_PKEY_Q_keygen with
// the default library context.
TPKeyPtr GenerateKey(const std::string& Algorithm) {
    EVP_PKEY* Key = nullptr;
    if (Algorithm == AlgorithmRsa2048)
        Key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    else if (Algorithm == AlgorithmEcP256)
        Key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    else
        throw EPluginError(PluginErrorCode::BadArgument,
                           std::string("algorithm must be \"") + AlgorithmRsa2048 + "\" or \"" + AlgorithmEcP256 + "\"");
    return TPKeyPtr(Check(Key, "Cannot generate the key"));
}

// The names for the two creatable keys equal AlgorithmRsa2048 and AlgorithmEcP256 exactly: a
// 2048-bit RSA key gives "RSA-2048", and a P-256 key, whose group may be named "prime256v1" or
// "P-256", gives "EC-P256". Other curves give "EC-" plus the group name, and an unreadable group
// gives "EC".
std::string KeyAlgorithmName(const EVP_PKEY* Key) {
    switch (EVP_PKEY_get_base_id(Key)) {
    case EVP_PKEY_RSA:
        return "RSA-" + std::to_string(EVP_PKEY_get_bits(Key));
    case EVP_PKEY_EC: {
        char Group[64] = {0};
        size_t Len = 0;
        if (EVP_PKEY_get_group_name(Key, Group, sizeof Group, &Len) == 1) {
            const std::string Name(Group, Len);
            if (Name == "prime256v1" || Name == "P-256") return AlgorithmEcP256;
            return "EC-" + Name;
        }
        return "EC";
    }
    default: {
        const char* Name = EVP_PKEY_get0_type_name(Key);
        return Name ? Name : "unknown";
    }
    }
}

std::string PublicKeyPem(EVP_PKEY* Key) {
    TBioPtr Bio = NewMemoryBio();
    Check(PEM_write_bio_PUBKEY(Bio.get(), Key), "Cannot write the public key");
    return BioText(Bio.get());
}

// Text that does not parse is an expected answer here (null), so its queued errors are cleared.
TPKeyPtr ReadPublicKeyPem(const std::string& Pem) {
    TBioPtr Bio = ReadBio(Pem);
    TPKeyPtr Key(PEM_read_bio_PUBKEY(Bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return Key;
}

// Either key null gives false. EVP_PKEY_eq compares public parts, so a private key matches the
// public key it came from.
bool SamePublicKey(const EVP_PKEY* A, const EVP_PKEY* B) {
    const bool Same = A && B && EVP_PKEY_eq(A, B) == 1;
    ERR_clear_error();
    return Same;
}

// The salt, IV and iteration count are stored in the PBES2 parameters inside the result, so
// DecryptPrivateKey needs only the PIN.
std::string EncryptPrivateKey(EVP_PKEY* Key, const TSecretText& Pin, int Iterations) {
    TP8InfoPtr Info(Check(EVP_PKEY2PKCS8(Key), "Cannot encode the private key"));
    // Random salt and IV: the library draws them when none are given.
    X509_ALGOR* Pbe = Check(PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), Iterations, nullptr, 16, nullptr,
                                                 NID_hmacWithSHA256, nullptr),
                            "Cannot set up the key encryption");
    X509_SIG* Encrypted = PKCS8_set0_pbe_ex(Pin.Data(), static_cast<int>(Pin.Size()), Info.get(), Pbe, nullptr, nullptr);
    if (!Encrypted) {
        X509_ALGOR_free(Pbe);  // owned by the result only on success
        CryptoFail("Cannot encrypt the private key");
    }
    TX509SigPtr Sig(Encrypted);
    TBioPtr Bio = NewMemoryBio();
    Check(PEM_write_bio_PKCS8(Bio.get(), Sig.get()), "Cannot write the private key");
    return BioText(Bio.get());
}

// Two failures are told apart: text that does not parse as an encrypted PKCS#8 PEM is
// StorageError, one that parses but does not decrypt is WrongPin. The queue is cleared first so
// neither message carries library detail.
TPKeyPtr DecryptPrivateKey(const std::string& Pem, const TSecretText& Pin) {
    TBioPtr Bio = ReadBio(Pem);
    TX509SigPtr Sig(PEM_read_bio_PKCS8(Bio.get(), nullptr, nullptr, nullptr));
    if (!Sig) {
        ERR_clear_error();
        throw EPluginError(PluginErrorCode::StorageError, "The container's key is damaged");
    }
    // A wrong PIN fails the padding check or, rarely, the decoding of the decrypted bytes.
    TP8InfoPtr Info(PKCS8_decrypt_ex(Sig.get(), Pin.Data(), static_cast<int>(Pin.Size()), nullptr, nullptr));
    if (!Info) {
        ERR_clear_error();
        throw EPluginError(PluginErrorCode::WrongPin, "Wrong PIN");
    }
    // Reached only after decryption succeeded, so a failure here is a library error and keeps its
    // detail.
    return TPKeyPtr(Check(EVP_PKCS82PKEY(Info.get()), "Cannot decode the private key"));
}

// Fields over 64 bytes or holding a zero byte are refused before the library sees them, since
// c_str() would cut the field at the zero; such a field shows as "?" in the message. Values must
// be 1 to 1024 bytes. Each entry is appended (-1) as its own RDN (0), so the name keeps the order
// of Attributes. Example: {{"CN", ""}} throws naming "CN".
TX509NamePtr BuildName(const std::vector<std::pair<std::string, std::string>>& Attributes) {
    TX509NamePtr Name(Check(X509_NAME_new(), "Cannot allocate a name"));
    for (const auto& [Field, Value] : Attributes) {
        const bool Plain = !Field.empty() && Field.size() <= 64 && Field.find('\0') == std::string::npos;
        if (!Plain || Value.empty() || Value.size() > 1024 ||
            X509_NAME_add_entry_by_txt(Name.get(), Field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(Value.data()),
                                       static_cast<int>(Value.size()), -1, 0) != 1) {
            ERR_clear_error();
            throw EPluginError(PluginErrorCode::BadArgument,
                               "subject: the attribute \"" + (Plain ? Field : std::string("?")) +
                                   "\" or its value is not accepted");
        }
    }
    return Name;
}

// The public key is set before the extensions because the "hash" identifier is derived from it,
// and signing comes last so the signature covers every field. notBefore is now, notAfter is Days
// days from now, and the subject doubles as the issuer.
TX509Ptr MakeSelfSignedCertificate(EVP_PKEY* Key, const X509_NAME* Subject, int Days) {
    TX509Ptr Cert(Check(X509_new(), "Cannot allocate a certificate"));
    Check(X509_set_version(Cert.get(), X509_VERSION_3), "Cannot set the certificate version");
    unsigned char Serial[16];
    Check(RAND_bytes(Serial, sizeof Serial), "Cannot draw a serial number");
    // 16 random bytes give a 128-bit serial. A first byte 0xFF becomes 0x7F and 0x00 becomes 0x01,
    // so BN_bin2bn never drops a leading zero and the DER integer needs no sign byte.
    Serial[0] &= 0x7F;  // positive
    Serial[0] |= 0x01;  // and of full length
    TBignumPtr Bn(Check(BN_bin2bn(Serial, sizeof Serial, nullptr), "Cannot make a serial number"));
    Check(BN_to_ASN1_INTEGER(Bn.get(), X509_get_serialNumber(Cert.get())) != nullptr, "Cannot set the serial number");
    Check(X509_gmtime_adj(X509_getm_notBefore(Cert.get()), 0) != nullptr, "Cannot set the validity");
    Check(X509_time_adj_ex(X509_getm_notAfter(Cert.get()), Days, 0, nullptr) != nullptr, "Cannot set the validity");
    Check(X509_set_subject_name(Cert.get(), Subject), "Cannot set the subject");
    Check(X509_set_issuer_name(Cert.get(), Subject), "Cannot set the issuer");
    Check(X509_set_pubkey(Cert.get(), Key), "Cannot set the public key");
    AddExtension(Cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(Cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
    AddExtension(Cert.get(), NID_subject_key_identifier, "hash");
    Check(X509_sign(Cert.get(), Key, EVP_sha256()), "Cannot sign the certificate");
    return Cert;
}

// The request is signed with Key itself, so it proves possession of the key whose public part it
// carries.
std::string MakeCertificateRequest(EVP_PKEY* Key, const X509_NAME* Subject) {
    TX509ReqPtr Req(Check(X509_REQ_new(), "Cannot allocate a request"));
    Check(X509_REQ_set_version(Req.get(), X509_REQ_VERSION_1), "Cannot set the request version");
    Check(X509_REQ_set_subject_name(Req.get(), Subject), "Cannot set the subject");
    Check(X509_REQ_set_pubkey(Req.get(), Key), "Cannot set the public key");
    Check(X509_REQ_sign(Req.get(), Key, EVP_sha256()), "Cannot sign the request");
    TBioPtr Bio = NewMemoryBio();
    Check(PEM_write_bio_X509_REQ(Bio.get(), Req.get()), "Cannot write the request");
    return BioText(Bio.get());
}

// Any "-----BEGIN" in the text selects the PEM path, which reads the first certificate block;
// otherwise the whole text must be base64 of exactly one DER certificate. Either way failure
// returns null with the queue cleared, and callers choose their own error codes.
TX509Ptr ReadCertificate(const std::string& Text) {
    TX509Ptr Cert;
    if (Text.find("-----BEGIN") != std::string::npos) {
        TBioPtr Bio = ReadBio(Text);
        Cert.reset(PEM_read_bio_X509(Bio.get(), nullptr, nullptr, nullptr));
    } else {
        std::string Der;
        if (Base64Decode(Text, Der) && !Der.empty() && Der.size() <= static_cast<size_t>(INT_MAX)) {
            const unsigned char* P = reinterpret_cast<const unsigned char*>(Der.data());
            // d2i_X509 moves P past the bytes it consumed, which the check below compares with the
            // end.
            Cert.reset(d2i_X509(nullptr, &P, static_cast<long>(Der.size())));
            // Bytes after the certificate mean the text is something else.
            if (Cert && P != reinterpret_cast<const unsigned char*>(Der.data()) + Der.size()) Cert.reset();
        }
    }
    ERR_clear_error();
    return Cert;
}

std::string CertificatePem(X509* Cert) {
    TBioPtr Bio = NewMemoryBio();
    Check(PEM_write_bio_X509(Bio.get(), Cert), "Cannot write the certificate");
    return BioText(Bio.get());
}

// Fields that cannot be read stay empty. X509_self_signed with 1 also checks the signature with
// the certificate's own key, so matching issuer and subject alone do not set SelfSigned.
TCertificateInfo DescribeCertificate(X509* Cert) {
    TCertificateInfo Info;
    Info.Subject = NameText(X509_get_subject_name(Cert));
    Info.Issuer = NameText(X509_get_issuer_name(Cert));
    TBignumPtr Serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(Cert), nullptr));
    if (Serial) {
        // BN_bn2hex returns an upper-case string allocated by OpenSSL, released with OPENSSL_free
        // once copied.
        char* Hex = BN_bn2hex(Serial.get());
        if (Hex) {
            Info.SerialNumber = Hex;
            OPENSSL_free(Hex);
        }
    }
    Info.NotBefore = FormatTime(X509_get0_notBefore(Cert));
    Info.NotAfter = FormatTime(X509_get0_notAfter(Cert));
    Info.SelfSigned = X509_self_signed(Cert, 1) == 1;
    ERR_clear_error();
    return Info;
}

// CMS_BINARY keeps Data's bytes as given without MIME line-ending conversion, CMS_DETACHED leaves
// Data out of the structure, and CMS_NOSMIMECAP omits the S/MIME capabilities attribute. No extra
// certificates are passed, so only Cert is embedded. The result is raw DER bytes in a string;
// callers base64 them.
std::string SignDetached(X509* Cert, EVP_PKEY* Key, const std::string& Data) {
    TBioPtr In = ReadBio(Data);
    TCmsPtr Cms(Check(CMS_sign(Cert, Key, nullptr, In.get(), CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP),
                      "Cannot sign the data"));
    TBioPtr Out = NewMemoryBio();
    Check(i2d_CMS_bio(Out.get(), Cms.get()), "Cannot write the signature");
    return BioText(Out.get());
}

// Each failure comes back as a Reason rather than an exception, except allocation failures, which
// go through Check. Trailing bytes after the structure count as not CMS, and a well-formed CMS of
// another type, such as enveloped data, passes parsing and is refused by the type check.
TVerifyResult VerifyDetached(const std::string& Der, const std::string& Data, X509* Cert) {
    TVerifyResult Result;
    if (Der.size() > static_cast<size_t>(INT_MAX)) {
        Result.Reason = "The signature is too large";
        return Result;
    }
    const unsigned char* P = reinterpret_cast<const unsigned char*>(Der.data());
    TCmsPtr Cms(d2i_CMS_ContentInfo(nullptr, &P, static_cast<long>(Der.size())));
    if (!Cms || P != reinterpret_cast<const unsigned char*>(Der.data()) + Der.size()) {
        ERR_clear_error();
        Result.Reason = "The signature is not a CMS structure";
        return Result;
    }
    if (OBJ_obj2nid(CMS_get0_type(Cms.get())) != NID_pkcs7_signed) {
        Result.Reason = "The signature is not CMS signed data";
        return Result;
    }
    // The list holds the caller's Cert without owning it; with CMS_NOINTERN only this list is
    // searched for the signer, and the store stays empty because chain checking is switched off.
    TX509StackPtr Certs(Check(sk_X509_new_null(), "Cannot allocate a list"));
    Check(sk_X509_push(Certs.get(), Cert), "Cannot allocate a list");
    TX509StorePtr Store(Check(X509_STORE_new(), "Cannot allocate a store"));
    TBioPtr In = ReadBio(Data);
    // Only the given certificate may have signed (NOINTERN), and its chain is not the question
    // here (NO_SIGNER_CERT_VERIFY): the signature and the signed attributes are checked.
    const int Ok = CMS_verify(Cms.get(), Certs.get(), Store.get(), In.get(), nullptr,
                              CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY);
    if (Ok == 1) {
        Result.Valid = true;
    } else {
        const std::string Detail = TakeOpenSslError();
        Result.Reason = Detail.empty() ? "The signature does not match" : Detail;
    }
    ERR_clear_error();
    return Result;
}

// Only the first error's reason is kept and the rest of the queue is dropped; a code with no
// registered reason gives "error " and its number.
std::string TakeOpenSslError() {
    const unsigned long Code = ERR_get_error();
    std::string Text;
    if (Code != 0) {
        const char* Reason = ERR_reason_error_string(Code);
        Text = Reason ? Reason : "error " + std::to_string(Code);
    }
    ERR_clear_error();
    return Text;
}
