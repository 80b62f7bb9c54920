// A link's chain reply: where its chain data starts after the entries, the data's own size, and
// the walk over every chain record and element with every data read, as the presented chain
// result hands them out; the input is also taken as chain data by itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "validation/core/LinkReplyReader.h"

using namespace validation;

namespace {

size_t g_sink = 0;

void WalkChainData(const uint8_t* data, size_t available)
{
    uint32_t size = 0;
    if (!ChainDataSize(data, available, &size) || size == 0)
        return;
    if (size > available || size < kChainDataHeaderSize)
        __builtin_trap();
    // The result keeps a copy of the data it claims.
    std::vector<uint8_t> copy(data, data + size);
    g_sink += ChainDataCount(copy.data()) ^ ChainDataSecondWord(copy.data());
    uint32_t recordSize = 0;
    for (uint32_t at = kChainDataHeaderSize; ChainRecordAt(copy.data(), size, at, &recordSize); at += recordSize) {
        const uint8_t* record = copy.data() + at;
        g_sink += ChainRecordFirstWord(record) ^ ChainRecordFlags(record);
        uint32_t offset = 0;
        uint32_t length = 0;
        if (ChainRecordData(record, recordSize, &offset, &length)) {
            std::vector<uint8_t> buffer(length);
            if (length != 0)
                std::memcpy(buffer.data(), record + offset, length);
        }
        uint32_t elementSize = 0;
        for (uint32_t next = kChainRecordHeaderSize; ChainElementAt(record, recordSize, next, &elementSize);
             next += elementSize) {
            const uint8_t* element = record + next;
            g_sink += ChainElementFirstWord(element);
            std::vector<uint8_t> buffer(elementSize);
            std::memcpy(buffer.data(), element + kChainElementHeaderSize, elementSize - kChainElementHeaderSize);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto returned = static_cast<uint32_t>(size);
    uint64_t offset = 0;
    if (ChainDataOffset(data, returned, &offset)) {
        if (offset > size)
            __builtin_trap();
        WalkChainData(data + offset, size - static_cast<size_t>(offset));
    }
    WalkChainData(data, size);
    return 0;
}
