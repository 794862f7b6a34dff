#include "SecretText.h"

#include <openssl/crypto.h>

#include <cstring>

TSecretText::TSecretText(std::string& Source) : FData(new char[Source.size() + 1]), FSize(Source.size()) {
    std::memcpy(FData.get(), Source.data(), FSize);
    FData[FSize] = '\0';
    Wipe(Source);
}

TSecretText::~TSecretText() {
    if (FData) OPENSSL_cleanse(FData.get(), FSize + 1);
}

bool TSecretText::HasZeroByte() const {
    return FSize > 0 && std::memchr(FData.get(), 0, FSize) != nullptr;
}

void TSecretText::Wipe(std::string& S) {
    // The buffer holds capacity() characters plus the terminator; all of it is ours to wipe.
    if (S.capacity() > 0) OPENSSL_cleanse(S.data(), S.capacity());
    S.clear();
}
