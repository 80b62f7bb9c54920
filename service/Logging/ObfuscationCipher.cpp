/*
 * Provides a keyed byte scrambler with plaintext feedback, its build-time keys, and an MD5 helper
 * on the Windows CryptoAPI. The constructor shuffles a 256-entry table from the key, and NextByte
 * draws the stream from it that Scramble and Unscramble mix into the data. Table position and
 * feedback carry over from call to call, so data must be unscrambled by an object with the same
 * key and depth, starting at the same stream position.
 */
#include "Logging/ObfuscationCipher.h"

#include <windows.h>
#include <wincrypt.h>

#include <climits>

// The keys come from the build settings QEL_REGISTRY_OBFUSCATION_KEY, QEL_INI_OBFUSCATION_KEY and
// QEL_DEFAULT_OBFUSCATION_KEY (service/Logging/CMakeLists.txt).
#if !defined(QEL_REGISTRY_OBFUSCATION_KEY) || !defined(QEL_INI_OBFUSCATION_KEY) || \
    !defined(QEL_DEFAULT_OBFUSCATION_KEY)
#error "the obfuscation keys are build settings and must be defined"
#endif

namespace Ostrel {

namespace {

// Expects 38 characters: braces at 0 and 37, hyphens at 9, 14, 19 and 24, hex digits elsewhere.
// The size test comes first because front, back and the indexing rely on it.
constexpr bool IsBracedGuidText(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t k = 1; k < 37; ++k) {
        const char c = text[k];
        const bool hyphen = k == 9 || k == 14 || k == 19 || k == 24;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphen ? c != '-' : !hex) return false;
    }
    return true;
}

constexpr std::string_view kRegistryObfuscationKey = QEL_REGISTRY_OBFUSCATION_KEY;
constexpr std::string_view kIniObfuscationKey = QEL_INI_OBFUSCATION_KEY;
constexpr std::string_view kDefaultObfuscationKey = QEL_DEFAULT_OBFUSCATION_KEY;
// A malformed key setting stops the build here.
static_assert(IsBracedGuidText(kRegistryObfuscationKey), "registry obfuscation key: braced GUID text");
static_assert(IsBracedGuidText(kIniObfuscationKey), "INI obfuscation key: braced GUID text");
static_assert(IsBracedGuidText(kDefaultObfuscationKey), "default obfuscation key: braced GUID text");

class CryptProvider {
public:
    // Hashing needs no stored keys, so CRYPT_VERIFYCONTEXT avoids opening a key container. A
    // handle of 0 marks failure.
    CryptProvider() {
        if (!CryptAcquireContextW(&handle_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) handle_ = 0;
    }
    ~CryptProvider() {
        if (handle_) {
            // Releasing may change the thread's last error, so the value left by an earlier failed
            // call is put back afterwards.
            const DWORD lastError = GetLastError();
            CryptReleaseContext(handle_, 0);
            SetLastError(lastError);
        }
    }
    CryptProvider(const CryptProvider&) = delete;
    CryptProvider& operator=(const CryptProvider&) = delete;
    HCRYPTPROV get() const { return handle_; }

private:
    HCRYPTPROV handle_ = 0;
};

class CryptHash {
public:
    CryptHash(HCRYPTPROV provider, ALG_ID algorithm) {
        if (!CryptCreateHash(provider, algorithm, 0, 0, &handle_)) handle_ = 0;
    }
    ~CryptHash() {
        if (handle_) {
            const DWORD lastError = GetLastError();
            CryptDestroyHash(handle_);
            SetLastError(lastError);
        }
    }
    CryptHash(const CryptHash&) = delete;
    CryptHash& operator=(const CryptHash&) = delete;
    HCRYPTHASH get() const { return handle_; }

private:
    HCRYPTHASH handle_ = 0;
};

}  // namespace

// The views refer to compile-time text, so they stay valid for the whole run.
std::string_view RegistryObfuscationKey() { return kRegistryObfuscationKey; }
std::string_view IniObfuscationKey() { return kIniObfuscationKey; }
std::string_view DefaultObfuscationKey() { return kDefaultObfuscationKey; }

