// The byte-stream scrambling shared by the scrambled registry values and INI pairs, its three
// obfuscation keys and the MD5 digest that guards the stored bytes.
//
// This is obfuscation of a stored format, not protection: the keys are fixed build settings that
// every product reading these values shares, so anyone with the binaries can undo it. The digest
// detects damaged or hand-edited values; it does not authenticate them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace Ostrel {

// The obfuscation keys, each the 38 ASCII bytes of a braced GUID text. They belong to the stored
// format: values written with one key can be read back only with the same key.
std::string_view RegistryObfuscationKey();
std::string_view IniObfuscationKey();
std::string_view DefaultObfuscationKey();  // used when a cipher is built without a key

// An RC4-style keystream with a running feedback byte. One object serves one scramble or one
// unscramble run over one buffer.
class ObfuscationCipher {
public:
    // `depth` below 1 counts as 1; a null key or a length below 1 takes the default key.
    ObfuscationCipher(const unsigned char* key, int keyLength, int depth = 1);
    ObfuscationCipher(const ObfuscationCipher&) = delete;
    ObfuscationCipher& operator=(const ObfuscationCipher&) = delete;
    ~ObfuscationCipher();

    // False, writing nothing, for a null buffer or a length of 0 (also after Release).
    bool Scramble(const unsigned char* source, unsigned char* destination, std::size_t length);
    bool Unscramble(const unsigned char* source, unsigned char* destination, std::size_t length);
    void Release();

private:
    struct State {
        bool initialised = false;
        std::uint32_t i = 0;
        std::uint32_t j = 0;
        unsigned char s[256] = {};
        unsigned char lastSwapped[2] = {};
    };
    static constexpr int kInlineDepth = 5;

    unsigned char NextByte();

    std::unique_ptr<State> state_;
    int depth_;
    int depthMinusOne_;
    unsigned char inlineScratch_[2][kInlineDepth] = {};
    std::unique_ptr<unsigned char[]> heapScratch_;
    unsigned char* firstBytes_;
    unsigned char* secondBytes_;
    unsigned char initialFeedback_ = 0;
    unsigned char feedback_ = 0;
};

// MD5 (RFC 1321) of `length` bytes through the CryptoAPI; false when the provider fails.
bool Md5(const void* data, std::size_t length, unsigned char digest[16]);

}  // namespace Ostrel
