// The reference plug-in's commands through the host's bridge: results checked with OpenSSL in
// the test, errors as replies, container names, the key files on disk and concurrent use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "PluginTestSupport.h"

using testing::HasSubstr;
using testing::Not;

namespace plugintest {
namespace {

mode_t ModeOf(const fs::path& Path) {
    struct stat St {};
    EXPECT_EQ(::stat(Path.c_str(), &St), 0) << Path;
    return St.st_mode & 07777;
}

// Every path below Root, files and folders.
std::vector<std::string> TreeOf(const fs::path& Root) {
    std::vector<std::string> Paths;
    for (const auto& E : fs::recursive_directory_iterator(Root)) Paths.push_back(fs::relative(E.path(), Root).string());
    std::sort(Paths.begin(), Paths.end());
    return Paths;
}

// ---- Describing itself ----------------------------------------------------------------------

TEST_F(PluginTest, AboutNamesThePluginItsVersionAndTheCryptoLibrary) {
    const json Reply = Run({{"cmd", "about"}, {"id", 7}});
    EXPECT_EQ(Reply["ok"], true);
    EXPECT_EQ(Reply["cmd"], "about");
    EXPECT_EQ(Reply["id"], 7) << "the request's id is echoed";
    const json& R = Reply["result"];
    EXPECT_EQ(R["name"], "Quill reference crypto plug-in");
    // The version in the reply is the one stamped into the file the host loaded.
    EXPECT_EQ(R["version"], TPluginEnvironment::Host->GetLibraryVersion());
    EXPECT_NE(R["version"], "0.0.0.0");
    EXPECT_EQ(R["openssl"], OpenSSL_version(OPENSSL_VERSION));
    EXPECT_EQ(R["algorithms"], json::array({"RSA-2048", "EC-P256"}));
    EXPECT_EQ(fs::path(TPluginEnvironment::Host->GetLibraryPath()).filename(), PluginName);
}

// ---- The life of a container ----------------------------------------------------------------

TEST_F(PluginTest, ContainerLifecycleWithACertificateFromABank) {
    const std::string Pin = "2468-1357";
    EXPECT_EQ(Ok({{"cmd", "listContainers"}})["containers"], json::array());

    // Written out, since the subject's attributes are taken in the order the page gives them.
    const json CreatedReply = json::parse(Exchange(
        R"({"cmd":"createContainer","name":"alice","pin":")" + Pin +
        R"(","algorithm":"EC-P256","subject":{"C":"RU","O":"Test Bank","CN":"Alice"}})"));
    ASSERT_EQ(CreatedReply["ok"], true) << CreatedReply.dump();
    const json& Created = CreatedReply["result"];
    EXPECT_EQ(Created["name"], "alice");
    EXPECT_EQ(Created["algorithm"], "EC-P256");
    EXPECT_EQ(Created["certificate"]["subject"], "CN=Alice,O=Test Bank,C=RU") << "attributes keep their order";
    EXPECT_EQ(Created["certificate"]["selfSigned"], true);

    json List = Ok({{"cmd", "listContainers"}})["containers"];
    ASSERT_EQ(List.size(), 1u);
    EXPECT_EQ(List[0]["name"], "alice");
    EXPECT_EQ(List[0]["certificate"]["serialNumber"], Created["certificate"]["serialNumber"]);

