/*
 * Computes SHA-256 digests through CryptoAPI and turns its failures into exceptions with readable
 * text. A Hash object acquires a provider and a hash handle when constructed, and releases both
 * when destroyed. Error codes are read right after the failing call, before cleanup can overwrite
 * them.
 */
#include "Crypto.h"

#include <sstream>

namespace Crypto {

namespace {

std::wstring SystemText(std::uint32_t code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function stores a buffer address in text, hence the cast and the
    // LocalFree below. IGNORE_INSERTS is needed because no insert arguments are passed.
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

}  // namespace

Error::Error(const std::wstring& message) : m_message(message) {}

Error::Error(const std::wstring& apiName, std::uint32_t errorCode) {
    std::wostringstream out;
    // Code 5 appears as "LastError = 0x5", followed by the system text if there is any.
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
    // A missing key container gets one more try that creates it; other errors go straight to the
    // throw.
    if (static_cast<HRESULT>(GetLastError()) == NTE_BAD_KEYSET &&
        CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET))
        return;
    const DWORD error = GetLastError();
    provider = 0;
    throw Error(L"CryptAcquireContext", error);
}

void ReleaseProvider(HCRYPTPROV& provider) {
    if (provider != 0) {
        CryptReleaseContext(provider, 0);
        provider = 0;
    }
}

Hash::Hash() {
    AcquireProvider(m_provider);
    if (!CryptCreateHash(m_provider, CALG_SHA_256, 0, 0, &m_hash)) {
        // Saved before the release, which may change the last error. The destructor does not run
        // when a constructor throws, so the provider has to be released here.
        const DWORD error = GetLastError();
        m_hash = 0;
        ReleaseProvider(m_provider);
        throw Error(L"CryptCreateHash", error);
    }
}

Hash::~Hash() {
    if (m_hash != 0) {
        // The hash belongs to the provider, so it is destroyed first.
        CryptDestroyHash(m_hash);
        m_hash = 0;
    }
    ReleaseProvider(m_provider);
}

Bytes Hash::ComputeHex(const Bytes& input) {
    if (!CryptHashData(m_hash, input.data(), static_cast<DWORD>(input.size()), 0))
        throw Error(L"CryptHashData", GetLastError());
    DWORD length = 0;
    // With a null buffer the call only reports the size: 32 bytes for SHA-256, which become 64
    // characters.
    if (!CryptGetHashParam(m_hash, HP_HASHVAL, nullptr, &length, 0))
        throw Error(L"CryptGetHashParam", GetLastError());
    Bytes digest(length);
    if (!CryptGetHashParam(m_hash, HP_HASHVAL, digest.data(), &length, 0))
        throw Error(L"CryptGetHashParam", GetLastError());
    static constexpr char kHex[] = "0123456789ABCDEF";
    Bytes hex;
    hex.reserve(2 * length);
    for (DWORD i = 0; i < length; ++i) {
        // The high half goes first: 0xAF gives index 10, "A", then index 15, "F".
        hex.push_back(static_cast<unsigned char>(kHex[digest[i] >> 4]));
        hex.push_back(static_cast<unsigned char>(kHex[digest[i] & 0x0F]));
    }
    return hex;
}

}  // namespace Crypto
