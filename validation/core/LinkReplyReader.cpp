/*
 * Finds where things lie in the link's replies and checks those bounds before a pointer or span is
 * given out. Results records go through ResultsRecordFits, on which the size, count, text and
 * entry functions all rest. Chain replies are read from the outside in: ChainDataOffset, then
 * ChainDataSize, then records, then their elements, each step bounded by the size the previous one
 * returned. The small word readers check nothing themselves and count on that order.
 */
#include "validation/core/LinkReplyReader.h"

#include <cstring>

#include "validation/core/ByteSource.h"

namespace validation {
namespace {

constexpr size_t kHeaderSize = sizeof(ValidationResultsHeader);
constexpr size_t kCountOffset = offsetof(ValidationResultsHeader, entryCount);
constexpr size_t kMainImageOffset = offsetof(ValidationEntry, isMainImage);
constexpr size_t kMaskOffset = offsetof(ValidationEntry, privilegeMask);
constexpr size_t kStatusOffset = offsetof(ValidationEntry, statusFlags);
constexpr size_t kSubjectOffset = offsetof(ValidationEntry, signerSubject);
constexpr size_t kKeyOffset = offsetof(ValidationEntry, signerKey);
constexpr size_t kTrustResultOffset = offsetof(ValidationEntry, trustResult);
constexpr size_t kIssuerOffset = offsetof(ValidationEntry, signerIssuer);

constexpr uint32_t kChainDataMark = 5;
constexpr uint32_t kChainRecordHasData = 0x2;
// Kinds up to this one are no chain record or element.
constexpr uint32_t kLastReservedPartKind = 4;

constexpr uint32_t kInformationTextOffset = 30;
constexpr uint32_t kInformationMinimum = 32;
constexpr uint32_t kReplyHeaderSize = 12;

// Whether `size` bytes at `offset` of a block of `total` bytes lie inside it.
bool Inside(uint64_t offset, uint64_t size, uint64_t total)
{
    // Subtracting after the first test avoids a sum that could wrap. For a total of 100 and an
    // offset of 90, sizes up to 10 pass; an offset of 100 passes only with size 0.
    return offset <= total && size <= total - offset;
}

// A text field the caller will read up to its terminator ends within its 1024 units.
void EndText(uint8_t* field)
{
    const Utf16Unit zero = 0;
    // The last of the 1024 units is overwritten, so a text that fills its field loses one unit and
    // a shorter one is unchanged. memcpy makes the write independent of the field's alignment.
    std::memcpy(field + (kTextUnits - 1) * sizeof(Utf16Unit), &zero, sizeof zero);
}

// A chain record or element: a kind above the reserved ones and a size from its header to the
// end of its block.
bool PartAt(const uint8_t* block, uint32_t blockSize, uint32_t offset, uint32_t headerSize, uint32_t* partSize)
{
    if (!Inside(offset, headerSize, blockSize))
        return false;
    const uint8_t* part = block + offset;
    const uint32_t size = Load32(part + 4);
    // A size below the header is refused, so a caller that steps by the size always moves forward.
    // At offset 16 of a 100-byte block, a size of 84 just fits and 85 does not.
    if (Load32(part) <= kLastReservedPartKind || size < headerSize || !Inside(offset, size, blockSize))
        return false;
    *partSize = size;
    return true;
}

}  // namespace

uint32_t ResultsEntrySize(uint32_t recordKind)
{
    // The kind decides the stride between entries, so every function that locates an entry has to
    // take it from here.
    if (recordKind == kDriverRecordFull)
        return sizeof(ValidationEntry);
    if (recordKind == kDriverRecordShort)
        return kShortEntrySize;
    return 0;
}

bool ResultsRecordFits(const void* record, uint64_t size)
{
    if (!record || size < kHeaderSize)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(record);
    const uint32_t entrySize = ResultsEntrySize(Load32(bytes));
    if (entrySize == 0)
        return false;
    const uint64_t count = Load32(bytes + kCountOffset);
    // The product is formed in 64 bits from two 32-bit values and cannot wrap. Bytes left over
    // after the last entry are allowed.
    return count * entrySize <= size - kHeaderSize;
}

uint64_t ResultsRecordUsed(const void* record, uint64_t size)
{
    // The fit test comes first because the sum below trusts both the kind and the count in the
    // header.
    if (!ResultsRecordFits(record, size))
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(record);
    return kHeaderSize + uint64_t{Load32(bytes + kCountOffset)} * ResultsEntrySize(Load32(bytes));
}

uint32_t ResultsEntryCount(const void* record, uint64_t size)
{
    return ResultsRecordFits(record, size) ? Load32(static_cast<const uint8_t*>(record) + kCountOffset) : 0;
}

void EndResultsTexts(void* record, uint64_t size)
{
    // The count is 0 for a record that does not fit, so nothing is written to such a record.
    const uint32_t count = ResultsEntryCount(record, size);
    if (count == 0)
        return;
    auto* bytes = static_cast<uint8_t*>(record);
    const uint32_t entrySize = ResultsEntrySize(Load32(bytes));
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* entry = bytes + kHeaderSize + uint64_t{i} * entrySize;
        EndText(entry);
        EndText(entry + kSubjectOffset);
        // A short entry stops before the issuer, so this write would land outside it.
        if (entrySize == sizeof(ValidationEntry))
            EndText(entry + kIssuerOffset);
    }
}

