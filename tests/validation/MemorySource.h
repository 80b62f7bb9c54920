// Bytes in memory as a file for the readers' callbacks, shared by the tests and the fuzz tree:
// reads at offsets, the size, and the heap for the PE reader.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "validation/core/ByteSource.h"
#include "validation/core/PeReader.h"

namespace validation::testing {

struct MemorySource {
    const uint8_t* data;
    uint64_t size;
};

inline int32_t ReadMemory(void* source, void* buffer, uint32_t length, uint64_t offset, uint32_t* bytesRead)
{
    auto* memory = static_cast<MemorySource*>(source);
    *bytesRead = 0;
    if (offset >= memory->size)
        return kStatusEndOfFile;
    uint64_t left = memory->size - offset;
    uint32_t n = left < length ? static_cast<uint32_t>(left) : length;
    std::memcpy(buffer, memory->data + offset, n);
    *bytesRead = n;
    return kStatusSuccess;
}

inline int32_t MemorySize(void* source, uint64_t* size)
{
    *size = static_cast<MemorySource*>(source)->size;
    return kStatusSuccess;
}

inline void* AllocateMemory(uint32_t, uint64_t size, uint32_t)
{
    return std::malloc(size);
}

inline void FreeMemoryBlock(void* memory, uint32_t)
{
    std::free(memory);
}

inline void InitMemoryPeReader(PeReader* reader, MemorySource* source)
{
    InitPeReader(reader, source, ReadMemory, AllocateMemory, FreeMemoryBlock, MemorySize);
}

}  // namespace validation::testing
