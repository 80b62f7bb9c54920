// The PE digest rule: everything of an image except its checksum, its certificate-table entry
// and the certificate table, padded to a multiple of 8 bytes. It reads through a callback and
// hands the bytes to hash to a sink, so the same logic serves files and the fuzz tree.
#pragma once

#include <cstdint>

#include "validation/core/ByteSource.h"

namespace validation {

using HashSinkFn = void (*)(void* context, const uint8_t* data, uint64_t length);
// Discards what the sink took so far, for the whole-file fall-back; false when it cannot.
using HashRestartFn = bool (*)(void* context);

struct PeHashInput {
    ReadAtFn read;
    void* source;
    uint64_t fileSize;
    HashSinkFn sink;
    void* sinkContext;
    HashRestartFn restart;
};

constexpr uint32_t kHashPeImage = 0x1;
constexpr uint32_t kHashWholeFileFallback = 0x10;
constexpr uint64_t kWholeFileFallbackLimit = 1048576;

// The header part of the rule; on success *hashedOffset is where the body starts and
// *certificateTableSize what the end of the file holds of the table.
bool HashPeHeaders(const PeHashInput& input, uint64_t* hashedOffset, uint64_t* certificateTableSize);

// The whole rule: headers, body in reads of at most 61440 bytes, padding.
bool HashPeImage(const PeHashInput& input);

// The whole source from offset 0 to its end, which only a read answering kStatusEndOfFile marks:
// any other failing read fails the digest. With `limited`, more than 1 MiB fails.
bool HashWholeSource(const PeHashInput& input, bool limited);

// A file by the flags: the whole file, or the PE rule (0x1) with the whole-file fall-back
// (0x10) when the rule fails.
bool HashSourceByFlags(uint32_t flags, const PeHashInput& input);

// The size of each body read.
constexpr uint32_t kHashReadSize = 61440;

}  // namespace validation