    // The request carries the container's key and, by default, the current subject.
    const json Request = Ok({{"cmd", "createRequest"}, {"name", "alice"}, {"pin", Pin}});
    TTestCa Ca;
    TCert Issued = Ca.Issue(Request["request"]);
    ASSERT_TRUE(Issued) << "the request's signature verifies";
    TKey ContainerKey = ReadPemPublicKey(Created["publicKey"]);
    ASSERT_TRUE(ContainerKey);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(Issued.get()), ContainerKey.get()), 1);

    const json Imported = Ok({{"cmd", "importCertificate"}, {"name", "alice"}, {"certificate", CertPem(Issued.get())}});
    EXPECT_EQ(Imported["certificate"]["issuer"], "CN=Test Bank CA");
    EXPECT_EQ(Imported["certificate"]["subject"], "CN=Alice,O=Test Bank,C=RU");
    List = Ok({{"cmd", "listContainers"}})["containers"];
    ASSERT_EQ(List.size(), 1u);
    EXPECT_EQ(List[0]["certificate"]["selfSigned"], false);
    EXPECT_EQ(List[0]["certificate"]["issuer"], "CN=Test Bank CA");

    // Sign a text; the signature is by the imported certificate over exactly these bytes.
    const std::string Text = "Платёж №42: 1000.00 RUB";
    const json Signed = Ok({{"cmd", "sign"}, {"name", "alice"}, {"pin", Pin}, {"data", Text}});
    EXPECT_EQ(Signed["format"], "CMS");
    EXPECT_TRUE(CmsVerifies(Signed["signature"], Text, Issued.get()));
    EXPECT_FALSE(CmsVerifies(Signed["signature"], Text + " ", Issued.get()));

    // Binary data given as base64, zero bytes included.
    const std::string Binary("\x00\x01\xfe\xff payload", 12);
    const json SignedBinary = Ok({{"cmd", "sign"}, {"name", "alice"}, {"pin", Pin}, {"dataBase64", Base64(Binary)}});
    EXPECT_TRUE(CmsVerifies(SignedBinary["signature"], Binary, Issued.get()));

    // Verification by the container, by a given certificate (PEM or base64 DER), and failures.
    struct TCheck {
        json Request;
        bool Valid;
    };
    const std::vector<TCheck> Checks = {
        {{{"name", "alice"}, {"data", Text}, {"signature", Signed["signature"]}}, true},
        {{{"certificate", CertPem(Issued.get())}, {"data", Text}, {"signature", Signed["signature"]}}, true},
        {{{"certificate", CertDerBase64(Issued.get())}, {"data", Text}, {"signature", Signed["signature"]}}, true},
        {{{"name", "alice"}, {"dataBase64", Base64(Binary)}, {"signature", SignedBinary["signature"]}}, true},
        {{{"name", "alice"}, {"data", "Платёж №42: 9000.00 RUB"}, {"signature", Signed["signature"]}}, false},
        {{{"name", "alice"}, {"data", Text}, {"signature", SignedBinary["signature"]}}, false},
        {{{"name", "alice"}, {"data", Text}, {"signature", Base64("not a signature at all")}}, false},
        // The self-signed certificate the container started with holds the same key, but it
        // is not the certificate that signed.
        {{{"certificate", Created["certificate"]["pem"]}, {"data", Text}, {"signature", Signed["signature"]}}, false},
    };
    for (const TCheck& C : Checks) {
        json Req = C.Request;
        Req["cmd"] = "verify";
        const json R = Ok(Req);
        EXPECT_EQ(R["valid"], C.Valid) << Req.dump();
        if (!C.Valid) {
            EXPECT_FALSE(R.value("reason", "").empty()) << R.dump();
        }
    }

    // Deleting needs the PIN.
    EXPECT_EQ(ErrorCode(Run({{"cmd", "deleteContainer"}, {"name", "alice"}, {"pin", "0000-0000"}})), "WRONG_PIN");
    EXPECT_EQ(Ok({{"cmd", "listContainers"}})["containers"].size(), 1u);
    EXPECT_EQ(Ok({{"cmd", "deleteContainer"}, {"name", "alice"}, {"pin", Pin}})["deleted"], true);
    EXPECT_EQ(Ok({{"cmd", "listContainers"}})["containers"], json::array());
    EXPECT_EQ(ErrorCode(Run({{"cmd", "sign"}, {"name", "alice"}, {"pin", Pin}, {"data", "x"}})), "NOT_FOUND");
    EXPECT_THAT(TreeOf(ContainerFolder()), testing::IsEmpty()) << "no file left behind";
}

