// Thin CryptoAPI wrapper for SHA-256 digests and AES-256-CBC encryption, plus the PBKDF2-HMAC-SHA1
// derivation of the request-token keys. Every CryptoAPI failure throws Crypto::Error; callers catch
// it at their own boundary.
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

// The verify-only context that every digest and key of the process works on. Acquiring one costs
// far more than the digest of a request, so it is acquired on first use and kept for the process;
// a failed acquisition throws and is tried again by the next caller. A verify-only context holds
// no key container and may be used from any number of threads at once.
HCRYPTPROV ProcessProvider();

// One SHA-256 digest, on the process's context: reading the value finishes the hash, so a second
// ComputeHex throws.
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
};

// An imported AES-256 key with its initialisation vector, on the process's context. The cipher mode
// and padding stay at the provider's defaults for block ciphers: CBC and PKCS#7.
class AesKey {
public:
    // The key must hold exactly 32 bytes ("CryptImportKey" otherwise) and the vector at least 16
    // ("CryptSetKeyParam" otherwise); only the first 16 bytes of the vector are used.
    AesKey(const Bytes& key, const Bytes& iv);
    ~AesKey();
    AesKey(const AesKey&) = delete;
    AesKey& operator=(const AesKey&) = delete;

    HCRYPTKEY Handle() const noexcept { return m_key; }

private:
    HCRYPTKEY m_key = 0;
};

// Encrypts with a key that must outlive it.
class Encryptor {
public:
    explicit Encryptor(const AesKey& key) : m_key(key) {}

    // Always whole 16-byte blocks: the last one carries the padding, a full block of it when the
    // plaintext is already a multiple of 16.
    Bytes Encrypt(const Bytes& plaintext) const;

private:
    const AesKey& m_key;
};

// PBKDF2 with HMAC-SHA1, on an HMAC-SHA1 algorithm handle opened once for the process. On success
// `output` holds exactly `length` bytes; on failure it is left as it was. Never throws.
bool Rfc2898DeriveBytes(const std::string& password, const Bytes& salt, std::int32_t iterations, std::int32_t length,
                        Bytes& output);

}  // namespace Crypto
