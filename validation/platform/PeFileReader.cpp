/*
 * Connects the PE reader to an open file by passing the handle as its opaque source, along with
 * adapters that supply reads, the file size and heap memory.
 */
#include "validation/platform/PeFileReader.h"

#include "validation/core/BoundedText.h"
#include "validation/platform/FileHashing.h"

namespace validation {
namespace {

int32_t FileSize(void* source, uint64_t* size)
{
    return GetFileSizeByHandle(static_cast<HANDLE>(source), size);
}

void* Allocate(uint32_t, uint64_t size, uint32_t)
{
    // In a 32-bit build the cast would cut a 64-bit size and return a block smaller than asked
    // for, so such a request yields null.
    return size > SIZE_MAX ? nullptr : AllocMemory(static_cast<size_t>(size));
}

void Free(void* memory, uint32_t)
{
    FreeMemory(memory);
}

}  // namespace

void InitPeReaderForFile(PeReader* reader, HANDLE file)
{
    InitPeReader(reader, file, ReadFileSource, Allocate, Free, FileSize);
}

}  // namespace validation
