// The PE readers on the input as a file: the digest rule through its read callback; every
// header reader, strict and not; every data directory; all sections; address translation; the
// version resource and its strings, and the version-string reader on the input itself.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "tests/validation/MemorySource.h"
#include "validation/core/PeImageHash.h"
#include "validation/core/PeReader.h"
#include "validation/core/VersionResource.h"

using namespace validation;

namespace {

void CountBytes(void* context, const uint8_t* data, uint64_t length)
{
    // Touch every byte handed out, so a sink reading outside its buffer shows.
    uint64_t* sum = static_cast<uint64_t*>(context);
    for (uint64_t i = 0; i < length; ++i)
        *sum += data[i];
}

void QueryStrings(uint32_t size, const uint8_t* block)
{
    static const Utf16Unit kKeys[][16] = {{'F', 'i', 'l', 'e', 'V', 'e', 'r', 's', 'i', 'o', 'n', 0},
                                          {'C', 'o', 'm', 'p', 'a', 'n', 'y', 'N', 'a', 'm', 'e', 0}};
    for (const Utf16Unit* key : kKeys) {
        for (uint16_t language : {uint16_t{0}, uint16_t{0x409}}) {
            Utf16Unit buffer[64];
            uint32_t length = sizeof buffer;
            QueryVersionString(size, block, language, key, &length, buffer);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    testing::MemorySource source{data, size};
    uint64_t sum = 0;
    PeHashInput input{testing::ReadMemory, &source, size, CountBytes, &sum};
    HashPeImage(input);
    // A file size claimed beyond the data: the reads stop it.
    input.fileSize = size + 0x100000000ULL;
    HashPeImage(input);

    PeReader reader;
    testing::InitMemoryPeReader(&reader, &source);
    for (uint32_t flags : {0u, kPeStrict}) {
        uint32_t peOffset = 0;
        ReadDosHeader(&reader, flags, &peOffset);
        OptionalHeaderWindow window;
        if (ReadOptionalHeader(&reader, flags, &window))
            FreeOptionalHeaderWindow(&reader, &window);
        for (uint32_t index = 0; index <= 16; ++index) {
            DataDirectory entry;
            if (GetDataDirectory(&reader, index, &entry, flags))
                RvaToFileOffset(&reader, entry.address);
        }
    }
    SectionIterator sections;
    for (bool more = FirstSectionHeader(&reader, &sections); more; more = NextSectionHeader(&reader, &sections))
        RvaToFileOffset(&reader, sections.header[12] | sections.header[13] << 8);
    DataDirectory resources;
    if (GetDataDirectory(&reader, kResourceDirectory, &resources, 0)) {
        static uint8_t block[65536];
        uint32_t blockSize = sizeof block;
        if (FindResourceData(&reader, resources, kVersionResourceType, &blockSize, block) == kStatusSuccess)
            QueryStrings(blockSize, block);
    }
    QueryStrings(static_cast<uint32_t>(size), data);
    return 0;
}
