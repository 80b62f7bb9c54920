/*
 * Reads the embedded store table in place, handing out pointers into it and copying only names and
 * counts. Open must succeed first; each NextStore then yields one store and moves past its
 * certificates, and Certificate picks single elements out of that store. The table has to outlive
 * the stores handed out.
 */
#include "validation/core/EmbeddedStoreTable.h"

namespace validation {
namespace {

uint32_t Load32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

bool StoreTableCursor::Open(const uint8_t* table, size_t size)
{
    // Cleared first, so that after a failed Open NextStore returns false.
    table_ = nullptr;
    remaining_ = 0;
    if (!table || size < kStoreTableHeaderSize || Load32(table) != kStoreTableVersion)
        return false;
    size_t total = Load32(table + 4);
    if (total < kStoreTableHeaderSize || total > size)
        return false;
    table_ = table;
    total_ = total;
    at_ = kStoreTableHeaderSize;
    remaining_ = Load32(table + 8);
    return true;
}

bool StoreTableCursor::NextStore(StoreTableStore* store)
{
    // at_ never passes total_, so the subtraction cannot wrap.
    if (!table_ || remaining_ == 0 || total_ - at_ < kStoreHeaderSize)
        return false;
    const uint8_t* header = table_ + at_;
    uint32_t count = Load32(header + kStoreNameUnits * 2 + 4);
    size_t body = at_ + kStoreHeaderSize;
    // Dividing avoids an overflowing product. With 4104 bytes left, two certificates of 2052 bytes
    // fit and a count of 3 ends the walk for good.
    if (count > (total_ - body) / kStoreCertificateSize) {
        remaining_ = 0;
        return false;
    }
    for (uint32_t u = 0; u < kStoreNameUnits; ++u)
        store->name[u] = static_cast<wchar_t>(header[2 * u] | header[2 * u + 1] << 8);
    store->name[kStoreNameUnits] = 0;
    store->flags = Load32(header + kStoreNameUnits * 2);
    store->certificateCount = count;
    store->certificates = table_ + body;
    at_ = body + size_t{count} * kStoreCertificateSize;
    --remaining_;
    return true;
}

bool StoreTableCursor::Certificate(const StoreTableStore& store, uint32_t index, const uint8_t** element,
                                   uint32_t* size)
{
    if (index >= store.certificateCount)
        return false;
    const uint8_t* at = store.certificates + size_t{index} * kStoreCertificateSize;
    uint32_t length = Load32(at);
    if (length > kStoreElementField)
        return false;
    *element = at + 4;
    *size = length;
    return true;
}

}  // namespace validation
