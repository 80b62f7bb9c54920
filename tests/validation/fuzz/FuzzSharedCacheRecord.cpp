// Shared-cache records as the engine reads them (the digest, the first certificate) and the chain
// record it builds from a queried record's prefix: every read stays within the record's own size,
// taken as the smaller of its size word and the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "validation/core/BoundedText.h"
#include "validation/core/SharedCacheRecord.h"

using namespace validation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x100000)
        return 0;
    const auto available = static_cast<uint32_t>(size);
    uint32_t claimed = size >= 4 ? CacheRecordSize(data) : 0;
    const uint32_t recordSize = claimed < available ? claimed : available;

    static const uint8_t zero[kCacheZeroBlockSize] = {};
    uint32_t digestFlags = 0;
    uint8_t digest[kCacheDigestSize];
    if (ReadCacheRecordDigest(data, recordSize, zero, &digestFlags, digest) && (digestFlags & ~0x16001u))
        std::abort();
    const uint8_t* der = nullptr;
    uint32_t derSize = 0;
    if (ReadCacheRecordFirstCertificate(data, recordSize, &der, &derSize) &&
        (der < data || der + derSize > data + recordSize))
        std::abort();

    if (recordSize < kCacheRecordPrefix)
        return 0;
    // A chain of input-chosen slices behind the prefix.
    CertificateList chain;
    size_t at = kCacheRecordPrefix;
    while (at < size && chain.count < 16) {
        const size_t length = data[at] % 64 + 1;
        if (at + 1 + length > size || !AppendCertificate(&chain, data + at + 1, length))
            break;
        at += 1 + length;
    }
    uint32_t built = 0;
    if (uint8_t* record = BuildCacheChainRecord(data, chain, &built)) {
        uint64_t expected = kCacheRecordPrefix + kCacheItemSpacing * (chain.count - 1);
        for (const CertificateNode* node = chain.first; node; node = node->next)
            expected += node->size;
        if (built != expected || CacheRecordSize(record) != built ||
            !ReadCacheRecordFirstCertificate(record, built, &der, &derSize) || derSize != chain.first->size)
            std::abort();
        FreeMemory(record);
    } else if (chain.count != 0) {
        std::abort();
    }
    FreeCertificateList(&chain);
    return 0;
}
