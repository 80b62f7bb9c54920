// A source of bytes read at explicit offsets (a file by handle, or memory in the fuzz tree), and
// the little-endian loads every reader uses on what it read, with their stores.
#pragma once

#include <cstdint>

namespace validation {

// NTSTATUS values the readers produce or look for.
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);
constexpr int32_t kStatusNotImplemented = static_cast<int32_t>(0xC0000002);
// What a read at or past the end of a file answers.
constexpr int32_t kStatusEndOfFile = static_cast<int32_t>(0xC0000011);
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023);
constexpr int32_t kStatusInsufficientResources = static_cast<int32_t>(0xC000009A);
constexpr int32_t kStatusNotFound = static_cast<int32_t>(0xC0000225);

inline bool StatusOk(int32_t status)
{
    return status >= 0;
}

// Reads up to `length` bytes at `offset`; the count read goes to *bytesRead. A read that starts at
// or past the end of the source answers kStatusEndOfFile.
using ReadAtFn = int32_t (*)(void* source, void* buffer, uint32_t length, uint64_t offset, uint32_t* bytesRead);

// Whether one read at `offset` delivered all `length` bytes: every reader takes a short read for
// a failure. An offset whose end does not fit a signed 64-bit file offset is refused unread.
inline bool ReadExactly(ReadAtFn read, void* source, void* buffer, uint32_t length, uint64_t offset)
{
    if (!read || !buffer || offset > static_cast<uint64_t>(INT64_MAX) - length)
        return false;
    uint32_t got = 0;
    return StatusOk(read(source, buffer, length, offset, &got)) && got == length;
}

inline uint16_t Load16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t Load32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t Load64(const uint8_t* p)
{
    return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32;
}

// The stores of what the readers load, for the records the library builds.
inline void Store32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void Store64(uint8_t* p, uint64_t value)
{
    Store32(p, static_cast<uint32_t>(value));
    Store32(p + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace validation
