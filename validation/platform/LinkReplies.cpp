#include "validation/platform/LinkReplies.h"

#include <cstring>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/ValidationRecords.h"

namespace validation {
namespace {

constexpr size_t kHeaderSize = sizeof(ValidationResultsHeader);
constexpr size_t kMainImageOffset = offsetof(ValidationEntry, isMainImage);
constexpr size_t kMaskOffset = offsetof(ValidationEntry, privilegeMask);
constexpr size_t kStatusOffset = offsetof(ValidationEntry, statusFlags);
constexpr size_t kSubjectOffset = offsetof(ValidationEntry, signerSubject);
constexpr size_t kKeyOffset = offsetof(ValidationEntry, signerKey);
constexpr size_t kTrustResultOffset = offsetof(ValidationEntry, trustResult);
constexpr size_t kIssuerOffset = offsetof(ValidationEntry, signerIssuer);

constexpr uint32_t kChainDataMark = 5;
constexpr uint32_t kChainHeaderSize = 16;
constexpr uint32_t kChainRecordHeaderSize = 32;
constexpr uint32_t kChainElementHeaderSize = 12;
constexpr uint32_t kChainRecordHasData = 0x2;
constexpr DWORD kChainRecordDataKind = 2;
constexpr DWORD kChainElementDataKind = 1;

uint32_t ReadU32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

uint32_t EntrySizeOf(uint32_t recordKind)
{
    if (recordKind == kDriverRecordFull)
        return sizeof(ValidationEntry);
    if (recordKind == kDriverRecordShort)
        return kShortEntrySize;
    return 0;
}

// A text field the caller will read up to its terminator ends within its 1024 units.
void EndText(uint8_t* field)
{
    const Utf16Unit zero = 0;
    std::memcpy(field + (kTextUnits - 1) * sizeof(Utf16Unit), &zero, sizeof zero);
}

// Whether `size` bytes at `offset` of a block of `total` bytes lie inside it.
bool Inside(uint64_t offset, uint64_t size, uint64_t total)
{
    return offset <= total && size <= total - offset;
}

}  // namespace

bool ResultsRecordFits(const void* record, uint64_t size)
{
    if (!record || size < kHeaderSize)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(record);
    const uint32_t entrySize = EntrySizeOf(ReadU32(bytes));
    if (entrySize == 0)
        return false;
    const uint64_t count = ReadU32(bytes + offsetof(ValidationResultsHeader, entryCount));
    return count * entrySize <= size - kHeaderSize;
}

ValidationResultList* ValidationResultList::Create(void* record, uint64_t size, bool owned)
{
    auto* bytes = static_cast<uint8_t*>(record);
    if (ResultsRecordFits(record, size)) {
        const uint32_t entrySize = EntrySizeOf(ReadU32(bytes));
        const bool full = entrySize == sizeof(ValidationEntry);
        const uint32_t count = ReadU32(bytes + offsetof(ValidationResultsHeader, entryCount));
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* entry = bytes + kHeaderSize + uint64_t{i} * entrySize;
            EndText(entry);
            EndText(entry + kSubjectOffset);
            if (full)
                EndText(entry + kIssuerOffset);
        }
    }
    auto* list = new (std::nothrow) ValidationResultList(bytes, size, owned);
    if (!list && owned)
        FreeMemory(record);
    return list;
}

ValidationResultList::ValidationResultList(uint8_t* record, uint64_t size, bool owned)
    : record_(record), size_(size), owned_(owned)
{
}

ValidationResultList::~ValidationResultList()
{
    if (owned_)
        FreeMemory(record_);
}

const uint8_t* ValidationResultList::EntryAt(DWORD index, uint32_t* entrySize) const
{
    if (!ResultsRecordFits(record_, size_))
        return nullptr;
    if (index >= ReadU32(record_ + offsetof(ValidationResultsHeader, entryCount)))
        return nullptr;
    *entrySize = EntrySizeOf(ReadU32(record_));
    return record_ + kHeaderSize + uint64_t{index} * *entrySize;
}

