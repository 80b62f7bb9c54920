// File, PE image and buffer digests: known answers, the PE rule against the signatures of the
// build's fixtures, the bytes it leaves out, padding, the whole-file fall-back and its limit.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/SignedDataReader.h"
#include "validation/platform/FileHashing.h"

namespace validation {
namespace {

using testing::Bytes;

// Gives two lower-case characters per byte, high nibble first, so 0xBA becomes "ba". The expected
// strings in KnownAnswers are compared as text and must be written the same way.
std::string Hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

// The digest size is taken from the flags, as HashBuffer refuses a size that does not belong to
// the algorithm. The 64-byte array holds the longest digest used here, the 128 hex characters of
// 0x40000.
std::string BufferDigest(uint32_t flags, const void* data, size_t size)
{
    uint8_t digest[64];
    uint32_t digestSize = DigestSizeOf(flags);
    EXPECT_TRUE(HashBuffer(flags, data, size, digest, digestSize));
    return Hex(digest, digestSize);
}

// Owns one file on disk for the length of a test. Handles opened on it without FILE_SHARE_DELETE
// have to be closed before the object goes out of scope, or the deletion in the destructor fails.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes)
    {
        wchar_t folder[MAX_PATH];
        wchar_t name[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        // With 0 as the unique number, GetTempFileNameW picks an unused name and also creates the
        // empty file, which WriteWholeFile then fills.
        GetTempFileNameW(folder, L"vh", 0, name);
        path_ = name;
        testing::WriteWholeFile(path_, bytes);
    }
    ~TempFile() { DeleteFileW(path_.c_str()); }
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

// HashFile over a file's bytes; an empty text when it fails.
std::string FileDigest(uint32_t flags, const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    uint8_t digest[64];
    uint32_t size = DigestSizeOf(flags);
    BOOL ok = HashFile(flags, file, digest, size);
    CloseHandle(file);
    return ok ? Hex(digest, size) : std::string();
}

// The digest text is built, and the other overload has closed its handle, before the temporary
// file is destroyed, so the deletion is not blocked.
std::string FileDigest(uint32_t flags, const Bytes& bytes)
{
    TempFile file(bytes);
    return FileDigest(flags, file.Path());
}

// The upper half of the flags selects the algorithm. The low bits are zero here, so HashFile
// treats the three bytes as plain data and must agree with HashBuffer.
TEST(FileHashing, KnownAnswers)
{
    struct Case {
        uint32_t flags;
        const char* abc;
    } cases[] = {
        {0x00000, "900150983cd24fb0d6963f7d28e17f72"},
        {0x10000, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {0x20000, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {0x30000, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {0x40000, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
                  "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BufferDigest(c.flags, "abc", 3), c.abc) << std::hex << c.flags;
        EXPECT_EQ(FileDigest(c.flags, Bytes{'a', 'b', 'c'}), c.abc) << std::hex << c.flags;
    }
}

TEST(FileHashing, DigestSizeAndAlgorithmAreCheckedFirst)
{
    uint8_t digest[64];
    // 0x20000 produces 32 bytes, so a size of 20 is refused although the array behind it is
    // larger. The next call uses 0x50000, one step past the last algorithm that KnownAnswers
    // covers.
    EXPECT_FALSE(HashBuffer(0x20000, "abc", 3, digest, 20));
    EXPECT_FALSE(HashBuffer(0x50000, "abc", 3, digest, 32));
    HANDLE file = CreateFileW(testing::FixturePath(L"sha256.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // The fixture is a proper signed image, so this refusal can only come from the digest size and
    // the next one only from the algorithm.
    EXPECT_FALSE(HashFile(0x20001, file, digest, 20));
    EXPECT_FALSE(HashFile(0x70001, file, digest, 64));
    CloseHandle(file);
}

TEST(FileHashing, WhiteSpaceRemoval)
{
    // The size passed with flag 0x40 is 0, so the length has to come from the text's terminator.
    // The expected digest covers the 4 bytes of L"ab", two UTF-16 units without a terminator.
    const wchar_t* spaced = L"a b\r\n";
    EXPECT_EQ(BufferDigest(0x20040, spaced, 0), BufferDigest(0x20000, L"ab", 4));
    EXPECT_EQ(BufferDigest(0x20040, L"\t a\tb \r\n", 0), BufferDigest(0x20000, L"ab", 4));
}

// Compares two independent sources: the digest stored in each signature and the one HashFile
// computes from the file. The flags also come from the signature, so each fixture is hashed with
// the algorithm it was signed with.
TEST(FileHashing, PeDigestIsTheSignedDigestOfEveryFixture)
{
    for (const wchar_t* name : {L"sha256.dll", L"sha1.dll", L"nested.dll", L"timestamped.dll"}) {
        Bytes image = testing::ReadWholeFile(testing::FixturePath(name));
        Bytes table = testing::CertificateTable(image);
        uint8_t signedDigest[64];
        uint64_t length = 0;
        uint32_t flags = 0;
        // This has to be an assertion that ends the test, because the comparison below uses the
        // digest, its length and the flags that this call fills in.
        ASSERT_TRUE(GetAuthenticodeDigest(table.data(), table.size(), signedDigest, sizeof signedDigest, &length,
                                          &flags));
        EXPECT_EQ(FileDigest(flags, testing::FixturePath(name)), Hex(signedDigest, length)) << name;
    }
}

TEST(FileHashing, PeDigestLeavesOutChecksumCertificateEntryAndTable)
{
    Bytes image = testing::ReadWholeFile(testing::FixturePath(L"sha256.dll"));
    const std::string original = FileDigest(0x20001, image);
    ASSERT_FALSE(original.empty());
    size_t entry = testing::CertificateEntryOffset(image);
    // The 32-bit value at 60 is the offset of the PE signature. Adding 4 signature bytes and 20
    // file header bytes reaches the optional header, where the checksum lies at offset 64.
    size_t checksum = testing::Load32(image, 60) + 24 + 64;
    // Unlike the other data directories, the certificate entry holds a file offset and not a
    // virtual address, so it can index the image directly and table - 1 is the last byte before
    // the table.
    size_t table = testing::Load32(image, entry);
    uint32_t pe = testing::Load32(image, 60);
    // Flipping one bit always alters the byte, whatever it held. The inner lambda copies the
    // offset because the outer call has returned by the time the change is applied.
    auto flip = [](size_t offset) { return [offset](Bytes& bytes) { bytes[offset] ^= 0x01; }; };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        bool changes;
    } cases[] = {
        {"checksum", flip(checksum), false},
        // The rule reads only the entry's size; its address just has to stay 4-aligned.
        {"certificate-table entry address", [&](Bytes& b) { testing::Store32(b, entry, testing::Load32(b, entry) + 4); },
         false},
        {"inside the certificate table", flip(table + 100), false},
        {"DOS header", flip(2), true},
        {"file header time stamp", flip(pe + 8), true},
        {"byte after the certificate-table entry", flip(entry + 8), true},
        {"last byte before the table", flip(table - 1), true},
    };
    for (const Case& c : cases) {
        // Each case starts from the untouched image, so a digest reflects one change only.
        Bytes changed = image;
        c.change(changed);
        std::string digest = FileDigest(0x20001, changed);
        if (c.changes)
            EXPECT_NE(digest, original) << c.name;
        else
            EXPECT_EQ(digest, original) << c.name;
    }
}

// A minimal PE32+ image of `size` bytes with no certificate table.
Bytes MinimalImage(size_t size)
{
    // The body is filled with a non-zero byte so that it cannot be mistaken for padding. The first
    // 64 + 24 + 240 = 328 bytes are then cleared for the headers, so size must be at least 328.
    Bytes image(size, 0x42);
    std::fill(image.begin(), image.begin() + 64 + 24 + 240, 0);
    image[0] = 'M';
    image[1] = 'Z';
    // Puts the PE signature directly behind the 64-byte DOS header. The file header then starts at
    // 68 and the optional header at 88.
    testing::Store32(image, 60, 64);
    testing::Store32(image, 64, 0x00004550);
    // Together with the next byte this is machine 0x8664 in little-endian order, the x64 value.
    image[68] = 0x64;
    image[69] = 0x86;
    // 240 is the size of a PE32+ optional header with its 16 directories: 112 fixed bytes plus 16
    // entries of 8.
    image[64 + 20] = 240;
    image[64 + 22] = 0x22;
    size_t opt = 88;
    // The two bytes form the magic 0x20B, which marks PE32+ and places the certificate entry at
    // offset 144 of the optional header.
    image[opt] = 0x0B;
    image[opt + 1] = 0x02;
    image[opt + 2] = 14;
    // Section alignment 4096 with file alignment 512 is a valid pair. RefusedImages lowers only
    // the second value to break it.
    testing::Store32(image, opt + 32, 4096);
    testing::Store32(image, opt + 36, 512);
    return image;
}

Bytes CutImage(size_t size)
{
    // Built at full length first, since MinimalImage needs room for its headers. Cutting to 200
    // leaves 112 of the 240 optional header bytes.
    Bytes image = MinimalImage(1000);
    image.resize(size);
    return image;
}

// What the PE rule hashes of such an image, with its padding.
Bytes RuleBytes(const Bytes& image)
{
    size_t opt = 88;
    // Stops before the 4-byte checksum at opt + 64 and resumes at opt + 68. The 8-byte certificate
    // entry at opt + 144 is left out in the same way, which makes 12 bytes in total.
    Bytes bytes(image.begin(), image.begin() + opt + 64);
    bytes.insert(bytes.end(), image.begin() + opt + 68, image.begin() + opt + 144);
    bytes.insert(bytes.end(), image.begin() + opt + 152, image.end());
    // The padding follows the file size, not the number of hashed bytes. For 1001 bytes, 1001 % 8
    // is 1, so 7 zeros are added: 989 + 7 = 996, which is 1008 - 12.
    if (image.size() % 8)
        bytes.insert(bytes.end(), 8 - image.size() % 8, 0);
    return bytes;
}

TEST(FileHashing, PaddingToMultiplesOfEight)
{
    for (size_t size : {1000u, 1001u}) {
        Bytes image = MinimalImage(size);
        Bytes rule = RuleBytes(image);
        EXPECT_EQ(rule.size(), size == 1000 ? 1000u - 12 : 1008u - 12);
        EXPECT_EQ(FileDigest(0x20001, image), BufferDigest(0x20000, rule.data(), rule.size())) << size;
    }
}

TEST(FileHashing, RefusedImages)
{
    Bytes farHeader = MinimalImage(1000);
    // Points far behind the end of the 1000-byte file, so no PE header can be read there.
    testing::Store32(farHeader, 60, 70000);
    Bytes bigTable = MinimalImage(1000);
    // The address 992 is 4-aligned and inside the file, which leaves the size as the only reason
    // to refuse.
    testing::Store32(bigTable, 88 + 144, 992);
    testing::Store32(bigTable, 88 + 148, 0x10000000);
    Bytes misaligned = MinimalImage(1000);
    // The table would end exactly at the end of the file, 990 + 10 = 1000, so only the alignment
    // is wrong: 990 % 4 is 2.
    testing::Store32(misaligned, 88 + 144, 990);
    testing::Store32(misaligned, 88 + 148, 10);
    Bytes badAlignment = MinimalImage(1000);
    testing::Store32(badAlignment, 88 + 36, 256);
    Bytes badMachine = MinimalImage(1000);
    badMachine[68] = 0x01;
    struct Case {
        const char* name;
        Bytes image;
    } cases[] = {
        {"e_lfanew 70000", farHeader},
        {"certificate table larger than the file", bigTable},
        {"certificate table not 4-aligned", misaligned},
        {"file alignment 256 under section alignment 4096", badAlignment},
        {"unknown machine", badMachine},
        {"cut inside the optional header", CutImage(200)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileDigest(0x20001, c.image), "") << c.name;
        // With the fall-back the whole (small) file is hashed instead.
        EXPECT_EQ(FileDigest(0x20011, c.image), BufferDigest(0x20000, c.image.data(), c.image.size())) << c.name;
    }
}

TEST(FileHashing, WholeFileFallbackStopsAboveOneMebibyte)
{
    Bytes exact(1048576, 0x33);
    Bytes over(2 * 1048576, 0x33);
    EXPECT_EQ(FileDigest(0x20011, exact), BufferDigest(0x20000, exact.data(), exact.size()));
    EXPECT_EQ(FileDigest(0x20011, over), "");
    EXPECT_EQ(FileDigest(0x20001, over), "");
    // The limit belongs to the fall-back alone. Without the PE bit the same two mebibytes are
    // hashed as plain data.
    EXPECT_EQ(FileDigest(0x20000, over), BufferDigest(0x20000, over.data(), over.size()));
}

TEST(FileHashing, FailureZeroesTheDigestAndPositionStays)
{
    TempFile file(MinimalImage(1000));
    HANDLE handle = CreateFileW(file.Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // A position other than 0 is needed here; otherwise a HashFile that rewinds the file when done
    // would pass as one that restores the position.
    ASSERT_NE(SetFilePointer(handle, 123, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    uint8_t digest[32];
    EXPECT_TRUE(HashFile(0x20001, handle, digest, 32));
    // Moving by 0 from the current position changes nothing and returns where the handle stands.
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_CURRENT), 123u);
    EXPECT_TRUE(HashFile(0x20000, handle, digest, 32));
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_CURRENT), 123u);
    CloseHandle(handle);

    TempFile broken(CutImage(200));
    handle = CreateFileW(broken.Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The filler makes sure that the zeros found afterwards were written by the failing call and
    // were not there before.
    std::fill(std::begin(digest), std::end(digest), 0xEE);
    EXPECT_FALSE(HashFile(0x20001, handle, digest, 32));
    EXPECT_EQ(Bytes(digest, digest + 32), Bytes(32, 0));
    CloseHandle(handle);
}

TEST(FileHashing, NativeReadsAndSize)
{
    TempFile file(Bytes{1, 2, 3, 4, 5});
    HANDLE handle = CreateFileW(file.Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    uint64_t size = 0;
    EXPECT_EQ(GetFileSizeByHandle(handle, &size), 0);
    EXPECT_EQ(size, 5u);
    uint8_t buffer[8];
    uint32_t got = 0;
    // Eight bytes are asked for at offset 3 of a 5-byte file. The short read counts as success and
    // delivers 2 bytes, the values 4 and 5.
    EXPECT_EQ(ReadAtOffset(handle, buffer, 8, 3, &got), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buffer[0], 4);
    // Offset 5 is the end of the file. An empty read is an error status, and the count is reset to
    // 0 instead of keeping the 2 from before.
    EXPECT_NE(ReadAtOffset(handle, buffer, 8, 5, &got), 0) << "nothing to read";
    EXPECT_EQ(got, 0u);
    CloseHandle(handle);
    EXPECT_EQ(GetFileSizeByHandle(INVALID_HANDLE_VALUE, &size), static_cast<NTSTATUS>(0xC000000D));
    // The handle is already closed here. The invalid-parameter status therefore shows that the
    // null pointer is refused before the handle is used.
    EXPECT_EQ(GetFileSizeByHandle(handle, nullptr), static_cast<NTSTATUS>(0xC000000D));
}

}  // namespace
}  // namespace validation

namespace validation {
namespace {

TEST(FileHashing, SparseFileAboveFourGibibytes)
{
    testing::SparseFile sparse;
    // Borrowed from the SparseFile object, so the test does not close it.
    HANDLE file = sparse.handle;
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint64_t size = 0;
    EXPECT_EQ(GetFileSizeByHandle(file, &size), 0);
    EXPECT_EQ(size, testing::SparseFile::kSize);
    char buffer[4] = {};
    uint32_t got = 0;
    EXPECT_EQ(ReadAtOffset(file, buffer, 4, testing::SparseFile::kMarker, &got), 0);
    // The four bytes carry no terminator, so the string is built with an explicit length.
    EXPECT_EQ(std::string(buffer, 4), "FAR!");
    uint8_t digest[32];
    EXPECT_FALSE(HashFile(0x20001, file, digest, 32)) << "not a PE image";
    EXPECT_FALSE(HashFile(0x20011, file, digest, 32)) << "the whole-file fall-back stops at its limit";
}

}  // namespace
}  // namespace validation
