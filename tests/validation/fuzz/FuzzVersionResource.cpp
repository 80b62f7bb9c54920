// The version resource read from the input as an image, and its strings: a block handed out holds
// only bytes of the input, and what is read out of it does not depend on what the memory held
// before (each input runs twice, the reader's memory filled with another pattern each time).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "tests/validation/MemorySource.h"
#include "validation/core/PeReader.h"
#include "validation/core/VersionResource.h"

using namespace validation;

namespace {

uint8_t g_fill = 0;

void* AllocateFilled(uint32_t, uint64_t size, uint32_t)
{
    void* memory = std::malloc(size ? size : 1);
    if (memory)
        std::memset(memory, g_fill, size);
    return memory;
}

void FreeFilled(void* memory, uint32_t)
{
    std::free(memory);
}

// The input as a file, remembering where the last read started: the version data is the last
// read of the resource reader.
struct RecordingSource {
    testing::MemorySource memory;
    uint64_t lastOffset;
};

int32_t ReadRecording(void* context, void* buffer, uint32_t length, uint64_t offset, uint32_t* bytesRead)
{
    auto* source = static_cast<RecordingSource*>(context);
    source->lastOffset = offset;
    return testing::ReadMemory(&source->memory, buffer, length, offset, bytesRead);
}

int32_t RecordingSize(void* context, uint64_t* size)
{
    return testing::MemorySize(&static_cast<RecordingSource*>(context)->memory, size);
}

// Everything the readers answer for the input, as one text to compare.
std::string ReadAll(const uint8_t* data, size_t size, uint8_t fill)
{
    g_fill = fill;
    RecordingSource source{{data, size}, 0};
    PeReader reader;
    InitPeReader(&reader, &source, ReadRecording, AllocateFilled, FreeFilled, RecordingSize);
    std::string answers;
    uint8_t* block = nullptr;
    uint32_t blockSize = 0;
    if (!ReadVersionResource(&reader, &block, &blockSize))
        return answers;
    // Every byte of the block is the input's, from where the data was read.
    if (source.lastOffset > size || blockSize > size - source.lastOffset ||
        std::memcmp(block, data + source.lastOffset, blockSize) != 0)
        std::abort();
    static const Utf16Unit kKeys[][16] = {{'F', 'i', 'l', 'e', 'V', 'e', 'r', 's', 'i', 'o', 'n', 0},
                                          {'P', 'r', 'o', 'd', 'u', 'c', 't', 'N', 'a', 'm', 'e', 0},
                                          {'C', 'o', 'm', 'p', 'a', 'n', 'y', 'N', 'a', 'm', 'e', 0}};
    for (const Utf16Unit* key : kKeys) {
        for (uint16_t language : {uint16_t{0}, uint16_t{0x409}, uint16_t{0x407}}) {
            Utf16Unit value[256];
            uint32_t length = sizeof value;
            if (QueryVersionString(blockSize, block, language, key, &length, value)) {
                if (length > sizeof value)
                    std::abort();
                answers.append(reinterpret_cast<const char*>(value), length);
            }
            answers.push_back('|');
        }
    }
    FreeVersionResource(&reader, block);
    return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ReadAll(data, size, 0x00) != ReadAll(data, size, 0xA5))
        std::abort();
    return 0;
}