TEST_F(PluginTest, KeysOfEachAlgorithmSignVerifiably) {
    struct TCase {
        std::optional<std::string> Algorithm;  // none: the default
        int KeyType;
        int Bits;
        std::string Reported;
    };
    const std::vector<TCase> Cases = {
        {"RSA-2048", EVP_PKEY_RSA, 2048, "RSA-2048"},
        {"EC-P256", EVP_PKEY_EC, 256, "EC-P256"},
        {std::nullopt, EVP_PKEY_RSA, 2048, "RSA-2048"},
    };
    int Index = 0;
    for (const TCase& C : Cases) {
        const std::string Name = "key" + std::to_string(++Index);
        SCOPED_TRACE(Name);
        json Req = {{"cmd", "createContainer"}, {"name", Name}, {"pin", "1234"}};
        if (C.Algorithm) Req["algorithm"] = *C.Algorithm;
        const json Created = Ok(Req);
        EXPECT_EQ(Created["algorithm"], C.Reported);
        TKey Key = ReadPemPublicKey(Created["publicKey"]);
        ASSERT_TRUE(Key);
        EXPECT_EQ(EVP_PKEY_get_base_id(Key.get()), C.KeyType);
        EXPECT_EQ(EVP_PKEY_get_bits(Key.get()), C.Bits);
        if (C.KeyType == EVP_PKEY_EC) {
            char Group[32] = {0};
            size_t Len = 0;
            ASSERT_EQ(EVP_PKEY_get_group_name(Key.get(), Group, sizeof Group, &Len), 1);
            EXPECT_STREQ(Group, "prime256v1");
        }
        TCert Cert = ReadPemCert(Created["certificate"]["pem"]);
        ASSERT_TRUE(Cert);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(Cert.get()), Key.get()), 1);
        const json Signed = Ok({{"cmd", "sign"}, {"name", Name}, {"pin", "1234"}, {"data", "abc"}});
        EXPECT_TRUE(CmsVerifies(Signed["signature"], "abc", Cert.get()));
    }
}

// ---- Errors ---------------------------------------------------------------------------------

