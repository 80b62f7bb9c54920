// The bounds of the validation driver's link replies, read from their bytes: results records of
// both kinds and their entries, the chain data of a file and its records and elements, and the
// information, hash and version replies. Each answer lies inside the bytes the link returned, or
// there is none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "validation/core/ValidationRecords.h"

namespace validation {

// Entry sizes of the driver's record kinds 4 (full entries) and 3 (entries up to the issuer).
constexpr uint32_t kDriverRecordFull = 4;
constexpr uint32_t kDriverRecordShort = 3;

// The entry size of a record kind, 0 for any other kind.
uint32_t ResultsEntrySize(uint32_t recordKind);
// True when `size` bytes hold a header of record kind 3 or 4 and every entry it counts.
bool ResultsRecordFits(const void* record, uint64_t size);
// The header and the entries it counts of a record that fits, 0 for any other.
uint64_t ResultsRecordUsed(const void* record, uint64_t size);
// The entries a record counts, 0 for one that does not fit.
uint32_t ResultsEntryCount(const void* record, uint64_t size);
// Ends every text of every entry within its field, so it can be read up to its terminator.
void EndResultsTexts(void* record, uint64_t size);

// One entry's fields; the texts point into the record, `issuer` is null in a kind-3 record and
// `trustResult` 0 there.
struct ResultsEntryFields {
    const Utf16Unit* path;
    uint8_t isMainImage;
    uint32_t statusFlags;
    uint32_t privilegeMask;
    const Utf16Unit* subject;
    const uint8_t* signerKey;
    const Utf16Unit* issuer;
    uint32_t trustResult;
};

// The entry at `index` of a record that fits; false past its count.
bool ReadResultsEntry(const void* record, uint64_t size, uint32_t index, ResultsEntryFields* fields);

// Where the chain data of a chain reply starts: after the entries its header counts (of full
// size, whatever the kind), inside the `returned` bytes.
bool ChainDataOffset(const uint8_t* reply, uint32_t returned, uint64_t* offset);
// The chain data of a chain reply, `available` bytes at `data`: false when it claims more than
// is there. `size` is 0 when the data holds no chains (another mark, or size 0).
constexpr uint32_t kChainDataHeaderSize = 16;
bool ChainDataSize(const uint8_t* data, size_t available, uint32_t* size);
// Within chain data of `size` bytes (at least the header).
uint32_t ChainDataCount(const uint8_t* data);
uint32_t ChainDataSecondWord(const uint8_t* data);

// The first chain record starts after the data's header, the first element after its record's.
constexpr uint32_t kChainRecordHeaderSize = 32;
constexpr uint32_t kChainElementHeaderSize = 12;
// The record at `offset` of chain data of `size` bytes, with its size; false when none fits.
bool ChainRecordAt(const uint8_t* data, uint32_t size, uint32_t offset, uint32_t* recordSize);
// The element at `offset` of a chain record of `recordSize` bytes, with its size.
bool ChainElementAt(const uint8_t* record, uint32_t recordSize, uint32_t offset, uint32_t* elementSize);
uint32_t ChainRecordFirstWord(const uint8_t* record);
uint32_t ChainRecordFlags(const uint8_t* record);
// A record's own data (flag 0x2) at its offset and length, inside the record.
bool ChainRecordData(const uint8_t* record, uint32_t recordSize, uint32_t* offset, uint32_t* length);
uint32_t ChainElementFirstWord(const uint8_t* element);

// The information reply: its text of `units` units at `offset`, within the `returned` bytes (not
// necessarily ended there).
bool InformationTextSpan(const uint8_t* reply, uint32_t returned, uint32_t* offset, size_t* units);
// The hash reply: the digest's offset and length within the `returned` bytes.
bool HashReplySpan(const uint8_t* reply, uint32_t returned, uint32_t* offset, uint32_t* length);
// The version reply: the payload's offset and length within the `returned` bytes.
bool VersionReplySpan(const uint8_t* reply, uint32_t returned, uint32_t* offset, uint32_t* length);

}  // namespace validation
