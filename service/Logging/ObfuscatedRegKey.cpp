/*
 * Turns registry values into self-describing scrambled blobs and back. Writing converts text to
 * UTF-8, has Build wrap the bytes with the caller's type and a digest, and stores the result as
 * REG_BINARY. Reading goes through ReadStored, which fetches the raw value and lets Open check it,
 * once to learn type and length and once for the data. Text is then converted back to UTF-16, so
 * the size reported to the caller differs from the stored length.
 */
#include "Logging/ObfuscatedRegKey.h"

#include "Logging/ObfuscationCipher.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Ostrel {

namespace {

// Blob layout by byte offset: magic 0, version 4, data length 8, value type 12, digest 16 to 31,
// scrambled data from 32.
constexpr DWORD kDigestOffset = 16;
// With the 32-byte header, a value of up to 224 plain bytes is fetched in a single read.
constexpr DWORD kFirstReadSize = 256;

// Assembles the number byte by byte, so the stored order is fixed and the pointer needs no
// alignment: 2C 01 00 00 gives 300.
DWORD ReadLe32(const unsigned char* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

void WriteLe32(unsigned char* p, DWORD value) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(value >> (8 * k));
}

// Values are stored under the name in the ANSI code page, with the ANSI registry functions.
LONG ToAnsiName(const wchar_t* name, std::string& ansi) {
    // The length -1 makes the count include the terminator, so the string ends with an extra zero
    // character; callers pass it on through c_str().
    const int bytes = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return static_cast<LONG>(GetLastError());
    ansi.resize(static_cast<std::size_t>(bytes));
    if (WideCharToMultiByte(CP_ACP, 0, name, -1, ansi.data(), bytes, nullptr, nullptr) <= 0) {
        return static_cast<LONG>(GetLastError());
    }
    return ERROR_SUCCESS;
}

// One UTF-16 string (without terminator) appended to `out` as UTF-8 with its zero byte.
LONG AppendUtf8(const wchar_t* text, int length, std::vector<unsigned char>& out) {
    const std::size_t start = out.size();
    // The conversion call treats a zero length as an error, so an empty string is written directly
    // as its zero byte.
    if (length == 0) {
        out.push_back(0);
        return ERROR_SUCCESS;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return static_cast<LONG>(GetLastError());
    // An explicit input length yields no terminator, hence one byte more than the count.
    out.resize(start + static_cast<std::size_t>(bytes) + 1);
    if (WideCharToMultiByte(CP_UTF8, 0, text, length, reinterpret_cast<char*>(out.data() + start), bytes, nullptr,
                            nullptr) <= 0) {
        return static_cast<LONG>(GetLastError());
    }
    out.back() = 0;
    return ERROR_SUCCESS;
}

// One UTF-8 string appended to `out` as UTF-16 with its terminator.
LONG AppendUtf16(const unsigned char* text, std::size_t length, std::wstring& out) {
    // Empty text skips the conversion, which would fail on a zero length, and adds only the
    // terminator.
    if (length > 0) {
        const char* utf8 = reinterpret_cast<const char*>(text);
        const int chars = MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(length), nullptr, 0);
        if (chars <= 0) return static_cast<LONG>(GetLastError());
        const std::size_t start = out.size();
        out.resize(start + static_cast<std::size_t>(chars));
        if (MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(length), out.data() + start, chars) <= 0) {
            return static_cast<LONG>(GetLastError());
        }
    }
    out.push_back(L'\0');
    return ERROR_SUCCESS;
}

// Reads the stored blob of `name`; `size` and `plain` as in obfuscated_blob::Open.
LONG ReadStored(HKEY key, const char* name, DWORD* valueType, unsigned char* plain, DWORD* size) {
    std::vector<unsigned char> raw;
    DWORD registryType = REG_NONE;
    DWORD rawSize = kFirstReadSize;
    // Starting with ERROR_MORE_DATA lets the loop run its first round. Each such answer also
    // leaves the needed size in rawSize: a 1000-byte blob fails with 256, then is read with 1000.
    // If four rounds do not suffice, the caller gets ERROR_MORE_DATA.
    LONG result = ERROR_MORE_DATA;
    try {
        // The value may grow between the size answer and the next read; a few rounds settle it.
        for (int attempt = 0; attempt < 4 && result == ERROR_MORE_DATA; ++attempt) {
            raw.resize(rawSize);
            result = RegQueryValueExA(key, name, nullptr, &registryType, raw.data(), &rawSize);
        }
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    if (result != ERROR_SUCCESS) return result;
    if (registryType != REG_BINARY) return ERROR_INVALID_DATA;
    // The buffer can be larger than the value, so rawSize and not raw.size() tells where the blob
    // ends.
    return obfuscated_blob::Open(RegistryObfuscationKey(), raw.data(), rawSize, valueType, plain, size);
}

}  // namespace

