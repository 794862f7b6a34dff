#pragma once
// The reference plug-in under test: loaded once per test program through the library registry
// and driven through the host's bridge (TPluginHost::ProcessCommand), each test with a fresh
// configuration folder. Also a small certificate authority and OpenSSL helpers with which the
// tests check the plug-in's output independently of the plug-in's own code.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "host/U_PluginHost.h"
#include "lib/KvLibUtils.h"
#include "util/TempDir.h"

namespace plugintest {

using json = nlohmann::json;
namespace fs = std::filesystem;

inline const std::string PluginName = "libnpQuillPlugin.so";

// ---- OpenSSL handles ------------------------------------------------------------------------

template <typename T, void (*FreeFn)(T*)>
struct TFree {
    void operator()(T* P) const { FreeFn(P); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TReq = std::unique_ptr<X509_REQ, TFree<X509_REQ, X509_REQ_free>>;
using TBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;
using TCms = std::unique_ptr<CMS_ContentInfo, TFree<CMS_ContentInfo, CMS_ContentInfo_free>>;

inline TBio MemBio(const std::string& Data) {
    return TBio(BIO_new_mem_buf(Data.data(), static_cast<int>(Data.size())));
}

inline std::string BioString(BIO* Bio) {
    char* Data = nullptr;
    const long Size = BIO_get_mem_data(Bio, &Data);
    return Size > 0 ? std::string(Data, static_cast<size_t>(Size)) : std::string();
}

inline TCert ReadPemCert(const std::string& Pem) {
    TBio Bio = MemBio(Pem);
    return TCert(PEM_read_bio_X509(Bio.get(), nullptr, nullptr, nullptr));
}

inline TKey ReadPemPublicKey(const std::string& Pem) {
    TBio Bio = MemBio(Pem);
    return TKey(PEM_read_bio_PUBKEY(Bio.get(), nullptr, nullptr, nullptr));
}

inline std::string CertPem(X509* Cert) {
    TBio Bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(Bio.get(), Cert);
    return BioString(Bio.get());
}

inline std::string CertDerBase64(X509* Cert) {
    unsigned char* Der = nullptr;
    const int Len = i2d_X509(Cert, &Der);
    std::string Out(static_cast<size_t>(4 * ((Len + 2) / 3) + 1), '\0');
    const int N = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()), Der, Len);
    OPENSSL_free(Der);
    Out.resize(static_cast<size_t>(N));
    return Out;
}

inline std::string Base64(const std::string& Data) {
    std::string Out(4 * ((Data.size() + 2) / 3) + 1, '\0');
    const int N = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                                  reinterpret_cast<const unsigned char*>(Data.data()), static_cast<int>(Data.size()));
    Out.resize(static_cast<size_t>(N));
    return Out;
}

