/*
 * Finds one string of a version resource by walking its nested blocks in place: root,
 * StringFileInfo, string table, string. Each block starts with a 6-byte header, whose first two
 * words give its length and value length, followed by a UTF-16 key. Each level passes the next an
 * end offset, and offsets are checked against it before a load. The Search result steers the way
 * back up: NotFound lets the outer loops try the next sibling, while Found and Rejected end the
 * query.
 */
#include "validation/core/VersionResource.h"

#include "validation/core/BoundedText.h"
#include "validation/core/ByteSource.h"
#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;

// Rounds up to a multiple of 4 and keeps one that already is: 30 becomes 32, 32 stays 32. Offsets
// count from the start of the block.
uint32_t Align4(uint32_t offset)
{
    return (offset + 3) & ~3u;
}

// The NUL-terminated key at `at`, within `end`: its length in units, or -1 without terminator.
int64_t KeyLength(const uint8_t* block, uint32_t at, uint32_t end)
{
    // Both bytes of a unit must lie before `end`: with `at` 6 and `end` 9 only the unit at 6 is
    // read.
    for (uint32_t i = at; i + 1 < end; i += 2) {
        if (Load16(block + i) == 0)
            return (i - at) / 2;
    }
    return -1;
}

// True when the terminated key at `at` is exactly `text` (ASCII).
bool KeyIs(const uint8_t* block, uint32_t at, uint32_t end, const char* text)
{
    uint32_t i = 0;
    for (; text[i]; ++i) {
        if (at + 2 * i + 1 >= end || Load16(block + at + 2 * i) != static_cast<uint8_t>(text[i]))
            return false;
    }
    // The terminator must follow at once, or a longer key that merely begins with `text` would
    // match.
    return at + 2 * i + 1 < end && Load16(block + at + 2 * i) == 0;
}

// NotFound also answers an entry whose lengths do not add up, so a later string table still gets
// its turn.
enum class Search { Found, NotFound, Rejected };

// The strings of one table, between `at` and `end`.
Search SearchStrings(const uint8_t* block, uint32_t at, uint32_t end, const Utf16Unit* keyName,
                     uint32_t* inOutLength, uint32_t capacity, Utf16Unit* buffer)
{
    while (uint64_t{at} + 6 <= end) {
        uint32_t length = Load16(block + at);
        uint32_t valueLength = Load16(block + at + 2);
        if (length <= 5 || uint64_t{at} + length > end)
            return Search::NotFound;
        // The value length counts units, not bytes: a string of length 48 can claim at most 21.
        if (valueLength > (length - 6) / 2)
            return Search::NotFound;
        uint32_t stringEnd = at + length;
        int64_t keyLength = KeyLength(block, at + 6, stringEnd);
        bool match = keyLength >= 0;
        // Stopping at the zero of `keyName` keeps a wanted name shorter than the stored key from
        // being read past its end.
        for (int64_t i = 0; match && i < keyLength; ++i)
            match = keyName[i] != 0 && Load16(block + at + 6 + 2 * i) == static_cast<uint16_t>(keyName[i]);
        if (match && keyName[keyLength] == 0) {
            // With "FileVersion" (11 units) at offset 128, the key ends at 128 + 6 + 24 = 158 and
            // the value starts at 160.
            uint32_t value = Align4(at + 6 + static_cast<uint32_t>(keyLength + 1) * 2);
            if (uint64_t{value} + 2ull * valueLength > stringEnd)
                return Search::Rejected;
            *inOutLength = 2 * valueLength;
            // The size is stored before the capacity is checked, so a caller with too small a
            // buffer learns the bytes needed from the failed call. An empty value reports 0 yet
            // needs 2 bytes for the terminator.
            if (valueLength == 0) {
                if (capacity < 2 || !buffer)
                    return Search::Rejected;
                buffer[0] = 0;
                return Search::Found;
            }
            if (capacity / 2 < valueLength || !buffer)
                return Search::Rejected;
            for (uint32_t i = 0; i < valueLength; ++i)
                buffer[i] = static_cast<Utf16Unit>(Load16(block + value + 2 * i));
            // The count includes the terminator; a value stored without one loses its last unit.
            buffer[valueLength - 1] = 0;
            return Search::Found;
        }
        // `length` is at least 6 here, so every step advances by 8 or more and the loop ends.
        at += Align4(length);
    }
    return Search::NotFound;
}