namespace obfuscated_blob {

LONG Build(std::string_view key, DWORD valueType, const void* plain, DWORD length, unsigned char* blob,
           DWORD capacity) {
    // The sum is formed in 64 bits: a length of 0xFFFFFFF0 plus 32 would wrap to 16 in a DWORD and
    // pass the check.
    if (!blob || static_cast<unsigned long long>(length) + kHeaderSize > capacity) return ERROR_INSUFFICIENT_BUFFER;
    ObfuscationCipher cipher(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), 1);
    if (!cipher.Scramble(static_cast<const unsigned char*>(plain), blob + kHeaderSize, length)) {
        return kScrambleFailed;
    }
    std::memcpy(blob, kMagic, 4);
    WriteLe32(blob + 4, 1);
    WriteLe32(blob + 8, length);
    WriteLe32(blob + 12, valueType);
    // The digest covers header and data with its own field zeroed, so all other fields must be
    // final before this point. Open repeats the same zeroing.
    std::memset(blob + kDigestOffset, 0, 16);
    unsigned char digest[16];
    if (!Md5(blob, length + kHeaderSize, digest)) return kScrambleFailed;
    std::memcpy(blob + kDigestOffset, digest, 16);
    return ERROR_SUCCESS;
}

// Type and size are handed out only after digest, length and magic have matched, so a rejected
// blob leaves the caller's variables unchanged. ERROR_MORE_DATA, by contrast, comes with both of
// them set.
LONG Open(std::string_view key, const unsigned char* blob, DWORD blobSize, DWORD* valueType, void* plain,
          DWORD* plainSize) {
    if (!blob || blobSize < kHeaderSize) return ERROR_INVALID_DATA;
    std::vector<unsigned char> zeroed;
    try {
        // The digest field has to be zero while hashing and the caller's blob is read-only, so the
        // work is done on a copy.
        zeroed.assign(blob, blob + blobSize);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    std::memset(zeroed.data() + kDigestOffset, 0, 16);
    unsigned char digest[16];
    if (!Md5(zeroed.data(), zeroed.size(), digest)) return kUnscrambleFailed;
    const DWORD length = ReadLe32(blob + 8);
    // The version field is not checked: readers accept any.
    if (std::memcmp(digest, blob + kDigestOffset, 16) != 0 ||
        static_cast<unsigned long long>(length) + kHeaderSize != blobSize || std::memcmp(blob, kMagic, 4) != 0) {
        return ERROR_INVALID_DATA;
    }
    if (valueType) *valueType = ReadLe32(blob + 12);
    if (!plainSize) return ERROR_SUCCESS;
    // The same variable carries the capacity in and the length out, so the capacity is saved
    // before it is overwritten.
    const DWORD capacity = *plainSize;
    *plainSize = length;
    if (!plain) return ERROR_SUCCESS;
    if (capacity < length) return ERROR_MORE_DATA;
    ObfuscationCipher cipher(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), 1);
    if (!cipher.Unscramble(blob + kHeaderSize, static_cast<unsigned char*>(plain), length)) return kUnscrambleFailed;
    return ERROR_SUCCESS;
}

}  // namespace obfuscated_blob

LONG CObfuscatedRegKeyImpl::SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    if (!data || size == 0) return ERROR_INVALID_PARAMETER;
    std::vector<unsigned char> plain;
    try {
        if (type == REG_SZ) {
            // The text up to its terminator, as UTF-8 with the zero byte.
            const wchar_t* text = static_cast<const wchar_t*>(data);
            // REG_SZ text is measured by its terminator and not by size, so the caller must pass
            // terminated text. An empty string still gives one byte, and "ab" gives three, which
            // makes a 35-byte blob.
            const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
            if (bytes <= 0) return ERROR_INVALID_PARAMETER;
            plain.resize(static_cast<std::size_t>(bytes));
            if (WideCharToMultiByte(CP_UTF8, 0, text, -1, reinterpret_cast<char*>(plain.data()), bytes, nullptr,
                                    nullptr) <= 0) {
                return ERROR_INVALID_PARAMETER;
            }
        } else if (type == REG_MULTI_SZ) {
            // Each string with its zero byte, then one more; the walk never leaves the caller's bytes.
            const wchar_t* list = static_cast<const wchar_t*>(data);
            const std::size_t chars = size / sizeof(wchar_t);
            std::size_t pos = 0;
            plain.reserve(size);
            // For "a", "bc" and the closing zero (6 units, 12 bytes) the walk visits positions 0
            // and 2, stops at 5 and yields 6 bytes. An empty string ends the list, and an empty
            // list becomes a single zero byte.
            while (pos < chars && list[pos] != L'\0') {
                std::size_t length = 0;
                while (pos + length < chars && list[pos + length] != L'\0') ++length;
                const LONG converted = AppendUtf8(list + pos, static_cast<int>(length), plain);
                if (converted != ERROR_SUCCESS) return converted;
                pos += length + 1;
            }
            plain.push_back(0);
        } else {
            // Other types, REG_EXPAND_SZ included, are stored byte for byte, and QueryValue
            // returns them the same way.
            const unsigned char* bytes = static_cast<const unsigned char*>(data);
            plain.assign(bytes, bytes + size);
        }
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }

    const DWORD length = static_cast<DWORD>(plain.size());
    std::vector<unsigned char> blob(static_cast<std::size_t>(length) + obfuscated_blob::kHeaderSize);
    LONG result = obfuscated_blob::Build(RegistryObfuscationKey(), type, plain.data(), length, blob.data(),
                                         static_cast<DWORD>(blob.size()));
    if (result != ERROR_SUCCESS) return result;
    std::string ansiName;
    // A null name stays null and addresses the key's default value.
    if (name) {
        result = ToAnsiName(name, ansiName);
        if (result != ERROR_SUCCESS) return result;
    }
    return RegSetValueExA(Handle(), name ? ansiName.c_str() : nullptr, 0, REG_BINARY, blob.data(),
                          static_cast<DWORD>(blob.size()));
}

