#pragma once
// A secret (a PIN) held in memory of its own that is wiped when it goes away. It takes the
// secret over from a std::string, wiping that string's buffer, so that after parsing a request
// only this object still holds the bytes. Neither copyable nor movable: a moved std::string
// with a short text would leave a copy behind in the moved-from object.
#include <cstddef>
#include <memory>
#include <string>

class TSecretText {
public:
    TSecretText() = default;
    // Copies Source and wipes Source's buffer (its whole capacity) before clearing it.
    explicit TSecretText(std::string& Source);
    ~TSecretText();
    TSecretText(const TSecretText&) = delete;
    TSecretText& operator=(const TSecretText&) = delete;

    const char* Data() const { return FData.get(); }
    size_t Size() const { return FSize; }
    bool Empty() const { return FSize == 0; }
    // True when the secret contains a zero byte (it cannot be handed on as a C string).
    bool HasZeroByte() const;

    // Wipes the whole buffer of S (up to its capacity) and leaves S empty.
    static void Wipe(std::string& S);

private:
    std::unique_ptr<char[]> FData;
    size_t FSize = 0;
};