Search SearchStringFileInfo(const uint8_t* block, uint32_t at, uint32_t end, uint16_t languageId,
                            const Utf16Unit* keyName, uint32_t* inOutLength, uint32_t capacity, Utf16Unit* buffer)
{
    // The tables start after 6 header bytes and the 15 units of "StringFileInfo" with its
    // terminator: 6 + 30 = 36.
    for (uint32_t table = at + 36; uint64_t{table} + 6 <= end;) {
        uint32_t length = Load16(block + table);
        if (length <= 21 || uint64_t{table} + length > end || Load16(block + table + 2) != 0)
            return Search::NotFound;
        uint32_t tableEnd = table + length;
        int64_t keyLength = KeyLength(block, table + 6, tableEnd);
        if (keyLength == 8) {
            uint32_t code = 0;
            for (uint32_t i = 0; i < 8; ++i) {
                int digit = HexDigit(Load16(block + table + 6 + 2 * i));
                if (digit < 0) {
                    Trace(TraceLevel::Warning, L"version resource: string table key is not hexadecimal");
                    return Search::Rejected;
                }
                code = code << 4 | static_cast<uint32_t>(digit);
            }
            // The key holds the language in its upper four digits and the code page in the lower:
            // "040904B0" gives 0x0409. The code page is not compared.
            if (languageId == 0 || languageId == (code >> 16)) {
                Search found = SearchStrings(block, Align4(table + 24), tableEnd, keyName, inOutLength, capacity,
                                             buffer);
                // A matching table without the string does not end the search; the next matching
                // one is tried.
                if (found != Search::NotFound)
                    return found;
            }
        } else if (!KeyIs(block, table + 6, tableEnd, "VarFileInfo")) {
            return Search::Rejected;
        }
        table += Align4(length);
    }
    return Search::NotFound;
}

}  // namespace

bool QueryVersionString(uint32_t blockSize, const uint8_t* block, uint16_t languageId, const Utf16Unit* keyName,
                        uint32_t* inOutLength, Utf16Unit* buffer)
{
    if (!inOutLength)
        return false;
    // Saved before the out value is cleared, so a failure ahead of any match leaves 0 there.
    uint32_t capacity = *inOutLength;
    *inOutLength = 0;
    if (!block || !keyName || blockSize <= 35)
        return false;
    uint32_t length = Load16(block);
    if (length > blockSize || length <= 35 || !KeyIs(block, 6, length, "VS_VERSION_INFO"))
        return false;
    // The header and the 16 units of "VS_VERSION_INFO" with its terminator end at 38, padded to
    // 40. A VS_FIXEDFILEINFO of 52 bytes moves the children to 92.
    uint32_t children = 40;
    if (Load16(block + 2) == 52) {
        if (length < 92 || Load32(block + 40) != kFixedInfoSignature)
            return false;
        children = 92;
    }
    if (length < children + 34)
        return false;
    for (uint32_t at = children; uint64_t{at} + 6 <= length;) {
        uint32_t childLength = Load16(block + at);
        if (Load16(block + at + 2) != 0 || childLength < 34 || uint64_t{at} + childLength > length)
            return false;
        uint32_t childEnd = at + childLength;
        if (KeyIs(block, at + 6, childEnd, "StringFileInfo")) {
            Search found = SearchStringFileInfo(block, at, childEnd, languageId, keyName, inOutLength, capacity,
                                                buffer);
            if (found != Search::NotFound)
                return found == Search::Found;
        } else if (!KeyIs(block, at + 6, childEnd, "VarFileInfo")) {
            return false;
        }
        at += Align4(childLength);
    }
    return false;
}

}  // namespace validation
