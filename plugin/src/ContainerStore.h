#pragma once
// Key containers on disk: one JSON file "<name>.json" per container in the per-user folder
// $XDG_CONFIG_HOME/Quill/containers (~/.config/Quill/containers without it). The folder is kept
// at mode 0700 and every file is written 0600 through a temporary file that is then renamed into
// place, so a reader never sees half a container. A container holds the key algorithm, the
// public key, the private key encrypted under the PIN (never in the clear) and the current
// certificate. Container names become file names and are therefore limited to a safe set.
//
// Changes are serialised inside the process; each change re-reads the file it is about to
// replace or remove and goes ahead only when it is still the container the caller examined.
#include <string>
#include <vector>

struct TContainerRecord {
    std::string Name;
    std::string Algorithm;    // "RSA-2048", "EC-P256"
    std::string Created;      // "YYYY-MM-DDThh:mm:ssZ"
    std::string PublicKey;    // PEM
    std::string PrivateKey;   // "ENCRYPTED PRIVATE KEY" PEM
    std::string Certificate;  // PEM; empty when the container has none
};

class TContainerStore {
public:
    explicit TContainerStore(std::string Folder);

    // The per-user container folder: $XDG_CONFIG_HOME (when set to an absolute path) or
    // $HOME/.config (the password database's home folder when HOME is not usable), followed by
    // "/Quill/containers". STORAGE_ERROR when no home folder can be found.
    static std::string DefaultFolder();

    // 1 to 64 characters of A-Z a-z 0-9 . _ -, beginning with a letter or digit, without "..".
    static bool IsValidName(const std::string& Name);
    // BAD_NAME when Name is not valid.
    static void CheckName(const std::string& Name);

    const std::string& Folder() const { return FFolder; }

    // Every readable container, sorted by name; files that are not containers are skipped.
    // Empty when the folder does not exist yet (it is not created for this).
    std::vector<TContainerRecord> List() const;
    bool Exists(const std::string& Name) const;
    // NOT_FOUND when there is no such container, STORAGE_ERROR when its file is unreadable.
    TContainerRecord Load(const std::string& Name) const;
    // Writes a new container, creating the folder when needed; ALREADY_EXISTS when the name is
    // taken (also when another thread took it meanwhile).
    void Create(const TContainerRecord& Record);
    // Replaces the certificate of the container Name whose public key is PublicKey; NOT_FOUND
    // when it is gone or has been replaced by another container of the same name.
    void SetCertificate(const std::string& Name, const std::string& PublicKey, const std::string& Certificate);
    // Removes the container Name whose encrypted private key is PrivateKey; NOT_FOUND when it is
    // gone or has been replaced by another container of the same name.
    void Remove(const std::string& Name, const std::string& PrivateKey);

private:
    std::string FFolder;
};