// Reads the value twice, since the plain length is known only after the first blob has been
// checked. Without size only the type is reported and data is ignored; with size but no data the
// call still unscrambles and converts, because the UTF-16 size cannot be told from the UTF-8
// length.
LONG CObfuscatedRegKeyImpl::QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* size) {
    if (!type && !size) return ERROR_INVALID_PARAMETER;
    const DWORD capacity = size ? *size : 0;
    std::string ansiName;
    if (name) {
        const LONG converted = ToAnsiName(name, ansiName);
        if (converted != ERROR_SUCCESS) return converted;
    }
    const char* storedName = name ? ansiName.c_str() : nullptr;

    // First pass: the value type and the plain length.
    DWORD valueType = REG_NONE;
    DWORD length = 0;
    LONG result = ReadStored(Handle(), storedName, &valueType, nullptr, size ? &length : nullptr);
    if (result != ERROR_SUCCESS) return result;
    if (type) *type = valueType;
    if (!size) return ERROR_SUCCESS;
    if (length == 0) return obfuscated_blob::kUnscrambleFailed;  // no data to unscramble

    std::vector<unsigned char> plain;
    try {
        plain.resize(length);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    // The value may have changed since the first pass. A longer one fails here with
    // ERROR_MORE_DATA, a shorter one lowers length, and the type is taken afresh; from here on
    // length counts, not plain.size().
    result = ReadStored(Handle(), storedName, &valueType, plain.data(), &length);
    if (result != ERROR_SUCCESS) return result;
    if (type) *type = valueType;

    if (valueType == REG_SZ || valueType == REG_MULTI_SZ) {
        std::wstring text;
        try {
            std::size_t pos = 0;
            if (valueType == REG_SZ) {
                // The search for the zero byte is bounded by length, so text stored without one
                // still ends there and gets a terminator.
                result = AppendUtf16(plain.data(), strnlen(reinterpret_cast<const char*>(plain.data()), length),
                                     text);
            } else {
                // Mirrors the walk in SetValue: each piece gets its own terminator and the list
                // one more, so the 6 bytes of "a" and "bc" become 12 bytes again.
                while (result == ERROR_SUCCESS && pos < length && plain[pos] != 0) {
                    const std::size_t piece = strnlen(reinterpret_cast<const char*>(plain.data() + pos), length - pos);
                    result = AppendUtf16(plain.data() + pos, piece, text);
                    pos += piece + 1;
                }
                text.push_back(L'\0');
            }
        } catch (const std::bad_alloc&) {
            return ERROR_OUTOFMEMORY;
        }
        if (result != ERROR_SUCCESS) return result;
        const DWORD needed = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        *size = needed;
        if (!data) return ERROR_SUCCESS;
        if (capacity < needed) {
            // A multi-string buffer that is too small is zeroed over its full capacity; for the
            // other types it stays as it was. The needed size is already in *size for a second
            // call.
            if (valueType == REG_MULTI_SZ) std::memset(data, 0, capacity);
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, text.data(), needed);
        return ERROR_SUCCESS;
    }

    *size = length;
    if (!data) return ERROR_SUCCESS;
    if (capacity < length) return ERROR_MORE_DATA;
    std::memcpy(data, plain.data(), length);
    return ERROR_SUCCESS;
}

// Installs the blob implementation in the base class, which is all that sets this key apart from a
// plain one.
CObfuscatedRegKey::CObfuscatedRegKey() : CRegKey(std::make_shared<CObfuscatedRegKeyImpl>()) {}

}  // namespace Ostrel
