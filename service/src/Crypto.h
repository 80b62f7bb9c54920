// Thin CryptoAPI wrapper for digests (and, with the request tokens, AES). Every CryptoAPI failure
// throws Crypto::Error; callers catch it at their own boundary.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace Crypto {

using Bytes = std::vector<unsigned char>;

class Error : public std::exception {
public:
    explicit Error(const std::wstring& message);
    Error(const std::wstring& apiName, std::uint32_t errorCode);

    const std::wstring& Message() const noexcept { return m_message; }

private:
    std::wstring m_message;
};

// Acquires a verify-only PROV_RSA_AES context into `provider` (zero on failure, then throws).
void AcquireProvider(HCRYPTPROV& provider);
void ReleaseProvider(HCRYPTPROV& provider);

// One SHA-256 digest: reading the value finishes the hash, so a second ComputeHex throws.
class Hash {
public:
    Hash();
    ~Hash();
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // The digest as upper-case hexadecimal ASCII, two characters per byte.
    Bytes ComputeHex(const Bytes& input);

private:
    HCRYPTHASH m_hash = 0;
    HCRYPTPROV m_provider = 0;
};

}  // namespace Crypto