// Depth is the number of stream byte pairs mixed into each data byte; values below 1 count as 1. A
// missing key is replaced by the default one.
ObfuscationCipher::ObfuscationCipher(const unsigned char* key, int keyLength, int depth)
    : state_(std::make_unique<State>()), depth_(depth > 1 ? depth : 1), depthMinusOne_(depth_ - 1) {
    if (depth_ <= kInlineDepth) {
        firstBytes_ = inlineScratch_[0];
        secondBytes_ = inlineScratch_[1];
    } else {
        heapScratch_ = std::make_unique<unsigned char[]>(2 * static_cast<std::size_t>(depth_));
        firstBytes_ = heapScratch_.get();
        secondBytes_ = heapScratch_.get() + depth_;
    }
    if (!key || keyLength < 1) {
        key = reinterpret_cast<const unsigned char*>(kDefaultObfuscationKey.data());
        keyLength = static_cast<int>(kDefaultObfuscationKey.size());
    }
    State& st = *state_;
    for (int k = 0; k < 256; ++k) st.s[k] = static_cast<unsigned char>(k);
    std::uint32_t j = 0;
    for (int k = 0; k < 256; ++k) {
        // A key shorter than 256 bytes repeats: with 38 characters, k = 38 uses key[0] again.
        j = (j + st.s[k] + key[k % keyLength]) & 0xFF;
        const unsigned char t = st.s[k];
        st.s[k] = st.s[j];
        st.s[j] = t;
    }
    st.i = 0;
    st.j = 0;
    // Must be set before the next line, as NextByte returns 0 until then. The first stream byte
    // becomes the starting feedback, so data begins with the second.
    st.initialised = true;
    initialFeedback_ = NextByte();
    feedback_ = initialFeedback_;
}

ObfuscationCipher::~ObfuscationCipher() = default;

// Points the scratch pointers back at the inline arrays, since the heap block is gone. Without
// state, Scramble and Unscramble return false from then on.
void ObfuscationCipher::Release() {
    state_.reset();
    heapScratch_.reset();
    firstBytes_ = inlineScratch_[0];
    secondBytes_ = inlineScratch_[1];
    depth_ = 1;
    depthMinusOne_ = 0;
}

unsigned char ObfuscationCipher::NextByte() {
    if (!state_ || !state_->initialised) return 0;
    State& st = *state_;
    st.i = (st.i + 1) & 0xFF;
    st.j = (st.j + st.s[st.i]) & 0xFF;
    const unsigned char t = st.s[st.i];
    st.s[st.i] = st.s[st.j];
    st.s[st.j] = t;
    st.lastSwapped[0] = st.s[st.i];
    st.lastSwapped[1] = st.s[st.j];
    // The sum wraps to the table size: entries 200 and 100 give 300, so s[44] is returned.
    return st.s[(st.s[st.i] + st.s[st.j]) & 0xFF];
}

// Each byte uses up two stream bytes per depth level. With feedback 0x10, plain 0x41, a = 0x22 and
// b = 0xF0, the feedback becomes 0x51, the XOR gives 0x73 and the sum wraps to 0x63. Source and
// destination may be the same buffer.
bool ObfuscationCipher::Scramble(const unsigned char* source, unsigned char* destination, std::size_t length) {
    if (!source || !destination || length == 0 || !state_) return false;
    for (std::size_t k = 0; k < length; ++k) {
        feedback_ ^= source[k];
        const unsigned char a = NextByte();
        const unsigned char b = NextByte();
        unsigned char c = static_cast<unsigned char>((a ^ feedback_) + b);
        for (int round = 0; round < depthMinusOne_; ++round) {
            const unsigned char d = NextByte();
            c ^= d;
            const unsigned char e = NextByte();
            c = static_cast<unsigned char>(c + e);
        }
        destination[k] = c;
    }
    return true;
}

bool ObfuscationCipher::Unscramble(const unsigned char* source, unsigned char* destination, std::size_t length) {
    if (!source || !destination || length == 0 || !state_) return false;
    for (std::size_t k = 0; k < length; ++k) {
        // The pairs are drawn in the order Scramble drew them but must be undone last to first, so
        // they are collected beforehand.
        for (int pair = 0; pair < depth_; ++pair) {
            firstBytes_[pair] = NextByte();
            secondBytes_[pair] = NextByte();
        }
        unsigned char c = source[k];
        for (int pair = depthMinusOne_; pair >= 1; --pair) {
            c = static_cast<unsigned char>(static_cast<unsigned char>(c - secondBytes_[pair]) ^ firstBytes_[pair]);
        }
        // Continuing the example: 0x63 - 0xF0 wraps to 0x73, XOR 0x22 and 0x10 gives 0x41. The
        // feedback then takes in the plain byte and matches the scrambling side again.
        const unsigned char p =
            static_cast<unsigned char>(firstBytes_[0] ^ feedback_ ^ static_cast<unsigned char>(c - secondBytes_[0]));
        destination[k] = p;
        feedback_ ^= p;
    }
    return true;
}

bool Md5(const void* data, std::size_t length, unsigned char digest[16]) {
    // CryptHashData takes a 32-bit length, hence the upper limit. Empty input is accepted, even
    // with a null pointer, and gives the digest of no data.
    if (!digest || (!data && length != 0) || length > UINT_MAX) return false;
    CryptProvider provider;
    if (!provider.get()) return false;
    // Declared after the provider, so it is destroyed first, while the provider is still open.
    CryptHash hash(provider.get(), CALG_MD5);
    if (!hash.get()) return false;
    if (length != 0 && !CryptHashData(hash.get(), static_cast<const BYTE*>(data), static_cast<DWORD>(length), 0)) {
        return false;
    }
    DWORD size = 16;
    return CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &size, 0) && size == 16;
}

}  // namespace Ostrel
