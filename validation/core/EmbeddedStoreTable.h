// The certificate-store table the library carries as data: version 1, its total size counted
// from the version field, the store count, then the stores one after the other. A store is a name
// of 30 UTF-16 units (zero-padded), its privilege flags, its certificate count and the
// certificates, each a length and a fixed-size field holding one serialized store element. All
// integers are u32 little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace validation {

constexpr uint32_t kStoreTableVersion = 1;
constexpr uint32_t kStoreNameUnits = 30;
constexpr uint32_t kStoreElementField = 2048;
constexpr size_t kStoreTableHeaderSize = 12;
constexpr size_t kStoreHeaderSize = kStoreNameUnits * 2 + 8;
constexpr size_t kStoreCertificateSize = 4 + kStoreElementField;

// One store as the cursor hands it out; `certificates` points into the table.
struct StoreTableStore {
    wchar_t name[kStoreNameUnits + 1];
    uint32_t flags;
    uint32_t certificateCount;
    const uint8_t* certificates;
};

// Walks a table, every read bounded by the table's stated size and the size given.
class StoreTableCursor {
public:
    // False when the version is not 1 or the stated size is impossible.
    bool Open(const uint8_t* table, size_t size);
    // The next store; false after the last one or when a store runs past the table.
    bool NextStore(StoreTableStore* store);

    // A certificate's element; false when its length exceeds its field.
    static bool Certificate(const StoreTableStore& store, uint32_t index, const uint8_t** element, uint32_t* size);

private:
    const uint8_t* table_ = nullptr;
    size_t total_ = 0;
    size_t at_ = 0;
    uint32_t remaining_ = 0;
};

}  // namespace validation
