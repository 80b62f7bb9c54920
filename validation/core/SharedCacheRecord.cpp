/*
 * Reads a digest and the first certificate out of a shared cache record, and writes a new record
 * that holds a signer chain. Fields sit at fixed offsets from the record's start, so both readers
 * that take a size first check that it covers what they load. CacheRecordSize returns the size a
 * record states for itself, without checking it.
 */
#include "validation/core/SharedCacheRecord.h"

#include <cstring>

#include "validation/core/BoundedText.h"
#include "validation/core/ByteSource.h"

namespace validation {
namespace {

bool Present(const uint8_t* digest, const uint8_t* zero)
{
    return std::memcmp(digest, zero, kCacheDigestSize) != 0;
}

}  // namespace

uint32_t CacheRecordSize(const void* record)
{
    return record ? Load32(static_cast<const uint8_t*>(record)) : 0;
}

bool ReadCacheRecordDigest(const uint8_t* record, uint32_t size, const uint8_t* zero, uint32_t* digestFlags,
                           uint8_t digest[kCacheDigestSize])
{
    *digestFlags = 0;
    // The 380 bytes asked for here also cover both digests, which end at 52 and 232.
    if (!record || size < kCacheRecordFlags + 4)
        return false;
    const uint32_t flags = Load32(record + kCacheRecordFlags);
    const uint8_t* first = record + kCacheRecordFirstDigest;
    const uint8_t* second = record + kCacheRecordSecondDigest;
    if ((flags & kCacheFirstDigestValid) && Present(first, zero)) {
        *digestFlags = kDigestSha1 | kDigestSupplied;
        std::memcpy(digest, first, kCacheDigestSize);
    } else {
        *digestFlags = kDigestWithoutValidCacheDigest;
        // Without a second digest either, digest is not written and kDigestSha1 stays out of the
        // flags; the result is still true, so callers must look at the flags.
        if (Present(second, zero)) {
            *digestFlags |= kDigestSha1;
            std::memcpy(digest, second, kCacheDigestSize);
        }
    }
    if (flags & kCacheRecordMarked)
        *digestFlags |= kDigestCacheRecordMarked;
    return true;
}

bool ReadCacheRecordFirstCertificate(const uint8_t* record, uint32_t size, const uint8_t** der, uint32_t* derSize)
{
    *der = nullptr;
    *derSize = 0;
    if (!record || size < kCacheRecordItems + kCacheItemHeader)
        return false;
    if (Load32(record + kCacheRecordChainWord) == 0 || Load32(record + kCacheRecordCount) == 0)
        return false;
    const uint32_t length = Load32(record + kCacheRecordItems + 4);
    const uint32_t start = kCacheRecordItems + kCacheItemHeader;
    // size is at least 400 here, so size - start cannot wrap.
    if (length == 0 || length > size - start)
        return false;
    *der = record + start;
    *derSize = length;
    return true;
}

uint8_t* BuildCacheChainRecord(const uint8_t prefix[kCacheRecordPrefix], const CertificateList& chain,
                               uint32_t* size)
{
    *size = 0;
    if (chain.count == 0 || chain.count > UINT32_MAX)
        return nullptr;
    // DER sizes 100 and 200 give 408 + 12 + 300 = 720. The items start at 392 and 392 + 112 = 504,
    // the last DER ends at 712, and the final 8 bytes stay zero. An empty chain is refused above
    // because count - 1 would wrap.
    uint64_t total = kCacheRecordPrefix + kCacheItemSpacing * (chain.count - 1);
    for (const CertificateNode* node = chain.first; node; node = node->next) {
        if (node->size > UINT32_MAX)
            return nullptr;
        total += node->size;
    }
    if (total > UINT32_MAX)
        return nullptr;
    auto* record = static_cast<uint8_t*>(AllocMemory(static_cast<size_t>(total)));
    if (!record)
        return nullptr;
    std::memset(record, 0, static_cast<size_t>(total));
    // Only the first 392 bytes come from the prefix; the items are written fresh.
    std::memcpy(record, prefix, kCacheRecordItems);
    Store32(record, static_cast<uint32_t>(total));
    Store32(record + kCacheRecordChainWord, 1);
    Store32(record + kCacheRecordReserved, 0);
    Store32(record + kCacheRecordCount, static_cast<uint32_t>(chain.count));
    uint8_t* item = record + kCacheRecordItems;
    for (const CertificateNode* node = chain.first; node; node = node->next) {
        const auto length = static_cast<uint32_t>(node->size);
        Store32(item, node->next ? length + kCacheItemSpacing : 0);
        Store32(item + 4, length);
        std::memcpy(item + kCacheItemHeader, node->der, length);
        item += kCacheItemSpacing + length;
    }
    *size = static_cast<uint32_t>(total);
    return record;
}

}  // namespace validation