TEST_F(PluginTest, FailuresAreRepliesWithACodeAndAMessage) {
    const std::string Pin = "right-pin-1";
    CreateEc("known", Pin);
    const std::string Signature = Ok({{"cmd", "sign"}, {"name", "known"}, {"pin", Pin}, {"data", "x"}})["signature"];

    struct TCase {
        std::string Request;  // raw text
        std::string Code;
    };
    auto J = [](const json& Value) { return Value.dump(); };
    const std::vector<TCase> Cases = {
        {"", "BAD_JSON"},
        {"not json", "BAD_JSON"},
        {R"({"cmd":"sign","name":"known","pin":"Sup3rSecretPin)", "BAD_JSON"},  // cut off
        {std::string(R"({"cmd":"about"})") + '\0' + "trailing", "BAD_JSON"},
        {"\"about\"", "BAD_REQUEST"},
        {"[1,2]", "BAD_REQUEST"},
        {J({{"name", "known"}}), "BAD_REQUEST"},
        {J({{"cmd", 42}}), "BAD_REQUEST"},
        {J({{"cmd", "launch"}}), "UNKNOWN_COMMAND"},
        {J({{"cmd", "createContainer"}, {"name", "fresh"}}), "BAD_ARGUMENT"},
        {J({{"cmd", "createContainer"}, {"name", "fresh"}, {"pin", "123"}}), "BAD_ARGUMENT"},
        {J({{"cmd", "createContainer"}, {"name", "fresh"}, {"pin", 123456}}), "BAD_ARGUMENT"},
        {R"({"cmd":"createContainer","name":"fresh","pin":"12\u000034"})", "BAD_ARGUMENT"},
        {J({{"cmd", "createContainer"}, {"name", "fresh"}, {"pin", "1234"}, {"algorithm", "DSA-1024"}}), "BAD_ARGUMENT"},
        {J({{"cmd", "createContainer"}, {"name", "fresh"}, {"pin", "1234"}, {"subject", {{"XX", "y"}}}}), "BAD_ARGUMENT"},
        {J({{"cmd", "createContainer"}, {"name", "fresh"}, {"pin", "1234"}, {"subject", {{"C", "Russia"}}}}), "BAD_ARGUMENT"},
        {J({{"cmd", "createContainer"}, {"name", "fresh"}, {"pin", "1234"}, {"subject", "CN=x"}}), "BAD_ARGUMENT"},
        {J({{"cmd", "createContainer"}, {"name", "known"}, {"pin", "1234"}, {"algorithm", "EC-P256"}}), "ALREADY_EXISTS"},
        {J({{"cmd", "sign"}, {"name", "known"}, {"pin", "wrong-pin-2"}, {"data", "x"}}), "WRONG_PIN"},
        {J({{"cmd", "sign"}, {"name", "nobody"}, {"pin", Pin}, {"data", "x"}}), "NOT_FOUND"},
        {J({{"cmd", "sign"}, {"name", "known"}, {"pin", Pin}}), "BAD_ARGUMENT"},
        {J({{"cmd", "sign"}, {"name", "known"}, {"pin", Pin}, {"data", "x"}, {"dataBase64", "eA=="}}), "BAD_ARGUMENT"},
        {J({{"cmd", "sign"}, {"name", "known"}, {"pin", Pin}, {"dataBase64", "not base64!"}}), "BAD_ARGUMENT"},
        {J({{"cmd", "sign"}, {"name", "known"}, {"pin", Pin}, {"data", 5}}), "BAD_ARGUMENT"},
        {J({{"cmd", "createRequest"}, {"name", "known"}, {"pin", "wrong-pin-2"}}), "WRONG_PIN"},
        {J({{"cmd", "importCertificate"}, {"name", "known"}, {"certificate", "garbage"}}), "BAD_CERTIFICATE"},
        {J({{"cmd", "importCertificate"}, {"name", "nobody"}, {"certificate", "garbage"}}), "NOT_FOUND"},
        {J({{"cmd", "importCertificate"}, {"name", "known"}}), "BAD_ARGUMENT"},
        {J({{"cmd", "verify"}, {"name", "known"}, {"data", "x"}, {"signature", "%%%"}}), "BAD_ARGUMENT"},
        {J({{"cmd", "verify"}, {"name", "known"}, {"data", "x"}}), "BAD_ARGUMENT"},
        {J({{"cmd", "verify"}, {"data", "x"}, {"signature", Signature}}), "BAD_ARGUMENT"},
        {J({{"cmd", "verify"}, {"name", "known"}, {"certificate", "x"}, {"data", "x"}, {"signature", Signature}}),
         "BAD_ARGUMENT"},
        {J({{"cmd", "verify"}, {"certificate", "garbage"}, {"data", "x"}, {"signature", Signature}}), "BAD_CERTIFICATE"},
        {J({{"cmd", "verify"}, {"name", "nobody"}, {"data", "x"}, {"signature", Signature}}), "NOT_FOUND"},
        {J({{"cmd", "deleteContainer"}, {"name", "known"}, {"pin", "wrong-pin-2"}}), "WRONG_PIN"},
        {J({{"cmd", "deleteContainer"}, {"name", "nobody"}, {"pin", Pin}}), "NOT_FOUND"},
        {J({{"cmd", "deleteContainer"}, {"name", "known"}}), "BAD_ARGUMENT"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Request);
        const std::string Reply = Exchange(C.Request);
        const json R = json::parse(Reply, nullptr, false);
        ASSERT_TRUE(R.is_object()) << Reply;
        EXPECT_EQ(ErrorCode(R), C.Code);
        // No PIN, right or wrong, comes back.
        for (const char* Secret : {"right-pin-1", "wrong-pin-2", "Sup3rSecretPin"})
            EXPECT_THAT(Reply, Not(HasSubstr(Secret)));
    }
    // The failures changed nothing: the one container is still there and opens with its PIN.
    const json List = Ok({{"cmd", "listContainers"}})["containers"];
    ASSERT_EQ(List.size(), 1u);
    EXPECT_EQ(List[0]["name"], "known");
    Ok({{"cmd", "sign"}, {"name", "known"}, {"pin", Pin}, {"data", "still here"}});
}

TEST_F(PluginTest, NamesThatCouldLeaveTheFolderAreRefused) {
    const std::vector<std::string> BadNames = {
        "", "..", ".", "../evil", "a/b", "/etc/passwd", "a\\b", ".hidden", "a..b", "-lead", "a b", "имя",
        std::string("a\0b", 3), std::string(65, 'x'), "name\n", "c:evil", "x*",
    };
    for (const std::string& Name : BadNames) {
        SCOPED_TRACE(testing::PrintToString(Name));
        EXPECT_EQ(ErrorCode(Run({{"cmd", "createContainer"}, {"name", Name}, {"pin", "1234"}, {"algorithm", "EC-P256"}})),
                  "BAD_NAME");
        EXPECT_EQ(ErrorCode(Run({{"cmd", "sign"}, {"name", Name}, {"pin", "1234"}, {"data", "x"}})), "BAD_NAME");
        EXPECT_EQ(ErrorCode(Run({{"cmd", "importCertificate"}, {"name", Name}, {"certificate", "x"}})), "BAD_NAME");
        EXPECT_EQ(ErrorCode(Run({{"cmd", "deleteContainer"}, {"name", Name}, {"pin", "1234"}})), "BAD_NAME");
    }
    EXPECT_THAT(TreeOf(Config.Path()), testing::IsEmpty()) << "nothing was written anywhere";

    // The edges of the allowed set.
    for (const std::string& Name : {std::string(64, 'x'), std::string("A.b_c-1"), std::string("9")}) {
        SCOPED_TRACE(Name);
        EXPECT_EQ(CreateEc(Name, "1234")["name"], Name);
        EXPECT_TRUE(fs::is_regular_file(ContainerFolder() / (Name + ".json")));
    }
}

