// The PE readers on the input as a file: the digest rule through its read callback.
#include <cstddef>
#include <cstdint>

#include "MemorySource.h"
#include "validation/core/PeImageHash.h"

using namespace validation;

namespace {

void CountBytes(void* context, const uint8_t* data, uint64_t length)
{
    // Touch every byte handed out, so a sink reading outside its buffer shows.
    uint64_t* sum = static_cast<uint64_t*>(context);
    for (uint64_t i = 0; i < length; ++i)
        *sum += data[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::MemorySource source{data, size};
    uint64_t sum = 0;
    PeHashInput input{fuzz::ReadMemory, &source, size, CountBytes, &sum};
    HashPeImage(input);
    // A file size claimed beyond the data: the reads stop it.
    input.fileSize = size + 0x100000000ULL;
    HashPeImage(input);
    return 0;
}
