/*
 * Scrambles a byte block and describes it in a header, and reverses this after checking the
 * header. Both directions start a fresh cipher from the same key, so their byte streams line up.
 * The digest covers the scrambled bytes, so a damaged pair is rejected before it is unscrambled.
 */
#include "Logging/ObfuscatedIniPair.h"

#include "Logging/ObfuscationCipher.h"
#include "Logging/ObfuscatedRegKey.h"

#include <cstring>
#include <string_view>

namespace Ostrel {

namespace {

ObfuscationCipher IniCipher() {
    const std::string_view key = IniObfuscationKey();
    return ObfuscationCipher(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), 1);
}

}  // namespace

// A null or empty plain block fails in Scramble and ends as kScrambleFailed. The header is filled
// only after every step has succeeded, though data may already be overwritten.
LONG BuildIniPair(const void* plain, DWORD length, std::uint32_t type, unsigned char* data, DWORD capacity,
                  IniPairHeader* header) {
    if (capacity < length || !header) return ERROR_INVALID_PARAMETER;
    ObfuscationCipher cipher = IniCipher();
    if (!cipher.Scramble(static_cast<const unsigned char*>(plain), data, length)) {
        return obfuscated_blob::kScrambleFailed;
    }
    IniPairHeader built = {};
    std::memcpy(built.magic, obfuscated_blob::kMagic, 4);
    built.version = 1;
    built.length = length;
    built.type = type;
    built.scrambled = 1;
    if (!Md5(data, length, built.digest)) return obfuscated_blob::kScrambleFailed;
    *header = built;
    return ERROR_SUCCESS;
}

LONG OpenIniPair(const unsigned char* data, DWORD length, void* plain, DWORD capacity, const IniPairHeader& header) {
    if (!data && length != 0) return ERROR_INVALID_DATA;
    unsigned char digest[16];
    if (!Md5(data, length, digest)) return obfuscated_blob::kUnscrambleFailed;
    if (std::memcmp(digest, header.digest, 16) != 0 || length != header.length ||
        std::memcmp(header.magic, obfuscated_blob::kMagic, 4) != 0) {
        return ERROR_INVALID_DATA;
    }
    // A null buffer asks for the checks alone; with a buffer, zero-length data ends as
    // kUnscrambleFailed.
    if (!plain) return ERROR_SUCCESS;
    if (capacity < length) return ERROR_MORE_DATA;
    ObfuscationCipher cipher = IniCipher();
    if (!cipher.Unscramble(data, static_cast<unsigned char*>(plain), length)) return obfuscated_blob::kUnscrambleFailed;
    return ERROR_SUCCESS;
}

}  // namespace Ostrel
