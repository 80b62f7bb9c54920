// The shared-cache record as the library reads and builds it: digests read within the record,
// the first certificate only where it fits, and the chain record's layout.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/BoundedText.h"
#include "validation/core/ByteSource.h"
#include "validation/core/SharedCacheRecord.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Store32;

// Exercises the shared-cache record in both directions. One test writes fields by hand and asks
// the reader for the first certificate; the other builds a record from a prefix and a certificate
// list and reads the fields back. Both rest on the same layout: the items start at byte 392 with
// two 32-bit words, and the DER follows at 400.
TEST(SharedCacheRecord, FirstCertificateOnlyWithinTheRecord)
{
    // With DER starting at 400, a 430-byte record has room for 30 bytes. For 0xFFFFFFFF a 32-bit
    // sum of 400 and the size would wrap to 399 and seem to fit.
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t chainWord;
        uint32_t count;
        uint32_t derSize;
        bool found;
    } cases[] = {
        {"fits", 430, 1, 1, 30, true},
        {"one byte past", 430, 1, 1, 31, false},
        {"size of 4 GiB", 430, 1, 1, 0xFFFFFFFF, false},
        {"empty item", 430, 1, 1, 0, false},
        {"no chain", 430, 0, 1, 30, false},
        {"no certificates", 430, 1, 0, 30, false},
        {"no room for the item header", 399, 1, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record(430);
        Store32(record, 0, c.size);
        Store32(record, kCacheRecordChainWord, c.chainWord);
        Store32(record, kCacheRecordCount, c.count);
        Store32(record, kCacheRecordItems + 4, c.derSize);
        const uint8_t* der = nullptr;
        uint32_t derSize = 0;
        EXPECT_EQ(ReadCacheRecordFirstCertificate(record.data(), c.size, &der, &derSize), c.found);
        EXPECT_EQ(der, c.found ? record.data() + 400 : nullptr);
    }
}

TEST(SharedCacheRecord, ChainRecordLayout)
{
    uint8_t prefix[kCacheRecordPrefix];
    for (uint32_t i = 0; i < kCacheRecordPrefix; ++i)
        prefix[i] = static_cast<uint8_t>(i);
    const uint8_t first[5] = {1, 2, 3, 4, 5};
    const uint8_t second[3] = {7, 8, 9};
    CertificateList chain;
    ASSERT_TRUE(AppendCertificate(&chain, first, sizeof first));
    ASSERT_TRUE(AppendCertificate(&chain, second, sizeof second));
    uint32_t size = 0;
    uint8_t* record = BuildCacheChainRecord(prefix, chain, &size);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(size, 408u + 5 + 3 + 12);
    EXPECT_EQ(Load32(record), size);
    // The comparison starts at byte 4 because the prefix's first word gives way to the record
    // size.
    EXPECT_EQ(std::memcmp(record + 4, prefix + 4, kCacheRecordChainWord - 4), 0);
    EXPECT_EQ(Load32(record + kCacheRecordChainWord), 1u);
    EXPECT_EQ(Load32(record + kCacheRecordReserved), 0u);
    EXPECT_EQ(Load32(record + kCacheRecordCount), 2u);
    // The first word leads to the next item: 5 + 12 = 17 puts the second at 409, where a zero
    // marks the last one.
    EXPECT_EQ(Load32(record + 392), 5u + 12);
    EXPECT_EQ(Load32(record + 396), 5u);
    EXPECT_EQ(std::memcmp(record + 400, first, 5), 0);
    EXPECT_EQ(Load32(record + 392 + 17), 0u);
    EXPECT_EQ(Load32(record + 392 + 17 + 4), 3u);
    EXPECT_EQ(std::memcmp(record + 392 + 17 + 8, second, 3), 0);
    FreeMemory(record);

    CertificateList empty;
    EXPECT_EQ(BuildCacheChainRecord(prefix, empty, &size), nullptr);
    FreeCertificateList(&chain);
}

}  // namespace
}  // namespace validation
