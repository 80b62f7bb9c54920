// The PE reader over files: data directories of the fixtures, the certificate table's place, the
// resource walk and the version strings, on small images built here.
#include <gtest/gtest.h>

#include <string>

#include "tests/validation/MemorySource.h"
#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/PeReader.h"
#include "validation/core/VersionResource.h"
#include "validation/platform/PeFileReader.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Store32;

// Builds PE images, resource trees and version blocks byte by byte and runs the PE reader, the
// resource walk and the version-string query over them; one test uses a fixture file instead. The
// builders nest: String goes into Table, Table into VersionInfo, that block into VersionTree, and
// the tree into ImageWithResources. ReaderOver then puts a PeReader over the finished bytes, and
// Query looks up strings in a block. The offsets in the builders depend on one another, so moving
// one part means adjusting the others.
void Store16(Bytes& bytes, size_t at, uint16_t value)
{
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// The reader over bytes in memory.
struct Memory {
    Bytes bytes;
    testing::MemorySource source{};
};

PeReader ReaderOver(Memory& memory)
{
    // The source takes the vector's address and size at this moment, so the bytes must be complete
    // before the call and must not be resized while the reader is in use.
    memory.source = testing::MemorySource{memory.bytes.data(), memory.bytes.size()};
    PeReader reader;
    testing::InitMemoryPeReader(&reader, &memory.source);
    return reader;
}

// A PE32+ image with one section ".rsrc" at RVA 0x1000, file offset 0x200, holding `resources`.
Bytes ImageWithResources(const Bytes& resources)
{
    Bytes image(0x200, 0);
    image[0] = 'M';
    image[1] = 'Z';
    // The PE signature goes to offset 64, the file header follows at 68 and the optional header at
    // 88. Its 240 bytes are 112 fixed ones and sixteen directory entries of 8.
    Store32(image, 60, 64);
    Store32(image, 64, 0x00004550);
    Store16(image, 68, 0x8664);
    Store16(image, 70, 1);
    Store16(image, 84, 240);
    Store16(image, 86, 0x22);
    size_t opt = 88;
    Store16(image, opt, 0x20B);
    image[opt + 2] = 14;
    Store32(image, opt + 32, 0x1000);
    Store32(image, opt + 36, 0x200);
    // Directory entry 2 is the resource directory; it names the same RVA as the section below.
    Store32(image, opt + 112 + 8 * 2, 0x1000);
    Store32(image, opt + 112 + 8 * 2 + 4, static_cast<uint32_t>(resources.size()));
    size_t section = opt + 240;
    std::memcpy(&image[section], ".rsrc", 5);
    Store32(image, section + 8, static_cast<uint32_t>(resources.size()));
    Store32(image, section + 12, 0x1000);
    // Raw size and virtual size are equal, so RVA 0x1000 + n lies at file offset 0x200 + n for
    // every byte of the resources and for none beyond.
    Store32(image, section + 16, static_cast<uint32_t>(resources.size()));
    Store32(image, section + 20, 0x200);
    image.insert(image.end(), resources.begin(), resources.end());
    return image;
}

// A resource directory with ID entries (id, target) at `at` of `region`.
void Directory(Bytes& region, size_t at, std::initializer_list<std::pair<uint32_t, uint32_t>> entries)
{
    // The count of ID entries stands at offset 14, and the 8-byte entries begin behind the 16-byte
    // header. The region must already be large enough, as nothing here grows it.
    Store16(region, at + 14, static_cast<uint16_t>(entries.size()));
    size_t e = at + 16;
    for (auto [id, target] : entries) {
        Store32(region, e, id);
        Store32(region, e + 4, target);
        e += 8;
    }
}

// The high bit of a target marks a subdirectory, the other bits being its offset from the start of
// the region. Without it the target is the offset of a data entry.
constexpr uint32_t kSub = 0x80000000u;

// type 16 -> name 1 -> languages, each with a data entry of `data` (placed at region offset 0x100).
Bytes VersionTree(std::initializer_list<uint32_t> languages, const Bytes& data)
{
    // A directory with one entry takes 16 + 8 = 0x18 bytes, so the three levels sit at 0, 0x18 and
    // 0x30. Language entries start at 0x40 and 16-byte data entries at 0x80, which leaves room for
    // eight languages before anything overlaps.
    Bytes region(0x100, 0);
    Directory(region, 0, {{16, kSub | 0x18}});
    Directory(region, 0x18, {{1, kSub | 0x30}});
    std::initializer_list<std::pair<uint32_t, uint32_t>> none{};
    (void)none;
    size_t entries = languages.size();
    Store16(region, 0x30 + 14, static_cast<uint16_t>(entries));
    size_t e = 0x30 + 16;
    size_t dataEntry = 0x80;
    for (uint32_t language : languages) {
        Store32(region, e, language);
        Store32(region, e + 4, static_cast<uint32_t>(dataEntry));
        // A data entry holds an RVA, unlike the directory targets, which are region offsets.
        // 0x1000 is the section address ImageWithResources uses, so this helper works only
        // together with it.
        Store32(region, dataEntry, 0x1000 + 0x100);
        Store32(region, dataEntry + 4, static_cast<uint32_t>(data.size()));
        e += 8;
        dataEntry += 16;
    }
    region.insert(region.end(), data.begin(), data.end());
    return region;
}

// Version blocks: a node is wLength, wValueLength, wType, key, padding, value, children.
Bytes Node(const std::u16string& key, const Bytes& value, uint16_t valueLength, const Bytes& children)
{
    Bytes node(6, 0);
    for (char16_t c : key) {
        node.push_back(static_cast<uint8_t>(c));
        node.push_back(static_cast<uint8_t>(c >> 8));
    }
    node.insert(node.end(), {0, 0});
    // Padding is counted from the node's own start, which is right only while nested nodes begin
    // on four-byte boundaries themselves.
    node.resize((node.size() + 3) & ~size_t{3});
    node.insert(node.end(), value.begin(), value.end());
    node.resize((node.size() + 3) & ~size_t{3});
    node.insert(node.end(), children.begin(), children.end());
    // The length covers header, key, padding, value and children, so it can be filled in only now.
    // It has 16 bits, so a node must stay below 64 KiB.
    Store16(node, 0, static_cast<uint16_t>(node.size()));
    Store16(node, 2, valueLength);
    Store16(node, 4, 1);
    return node;
}

Bytes Utf16(const std::u16string& text, bool terminated)
{
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminated)
        out.insert(out.end(), {0, 0});
    return out;
}

