#include "base/Crypto.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

namespace Crypto {

namespace {

std::wstring SystemText(std::uint32_t code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_FROM_SYSTEM,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0) {
        // CryptoAPI codes that the system table lacks live in advapi32's own message table.
        if (HMODULE advapi = GetModuleHandleW(L"advapi32.dll")) {
            n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                   FORMAT_MESSAGE_FROM_HMODULE,
                               advapi, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        }
    }
    std::wstring result;
    if (n != 0 && text) result.assign(text, n);
    if (text) LocalFree(text);
    return result;
}

// Destructors run between a failed call and the caller's GetLastError; they must not disturb it.
class LastErrorKeeper {
public:
    LastErrorKeeper() : m_error(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(m_error); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD m_error;
};

// The HMAC-SHA1 algorithm handle of the key derivation, opened on first use and kept for the
// process: an algorithm handle may be shared by threads, and opening one per derivation costs more
// than the derivation's own rounds of setup. A failed open is tried again by the next caller.
BCRYPT_ALG_HANDLE HmacSha1Algorithm() {
    static std::mutex mutex;
    static BCRYPT_ALG_HANDLE handle = nullptr;  // kept for the process: see above
    std::lock_guard<std::mutex> lock(mutex);
    if (!handle) {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (BCRYPT_SUCCESS(
                BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
            handle = opened;
    }
    return handle;
}

constexpr DWORD kAes256KeyLength = 32;
constexpr DWORD kAesBlockLength = 16;

// PLAINTEXTKEYBLOB as CryptImportKey reads it: header, key length, key bytes.
struct PlainAes256KeyBlob {
    BLOBHEADER header;
    DWORD keyLength;
    BYTE key[kAes256KeyLength];
};
static_assert(sizeof(PlainAes256KeyBlob) == 12 + kAes256KeyLength, "the blob has no padding");

}  // namespace

Error::Error(const std::wstring& message) : m_message(message) {}

Error::Error(const std::wstring& apiName, std::uint32_t errorCode) {
    std::wostringstream out;
    out << apiName << L", LastError = " << std::showbase << std::hex << errorCode;
    const std::wstring text = SystemText(errorCode);
    if (text.empty())
        out << L", Unknown Error.";
    else
        out << L", " << text;
    m_message = out.str();
}

void AcquireProvider(HCRYPTPROV& provider) {
    provider = 0;
    if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return;
    if (static_cast<HRESULT>(GetLastError()) == NTE_BAD_KEYSET &&
        CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET))
        return;
    const DWORD error = GetLastError();
    provider = 0;
    throw Error(L"CryptAcquireContext", error);
}

void ReleaseProvider(HCRYPTPROV& provider) {
    if (provider != 0) {
        LastErrorKeeper keep;
        CryptReleaseContext(provider, 0);
        provider = 0;
    }
}

HCRYPTPROV ProcessProvider() {
    static std::mutex mutex;
    // Kept for the process and never released: releasing it while the process exits would call into
    // the provider as modules unload, and the system reclaims it anyway.
    static HCRYPTPROV provider = 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (provider == 0) {
        HCRYPTPROV acquired = 0;
        AcquireProvider(acquired);  // throws; the next caller tries again
        provider = acquired;
    }
    return provider;
}

Hash::Hash() {
    const HCRYPTPROV provider = ProcessProvider();
    if (!CryptCreateHash(provider, CALG_SHA_256, 0, 0, &m_hash)) {
        const DWORD error = GetLastError();
        m_hash = 0;
        throw Error(L"CryptCreateHash", error);
    }
}

Hash::~Hash() {
    LastErrorKeeper keep;
    if (m_hash != 0) {
        CryptDestroyHash(m_hash);
        m_hash = 0;
    }
}

Bytes Hash::ComputeHex(const Bytes& input) {
    if (!CryptHashData(m_hash, input.data(), static_cast<DWORD>(input.size()), 0))
        throw Error(L"CryptHashData", GetLastError());
    DWORD length = 0;
    if (!CryptGetHashParam(m_hash, HP_HASHVAL, nullptr, &length, 0))
        throw Error(L"CryptGetHashParam", GetLastError());
    Bytes digest(length);
    if (!CryptGetHashParam(m_hash, HP_HASHVAL, digest.data(), &length, 0))
        throw Error(L"CryptGetHashParam", GetLastError());
    static constexpr char kHex[] = "0123456789ABCDEF";
    Bytes hex;
    hex.reserve(2 * length);
    for (DWORD i = 0; i < length; ++i) {
        hex.push_back(static_cast<unsigned char>(kHex[digest[i] >> 4]));
        hex.push_back(static_cast<unsigned char>(kHex[digest[i] & 0x0F]));
    }
    return hex;
}

AesKey::AesKey(const Bytes& key, const Bytes& iv) {
    const HCRYPTPROV provider = ProcessProvider();
    if (key.size() != kAes256KeyLength) {
        // Never copy other key material into the fixed-size blob.
        throw Error(L"CryptImportKey", static_cast<std::uint32_t>(NTE_BAD_LEN));
    }
    PlainAes256KeyBlob blob{};
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.reserved = 0;
    blob.header.aiKeyAlg = CALG_AES_256;
    blob.keyLength = kAes256KeyLength;
    std::memcpy(blob.key, key.data(), kAes256KeyLength);
    const BOOL imported = CryptImportKey(provider, reinterpret_cast<const BYTE*>(&blob), sizeof(blob), 0, 0, &m_key);
    const DWORD importError = GetLastError();
    SecureZeroMemory(&blob, sizeof(blob));
    if (!imported) {
        m_key = 0;
        throw Error(L"CryptImportKey", importError);
    }
    if (iv.size() < kAesBlockLength) {
        CryptDestroyKey(m_key);
        m_key = 0;
        throw Error(L"CryptSetKeyParam", static_cast<std::uint32_t>(NTE_BAD_LEN));
    }
    if (!CryptSetKeyParam(m_key, KP_IV, iv.data(), 0)) {
        const DWORD error = GetLastError();
        CryptDestroyKey(m_key);
        m_key = 0;
        throw Error(L"CryptSetKeyParam", error);
    }
}

AesKey::~AesKey() {
    LastErrorKeeper keep;
    if (m_key != 0) {
        CryptDestroyKey(m_key);
        m_key = 0;
    }
}

Bytes Encryptor::Encrypt(const Bytes& plaintext) const {
    const std::size_t bufferLength = plaintext.size() / kAesBlockLength * kAesBlockLength + kAesBlockLength;
    Bytes buffer(bufferLength, 0);
    std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
    DWORD dataLength = static_cast<DWORD>(plaintext.size());
    if (!CryptEncrypt(m_key.Handle(), 0, TRUE, 0, buffer.data(), &dataLength, static_cast<DWORD>(bufferLength)))
        throw Error(L"CryptEncrypt", GetLastError());
    return buffer;
}

bool Rfc2898DeriveBytes(const std::string& password, const Bytes& salt, std::int32_t iterations, std::int32_t length,
                        Bytes& output) {
    if (length < 0) return false;
    // The tokens' peers derive with OpenSSL 1.1.1, whose loop runs the first round whatever the count:
    // a count below 1 gives the bytes of one round there, so it does here.
    const ULONGLONG rounds = iterations < 1 ? 1 : static_cast<ULONGLONG>(iterations);
    const BCRYPT_ALG_HANDLE hmacSha1 = HmacSha1Algorithm();
    if (!hmacSha1) return false;
    Bytes derived(static_cast<std::size_t>(length));
    if (length > 0) {
        // CNG wants a buffer even for an empty password or salt.
        UCHAR empty[1] = {0};
        PUCHAR pass = password.empty() ? empty : reinterpret_cast<PUCHAR>(const_cast<char*>(password.data()));
        PUCHAR saltBytes = salt.empty() ? empty : const_cast<PUCHAR>(salt.data());
        if (!BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(hmacSha1, pass, static_cast<ULONG>(password.size()), saltBytes,
                                                  static_cast<ULONG>(salt.size()), rounds, derived.data(),
                                                  static_cast<ULONG>(length), 0)))
            return false;
    }
    output = std::move(derived);
    return true;
}

}  // namespace Crypto