DWORD ValidationResultList::GetCount()
{
    if (!ResultsRecordFits(record_, size_))
        return 0;
    return ReadU32(record_ + offsetof(ValidationResultsHeader, entryCount));
}

BOOL ValidationResultList::Next(DWORD* index, const wchar_t** path, BYTE* isMainImage, DWORD* statusFlags,
                                DWORD* privilegeMask, const wchar_t** subject, const uint8_t** signerKey,
                                const wchar_t** issuer)
{
    if (!index)
        return FALSE;
    uint32_t entrySize = 0;
    const uint8_t* entry = EntryAt(*index, &entrySize);
    if (!entry)
        return FALSE;
    if (path)
        *path = reinterpret_cast<const wchar_t*>(entry);
    if (isMainImage)
        *isMainImage = entry[kMainImageOffset] != 0 ? 1 : 0;
    if (statusFlags)
        *statusFlags = ReadU32(entry + kStatusOffset);
    if (privilegeMask)
        *privilegeMask = ReadU32(entry + kMaskOffset);
    if (subject)
        *subject = reinterpret_cast<const wchar_t*>(entry + kSubjectOffset);
    if (signerKey)
        *signerKey = entry + kKeyOffset;
    if (issuer)
        *issuer = entrySize == sizeof(ValidationEntry) ? reinterpret_cast<const wchar_t*>(entry + kIssuerOffset)
                                                       : nullptr;
    ++*index;
    return TRUE;
}

BOOL ValidationResultList::NextWithoutIssuer(DWORD* index, const wchar_t** path, BYTE* isMainImage,
                                             DWORD* statusFlags, DWORD* privilegeMask, const wchar_t** subject,
                                             const uint8_t** signerKey)
{
    return Next(index, path, isMainImage, statusFlags, privilegeMask, subject, signerKey, nullptr);
}

BOOL ValidationResultList::NextVerified(DWORD* index, const wchar_t** path, BYTE* isMainImage, BOOL* verified,
                                        DWORD* privilegeMask, const wchar_t** subject, const uint8_t** signerKey)
{
    DWORD statusFlags = 0;
    if (!Next(index, path, isMainImage, &statusFlags, privilegeMask, subject, signerKey, nullptr))
        return FALSE;
    if (verified)
        *verified = (statusFlags & kStatusVerified) != 0;
    return TRUE;
}

BOOL ValidationResultList::NextVerifiedShort(DWORD* index, const wchar_t** path, BYTE* isMainImage, BOOL* verified,
                                             DWORD* privilegeMask)
{
    return NextVerified(index, path, isMainImage, verified, privilegeMask, nullptr, nullptr);
}

BOOL ValidationResultList::GetEntry(ValidationEntryView* view)
{
    if (!view)
        return FALSE;
    uint32_t entrySize = 0;
    const uint8_t* entry = EntryAt(view->index, &entrySize);
    if (!entry) {
        const uint32_t index = view->index;
        std::memset(view, 0, sizeof *view);
        view->index = index;
        return FALSE;
    }
    DWORD index = view->index;
    DWORD statusFlags = 0;
    DWORD privilegeMask = 0;
    BYTE isMainImage = 0;
    Next(&index, &view->path, &isMainImage, &statusFlags, &privilegeMask, &view->subject, &view->signerKey,
         &view->issuer);
    view->version = 1;
    view->index = index;
    view->isMainImage = isMainImage;
    view->statusFlags = statusFlags;
    view->privilegeMask = privilegeMask;
    view->trustResult = entrySize == sizeof(ValidationEntry) ? ReadU32(entry + kTrustResultOffset) : 0;
    return TRUE;
}

