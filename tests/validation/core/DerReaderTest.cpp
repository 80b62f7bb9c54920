// The DER header reader, the end-of-contents walk and the certificate-table tiling rules.
#include <gtest/gtest.h>

#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/DerReader.h"

namespace validation {
namespace {

using testing::Bytes;

// Feeds small byte vectors to the DER header reader, the element reader, the end-of-contents
// search and the two certificate-table checks, and compares what they report. The element and
// table tests compare returned pointers with positions inside the input vector, so those results
// are views into the caller's bytes and last only as long as the vector. The DER tests go from one
// header to one element to deep nesting. The table tests build their input with
// WinCertificateTable, first varying lengths for the tiling rule, then the revision and type words
// for the signed-data rule.
TEST(DerReader, HeaderCases)
{
    // The lengths follow from the bytes: 04 84 00 00 00 01 is a tag, a length byte announcing four
    // more and those four, so the header takes 6 bytes and the value 1. In 1F 81 01 01 the tag
    // number runs over two further bytes and the last 01 is the length, which gives a header of 4.
    struct Case {
        const char* name;
        Bytes data;
        uint32_t code;
        uint64_t headerLength;
        uint64_t valueLength;
        bool indefinite;
    } cases[] = {
        {"short form", {0x04, 0x02, 0xAA, 0xBB}, kDerOk, 2, 2, false},
        {"long form, one byte", Bytes{0x04, 0x81, 0x02, 0xAA, 0xBB}, kDerOk, 3, 2, false},
        {"long form, four bytes", {0x04, 0x84, 0, 0, 0, 1, 0xAA}, kDerOk, 6, 1, false},
        {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, kDerUnexpected, 0, 0, false},
        {"length byte 0xFF", {0x30, 0xFF, 0}, kDerUnexpected, 0, 0, false},
        {"indefinite constructed", {0x30, 0x80, 0, 0}, kDerOk, 2, 0, true},
        {"indefinite primitive", {0x04, 0x80, 0, 0}, kDerUnexpected, 0, 0, false},
        {"value past the data", {0x04, 0x03, 0xAA}, kDerTruncated, 0, 0, false},
        {"length bytes past the data", {0x04, 0x82, 0x01}, kDerTruncated, 0, 0, false},
        {"four-byte length of 4 GiB - 1", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, kDerTruncated, 0, 0, false},
        {"only a tag", {0x30}, kDerTruncated, 0, 0, false},
        {"high tag number", {0x1F, 0x81, 0x01, 0x01, 0xAA}, kDerOk, 4, 1, false},
        {"high tag number past the data", {0x1F, 0x81, 0x81}, kDerTruncated, 0, 0, false},
    };
    for (const Case& c : cases) {
        DerHeader header;
        EXPECT_EQ(ReadDerHeader(c.data.data(), c.data.size(), &header), c.code) << c.name;
        // A refused header is judged by its code alone, so the zero lengths in those rows are not
        // compared with anything.
        if (c.code != kDerOk)
            continue;
        EXPECT_EQ(header.headerLength, c.headerLength) << c.name;
        EXPECT_EQ(header.valueLength, c.valueLength) << c.name;
        EXPECT_EQ(header.indefinite, c.indefinite) << c.name;
        // An indefinite header cannot tell where its element ends, so its total is 0 and callers
        // must not use it as a size to skip. The four-byte long form gives 6 + 1 = 7.
        EXPECT_EQ(header.totalLength, c.indefinite ? 0 : c.headerLength + c.valueLength) << c.name;
    }
}

TEST(DerReader, ElementReportsWrongTagAndIndefiniteLength)
{
    Bytes definite{0x30, 0x01, 0x05};
    const uint8_t* value = nullptr;
    // Starting at 7 makes the expected 1 prove that the call wrote the length.
    uint64_t length = 7;
    EXPECT_EQ(ReadDerElement(0x30, definite.data(), definite.size(), &value, &length), kDerOk);
    EXPECT_EQ(value, definite.data() + 2);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(ReadDerElement(0x31, definite.data(), definite.size(), &value, &length), kDerUnexpected);
    // A wrong tag and an indefinite length both return kDerUnexpected. IsIndefinite tells them
    // apart by the value and length the failed call left behind, so these must be passed on
    // untouched.
    EXPECT_FALSE(IsIndefinite(kDerUnexpected, value, length));
    Bytes indefinite{0x30, 0x80, 0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(ReadDerElement(0x30, indefinite.data(), indefinite.size(), &value, &length), kDerUnexpected);
    EXPECT_TRUE(IsIndefinite(kDerUnexpected, value, length));
    EXPECT_EQ(value, indefinite.data() + 2);
}

TEST(DerReader, EndOfContentsCountsNestingWithoutRecursion)
{
    // 100000 nested indefinite elements around one definite one.
    const size_t depth = 100000;
    Bytes deep;
    for (size_t i = 0; i < depth; ++i) {
        deep.push_back(0x30);
        deep.push_back(0x80);
    }
    deep.insert(deep.end(), {0x04, 0x01, 0xAA});
    deep.insert(deep.end(), 2 * depth, 0x00);
    // This byte follows the last end-of-contents. The total must stop before it: 200000 + 3 +
    // 200000 = 400003 of the 400004 bytes. The search therefore starts at the outermost header and
    // counts that header in.
    deep.push_back(0x99);
    uint64_t total = 0;
    ASSERT_TRUE(FindEndOfContents(deep.data(), deep.size(), &total));
    EXPECT_EQ(total, deep.size() - 1);
    // One end-of-contents short: the contents run out first.
    EXPECT_FALSE(FindEndOfContents(deep.data(), deep.size() - 3, &total));
    // The 300-byte element is complete and must be stepped over by its own length; the next one
    // promises five value bytes and has one.
    Bytes inner = testing::Cat({{0x30, 0x80}, testing::Der(0x04, Bytes(300, 1)), {0x04, 0x05, 0x00}});
    EXPECT_FALSE(FindEndOfContents(inner.data(), inner.size(), &total)) << "an element past the data";
    // A definite element is well formed but has no end-of-contents to find, so the search refuses
    // it as a starting point.
    Bytes definite{0x30, 0x00};
    EXPECT_FALSE(FindEndOfContents(definite.data(), definite.size(), &total));
}

// A certificate table of entries with the given lengths, each PKCS #7 signed data of revision
// 2.0 unless `headers` gives its revision and type word (revision in the low half).
Bytes WinCertificateTable(std::initializer_list<uint32_t> lengths, size_t size, std::vector<uint32_t> headers = {})
{
    Bytes bytes(size, 0x30);
    size_t at = 0;
    size_t index = 0;
    for (uint32_t length : lengths) {
        // A length that jumps past the end just stops the writing, so damaged tables can be built
        // with the same helper.
        if (at + 8 > size)
            break;
        testing::Store32(bytes, at, length);
        testing::Store32(bytes, at + 4, index < headers.size() ? headers[index] : 0x00020200);
        // Entries start on 8-byte boundaries: lengths 20 and 10 take 24 and 16 bytes and fill a
        // table of 40.
        at += (length + 7) & ~7u;
        ++index;
    }
    return bytes;
}

TEST(DerReader, CertificateTableMustTile)
{
    auto table = [](std::initializer_list<uint32_t> lengths, size_t size) {
        return WinCertificateTable(lengths, size);
    };
    // A table is accepted when its rounded entry lengths add up to exactly its size. Length 12
    // takes 16 of 24 bytes and leaves a gap, while 20 and 24 need 48 bytes where 40 exist. A lone
    // 8-byte header is refused although it would tile.
    struct Case {
        const char* name;
        Bytes table;
        bool accepted;
    } cases[] = {
        {"one entry of 20 rounded to 24", table({20}, 24), true},
        {"one entry of 12 leaves 8 bytes", table({12}, 24), false},
        {"two entries", table({20, 10}, 40), true},
        {"second entry runs past the table", table({20, 24}, 40), false},
        {"entry length 0", table({0}, 24), false},
        {"entry longer than the table", table({0xFFFFFFF8u}, 24), false},
        {"size not a multiple of 8", table({20}, 20), false},
        {"only 8 bytes", table({8}, 8), false},
    };
    for (const Case& c : cases) {
        const uint8_t* content = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(WalkWinCertificates(c.table.data(), c.table.size(), &content, &length), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(content, c.table.data() + 8) << c.name;
            // The reported content runs from behind the first header to the end of the table, not
            // to the end of the first entry. With lengths 20 and 10 that is 32 bytes, the second
            // entry included.
            EXPECT_EQ(length, c.table.size() - 8) << c.name;
        }
    }
}

// Only PKCS #7 signed data of revision 1.0 or 2.0 is a signature: both the walk that reads one and
// the check made before the trust provider sees a file refuse any other entry, wherever it stands.
TEST(DerReader, CertificateEntriesMustBeSignedData)
{
    struct Case {
        const char* name;
        Bytes table;
        bool accepted;
    } cases[] = {
        {"revision 2.0", WinCertificateTable({20}, 24, {0x00020200}), true},
        {"revision 1.0", WinCertificateTable({20}, 24, {0x00020100}), true},
        {"an X.509 entry", WinCertificateTable({20}, 24, {0x00010200}), false},
        {"a reserved type", WinCertificateTable({20}, 24, {0x00030200}), false},
        {"a terminal-server stack entry", WinCertificateTable({20}, 24, {0x00040200}), false},
        {"type 0", WinCertificateTable({20}, 24, {0x00000200}), false},
        {"an unknown revision", WinCertificateTable({20}, 24, {0x00020300}), false},
        {"revision 0", WinCertificateTable({20}, 24, {0x00020000}), false},
        {"signed data, then an X.509 entry", WinCertificateTable({20, 10}, 40, {0x00020200, 0x00010200}), false},
    };
    for (const Case& c : cases) {
        const uint8_t* content = nullptr;
        uint64_t length = 0;
        EXPECT_EQ(WalkWinCertificates(c.table.data(), c.table.size(), &content, &length), c.accepted) << c.name;
        EXPECT_EQ(AnnouncesOnlySignedData(c.table.data(), c.table.size()), c.accepted) << c.name;
    }
    // A table that does not tile is the trust provider's to judge, as far as its entries are
    // signed data; an entry it announces that is not is refused all the same.
    EXPECT_TRUE(AnnouncesOnlySignedData(WinCertificateTable({0}, 24).data(), 24));
    // The second header at offset 24 still fits in 40 bytes and says signed data; its excessive
    // length does not matter to this check. The next line gives the same header type 0, which is
    // refused.
    EXPECT_TRUE(AnnouncesOnlySignedData(WinCertificateTable({20, 0xFFFF0}, 40).data(), 40));
    EXPECT_FALSE(AnnouncesOnlySignedData(WinCertificateTable({20, 0xFFFF0}, 40, {0x00020200, 0x1}).data(), 40));
    EXPECT_TRUE(AnnouncesOnlySignedData(Bytes(4, 0).data(), 4)) << "no header to read";
}

}  // namespace
}  // namespace validation
