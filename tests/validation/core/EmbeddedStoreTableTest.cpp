// The embedded store table's layout and its cursor: stores in table order, bounds taken from the
// table's stated size, and elements longer than their field refused.
#include <gtest/gtest.h>

#include <string>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/EmbeddedStoreTable.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::StoreTable;

// Builds embedded store tables with StoreTable, damages some of them by overwriting single 32-bit
// fields, and checks what the cursor still hands out. Open comes first and judges the version and
// the stated size; NextStore then steps through the stores until it returns false. Certificate
// reads an element from the store it is given and needs no cursor, so reading elements does not
// disturb the walk. Damage inside one element therefore shows up only when that element is asked
// for.
TEST(EmbeddedStoreTable, LayoutAndStoresInTableOrder)
{
    Bytes table = StoreTable({{L"Torvan Trust", 0x1, {Bytes{1, 2, 3}, Bytes(2048, 7)}}, {L"ZOV Trust", 0x9, {}}});
    // Header, two store headers of 68 bytes and two certificates of 4 + 2048 bytes.
    ASSERT_EQ(table.size(), 12u + 68 + 2 * 2052 + 68);
    // The table's size stands at offset 4, a store's flags 60 bytes into its header, and the first
    // element's length directly behind that header.
    EXPECT_EQ(testing::Load32(table, 4), table.size());
    EXPECT_EQ(testing::Load32(table, 12 + 60), 0x1u);
    EXPECT_EQ(testing::Load32(table, 12 + 68), 3u);

    StoreTableCursor cursor;
    ASSERT_TRUE(cursor.Open(table.data(), table.size()));
    StoreTableStore store;
    ASSERT_TRUE(cursor.NextStore(&store));
    EXPECT_EQ(std::wstring(store.name), L"Torvan Trust");
    EXPECT_EQ(store.flags, 0x1u);
    ASSERT_EQ(store.certificateCount, 2u);
    const uint8_t* element = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(StoreTableCursor::Certificate(store, 0, &element, &size));
    EXPECT_EQ(Bytes(element, element + size), (Bytes{1, 2, 3}));
    ASSERT_TRUE(StoreTableCursor::Certificate(store, 1, &element, &size));
    EXPECT_EQ(size, 2048u);
    // The index must be below the certificate count; a failed request leaves the cursor free to go
    // on to the next store.
    EXPECT_FALSE(StoreTableCursor::Certificate(store, 2, &element, &size));
    ASSERT_TRUE(cursor.NextStore(&store));
    EXPECT_EQ(std::wstring(store.name), L"ZOV Trust");
    EXPECT_EQ(store.flags, 0x9u);
    EXPECT_EQ(store.certificateCount, 0u);
    EXPECT_FALSE(cursor.NextStore(&store));
}

TEST(EmbeddedStoreTable, NameOfThirtyUnitsIsTerminated)
{
    // Thirty two-byte units fill the 60 bytes in front of the flags and leave no room for a
    // terminator, so the cursor has to add one before the name can be read as a string.
    std::wstring name(30, L'N');
    Bytes table = StoreTable({{name, 0x1, {}}});
    StoreTableCursor cursor;
    StoreTableStore store;
    ASSERT_TRUE(cursor.Open(table.data(), table.size()));
    ASSERT_TRUE(cursor.NextStore(&store));
    EXPECT_EQ(std::wstring(store.name), name);
}

TEST(EmbeddedStoreTable, ElementLongerThanItsFieldIsRefused)
{
    Bytes table = StoreTable({{L"Torvan Trust", 0x1, {Bytes{1}}}});
    // An element's field holds 2048 bytes, so 2049 is the first length that would reach into
    // whatever follows. The store itself is still listed.
    testing::Store32(table, 12 + 68, 2049);
    StoreTableCursor cursor;
    StoreTableStore store;
    ASSERT_TRUE(cursor.Open(table.data(), table.size()));
    ASSERT_TRUE(cursor.NextStore(&store));
    const uint8_t* element = nullptr;
    uint32_t size = 0;
    EXPECT_FALSE(StoreTableCursor::Certificate(store, 0, &element, &size));
}

TEST(EmbeddedStoreTable, DamagedTables)
{
    const Bytes good = StoreTable({{L"Torvan Trust", 0x1, {Bytes{1}}}, {L"ZOV Trust", 0x9, {Bytes{2}}}});
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        size_t given;  // bytes handed to the cursor; 0 for the whole table
        bool opens;
        unsigned stores;
    };
    // The second store starts at 12 + 68 + 2052 = 2132 and its header ends at 2200, so a stated
    // size of 2199 cuts it and one store remains. A count of 3 in the first store would need 80 +
    // 3 * 2052 = 6236 bytes of the 4252 present, so not even that store is returned.
    const Case cases[] = {
        {"version 2", 0, 2, 0, false, 0},
        {"stated size beyond the bytes given", 4, static_cast<uint32_t>(good.size() + 1), 0, false, 0},
        {"stated size below the header", 4, 11, 0, false, 0},
        {"bytes given below the stated size", 4, static_cast<uint32_t>(good.size()), good.size() - 1, false, 0},
        {"certificate count past the table", 12 + 64, 3, 0, true, 0},
        {"second store's count past the table", 12 + 68 + 2052 + 64, 2, 0, true, 1},
        {"more stores announced than held", 8, 5, 0, true, 2},
        {"stated size cuts the second store", 4, static_cast<uint32_t>(12 + 68 + 2052 + 67), 0, true, 1},
    };
    for (const Case& c : cases) {
        Bytes table = good;
        testing::Store32(table, c.offset, c.value);
        StoreTableCursor cursor;
        ASSERT_EQ(cursor.Open(table.data(), c.given ? c.given : table.size()), c.opens) << c.what;
        StoreTableStore store;
        unsigned stores = 0;
        // This also runs after a refused Open, where NextStore must return false at once.
        while (cursor.NextStore(&store))
            ++stores;
        EXPECT_EQ(stores, c.stores) << c.what;
    }
}

}  // namespace
}  // namespace validation