TEST_F(PluginTest, CertificateMustBelongToTheContainersKey) {
    TTestCa Ca;
    CreateEc("a", "1111");
    CreateEc("b", "2222");
    const json Before = Ok({{"cmd", "listContainers"}})["containers"][0];
    ASSERT_EQ(Before["name"], "a");

    TCert ForB = Ca.Issue(Ok({{"cmd", "createRequest"}, {"name", "b"}, {"pin", "2222"}})["request"]);
    ASSERT_TRUE(ForB);
    for (const std::string& Form : {CertPem(ForB.get()), CertDerBase64(ForB.get())}) {
        const json R = Run({{"cmd", "importCertificate"}, {"name", "a"}, {"certificate", Form}});
        EXPECT_EQ(ErrorCode(R), "CERT_MISMATCH");
    }
    EXPECT_EQ(Ok({{"cmd", "listContainers"}})["containers"][0], Before) << "a's certificate is unchanged";
    // Signing with a still gives a signature by a's own certificate.
    const json Signed = Ok({{"cmd", "sign"}, {"name", "a"}, {"pin", "1111"}, {"data", "d"}});
    EXPECT_FALSE(CmsVerifies(Signed["signature"], "d", ForB.get()));
    EXPECT_TRUE(CmsVerifies(Signed["signature"], "d", ReadPemCert(Before["certificate"]["pem"]).get()));

    // The base64 DER form is accepted where it fits.
    const json Imported = Ok({{"cmd", "importCertificate"}, {"name", "b"}, {"certificate", CertDerBase64(ForB.get())}});
    EXPECT_EQ(Imported["certificate"]["pem"], CertPem(ForB.get()));
}

// ---- What lies on disk ----------------------------------------------------------------------

