#pragma once
// The one exception type of the plug-in: a machine-readable code and a message for the page.
// Every command failure ends up as {"ok":false,"error":{"code":...,"message":...}} in the reply,
// so messages must never carry secrets (PINs) or local details such as file paths.
#include <stdexcept>
#include <string>

// Error codes as they appear in replies.
namespace PluginErrorCode {
inline constexpr const char* BadJson = "BAD_JSON";                // the request is not JSON
inline constexpr const char* BadRequest = "BAD_REQUEST";          // not an object, no "cmd"
inline constexpr const char* UnknownCommand = "UNKNOWN_COMMAND";  // "cmd" names nothing we do
inline constexpr const char* BadArgument = "BAD_ARGUMENT";        // missing or malformed argument
inline constexpr const char* BadName = "BAD_NAME";                // container name not allowed
inline constexpr const char* NotFound = "NOT_FOUND";              // no such container
inline constexpr const char* AlreadyExists = "ALREADY_EXISTS";    // container name taken
inline constexpr const char* WrongPin = "WRONG_PIN";              // the PIN does not open the key
inline constexpr const char* BadCertificate = "BAD_CERTIFICATE";  // certificate unreadable
inline constexpr const char* CertificateMismatch = "CERT_MISMATCH";  // certificate of another key
inline constexpr const char* StorageError = "STORAGE_ERROR";      // container folder or file
inline constexpr const char* CryptoError = "CRYPTO_ERROR";        // the crypto library failed
inline constexpr const char* InternalError = "INTERNAL_ERROR";    // anything unexpected
}  // namespace PluginErrorCode

class EPluginError : public std::runtime_error {
public:
    EPluginError(std::string Code, const std::string& Message);
    const std::string& Code() const { return FCode; }

private:
    std::string FCode;
};