inline std::string Unbase64(const std::string& Text) {
    TBio B64(BIO_new(BIO_f_base64()));
    BIO_set_flags(B64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO* Mem = BIO_new_mem_buf(Text.data(), static_cast<int>(Text.size()));
    BIO_push(B64.get(), Mem);
    std::string Out;
    char Buffer[4096];
    int N;
    while ((N = BIO_read(B64.get(), Buffer, sizeof Buffer)) > 0) Out.append(Buffer, static_cast<size_t>(N));
    return Out;
}

// Verifies a detached DER CMS signature over Data with OpenSSL's CMS API: made by Cert, over
// exactly these bytes (the chain of Cert is not examined).
inline bool CmsVerifies(const std::string& SignatureBase64, const std::string& Data, X509* Cert) {
    const std::string Der = Unbase64(SignatureBase64);
    const unsigned char* P = reinterpret_cast<const unsigned char*>(Der.data());
    TCms Cms(d2i_CMS_ContentInfo(nullptr, &P, static_cast<long>(Der.size())));
    if (!Cms || !CMS_is_detached(Cms.get())) return false;
    STACK_OF(X509)* Certs = sk_X509_new_null();
    sk_X509_push(Certs, Cert);
    TBio In = MemBio(Data);
    const int Ok = CMS_verify(Cms.get(), Certs, nullptr, In.get(), nullptr,
                              CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY);
    sk_X509_free(Certs);
    ERR_clear_error();
    return Ok == 1;
}

// A certificate authority of the test run: issues certificates for PKCS#10 requests.
class TTestCa {
public:
    TTestCa() {
        FKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        FCert.reset(X509_new());
        X509_set_version(FCert.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(FCert.get()), 1);
        X509_NAME* Name = X509_get_subject_name(FCert.get());
        X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Test Bank CA"), -1, -1, 0);
        X509_set_issuer_name(FCert.get(), Name);
        X509_gmtime_adj(X509_getm_notBefore(FCert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(FCert.get()), 86400L * 30);
        X509_set_pubkey(FCert.get(), FKey.get());
        X509_sign(FCert.get(), FKey.get(), EVP_sha256());
    }

    // A certificate for the request's subject and key; null when the request's own signature
    // does not verify.
    TCert Issue(const std::string& RequestPem) {
        TBio Bio = MemBio(RequestPem);
        TReq Req(PEM_read_bio_X509_REQ(Bio.get(), nullptr, nullptr, nullptr));
        if (!Req) return nullptr;
        EVP_PKEY* ReqKey = X509_REQ_get0_pubkey(Req.get());
        if (!ReqKey || X509_REQ_verify(Req.get(), ReqKey) != 1) return nullptr;
        TCert Cert(X509_new());
        X509_set_version(Cert.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(Cert.get()), ++FSerial);
        X509_set_subject_name(Cert.get(), X509_REQ_get_subject_name(Req.get()));
        X509_set_issuer_name(Cert.get(), X509_get_subject_name(FCert.get()));
        X509_gmtime_adj(X509_getm_notBefore(Cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(Cert.get()), 86400L * 30);
        X509_set_pubkey(Cert.get(), ReqKey);
        X509_sign(Cert.get(), FKey.get(), EVP_sha256());
        return Cert;
    }

private:
    TKey FKey;
    TCert FCert;
    long FSerial = 100;
};

// ---- Environment ----------------------------------------------------------------------------

// Sets or removes an environment variable and puts the old state back.
using TEnvGuard = testsupport::TScopedEnv;

// The host with the plug-in loaded, for the whole test program. The plug-in is registered by
// its full path first; the host's request by the bare name then finds it.
class TPluginEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(LoadDynLibrary(QUILL_PLUGIN_FILE, MakeProcPoints(), {})) << QUILL_PLUGIN_FILE;
        Host = std::make_unique<TPluginHost>();
        ASSERT_TRUE(Host->LoadPluginLibrary());
    }
    void TearDown() override {
        if (Host) Host->UnloadPluginLibrary();
        Host.reset();
        UnloadDynLibrary(PluginName);
    }
    static inline std::unique_ptr<TPluginHost> Host;
};

inline testing::Environment* const GPluginEnvironment = testing::AddGlobalTestEnvironment(new TPluginEnvironment);

inline std::string ReadFile(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

// Every test runs with its own configuration folder and a quick key derivation.
class PluginTest : public testing::Test {
protected:
    PluginTest()
        : FXdg("XDG_CONFIG_HOME", Config.Path().c_str()), FKdf("QUILL_PLUGIN_KDF_ITERATIONS", "100000") {}

    void SetUp() override { ASSERT_TRUE(TPluginEnvironment::Host) << "the plug-in did not load"; }

    fs::path ContainerFolder() const { return fs::path(Config.Path()) / "Quill" / "containers"; }

    // The raw reply to a raw request; the exchange itself must succeed.
    static std::string Exchange(const std::string& Request) {
        std::string Reply;
        EXPECT_TRUE(TPluginEnvironment::Host->ProcessCommand(Request, Reply)) << Request;
        return Reply;
    }
    static json Run(const json& Request) {
        const std::string Reply = Exchange(Request.dump());
        json J = json::parse(Reply, nullptr, false);
        EXPECT_TRUE(J.is_object()) << Reply;
        return J.is_object() ? J : json::object();
    }
    // The result of a command that must succeed.
    static json Ok(const json& Request) {
        const json Reply = Run(Request);
        EXPECT_EQ(Reply.value("ok", false), true) << Request.dump() << " -> " << Reply.dump();
        return Reply.contains("result") ? Reply["result"] : json::object();
    }
    // The error code of a command that must fail; the message must be there as well.
    static std::string ErrorCode(const json& Reply) {
        if (Reply.value("ok", true) || !Reply.contains("error")) return "(no error) " + Reply.dump();
        const json& E = Reply["error"];
        EXPECT_FALSE(E.value("message", "").empty()) << Reply.dump();
        return E.value("code", "");
    }

    static json CreateEc(const std::string& Name, const std::string& Pin) {
        return Ok({{"cmd", "createContainer"}, {"name", Name}, {"pin", Pin}, {"algorithm", "EC-P256"}});
    }

    TTempDir Config;

private:
    TEnvGuard FXdg;
    TEnvGuard FKdf;
};

}  // namespace plugintest
