/*
 * Turns raw replies of the validation driver into objects a caller can walk. A results list reads
 * its entries straight from one record, with the caller holding the index. A chain result copies
 * its data once, then hands out chains, which in turn hand out elements; both only point into that
 * copy, so neither may be used after the chain result is destroyed. Bounds checks and field reads
 * are left to the reply reader functions, and the code here adds ownership, iteration and buffer
 * handling.
 */
#include "validation/platform/LinkReplies.h"

#include <cstring>
#include <new>

#include "validation/core/BoundedText.h"
#include "validation/core/LinkReplyReader.h"

namespace validation {
namespace {

constexpr DWORD kChainRecordDataKind = 2;
constexpr DWORD kChainElementDataKind = 1;

// The next part of a block (a chain of the chain data, an element of a chain) after `previous`,
// which it lets go; without one the walk starts again at `first`. Null when no further part fits.
template <typename Part, typename PartInterface>
Part* NextPart(PartInterface* previous, const uint8_t* block, uint32_t blockSize, uint32_t first, uint32_t* cursor,
               bool (*partAt)(const uint8_t*, uint32_t, uint32_t, uint32_t*))
{
    // The walk goes on from `*cursor`, not from the position of `previous`, which serves only as a
    // signal to continue. The caller's reference to it is used up even when this call returns
    // null.
    if (previous)
        previous->Release();
    else
        *cursor = first;
    uint32_t size = 0;
    // A refused part leaves the cursor where it is, so the end of the walk is not passed.
    if (!block || !partAt(block, blockSize, *cursor, &size))
        return nullptr;
    auto* part = new (std::nothrow) Part(block + *cursor, size);
    // The cursor moves by the size the check reported: if `first` were 8 and the parts 24 and 40
    // bytes long, it would go 8, 32, 72. Without memory it stays, and the null looks the same as
    // the end of the walk.
    if (part)
        *cursor += size;
    return part;
}

}  // namespace

ValidationResultList* ValidationResultList::Create(void* record, uint64_t size, bool owned)
{
    auto* bytes = static_cast<uint8_t*>(record);
    // The texts are ended in the record itself, so the record must be writable even when the list
    // does not own it. A borrowed record must also outlive the list.
    EndResultsTexts(record, size);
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

DWORD ValidationResultList::GetCount()
{
    return ResultsEntryCount(record_, size_);
}

BOOL ValidationResultList::Next(DWORD* index, const wchar_t** path, BYTE* isMainImage, DWORD* statusFlags,
                                DWORD* privilegeMask, const wchar_t** subject, const uint8_t** signerKey,
                                const wchar_t** issuer)
{
    ResultsEntryFields fields{};
    // On FALSE neither the index nor an output is touched. On success the index goes up by one, so
    // passing the same variable again reads the following entry.
    if (!index || !ReadResultsEntry(record_, size_, *index, &fields))
        return FALSE;
    // Each output is optional. Texts and key are handed out as pointers, not copies, so the caller
    // must not free them.
    if (path)
        *path = reinterpret_cast<const wchar_t*>(fields.path);
    if (isMainImage)
        *isMainImage = fields.isMainImage;
    if (statusFlags)
        *statusFlags = fields.statusFlags;
    if (privilegeMask)
        *privilegeMask = fields.privilegeMask;
    if (subject)
        *subject = reinterpret_cast<const wchar_t*>(fields.subject);
    if (signerKey)
        *signerKey = fields.signerKey;
    if (issuer)
        *issuer = reinterpret_cast<const wchar_t*>(fields.issuer);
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
    // The flags are read into a local because this form reports only the verified bit, reduced to
    // 0 or 1.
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
    ResultsEntryFields fields{};
    if (!ReadResultsEntry(record_, size_, view->index, &fields)) {
        // The index is saved across the clearing, so a failed call leaves no stale pointers in the
        // view but keeps the caller's position. `version` then reads 0, against 1 for a filled
        // view.
        const uint32_t index = view->index;
        std::memset(view, 0, sizeof *view);
        view->index = index;
        return FALSE;
    }
    view->version = 1;
    ++view->index;
    view->path = reinterpret_cast<const wchar_t*>(fields.path);
    view->isMainImage = fields.isMainImage;
    view->statusFlags = fields.statusFlags;
    view->privilegeMask = fields.privilegeMask;
    view->subject = reinterpret_cast<const wchar_t*>(fields.subject);
    view->signerKey = fields.signerKey;
    view->issuer = reinterpret_cast<const wchar_t*>(fields.issuer);
    view->trustResult = fields.trustResult;
    return TRUE;
}

bool ChainResult::Create(const uint8_t* data, size_t available, ChainResult** out)
{
    *out = nullptr;
    uint32_t size = 0;
    if (!ChainDataSize(data, available, &size))
        return false;
    auto* result = new (std::nothrow) ChainResult;
    // True with a null result means no memory; false is kept for data that does not fit. Callers
    // must check both.
    if (!result)
        return true;
    // Size 0 still gives an object, one without data: its counts read 0 and its walk ends at once.
    if (size != 0) {
        result->data_ = static_cast<uint8_t*>(AllocMemory(size));
        if (!result->data_) {
            delete result;
            return true;
        }
        // The copy frees the result from the lifetime of the reply buffer.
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
    return data_ ? ChainDataCount(data_) : 0;
}

DWORD ChainResult::GetSecondWord()
{
    return data_ ? ChainDataSecondWord(data_) : 0;
}

IChainRecord* ChainResult::NextChain(IChainRecord* previous)
{
    // The position lives in this object, so two walks over the same result at once would disturb
    // each other; passing null restarts the walk.
    return NextPart<ChainRecord>(previous, data_, size_, kChainDataHeaderSize, &nextChain_, ChainRecordAt);
}

DWORD ChainRecord::GetFirstWord()
{
    return ChainRecordFirstWord(record_);
}

DWORD ChainRecord::GetFlags()
{
    return ChainRecordFlags(record_);
}

IChainElement* ChainRecord::NextElement(IChainElement* previous)
{
    return NextPart<ChainElement>(previous, record_, size_, kChainRecordHeaderSize, &nextElement_, ChainElementAt);
}

BOOL ChainRecord::GetData(DWORD kind, DWORD* size, void* buffer)
{
    uint32_t offset = 0;
    uint32_t length = 0;
    if (kind != kChainRecordDataKind || !size || !ChainRecordData(record_, size_, &offset, &length))
        return FALSE;
    // `*size` brings the buffer's capacity in and takes the needed length out, so the capacity is
    // saved first. With 40 bytes of data and a capacity of 16, the call returns FALSE with 40 in
    // `*size`, and a second call with 40 bytes succeeds. An unknown kind leaves `*size` alone.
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
    return ChainElementFirstWord(element_);
}

ResultBlob::~ResultBlob()
{
    FreeMemory(data_);
}

const BYTE* ResultBlob::GetData(DWORD* length)
{
    if (length)
        *length = length_;
    // The blob keeps ownership, so the pointer is good only while the caller holds a reference.
    return data_;
}

}  // namespace validation