Bytes String(const std::u16string& key, const std::u16string& value, bool terminated = true)
{
    Bytes stored = Utf16(value, terminated);
    // A string's value length counts UTF-16 units, not bytes, and includes the terminator if one
    // is stored: "abc" gives 4 with it and 3 without.
    uint16_t units = static_cast<uint16_t>(value.size() + (terminated ? 1 : 0));
    Bytes node = Node(key, stored, units, {});
    return node;
}

Bytes Table(const std::u16string& language, std::initializer_list<Bytes> strings)
{
    Bytes children;
    for (const Bytes& s : strings) {
        children.insert(children.end(), s.begin(), s.end());
        children.resize((children.size() + 3) & ~size_t{3});
    }
    return Node(language, {}, 0, children);
}

Bytes VersionInfo(std::initializer_list<Bytes> tables)
{
    Bytes fixed(52, 0);
    Store32(fixed, 0, 0xFEEF04BD);
    Bytes children;
    for (const Bytes& t : tables) {
        children.insert(children.end(), t.begin(), t.end());
        children.resize((children.size() + 3) & ~size_t{3});
    }
    Bytes stringFileInfo = Node(u"StringFileInfo", {}, 0, children);
    // The four value bytes are language 0x0409 and code page 0x04B0, both little-endian. As binary
    // data their length is given in bytes, like the 52 of the fixed block.
    Bytes varFileInfo = Node(u"VarFileInfo", {}, 0, Node(u"Translation", {0x09, 0x04, 0xB0, 0x04}, 4, {}));
    return Node(u"VS_VERSION_INFO", fixed, 52, testing::Cat({stringFileInfo, varFileInfo}));
}

std::u16string Query(const Bytes& block, uint16_t language, const char16_t* key, uint32_t capacity = 256)
{
    // The capacity is in bytes: 128 units are the default 256, and a larger argument would promise
    // more room than the buffer has.
    Utf16Unit buffer[128] = {};
    uint32_t length = capacity;
    if (!QueryVersionString(static_cast<uint32_t>(block.size()), block.data(), language,
                            reinterpret_cast<const Utf16Unit*>(key), &length, buffer))
        return u"<none>";
    return std::u16string(reinterpret_cast<const char16_t*>(buffer));
}

