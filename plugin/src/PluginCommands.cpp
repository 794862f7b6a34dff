/*
 * Turns one JSON request text into one JSON reply text. ExecuteCommand parses without exceptions,
 * Run echoes "cmd" and "id", finds the handler in a static table and calls it, and the reply is an
 * envelope with "ok" plus either "result" or an "error" holding code and message. Handlers read
 * arguments through helpers that throw EPluginError with BadArgument, reach containers through a
 * TContainerStore on the default folder, and do their cryptography through CryptoUtils. The PIN
 * string inside the parsed request is taken over by a TSecretText, and after each request whatever
 * is left of it is wiped and OpenSSL's error queue cleared.
 */
#include "PluginCommands.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <functional>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "ContainerStore.h"
#include "CryptoUtils.h"
#include "PluginError.h"
#include "SecretText.h"

#ifndef QUILL_PLUGIN_VERSION
// Reported as "version" by CmdAbout when the build defines no version.
#define QUILL_PLUGIN_VERSION "0.0.0.0"
#endif

namespace {

// Insertion-ordered, so that a subject's attributes keep the order the page gave them.
using json = nlohmann::ordered_json;

// Days of validity of the certificate a new container starts with (until one is imported).
constexpr int SelfSignedDays = 365;
// CheckPin's message spells these bounds out as "4 to 256", so changing them means changing that
// text too.
constexpr size_t MinPinLength = 4;
constexpr size_t MaxPinLength = 256;

[[noreturn]] void BadArgument(const std::string& Message) {
    throw EPluginError(PluginErrorCode::BadArgument, Message);
}

// A key set to JSON null counts as absent, so {"subject": null} acts like no subject at all.
const json* FindArg(const json& Req, const char* Key) {
    auto It = Req.find(Key);
    return It == Req.end() || It->is_null() ? nullptr : &*It;
}

// The reference points into Req and is valid only while Req is alive and unchanged.
const std::string& StringArg(const json& Req, const char* Key) {
    const json* Value = FindArg(Req, Key);
    if (!Value) BadArgument(std::string("\"") + Key + "\" is missing");
    if (!Value->is_string()) BadArgument(std::string("\"") + Key + "\" must be a string");
    return Value->get_ref<const std::string&>();
}

std::string NameArg(const json& Req) {
    const std::string& Name = StringArg(Req, "name");
    TContainerStore::CheckName(Name);
    return Name;
}

// The PIN's text inside the request, to be taken over by a TSecretText (which wipes it here).
std::string& PinSource(json& Req) {
    auto It = Req.find("pin");
    if (It == Req.end() || It->is_null()) BadArgument("\"pin\" is missing");
    if (!It->is_string()) BadArgument("\"pin\" must be a string");
    // A mutable reference is what lets TSecretText take the text over in place; a copy would leave
    // the PIN in the request.
    return It->get_ref<std::string&>();
}

void CheckPin(const TSecretText& Pin) {
    // A zero byte is refused under the same message as a bad length.
    if (Pin.Size() < MinPinLength || Pin.Size() > MaxPinLength || Pin.HasZeroByte())
        BadArgument("\"pin\" must be 4 to 256 characters long");
}

// Wipes the PIN left in the parsed request (when a command failed before taking it over).
void WipeRequestPin(json& Req) {
    if (!Req.is_object()) return;
    auto It = Req.find("pin");
    if (It != Req.end() && It->is_string()) TSecretText::Wipe(It->get_ref<std::string&>());
}

// The data to sign or verify: "data" as text (its UTF-8 bytes) or "dataBase64".
std::string DataArg(const json& Req) {
    // Text == Binary catches both refused cases: neither key given, or both. "data" is used as its
    // UTF-8 bytes exactly; "dataBase64" goes through the strict decoder, so "TQ==" gives the
    // single byte 'M'.
    const bool Text = FindArg(Req, "data") != nullptr;
    const bool Binary = FindArg(Req, "dataBase64") != nullptr;
    if (Text == Binary) BadArgument("give the data as \"data\" (text) or as \"dataBase64\", one of them");
    if (Text) return StringArg(Req, "data");
    std::string Data;
    if (!Base64Decode(StringArg(Req, "dataBase64"), Data)) BadArgument("\"dataBase64\" is not base64");
    return Data;
}

// "subject": {"CN":"...","O":"...",...} in the order given; Default when absent.
TX509NamePtr SubjectArg(const json& Req, const std::string& DefaultCommonName) {
    // ordered_json iterates keys in request order, so {"CN":"A","O":"B"} gives CN=A followed by
    // O=B. Without "subject" the name is only CN set to the default; an empty object or a
    // non-string value is refused before BuildName runs.
    const json* Subject = FindArg(Req, "subject");
    std::vector<std::pair<std::string, std::string>> Attributes;
    if (!Subject) {
        Attributes.emplace_back("CN", DefaultCommonName);
    } else {
        if (!Subject->is_object() || Subject->empty())
            BadArgument("\"subject\" must be an object of attributes, e.g. {\"CN\":\"Name\",\"O\":\"Org\"}");
        for (auto It = Subject->begin(); It != Subject->end(); ++It) {
            if (!It.value().is_string()) BadArgument("subject: the value of \"" + It.key() + "\" must be a string");
            Attributes.emplace_back(It.key(), It.value().get<std::string>());
        }
    }
    return BuildName(Attributes);
}

json CertificateJson(X509* Cert) {
    const TCertificateInfo Info = DescribeCertificate(Cert);
    json J;
    J["subject"] = Info.Subject;
    J["issuer"] = Info.Issuer;
    J["serialNumber"] = Info.SerialNumber;
    J["notBefore"] = Info.NotBefore;
    J["notAfter"] = Info.NotAfter;
    J["selfSigned"] = Info.SelfSigned;
    J["pem"] = CertificatePem(Cert);
    return J;
}

// An empty or unreadable certificate is reported as null rather than as an error, so one damaged
// container does not stop a listing.
json ContainerJson(const TContainerRecord& R) {
    json J;
    J["name"] = R.Name;
    J["algorithm"] = R.Algorithm;
    J["created"] = R.Created;
    TX509Ptr Cert = R.Certificate.empty() ? nullptr : ReadCertificate(R.Certificate);
    J["certificate"] = Cert ? CertificateJson(Cert.get()) : json(nullptr);
    return J;
}

// Unlike ContainerJson, commands that need the certificate treat an unreadable one as
// StorageError.
TX509Ptr ContainerCertificate(const TContainerRecord& R) {
    TX509Ptr Cert = R.Certificate.empty() ? nullptr : ReadCertificate(R.Certificate);
    if (!Cert)
        throw EPluginError(PluginErrorCode::StorageError, "The container \"" + R.Name + "\" has no readable certificate");
    return Cert;
}

// Opens the container's private key with the PIN and checks that it is the container's key.
TPKeyPtr OpenKey(const TContainerRecord& R, const TSecretText& Pin) {
    // Decryption tests the PIN; the comparison then catches a private key that does not belong to
    // the stored public key. A stored public key that does not parse is null and fails the
    // comparison the same way.
    TPKeyPtr Key = DecryptPrivateKey(R.PrivateKey, Pin);
    TPKeyPtr Public = ReadPublicKeyPem(R.PublicKey);
    if (!SamePublicKey(Key.get(), Public.get()))
        throw EPluginError(PluginErrorCode::StorageError, "The container \"" + R.Name + "\" is damaged");
    return Key;
}

// A fresh store on the default folder per call; no store state is kept between commands.
TContainerStore Store() { return TContainerStore(TContainerStore::DefaultFolder()); }

// ---- Commands -------------------------------------------------------------------------------

json CmdAbout(json&) {
    json R;
    R["name"] = PluginProductName;
    R["version"] = QUILL_PLUGIN_VERSION;
    R["openssl"] = OpenSSL_version(OPENSSL_VERSION);
    R["algorithms"] = json::array({AlgorithmRsa2048, AlgorithmEcP256});
    // Kept in step with the Commands table by hand.
    R["commands"] = json::array({"about", "listContainers", "createContainer", "createRequest", "importCertificate",
                                 "sign", "verify", "deleteContainer"});
    return R;
}

json CmdListContainers(json&) {
    json List = json::array();
    for (const TContainerRecord& R : Store().List()) List.push_back(ContainerJson(R));
    json Result;
    Result["containers"] = std::move(List);
    return Result;
}

// Every argument is checked and the name tested before GenerateKey, so a bad request costs no key
// generation or KDF work. "algorithm" defaults to RSA-2048; the default subject is CN set to the
// container name. The stored algorithm comes from the generated key through KeyAlgorithmName,
// which gives the same two names.
json CmdCreateContainer(json& Req) {
    const std::string Name = NameArg(Req);
    TSecretText Pin(PinSource(Req));
    CheckPin(Pin);
    const json* AlgorithmValue = FindArg(Req, "algorithm");
    if (AlgorithmValue && !AlgorithmValue->is_string()) BadArgument("\"algorithm\" must be a string");
    const std::string Algorithm = AlgorithmValue ? AlgorithmValue->get<std::string>() : AlgorithmRsa2048;
    if (Algorithm != AlgorithmRsa2048 && Algorithm != AlgorithmEcP256)
        BadArgument(std::string("\"algorithm\" must be \"") + AlgorithmRsa2048 + "\" or \"" + AlgorithmEcP256 + "\"");
    TX509NamePtr Subject = SubjectArg(Req, Name);
    TContainerStore Containers = Store();
    // Cheap early answer; Create checks again atomically.
    if (Containers.Exists(Name))
        throw EPluginError(PluginErrorCode::AlreadyExists, "A container named \"" + Name + "\" exists");

    TPKeyPtr Key = GenerateKey(Algorithm);
    TX509Ptr Cert = MakeSelfSignedCertificate(Key.get(), Subject.get(), SelfSignedDays);
    TContainerRecord R;
    R.Name = Name;
    R.Algorithm = KeyAlgorithmName(Key.get());
    R.Created = UtcNowIso();
    R.PublicKey = PublicKeyPem(Key.get());
    R.PrivateKey = EncryptPrivateKey(Key.get(), Pin, KdfIterations());
    R.Certificate = CertificatePem(Cert.get());
    Containers.Create(R);

    // Only this reply adds "publicKey"; ContainerJson leaves it out.
    json Result = ContainerJson(R);
    Result["publicKey"] = R.PublicKey;
    return Result;
}

// The subject is "subject" when given; otherwise the current certificate's subject is copied, and
// if there is no readable certificate or the copy fails, SubjectArg gives CN set to the name. It
// is settled before OpenKey, so a bad subject is refused without the KDF cost.
json CmdCreateRequest(json& Req) {
    const std::string Name = NameArg(Req);
    TSecretText Pin(PinSource(Req));
    CheckPin(Pin);
    const TContainerRecord R = Store().Load(Name);
    // Without "subject" the request asks for the subject of the current certificate.
    TX509NamePtr Subject;
    if (!FindArg(Req, "subject")) {
        TX509Ptr Cert = R.Certificate.empty() ? nullptr : ReadCertificate(R.Certificate);
        if (Cert) Subject.reset(X509_NAME_dup(X509_get_subject_name(Cert.get())));
    }
    if (!Subject) Subject = SubjectArg(Req, Name);
    TPKeyPtr Key = OpenKey(R, Pin);
    json Result;
    Result["name"] = Name;
    Result["request"] = MakeCertificateRequest(Key.get(), Subject.get());
    return Result;
}

// No PIN is asked for. The certificate must carry the container's public key, otherwise
// CertificateMismatch; it is stored re-encoded as PEM, so base64 DER input is kept as PEM too.
json CmdImportCertificate(json& Req) {
    const std::string Name = NameArg(Req);
    const std::string& Text = StringArg(Req, "certificate");
    TContainerStore Containers = Store();
    const TContainerRecord R = Containers.Load(Name);
    TX509Ptr Cert = ReadCertificate(Text);
    if (!Cert)
        throw EPluginError(PluginErrorCode::BadCertificate, "\"certificate\" is not a PEM or base64 DER certificate");
    TPKeyPtr Public = ReadPublicKeyPem(R.PublicKey);
    if (!Public) throw EPluginError(PluginErrorCode::StorageError, "The container \"" + Name + "\" is damaged");
    if (!SamePublicKey(X509_get0_pubkey(Cert.get()), Public.get()))
        throw EPluginError(PluginErrorCode::CertificateMismatch,
                           "The certificate is not issued for the key of the container \"" + Name + "\"");
    Containers.SetCertificate(Name, R.PublicKey, CertificatePem(Cert.get()));
    json Result;
    Result["name"] = Name;
    Result["certificate"] = CertificateJson(Cert.get());
    return Result;
}

// The certificate is read before OpenKey, so a container without a usable certificate fails before
// the KDF work. The signature is base64 of SignDetached's DER, returned with the signer's
// certificate.
json CmdSign(json& Req) {
    const std::string Name = NameArg(Req);
    TSecretText Pin(PinSource(Req));
    CheckPin(Pin);
    const std::string Data = DataArg(Req);
    const TContainerRecord R = Store().Load(Name);
    TX509Ptr Cert = ContainerCertificate(R);
    TPKeyPtr Key = OpenKey(R, Pin);
    json Result;
    Result["name"] = Name;
    Result["format"] = "CMS";
    Result["detached"] = true;
    Result["signature"] = Base64Encode(SignDetached(Cert.get(), Key.get(), Data));
    Result["certificate"] = CertificateJson(Cert.get());
    return Result;
}

// A signature that does not verify is no error: the reply has "ok" true, "valid" false and a
// "reason". The signer is named by container or by certificate, exactly one; base64 that decodes
// to nothing is refused like bad base64.
json CmdVerify(json& Req) {
    std::string Der;
    if (!Base64Decode(StringArg(Req, "signature"), Der) || Der.empty())
        BadArgument("\"signature\" is not base64");
    const std::string Data = DataArg(Req);
    const bool ByName = FindArg(Req, "name") != nullptr;
    const bool ByCertificate = FindArg(Req, "certificate") != nullptr;
    if (ByName == ByCertificate)
        BadArgument("give the signer as \"name\" (a container) or as \"certificate\", one of them");
    TX509Ptr Cert;
    if (ByName) {
        Cert = ContainerCertificate(Store().Load(NameArg(Req)));
    } else {
        Cert = ReadCertificate(StringArg(Req, "certificate"));
        if (!Cert)
            throw EPluginError(PluginErrorCode::BadCertificate, "\"certificate\" is not a PEM or base64 DER certificate");
    }
    const TVerifyResult Check = VerifyDetached(Der, Data, Cert.get());
    json Result;
    Result["valid"] = Check.Valid;
    if (!Check.Valid) Result["reason"] = Check.Reason;
    Result["signer"] = CertificateJson(Cert.get());
    return Result;
}

json CmdDeleteContainer(json& Req) {
    const std::string Name = NameArg(Req);
    TSecretText Pin(PinSource(Req));
    CheckPin(Pin);
    TContainerStore Containers = Store();
    const TContainerRecord R = Containers.Load(Name);
    // The key itself is not used; opening it makes a wrong PIN or a damaged key stop the deletion
    // before Remove.
    OpenKey(R, Pin);
    Containers.Remove(Name, R.PrivateKey);
    json Result;
    Result["name"] = Name;
    Result["deleted"] = true;
    return Result;
}

using TCommand = json (*)(json&);

const std::map<std::string, TCommand>& Commands() {
    // Built once on first use; commands are found by exact name.
    static const std::map<std::string, TCommand> Table = {
        {"about", CmdAbout},
        {"listContainers", CmdListContainers},
        {"createContainer", CmdCreateContainer},
        {"createRequest", CmdCreateRequest},
        {"importCertificate", CmdImportCertificate},
        {"sign", CmdSign},
        {"verify", CmdVerify},
        {"deleteContainer", CmdDeleteContainer},
    };
    return Table;
}

// Indent -1 gives compact one-line output, and ensure_ascii false leaves non-ASCII text as UTF-8.
std::string Dump(const json& J) {
    // Replacement characters rather than an exception for bytes that are not UTF-8 (names in
    // foreign certificates).
    return J.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The envelope is a copy, so the caller's echoed "cmd" and "id" are kept and "ok" is forced to
// false.
std::string ErrorReply(json Envelope, const std::string& Code, const std::string& Message) {
    Envelope["ok"] = false;
    Envelope["error"] = {{"code", Code}, {"message", Message}};
    return Dump(Envelope);
}

// Refusals of Run's own (not an object, no usable "cmd", unknown command) come before the try.
// "cmd" is echoed only up to 64 characters and "id" only as an integer or a string up to 256, so a
// reply never echoes long request text.
std::string Run(json& Req) {
    // The reply starts with "ok", then echoes "cmd" and "id" when they are usable.
    json Envelope;
    Envelope["ok"] = false;
    if (!Req.is_object())
        return ErrorReply(Envelope, PluginErrorCode::BadRequest, "The request must be a JSON object with \"cmd\"");
    const json* Cmd = FindArg(Req, "cmd");
    if (Cmd && Cmd->is_string() && Cmd->get_ref<const std::string&>().size() <= 64) Envelope["cmd"] = *Cmd;
    const json* Id = FindArg(Req, "id");
    if (Id && (Id->is_number_integer() || (Id->is_string() && Id->get_ref<const std::string&>().size() <= 256)))
        Envelope["id"] = *Id;
    if (!Cmd || !Cmd->is_string())
        return ErrorReply(Envelope, PluginErrorCode::BadRequest, "\"cmd\" must name a command");
    auto It = Commands().find(Cmd->get<std::string>());
    if (It == Commands().end())
        return ErrorReply(Envelope, PluginErrorCode::UnknownCommand, "Unknown command");
    try {
        json Result = It->second(Req);
        // "ok" turns true only after the handler returned, so any exception leaves it false.
        Envelope["ok"] = true;
        Envelope["result"] = std::move(Result);
        return Dump(Envelope);
    } catch (const EPluginError& E) {
        return ErrorReply(Envelope, E.Code(), E.what());
    } catch (const std::bad_alloc&) {
        return ErrorReply(Envelope, PluginErrorCode::InternalError, "Out of memory");
    } catch (const std::exception&) {
        // Not E.what(): a library's message might quote request text.
        return ErrorReply(Envelope, PluginErrorCode::InternalError, "Internal error");
    }
}

}  // namespace

// A request with a zero byte or bad JSON gets a BadJson reply without "cmd" or "id". The queue is
// cleared first so older errors cannot show in this request's messages. After Run, whether it
// returned or something escaped it, the PIN left in the request is wiped and the queue cleared
// again, so neither lasts into the next request.
std::string ExecuteCommand(std::string_view Request) {
    ERR_clear_error();
    // Parsed without exceptions: a parser message could quote the request, PIN and all. The
    // parser takes a zero byte for the end of the text; JSON has no place for one, so a request
    // with one is refused rather than cut short.
    json Req = Request.find('\0') != std::string_view::npos
                   ? json(json::value_t::discarded)
                   : json::parse(Request.begin(), Request.end(), nullptr, false);
    if (Req.is_discarded()) {
        json Envelope;
        Envelope["ok"] = false;
        return ErrorReply(Envelope, PluginErrorCode::BadJson, "The request is not valid JSON");
    }
    std::string Reply;
    try {
        Reply = Run(Req);
    } catch (...) {
        WipeRequestPin(Req);
        ERR_clear_error();
        throw;
    }
    WipeRequestPin(Req);
    ERR_clear_error();
    return Reply;
}
