// The shared trust cache's record, as far as this library reads and writes it: a file's two
// SHA-1 digests with their flags, and the signer chain that follows them. Records come from an
// outside component, so every field is read within the record's own total size.
#pragma once

#include <cstdint>

#include "validation/core/CertificateList.h"
#include "validation/core/SignedDataReader.h"

namespace validation {

constexpr uint32_t kCacheRecordSecondDigest = 32;
constexpr uint32_t kCacheRecordFirstDigest = 212;
constexpr uint32_t kCacheRecordFlags = 376;
constexpr uint32_t kCacheRecordChainWord = 380;
constexpr uint32_t kCacheRecordReserved = 384;
constexpr uint32_t kCacheRecordCount = 388;
constexpr uint32_t kCacheRecordItems = 392;
// The part of a queried record that a written chain record carries over.
constexpr uint32_t kCacheRecordPrefix = 408;
// Each chain item: the offset to the next item (its DER size + 12, 0 for the last), the DER
// size, then the DER bytes.
constexpr uint32_t kCacheItemHeader = 8;
constexpr uint32_t kCacheItemSpacing = 12;
constexpr uint32_t kCacheDigestSize = 20;
constexpr uint32_t kCacheZeroBlockSize = 64;

// Bits of the record's flags word.
constexpr uint32_t kCacheFirstDigestValid = 0x1;
// A mark the cache's owner sets on a record; the library only passes it on (kDigestCacheRecordMarked).
constexpr uint32_t kCacheRecordMarked = 0x100;

// Digest flags handed to the engine, with the algorithm field (kDigestSha1) of the signed data's
// digest flags.
constexpr uint32_t kDigestSupplied = 0x1;
// The shared cache's record carried its owner's mark (kCacheRecordMarked).
constexpr uint32_t kDigestCacheRecordMarked = 0x2000;
// The shared cache's record had no valid first digest: what it supplies does not vouch for the file.
constexpr uint32_t kDigestWithoutValidCacheDigest = 0x4000;

// The record's own total size (its first word); 0 for a null record.
uint32_t CacheRecordSize(const void* record);

// The digest a record supplies: the first one when it is valid and present, else the second one
// when present. False when the record is too short to carry its flags word. `zero` is the block
// an absent digest equals.
bool ReadCacheRecordDigest(const uint8_t* record, uint32_t size, const uint8_t* zero, uint32_t* digestFlags,
                           uint8_t digest[kCacheDigestSize]);

// The first chain item's DER, pointing into the record. False without a chain, or when the item
// does not fit in the record.
bool ReadCacheRecordFirstCertificate(const uint8_t* record, uint32_t size, const uint8_t** der,
                                     uint32_t* derSize);

// A record of 408 + the DER sizes + 12 x (count - 1) bytes: `prefix` (the first 408 bytes of a
// queried record) with the total size, the chain word, the count and the chain's items. Null for
// an empty chain, a size beyond 32 bits, or without memory. FreeMemory releases it.
uint8_t* BuildCacheChainRecord(const uint8_t prefix[kCacheRecordPrefix], const CertificateList& chain,
                               uint32_t* size);

}  // namespace validation
