// The PE digest rule: everything of an image except its checksum, its certificate-table entry
// and the certificate table, padded to a multiple of 8 bytes. It reads through a callback and
// hands the bytes to hash to a sink, so the same logic serves files and the fuzz tree.
#pragma once

#include <cstdint>

#include "validation/core/ByteSource.h"

namespace validation {

using HashSinkFn = void (*)(void* context, const uint8_t* data, uint64_t length);

struct PeHashInput {
    ReadAtFn read;
    void* source;
    uint64_t fileSize;
    HashSinkFn sink;
    void* sinkContext;
};

// The header part of the rule; on success *hashedOffset is where the body starts and
// *certificateTableSize what the end of the file holds of the table.
bool HashPeHeaders(const PeHashInput& input, uint64_t* hashedOffset, uint64_t* certificateTableSize);

// The whole rule: headers, body in reads of at most 61440 bytes, padding.
bool HashPeImage(const PeHashInput& input);

// The size of each body read.
constexpr uint32_t kHashReadSize = 61440;

}  // namespace validation