TEST_F(PluginTest, KeyFileHoldsNeitherThePinNorTheKeyInTheClear) {
    const std::string Pin = "Pin-4f9c2e7a";
    CreateEc("vault", Pin);
    // A second container with the default key derivation.
    {
        TEnvGuard Default("QUILL_PLUGIN_KDF_ITERATIONS", nullptr);
        CreateEc("vault2", Pin);
    }

    const fs::path Folder = ContainerFolder();
    EXPECT_EQ(ModeOf(Config.Path() + "/Quill"), 0700u);
    EXPECT_EQ(ModeOf(Folder), 0700u);
    EXPECT_THAT(TreeOf(Folder), testing::ElementsAre("vault.json", "vault2.json")) << "no temporary files left";

    struct TCase {
        std::string Name;
        long Iterations;
    };
    for (const TCase& C : {TCase{"vault", 100000}, TCase{"vault2", 600000}}) {
        SCOPED_TRACE(C.Name);
        const fs::path File = Folder / (C.Name + ".json");
        EXPECT_EQ(ModeOf(File), 0600u);
        const std::string Text = ReadFile(File);
        EXPECT_THAT(Text, Not(HasSubstr(Pin)));
        EXPECT_THAT(Text, Not(HasSubstr(Base64(Pin))));
        const json Stored = json::parse(Text);
        const std::string KeyPem = Stored["privateKey"];
        EXPECT_THAT(KeyPem, testing::StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
        EXPECT_THAT(Text, Not(HasSubstr("BEGIN PRIVATE KEY")));
        EXPECT_THAT(Text, Not(HasSubstr("BEGIN EC PRIVATE KEY")));

        // Standard PKCS#8: PBES2 with PBKDF2 (HMAC-SHA256) and AES-256-CBC.
        TBio Bio = MemBio(KeyPem);
        std::unique_ptr<X509_SIG, TFree<X509_SIG, X509_SIG_free>> Sig(PEM_read_bio_PKCS8(Bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(Sig);
        const X509_ALGOR* Alg = nullptr;
        X509_SIG_get0(Sig.get(), &Alg, nullptr);
        ASSERT_EQ(OBJ_obj2nid(Alg->algorithm), NID_pbes2);
        std::unique_ptr<PBE2PARAM, TFree<PBE2PARAM, PBE2PARAM_free>> Pbe2(
            static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), Alg->parameter)));
        ASSERT_TRUE(Pbe2);
        EXPECT_EQ(OBJ_obj2nid(Pbe2->encryption->algorithm), NID_aes_256_cbc);
        ASSERT_EQ(OBJ_obj2nid(Pbe2->keyfunc->algorithm), NID_id_pbkdf2);
        std::unique_ptr<PBKDF2PARAM, TFree<PBKDF2PARAM, PBKDF2PARAM_free>> Kdf(static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), Pbe2->keyfunc->parameter)));
        ASSERT_TRUE(Kdf);
        EXPECT_EQ(ASN1_INTEGER_get(Kdf->iter), C.Iterations);
        ASSERT_TRUE(Kdf->prf);
        EXPECT_EQ(OBJ_obj2nid(Kdf->prf->algorithm), NID_hmacWithSHA256);

        // The PIN opens it with any PKCS#8 reader; a wrong one does not.
        TBio Wrong = MemBio(KeyPem);
        EXPECT_FALSE(PEM_read_bio_PrivateKey(Wrong.get(), nullptr, nullptr, const_cast<char*>("Pin-4f9c2e7b")));
        ERR_clear_error();
        TBio Right = MemBio(KeyPem);
        TKey Private(PEM_read_bio_PrivateKey(Right.get(), nullptr, nullptr, const_cast<char*>(Pin.c_str())));
        ASSERT_TRUE(Private);
        TKey Public = ReadPemPublicKey(Stored["publicKey"]);
        EXPECT_EQ(EVP_PKEY_eq(Private.get(), Public.get()), 1);

        // Neither the private scalar nor the unencrypted PKCS#8 form appears in the file.
        BIGNUM* Scalar = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(Private.get(), OSSL_PKEY_PARAM_PRIV_KEY, &Scalar), 1);
        std::string Raw(static_cast<size_t>(BN_num_bytes(Scalar)), '\0');
        BN_bn2bin(Scalar, reinterpret_cast<unsigned char*>(Raw.data()));
        char* Hex = BN_bn2hex(Scalar);
        const std::string HexText = Hex;
        OPENSSL_free(Hex);
        BN_clear_free(Scalar);
        unsigned char* Der = nullptr;
        const int DerLen = i2d_PrivateKey(Private.get(), &Der);
        ASSERT_GT(DerLen, 0);
        const std::string PlainDer(reinterpret_cast<char*>(Der), static_cast<size_t>(DerLen));
        OPENSSL_free(Der);
        EXPECT_THAT(Text, Not(HasSubstr(Raw)));
        EXPECT_THAT(Text, Not(HasSubstr(HexText)));
        EXPECT_THAT(Text, Not(HasSubstr(Base64(PlainDer).substr(0, 40))));
    }
}

TEST_F(PluginTest, ContainerFolderFollowsTheEnvironmentAndIsKeptPrivate) {
    TTempDir Home;
    struct TCase {
        const char* Xdg;         // value of XDG_CONFIG_HOME, null: unset
        std::string Expected;    // folder the container must land in
    };
    const std::vector<TCase> Cases = {
        {Config.Path().c_str(), Config.Path() + "/Quill/containers"},
        {nullptr, Home.Path() + "/.config/Quill/containers"},
        {"relative/config", Home.Path() + "/.config/Quill/containers"},  // relative values are ignored
    };
    TEnvGuard HomeGuard("HOME", Home.Path().c_str());
    int Index = 0;
    for (const TCase& C : Cases) {
        const std::string Name = "c" + std::to_string(++Index);
        SCOPED_TRACE(Name);
        TEnvGuard XdgGuard("XDG_CONFIG_HOME", C.Xdg);
        CreateEc(Name, "1234");
        EXPECT_TRUE(fs::is_regular_file(C.Expected + "/" + Name + ".json"));
        EXPECT_EQ(ModeOf(C.Expected), 0700u);
    }
    EXPECT_FALSE(fs::exists("relative")) << "nothing below the working folder";

    // A folder that exists with wider rights is restricted before use.
    const fs::path Folder = ContainerFolder();
    ASSERT_EQ(::chmod(Folder.c_str(), 0755), 0);
    Ok({{"cmd", "listContainers"}});
    EXPECT_EQ(ModeOf(Folder), 0700u);
}

