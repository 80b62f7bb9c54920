// The scrambled INI pair: a 36-byte header under "_" + key and the scrambled data under the key
// itself, both stored as hexadecimal text by WritePrivateProfileStructW.
//
// Obfuscation of a stored format shared with other products, not protection (see
// ObfuscationCipher.h); the digest only detects damaged or hand-edited values.
#pragma once

#include <windows.h>

#include <cstdint>

namespace Ostrel {

struct IniPairHeader {
    char magic[4];               // "TVRG"
    std::uint32_t version;       // 1
    std::uint32_t length;        // number of data bytes
    std::uint32_t type;          // kIniPairText or kIniPairInteger
    std::uint32_t scrambled;     // 1
    unsigned char digest[16];    // MD5 of the scrambled data bytes
};
static_assert(sizeof(IniPairHeader) == 36, "the header is stored byte for byte");

constexpr std::uint32_t kIniPairText = 1;
constexpr std::uint32_t kIniPairInteger = 4;

// Scrambles `length` plain bytes into `data` (capacity at least `length`) and fills the header.
LONG BuildIniPair(const void* plain, DWORD length, std::uint32_t type, unsigned char* data, DWORD capacity,
                  IniPairHeader* header);
// Checks digest, length and magic of a pair; with a `plain` buffer also unscrambles the data.
// Version and scrambled flag are the reader's to check.
LONG OpenIniPair(const unsigned char* data, DWORD length, void* plain, DWORD capacity, const IniPairHeader& header);

}  // namespace Ostrel
