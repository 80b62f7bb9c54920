// Registry key object whose values are stored scrambled: every value becomes one REG_BINARY blob
// ("TVRG" header, MD5 digest, scrambled data) that records the caller's own value type.
//
// Obfuscation of a stored format shared with other products, not protection (see
// ObfuscationCipher.h). A value that fails any check of its blob reads as ERROR_INVALID_DATA.
#pragma once

#include "Logging/RegKey.h"

#include <windows.h>

#include <string_view>

namespace Ostrel {

// Replaces only the two raw operations, so every typed operation of the plain implementation reads
// and writes blobs, and its type checks see the type recorded in the blob.
class CObfuscatedRegKeyImpl : public internal::CRegKeyImpl {
public:
    // On success `size` is the value's size as the caller sees it: UTF-16 bytes for REG_SZ and
    // REG_MULTI_SZ, the plain data length otherwise.
    LONG QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* size) override;
    LONG SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size) override;
};

class CObfuscatedRegKey : public CRegKey {
public:
    CObfuscatedRegKey();
};

// The blob format, exposed for the tests and for tools that check stored values.
namespace obfuscated_blob {

constexpr DWORD kHeaderSize = 32;
constexpr char kMagic[4] = {'T', 'V', 'R', 'G'};
constexpr LONG kScrambleFailed = 6000;
constexpr LONG kUnscrambleFailed = 6001;

// Writes the n + 32 byte blob of `length` plain bytes into `blob`.
LONG Build(std::string_view key, DWORD valueType, const void* plain, DWORD length, unsigned char* blob,
           DWORD capacity);
// Checks a stored blob and unscrambles its data. `plainSize` is the capacity in, the data length out
// (set even when the capacity is too small); a null `plain` only reports type and length.
LONG Open(std::string_view key, const unsigned char* blob, DWORD blobSize, DWORD* valueType, void* plain,
          DWORD* plainSize);

}  // namespace obfuscated_blob

}  // namespace Ostrel