bool ChainResult::Create(const uint8_t* data, size_t available, ChainResult** out)
{
    *out = nullptr;
    if (available < kChainHeaderSize)
        return false;
    auto* result = new (std::nothrow) ChainResult;
    if (!result)
        return true;
    const uint32_t size = ReadU32(data + 4);
    if (ReadU32(data) == kChainDataMark && size != 0) {
        if (size < kChainHeaderSize || size > available) {
            delete result;
            return false;
        }
        result->data_ = static_cast<uint8_t*>(AllocMemory(size));
        if (!result->data_) {
            delete result;
            return true;
        }
        std::memcpy(result->data_, data, size);
        result->size_ = size;
    }
    *out = result;
    return true;
}

void ChainResult::Destroy(ChainResult* result)
{
    delete result;
}

ChainResult::~ChainResult()
{
    FreeMemory(data_);
}

DWORD ChainResult::GetCount()
{
    return data_ ? ReadU32(data_ + 8) : 0;
}

DWORD ChainResult::GetSecondWord()
{
    return data_ ? ReadU32(data_ + 12) : 0;
}

IChainRecord* ChainResult::NextChain(IChainRecord* previous)
{
    if (previous)
        previous->Release();
    else
        nextChain_ = kChainHeaderSize;
    if (!data_ || !Inside(nextChain_, kChainRecordHeaderSize, size_))
        return nullptr;
    const uint8_t* record = data_ + nextChain_;
    const uint32_t kind = ReadU32(record);
    const uint32_t size = ReadU32(record + 4);
    if (kind <= 4 || size < kChainRecordHeaderSize || !Inside(nextChain_, size, size_))
        return nullptr;
    auto* chain = new (std::nothrow) ChainRecord(record, size);
    if (chain)
        nextChain_ += size;
    return chain;
}

DWORD ChainRecord::GetFirstWord()
{
    return ReadU32(record_ + 8);
}

DWORD ChainRecord::GetFlags()
{
    return ReadU32(record_ + 12);
}

IChainElement* ChainRecord::NextElement(IChainElement* previous)
{
    if (previous)
        previous->Release();
    else
        nextElement_ = kChainRecordHeaderSize;
    if (!Inside(nextElement_, kChainElementHeaderSize, size_))
        return nullptr;
    const uint8_t* element = record_ + nextElement_;
    const uint32_t kind = ReadU32(element);
    const uint32_t size = ReadU32(element + 4);
    if (kind <= 4 || size < kChainElementHeaderSize || !Inside(nextElement_, size, size_))
        return nullptr;
    auto* next = new (std::nothrow) ChainElement(element, size);
    if (next)
        nextElement_ += size;
    return next;
}

BOOL ChainRecord::GetData(DWORD kind, DWORD* size, void* buffer)
{
    if (kind != kChainRecordDataKind || !size || (GetFlags() & kChainRecordHasData) == 0)
        return FALSE;
    const uint32_t offset = ReadU32(record_ + 16);
    const uint32_t length = ReadU32(record_ + 20);
    // The data must lie inside this record.
    if (!Inside(offset, length, size_))
        return FALSE;
    const DWORD given = *size;
    *size = length;
    if (given < length || (length != 0 && !buffer))
        return FALSE;
    std::memcpy(buffer, record_ + offset, length);
    return TRUE;
}

BOOL ChainElement::GetData(DWORD kind, DWORD* size, void* buffer)
{
    if (kind != kChainElementDataKind || !size)
        return FALSE;
    const DWORD given = *size;
    *size = size_;
    if (given < size_ || !buffer)
        return FALSE;
    std::memcpy(buffer, element_ + kChainElementHeaderSize, size_ - kChainElementHeaderSize);
    return TRUE;
}

DWORD ChainElement::GetFirstWord()
{
    return ReadU32(element_ + 8);
}

ResultBlob::~ResultBlob()
{
    FreeMemory(data_);
}

const BYTE* ResultBlob::GetData(DWORD* length)
{
    if (length)
        *length = length_;
    return data_;
}

}  // namespace validation
