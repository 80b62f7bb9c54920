// The fuzz input as a file: reads at offsets through the readers' callback.
#pragma once

#include <cstdint>
#include <cstring>

#include "validation/core/ByteSource.h"

namespace validation::fuzz {

struct MemorySource {
    const uint8_t* data;
    uint64_t size;
};

inline int32_t ReadMemory(void* source, void* buffer, uint32_t length, uint64_t offset, uint32_t* bytesRead)
{
    auto* memory = static_cast<MemorySource*>(source);
    *bytesRead = 0;
    if (offset >= memory->size)
        return kStatusUnsuccessful;
    uint64_t left = memory->size - offset;
    uint32_t n = left < length ? static_cast<uint32_t>(left) : length;
    std::memcpy(buffer, memory->data + offset, n);
    *bytesRead = n;
    return kStatusSuccess;
}

}  // namespace validation::fuzz
