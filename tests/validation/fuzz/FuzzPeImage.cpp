// The PE readers on the input as a file: the digest rule through its read callback; every
// header reader, strict and not; every data directory; all sections; address translation; the
// version resource and its strings, and the version-string reader on the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "tests/validation/MemorySource.h"
#include "validation/core/PeImageHash.h"
#include "validation/core/PeReader.h"
#include "validation/core/VersionResource.h"

using namespace validation;

namespace {

// Counts the bytes the rule would digest, touching each so a read outside its buffer shows.
struct Counter {
    uint64_t bytes = 0;
    uint64_t sum = 0;
};

void CountBytes(void* context, const uint8_t* data, uint64_t length)
{
    auto* counter = static_cast<Counter*>(context);
    counter->bytes += length;
    for (uint64_t i = 0; i < length; ++i)
        counter->sum += data[i];
}

bool Restart(void* context)
{
    *static_cast<Counter*>(context) = Counter{};
    return true;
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
    // The rule never digests more than the file and at most 7 bytes of padding.
    for (uint32_t flags : {kHashPeImage, kHashPeImage | kHashWholeFileFallback}) {
        Counter counter;
        PeHashInput input{testing::ReadMemory, &source, size, CountBytes, &counter, Restart};
        if (HashSourceByFlags(flags, input) && counter.bytes > size + 7)
            std::abort();
    }
    // A file size claimed beyond the data: the reads stop it.
    Counter counter;
    PeHashInput claimed{testing::ReadMemory, &source, size + 0x100000000ULL, CountBytes, &counter, Restart};
    HashPeImage(claimed);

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