bool ReadResultsEntry(const void* record, uint64_t size, uint32_t index, ResultsEntryFields* fields)
{
    // This also rejects a record that does not fit, as its count is 0. The pointers set below stay
    // valid only as long as the record does, and its texts are sure to be terminated only once
    // EndResultsTexts has run.
    if (index >= ResultsEntryCount(record, size))
        return false;
    const auto* bytes = static_cast<const uint8_t*>(record);
    const uint32_t entrySize = ResultsEntrySize(Load32(bytes));
    const bool full = entrySize == sizeof(ValidationEntry);
    const uint8_t* entry = bytes + kHeaderSize + uint64_t{index} * entrySize;
    fields->path = reinterpret_cast<const Utf16Unit*>(entry);
    // Any non-zero byte becomes 1, so callers can compare the flag directly.
    fields->isMainImage = entry[kMainImageOffset] != 0 ? 1 : 0;
    fields->statusFlags = Load32(entry + kStatusOffset);
    fields->privilegeMask = Load32(entry + kMaskOffset);
    fields->subject = reinterpret_cast<const Utf16Unit*>(entry + kSubjectOffset);
    fields->signerKey = entry + kKeyOffset;
    fields->issuer = full ? reinterpret_cast<const Utf16Unit*>(entry + kIssuerOffset) : nullptr;
    fields->trustResult = full ? Load32(entry + kTrustResultOffset) : 0;
    return true;
}

bool ChainDataOffset(const uint8_t* reply, uint32_t returned, uint64_t* offset)
{
    if (!reply || returned < kHeaderSize)
        return false;
    *offset = ValidationResultsSize(Load32(reply + kCountOffset));
    // An offset equal to returned passes with no bytes behind it; ChainDataSize then refuses the
    // empty rest. The offset is written even when the result is false.
    return *offset <= returned;
}

bool ChainDataSize(const uint8_t* data, size_t available, uint32_t* size)
{
    *size = 0;
    if (!data || available < kChainDataHeaderSize)
        return false;
    const uint32_t claimed = Load32(data + 4);
    // This comes before the bounds test, so data with another mark counts as holding no chains,
    // even if its size word is larger than what is available.
    if (Load32(data) != kChainDataMark || claimed == 0)
        return true;
    if (claimed < kChainDataHeaderSize || claimed > available)
        return false;
    *size = claimed;
    return true;
}

uint32_t ChainDataCount(const uint8_t* data)
{
    // Needs a non-zero size from ChainDataSize, which guarantees the 16 header bytes.
    return Load32(data + 8);
}

uint32_t ChainDataSecondWord(const uint8_t* data)
{
    return Load32(data + 12);
}

bool ChainRecordAt(const uint8_t* data, uint32_t size, uint32_t offset, uint32_t* recordSize)
{
    // Offsets count from the start of the chain data, so the first record is at 16.
    return PartAt(data, size, offset, kChainRecordHeaderSize, recordSize);
}

bool ChainElementAt(const uint8_t* record, uint32_t recordSize, uint32_t offset, uint32_t* elementSize)
{
    // Offsets count from the start of the record, so the first element is at 32, and an element
    // cannot reach into the next record.
    return PartAt(record, recordSize, offset, kChainElementHeaderSize, elementSize);
}

uint32_t ChainRecordFirstWord(const uint8_t* record)
{
    return Load32(record + 8);
}

uint32_t ChainRecordFlags(const uint8_t* record)
{
    return Load32(record + 12);
}

bool ChainRecordData(const uint8_t* record, uint32_t recordSize, uint32_t* offset, uint32_t* length)
{
    // Without the flag the two outputs are left unwritten.
    if ((ChainRecordFlags(record) & kChainRecordHasData) == 0)
        return false;
    *offset = Load32(record + 16);
    *length = Load32(record + 20);
    // Both outputs are already set when this fails, so they may be used only after true.
    return Inside(*offset, *length, recordSize);
}

uint32_t ChainElementFirstWord(const uint8_t* element)
{
    return Load32(element + 8);
}

bool InformationTextSpan(const uint8_t* reply, uint32_t returned, uint32_t* offset, size_t* units)
{
    // The minimum leaves room for at least one unit: 32 returned bytes give (32 - 30) / 2 = 1, and
    // a 33rd byte is dropped.
    if (!reply || returned < kInformationMinimum)
        return false;
    const auto first = static_cast<int32_t>(Load32(reply));
    const auto second = static_cast<int32_t>(Load32(reply + 4));
    // The comparison is signed: 0xFFFFFFFF is read as -1, which fails as the first word but passes
    // as the second.
    if (first < 1 || second > 1)
        return false;
    *offset = kInformationTextOffset;
    *units = (returned - kInformationTextOffset) / sizeof(Utf16Unit);
    return true;
}

bool HashReplySpan(const uint8_t* reply, uint32_t returned, uint32_t* offset, uint32_t* length)
{
    if (!reply || returned < kReplyHeaderSize)
        return false;
    // The length follows from the stated size, while the span is checked against the returned
    // bytes. A stated size of 44 in 64 returned bytes gives a length of 32, and the offset may
    // then be at most 32.
    const uint32_t replySize = Load32(reply);
    if (replySize < kReplyHeaderSize || replySize > returned)
        return false;
    *offset = Load32(reply + 8);
    *length = replySize - kReplyHeaderSize;
    return Inside(*offset, *length, returned);
}

bool VersionReplySpan(const uint8_t* reply, uint32_t returned, uint32_t* offset, uint32_t* length)
{
    if (!reply || returned < kReplyHeaderSize)
        return false;
    *length = Load32(reply + 4);
    *offset = Load32(reply + 8);
    // Here the reply gives length and offset itself, so this check is all that bounds them.
    return Inside(*offset, *length, returned);
}

}  // namespace validation