TEST(PeReader, FixtureCertificateTableEndsTheFile)
{
    Memory memory{testing::ReadWholeFile(testing::FixturePath(L"sha256.dll"))};
    PeReader reader = ReaderOver(memory);
    DataDirectory entry;
    ASSERT_TRUE(GetDataDirectory(&reader, kCertificateDirectory, &entry, kPeStrict));
    size_t at = testing::CertificateEntryOffset(memory.bytes);
    EXPECT_EQ(entry.address, testing::Load32(memory.bytes, at));
    // The certificate entry's address is a file offset rather than an RVA, so it can be added to
    // the size and compared with the file's length directly.
    EXPECT_EQ(entry.address + entry.size, memory.bytes.size());
    DataDirectory imports;
    EXPECT_TRUE(GetDataDirectory(&reader, 1, &imports, 0));
    EXPECT_NE(RvaToFileOffset(&reader, imports.address), 0u);
    // The directories are numbered 0 to 15, so 16 is the first index out of range.
    EXPECT_FALSE(GetDataDirectory(&reader, 16, &imports, 0));

    Memory appended{memory.bytes};
    // Eight bytes keep the file's length aligned as before, so the refusal can come only from the
    // table no longer ending the file.
    appended.bytes.insert(appended.bytes.end(), 8, 0);
    PeReader appendedReader = ReaderOver(appended);
    EXPECT_FALSE(GetDataDirectory(&appendedReader, kCertificateDirectory, &entry, 0)) << "bytes behind the table";

    Memory misaligned{memory.bytes};
    // Moving the start up by 2 and cutting the size by 2 keeps the end at the end of the file,
    // which leaves the misaligned start as the one broken rule.
    Store32(misaligned.bytes, at, entry.address + 2);
    Store32(misaligned.bytes, at + 4, entry.size - 2);
    PeReader misalignedReader = ReaderOver(misaligned);
    EXPECT_FALSE(GetDataDirectory(&misalignedReader, kCertificateDirectory, &entry, 0));

    // The same through a file handle.
    HANDLE file = CreateFileW(testing::FixturePath(L"sha256.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    PeReader fileReader;
    InitPeReaderForFile(&fileReader, file);
    EXPECT_TRUE(GetDataDirectory(&fileReader, kCertificateDirectory, &entry, kPeStrict));
    EXPECT_EQ(GetPeFileSize(&fileReader), static_cast<int64_t>(memory.bytes.size()));
    CloseHandle(file);
}

TEST(PeReader, HeaderRules)
{
    Bytes good = ImageWithResources(Bytes(16, 0));
    Bytes lowOffset = good;
    Store32(lowOffset, 60, 32);
    Bytes oddSize = good;
    // 248 instead of 240 separates the two modes: the plain read accepts the larger optional
    // header and the strict one does not.
    Store16(oddSize, 84, 248);
    Bytes badMagic = good;
    Store16(badMagic, 88, 0x107);
    struct Case {
        const char* name;
        Bytes image;
        bool plain;
        bool strict;
    } cases[] = {
        {"standard", good, true, true},
        {"e_lfanew below 64", lowOffset, false, false},
        {"optional header of 248 bytes", oddSize, true, false},
        {"unknown magic", badMagic, false, false},
        {"cut after the DOS header", Bytes(good.begin(), good.begin() + 64), false, false},
    };
    for (const Case& c : cases) {
        Memory memory{c.image};
        PeReader reader = ReaderOver(memory);
        OptionalHeaderWindow window;
        EXPECT_EQ(ReadOptionalHeader(&reader, 0, &window), c.plain) << c.name;
        // The window is released after failed reads too, so releasing must cope with a window that
        // was never filled. It also has to happen before the same window is used for the second
        // read.
        FreeOptionalHeaderWindow(&reader, &window);
        EXPECT_EQ(ReadOptionalHeader(&reader, kPeStrict, &window), c.strict) << c.name;
        FreeOptionalHeaderWindow(&reader, &window);
    }
    Memory memory{good};
    PeReader reader = ReaderOver(memory);
    uint8_t byte;
    uint32_t got;
    // A negative offset, a length beyond 32 bits and an offset plus length beyond INT64_MAX must
    // be refused before any byte is stored, since the buffer holds only one.
    EXPECT_EQ(ReadChecked(&reader, &byte, 1, -1, &got), kStatusInvalidParameter);
    EXPECT_EQ(ReadChecked(&reader, &byte, 0x100000000ULL, 0, &got), kStatusInvalidParameter);
    EXPECT_EQ(ReadChecked(&reader, &byte, 2, INT64_MAX, &got), kStatusInvalidParameter);
    // 0x1004 - 0x1000 + 0x200 = 0x204. The section holds 16 bytes, so 0x1010 is the first address
    // outside it, and 0 means that no section maps the address.
    EXPECT_EQ(RvaToFileOffset(&reader, 0x1004), 0x204u);
    EXPECT_EQ(RvaToFileOffset(&reader, 0x1010), 0u);
}

TEST(PeReader, VersionResourceWalk)
{
    Bytes block = VersionInfo({Table(u"040904B0", {String(u"ProductName", u"QEL")})});
    struct Case {
        const char* name;
        Bytes region;
        int32_t status;
    } cases[] = {
        {"one language", VersionTree({0x409}, block), kStatusSuccess},
        {"two languages, neither 16", VersionTree({0x409, 0x407}, block), kStatusNotFound},
    };
    for (const Case& c : cases) {
        Memory memory{ImageWithResources(c.region)};
        PeReader reader = ReaderOver(memory);
        DataDirectory resources;
        ASSERT_TRUE(GetDataDirectory(&reader, kResourceDirectory, &resources, 0));
        uint8_t buffer[1024];
        // The size goes in as the buffer's capacity and comes back as the data's length, so it
        // must be set again before another call.
        uint32_t size = sizeof buffer;
        EXPECT_EQ(FindResourceData(&reader, resources, kVersionResourceType, &size, buffer), c.status) << c.name;
        if (c.status == kStatusSuccess) {
            EXPECT_EQ(size, block.size());
            EXPECT_EQ(Query(Bytes(buffer, buffer + size), 0, u"ProductName"), u"QEL");
            uint32_t small = 8;
            EXPECT_EQ(FindResourceData(&reader, resources, kVersionResourceType, &small, buffer),
                      kStatusBufferTooSmall);
            // When the buffer is too small the size reports what is needed, so a caller can
            // allocate that much and ask again.
            EXPECT_EQ(small, block.size());
        }
    }
    // A subdirectory pointing back at its own entry, and a region claiming 4 GiB.
    Bytes loop = VersionTree({0x409}, block);
    // This overwrites the target of the name directory's only entry, so that directory now leads
    // back to itself. The walk must give up with kStatusNotFound instead of circling.
    Store32(loop, 0x18 + 16 + 4, kSub | 0x18);
    Bytes huge = VersionTree({0x409}, block);
    for (const Bytes& region : {loop}) {
        Memory memory{ImageWithResources(region)};
        PeReader reader = ReaderOver(memory);
        DataDirectory resources;
        ASSERT_TRUE(GetDataDirectory(&reader, kResourceDirectory, &resources, 0));
        uint8_t buffer[1024];
        uint32_t size = sizeof buffer;
        EXPECT_EQ(FindResourceData(&reader, resources, kVersionResourceType, &size, buffer), kStatusNotFound);
    }
    Memory memory{ImageWithResources(huge)};
    PeReader reader = ReaderOver(memory);
    uint8_t buffer[16];
    uint32_t size = sizeof buffer;
    // The tree in this image is intact; only the size passed in is wrong, and 0x1000 + 0xFFFFFFFF
    // no longer fits 32 bits. The 16-byte buffer is too small for the block as well, so
    // kStatusNotFound shows that the region is refused before the buffer's size counts.
    EXPECT_EQ(FindResourceData(&reader, DataDirectory{0x1000, 0xFFFFFFFFu}, 16, &size, buffer), kStatusNotFound);
}

// Resource data that runs past the end of the file is not the resource: neither the resource
// reader nor the version-resource reader hands out what the buffer held before.
TEST(PeReader, ResourceDataTheFileDoesNotHoldWholeIsRefused)
{
    const Bytes block = VersionInfo({Table(u"040904B0", {String(u"ProductName", u"QEL")})});
    Bytes region = VersionTree({0x409}, block);
    Bytes cut = region;
    // The block is the last thing in the image, so 64 more bytes in its data entry reach past the
    // end of the file. The enlarged size of 260 + 64 = 324 still fits the 1024-byte buffer, so the
    // refusal cannot be a matter of capacity.
    Store32(cut, 0x80 + 4, static_cast<uint32_t>(block.size() + 64));
    struct Case {
        const char* name;
        Bytes region;
        bool whole;
    } cases[] = {
        {"data inside the file", region, true},
        {"data past the end of the file", cut, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Memory memory{ImageWithResources(c.region)};
        PeReader reader = ReaderOver(memory);
        DataDirectory resources;
        ASSERT_TRUE(GetDataDirectory(&reader, kResourceDirectory, &resources, 0));
        uint8_t buffer[1024];
        std::memset(buffer, 0xA5, sizeof buffer);
        uint32_t size = sizeof buffer;
        const int32_t status = FindResourceData(&reader, resources, kVersionResourceType, &size, buffer);
        EXPECT_EQ(StatusOk(status), c.whole);
        uint8_t* read = nullptr;
        uint32_t readSize = 0;
        EXPECT_EQ(ReadVersionResource(&reader, &read, &readSize), c.whole);
        if (c.whole) {
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(Bytes(read, read + readSize), block);
        } else {
            EXPECT_EQ(read, nullptr);
            EXPECT_EQ(readSize, 0u);
        }
        // The caller gives the block back through the reader that produced it. After a failed read
        // the pointer is null, so the release has to accept null.
        FreeVersionResource(&reader, read);
    }
}

TEST(PeReader, VersionStringRules)
{
    Bytes two = VersionInfo({Table(u"040904B0", {String(u"FileDescription", u"English")}),
                             Table(u"040704B0", {String(u"FileDescription", u"Deutsch"), String(u"Only", u"de")})});
    EXPECT_EQ(Query(two, 0, u"FileDescription"), u"English");
    // The first four hex digits of a table's key are its language, so 0x0407 selects "040704B0". A
    // language other than 0 confines the search to its own table, which is why "Only" is not found
    // under 0x0409.
    EXPECT_EQ(Query(two, 0x0407, u"FileDescription"), u"Deutsch");
    EXPECT_EQ(Query(two, 0, u"Only"), u"de") << "language 0 searches every table in turn";
    EXPECT_EQ(Query(two, 0x0409, u"Only"), u"<none>");
    EXPECT_EQ(Query(two, 0, u"FileDescriptio"), u"<none>") << "whole keys only";
    EXPECT_EQ(Query(two, 0, u"filedescription"), u"<none>") << "keys compare exactly";

    Bytes counted = VersionInfo({Table(u"040904B0", {String(u"Name", u"abc", true)})});
    Bytes uncounted = VersionInfo({Table(u"040904B0", {String(u"Name", u"abc", false)})});
    EXPECT_EQ(Query(counted, 0, u"Name"), u"abc");
    EXPECT_EQ(Query(uncounted, 0, u"Name"), u"ab") << "the last counted unit becomes the terminator";
    // "abc" and its terminator take 8 bytes, so a capacity of 6 fails and 8 is just enough.
    EXPECT_EQ(Query(counted, 0, u"Name", 6), u"<none>") << "capacity below the value";
    EXPECT_EQ(Query(counted, 0, u"Name", 8), u"abc");

    // The X stands in the code-page half of the key, so a table is skipped unless all eight
    // characters are hex digits, even when the query names no language.
    Bytes notHex = VersionInfo({Table(u"0409X4B0", {String(u"Name", u"abc")})});
    EXPECT_EQ(Query(notHex, 0, u"Name"), u"<none>");
    Bytes cut = counted;
    Store16(cut, 0, static_cast<uint16_t>(cut.size() + 4));
    EXPECT_EQ(Query(cut, 0, u"Name"), u"<none>") << "block length past the data";
    Bytes badKey = counted;
    // Offset 6 is the first character of the root key, right behind the three header words, so a
    // root with a different name is refused as a whole.
    badKey[6] = 'X';
    EXPECT_EQ(Query(badKey, 0, u"Name"), u"<none>");
}

}  // namespace
}  // namespace validation