// ---- Concurrency ----------------------------------------------------------------------------

TEST_F(PluginTest, SixteenThreadsSignAtOnce) {
    const std::string Pin = "1234-shared";
    TCert Cert = ReadPemCert(CreateEc("shared", Pin)["certificate"]["pem"]);
    ASSERT_TRUE(Cert);

    constexpr int Threads = 16;
    std::vector<std::string> Signatures(Threads);
    std::vector<std::string> Errors(Threads);
    std::latch Start(Threads);
    std::vector<std::thread> Workers;
    for (int I = 0; I < Threads; ++I) {
        Workers.emplace_back([&, I] {
            const json Request = {{"cmd", "sign"}, {"name", "shared"}, {"pin", Pin},
                                  {"data", "message of thread " + std::to_string(I)}, {"id", I}};
            Start.arrive_and_wait();
            std::string Reply;
            if (!TPluginEnvironment::Host->ProcessCommand(Request.dump(), Reply)) {
                Errors[I] = "exchange failed";
                return;
            }
            const json R = json::parse(Reply, nullptr, false);
            if (!R.is_object() || R.value("ok", false) != true || R.value("id", -1) != I) {
                Errors[I] = Reply;
                return;
            }
            Signatures[I] = R["result"]["signature"];
        });
    }
    for (std::thread& T : Workers) T.join();

    for (int I = 0; I < Threads; ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(Errors[I], "");
        EXPECT_TRUE(CmsVerifies(Signatures[I], "message of thread " + std::to_string(I), Cert.get()));
        EXPECT_FALSE(CmsVerifies(Signatures[I], "message of thread " + std::to_string((I + 1) % Threads), Cert.get()));
    }
}

TEST_F(PluginTest, ConcurrentCreationOfOneNameLetsExactlyOneWin) {
    constexpr int Threads = 6;
    std::vector<std::string> Codes(Threads);
    std::vector<std::string> Keys(Threads);
    std::latch Start(Threads);
    std::vector<std::thread> Workers;
    for (int I = 0; I < Threads; ++I) {
        Workers.emplace_back([&, I] {
            const json Request = {{"cmd", "createContainer"}, {"name", "race"}, {"pin", "pin-" + std::to_string(I)},
                                  {"algorithm", "EC-P256"}};
            Start.arrive_and_wait();
            std::string Reply;
            TPluginEnvironment::Host->ProcessCommand(Request.dump(), Reply);
            const json R = json::parse(Reply, nullptr, false);
            if (R.is_object() && R.value("ok", false)) {
                Codes[I] = "OK";
                Keys[I] = R["result"]["publicKey"];
            } else {
                Codes[I] = R.is_object() && R.contains("error") ? R["error"].value("code", "?") : Reply;
            }
        });
    }
    for (std::thread& T : Workers) T.join();
    EXPECT_EQ(std::count(Codes.begin(), Codes.end(), "OK"), 1) << testing::PrintToString(Codes);
    EXPECT_EQ(std::count(Codes.begin(), Codes.end(), "ALREADY_EXISTS"), Threads - 1) << testing::PrintToString(Codes);

    // The stored container is the winner's: its PIN opens it and the key is the one reported.
    const int Winner = static_cast<int>(std::find(Codes.begin(), Codes.end(), "OK") - Codes.begin());
    ASSERT_LT(Winner, Threads);
    const json Stored = json::parse(ReadFile(ContainerFolder() / "race.json"));
    EXPECT_EQ(Stored["publicKey"], Keys[Winner]);
    Ok({{"cmd", "sign"}, {"name", "race"}, {"pin", "pin-" + std::to_string(Winner)}, {"data", "x"}});
    EXPECT_THAT(TreeOf(ContainerFolder()), testing::ElementsAre("race.json"));
}

}  // namespace
}  // namespace plugintest
