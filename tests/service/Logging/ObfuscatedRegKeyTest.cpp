// The scrambled registry value format: fixed blobs for known inputs, the checks that refuse damaged
// blobs, and round trips of every value type through the real registry.
#include "Logging/ObfuscatedRegKey.h"

#include "Logging/ObfuscationCipher.h"
#include "ScratchPlaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using Ostrel::CObfuscatedRegKey;
using Ostrel::CRegKey;
using ostrel_test::ScratchKey;
namespace blob = Ostrel::obfuscated_blob;

namespace {

using Bytes = std::vector<unsigned char>;

// A key of the tests' own, so the fixed blobs below do not depend on the key configured for the
// registry.
constexpr std::string_view kTestKey = "{5A3C9E10-7B42-4D8F-A1E6-0C9B2F7D4E35}";

// A blob is 32 bytes of header followed by as many scrambled bytes as there is plain data, so four
// bytes make a blob of 36. The buffer has exactly that size, which also shows that Build needs no
// spare room.
Bytes Build(std::string_view key, DWORD type, const Bytes& plain) {
    Bytes out(plain.size() + 32);
    EXPECT_EQ(blob::Build(key, type, plain.data(), static_cast<DWORD>(plain.size()), out.data(),
                          static_cast<DWORD>(out.size())),
              ERROR_SUCCESS);
    return out;
}

// Reads the value as the registry holds it, first its size and then its data. A missing value
// gives an empty result and leaves *type untouched, so callers that care check the size as well.
Bytes GetRaw(HKEY key, const wchar_t* name, DWORD* type = nullptr) {
    DWORD size = 0;
    DWORD storedType = 0;
    if (RegQueryValueExW(key, name, nullptr, &storedType, nullptr, &size) != ERROR_SUCCESS) return {};
    Bytes data(size);
    RegQueryValueExW(key, name, nullptr, &storedType, data.data(), &size);
    data.resize(size);
    if (type) *type = storedType;
    return data;
}

// A failed ASSERT leaves only this helper, not the calling test.
void PutRaw(HKEY key, const wchar_t* name, DWORD type, const Bytes& data) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
}

// Sets the digest field of a hand-made blob as a writer would.
void Seal(Bytes& made) {
    // The digest covers the whole blob with its own field, bytes 16 to 31, set to zero. Clearing
    // the field must therefore come first and storing the result last. The blob must be at least
    // 32 bytes long.
    std::memset(made.data() + 16, 0, 16);
    unsigned char digest[16];
    ASSERT_TRUE(Ostrel::Md5(made.data(), made.size(), digest));
    std::memcpy(made.data() + 16, digest, 16);
}

TEST(ObfuscatedBlob, KnownBlobs) {
    struct Case {
        const char* what;
        DWORD type;
        Bytes plain;
        Bytes expected;
    };
    // The expected bytes are written out so that a change of format shows up even if Build and
    // Open change together. The lengths follow the 32-byte header: 36, 36 and 38 bytes for 4, 4
    // and 6 bytes of data.
    const Case cases[] = {
        {"DWORD 5", REG_DWORD, {5, 0, 0, 0},
         {0x54, 0x56, 0x52, 0x47, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x6E, 0x82,
          0x08, 0xB9, 0x1E, 0x91, 0x7E, 0x87, 0x10, 0xA5, 0x2A, 0xF1, 0x41, 0x9C, 0xAA, 0x5C, 0x4F, 0x1C, 0x8B, 0xE7}},
        {"text abc", REG_SZ, {'a', 'b', 'c', 0},
         {0x54, 0x56, 0x52, 0x47, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
          0x9E, 0xA0, 0x63, 0x09, 0xF4, 0x4D, 0xF9, 0x56, 0x41, 0x4B, 0xC2, 0x2A, 0xF5, 0xE7, 0xBB, 0x8B,
          0xEB, 0x16, 0x6E, 0x8A}},
        {"list a, bc", REG_MULTI_SZ, {'a', 0, 'b', 'c', 0, 0},
         {0x54, 0x56, 0x52, 0x47, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
          0xF3, 0xD8, 0x9F, 0x2A, 0xF0, 0x29, 0x56, 0x2C, 0xD7, 0xED, 0x56, 0xD6, 0x81, 0x82, 0xF8, 0xB5,
          0xEB, 0xB8, 0x91, 0x8A, 0x97, 0x1B}},
    };
    for (const Case& c : cases) {
        // Build and Open are each held against the fixed bytes; a plain round trip would miss an
        // error that both share.
        EXPECT_EQ(Build(kTestKey, c.type, c.plain), c.expected) << c.what;
        DWORD type = 0;
        // Exactly as large as the data, so an exact fit must be accepted.
        Bytes plain(c.plain.size());
        DWORD size = static_cast<DWORD>(plain.size());
        EXPECT_EQ(blob::Open(kTestKey, c.expected.data(), static_cast<DWORD>(c.expected.size()), &type, plain.data(),
                             &size),
                  ERROR_SUCCESS)
            << c.what;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(plain, c.plain) << c.what;
    }
    // One byte short of the 32 + 4 that this value needs.
    Bytes small(35);
    const unsigned char four[4] = {5, 0, 0, 0};
    EXPECT_EQ(blob::Build(kTestKey, REG_DWORD, four, 4, small.data(), 35), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ObfuscatedBlob, DamagedBlobsAreRefused) {
    const Bytes good = Build(kTestKey, REG_DWORD, {5, 0, 0, 0});
    // Flips the lowest bit of one byte at a time through header, digest and data. A changed
    // version byte is refused here too, but only because the digest covers it, as the resealed
    // case further down shows.
    for (std::size_t offset = 0; offset < good.size(); ++offset) {
        Bytes damaged = good;
        damaged[offset] ^= 0x01;
        DWORD type = 0;
        unsigned char plain[4];
        DWORD size = 4;
        EXPECT_EQ(blob::Open(kTestKey, damaged.data(), static_cast<DWORD>(damaged.size()), &type, plain, &size),
                  ERROR_INVALID_DATA)
            << "byte " << offset;
    }
    // One byte less than a header. The three output pointers may be null, so a blob can be checked
    // without being read.
    EXPECT_EQ(blob::Open(kTestKey, good.data(), 31, nullptr, nullptr, nullptr), ERROR_INVALID_DATA);

    // Resealed after a change the digest passes, so length and magic are checked on their own.
    Bytes longer = good;
    // The data part now has five bytes while the length recorded in the header is still four.
    longer.push_back(0);
    Seal(longer);
    EXPECT_EQ(blob::Open(kTestKey, longer.data(), static_cast<DWORD>(longer.size()), nullptr, nullptr, nullptr),
              ERROR_INVALID_DATA);
    Bytes magic = good;
    magic[3] = 'X';
    Seal(magic);
    EXPECT_EQ(blob::Open(kTestKey, magic.data(), static_cast<DWORD>(magic.size()), nullptr, nullptr, nullptr),
              ERROR_INVALID_DATA);
    Bytes version = good;
    // Byte 4 is the start of the version field. Resealed, the blob opens and yields the same value
    // as before.
    version[4] = 2;
    Seal(version);
    DWORD value = 0;
    DWORD size = 4;
    EXPECT_EQ(blob::Open(kTestKey, version.data(), static_cast<DWORD>(version.size()), nullptr, &value, &size),
              ERROR_SUCCESS)
        << "the version is never tested";
    EXPECT_EQ(value, 5u);

    // One byte too few: the call fails and puts the size it needs, 4, into size.
    size = 3;
    EXPECT_EQ(blob::Open(kTestKey, good.data(), static_cast<DWORD>(good.size()), nullptr, &value, &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
}

class ObfuscatedRegKeyTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so the tests may take both keys
    // as open.
    void SetUp() override {
        ASSERT_TRUE(scratch.created());
        ASSERT_EQ(key.Open(scratch.root(), scratch.path().c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
        ASSERT_EQ(plain.Open(scratch.root(), scratch.path().c_str(), KEY_ALL_ACCESS), ERROR_SUCCESS);
    }
    // Both keys are opened on the same scratch path: key reads and writes through the scrambling,
    // plain sees what is really stored. Members are destroyed in reverse order, so both keys go
    // before scratch does.
    ScratchKey scratch;
    CObfuscatedRegKey key;
    CRegKey plain;
};

TEST_F(ObfuscatedRegKeyTest, DwordIsStoredAsItsBlob) {
    ASSERT_EQ(key.SetDWORDValue(L"Buffer Size", 5), ERROR_SUCCESS);
    DWORD type = 0;
    const Bytes stored = GetRaw(plain.GetHandle(), L"Buffer Size", &type);
    // The registry sees REG_BINARY; the real type, REG_DWORD, is recorded inside the blob.
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    ASSERT_EQ(stored.size(), 36u);
    EXPECT_EQ(stored, Build(Ostrel::RegistryObfuscationKey(), REG_DWORD, {5, 0, 0, 0}));
    DWORD value = 0;
    EXPECT_EQ(key.QueryDWORDValue(L"Buffer Size", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 5u);

    // Neither kind of key reads the other's values.
    EXPECT_EQ(plain.QueryDWORDValue(L"Buffer Size", value), ERROR_INVALID_DATA);
    ASSERT_EQ(plain.SetDWORDValue(L"Plain", 5), ERROR_SUCCESS);
    // A value that is there but is no blob gives ERROR_INVALID_DATA, which callers can tell from a
    // missing one, ERROR_FILE_NOT_FOUND below.
    EXPECT_EQ(key.QueryDWORDValue(L"Plain", value), ERROR_INVALID_DATA);
    EXPECT_EQ(key.QueryDWORDValue(L"Missing", value), ERROR_FILE_NOT_FOUND);
}

TEST_F(ObfuscatedRegKeyTest, EveryDamagedByteReadsAsInvalidData) {
    ASSERT_EQ(key.SetDWORDValue(L"v", 5), ERROR_SUCCESS);
    const Bytes good = GetRaw(plain.GetHandle(), L"v");
    ASSERT_EQ(good.size(), 36u);
    for (std::size_t offset = 0; offset < good.size(); ++offset) {
        Bytes damaged = good;
        // Flips the highest bit, where the test on bare blobs flips the lowest. Each round starts
        // again from the good bytes, so just one byte is wrong at a time.
        damaged[offset] ^= 0x80;
        PutRaw(plain.GetHandle(), L"v", REG_BINARY, damaged);
        DWORD value = 0;
        EXPECT_EQ(key.QueryDWORDValue(L"v", value), ERROR_INVALID_DATA) << "byte " << offset;
        DWORD type = 0;
        // Asking for the type alone must still check the whole blob; otherwise damage in the data
        // bytes would go unnoticed here.
        EXPECT_EQ(key.QueryValue(L"v", &type, nullptr, nullptr), ERROR_INVALID_DATA) << "byte " << offset;
    }
    Bytes version = good;
    version[4] = 2;
    Seal(version);
    PutRaw(plain.GetHandle(), L"v", REG_BINARY, version);
    DWORD value = 0;
    EXPECT_EQ(key.QueryDWORDValue(L"v", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 5u);
}

TEST_F(ObfuscatedRegKeyTest, TextIsUtf8InsideTheBlob) {
    ASSERT_EQ(key.SetStringValue(L"abc", L"abc"), ERROR_SUCCESS);
    EXPECT_EQ(GetRaw(plain.GetHandle(), L"abc").size(), 36u) << "three UTF-8 bytes and the zero byte";
    wchar_t small[2];
    // Room for two UTF-16 characters, while "abc" needs four with its terminator, or 8 bytes. The
    // blob holds just 4 bytes of UTF-8, so the size reported must be worked out from the converted
    // text and not from the stored length.
    DWORD size = 4;
    DWORD type = 0;
    EXPECT_EQ(key.QueryValue(L"abc", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u) << "the size the caller needs: UTF-16 with its terminator";
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // Without a buffer the call is a question about the size and succeeds, even though size starts
    // at 0.
    size = 0;
    EXPECT_EQ(key.QueryValue(L"abc", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);

    // Covers two-, three- and four-byte UTF-8 sequences. The last character is a surrogate pair,
    // which must become one four-byte sequence.
    const std::wstring wide = L"Gr\u00fc\u00dfe \u20ac \u4e2d\u6587 \xD83D\xDE00";
    ASSERT_EQ(key.SetStringValue(L"wide", wide.c_str()), ERROR_SUCCESS);
    std::wstring back;
    EXPECT_EQ(key.QueryStringValue(L"wide", back), ERROR_SUCCESS);
    EXPECT_EQ(back, wide);
    // The literal is split after \x9F because the letter e that follows would otherwise be read as
    // another hex digit.
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80";
    // The text takes 23 bytes in UTF-8, so the value is 32 + 23 + 1 = 56 bytes long.
    EXPECT_EQ(GetRaw(plain.GetHandle(), L"wide").size(), 32 + utf8.size() + 1);

    // An empty text still has its terminator as data, so the blob is not empty. back holds the
    // previous text, which the query must replace.
    ASSERT_EQ(key.SetStringValue(L"empty", L""), ERROR_SUCCESS);
    EXPECT_EQ(key.QueryStringValue(L"empty", back), ERROR_SUCCESS);
    EXPECT_EQ(back, L"");

    // The name goes through the ANSI code page; one it can represent reads back under itself.
    ASSERT_EQ(key.SetDWORDValue(L"Gr\u00f6\u00dfe", 9), ERROR_SUCCESS);
    DWORD value = 0;
    EXPECT_EQ(key.QueryDWORDValue(L"Gr\u00f6\u00dfe", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(GetRaw(plain.GetHandle(), L"Gr\u00f6\u00dfe").size(), 36u);

    // The type recorded in the blob is what the typed checks see.
    EXPECT_EQ(key.QueryDWORDValue(L"abc", value), ERROR_INVALID_DATA);
    wchar_t list[8];
    ULONG length = 8;
    EXPECT_EQ(key.QueryMultiStringValue(L"abc", list, &length), ERROR_INVALID_DATA);
}

TEST_F(ObfuscatedRegKeyTest, MultiStringRoundTrip) {
    // The literal ends in one written zero, and its own terminator supplies the second one that
    // closes a multi-string. That makes six characters: a, 0, b, c, 0, 0. All are ASCII, so they
    // take six bytes in the blob and twelve as UTF-16.
    ASSERT_EQ(key.SetMultiStringValue(L"list", L"a\0bc\0"), ERROR_SUCCESS);
    EXPECT_EQ(GetRaw(plain.GetHandle(), L"list").size(), 32u + 6);
    DWORD type = 0;
    DWORD size = 0;
    EXPECT_EQ(key.QueryValue(L"list", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    wchar_t buffer[8];
    // QueryMultiStringValue counts in characters where QueryValue counts in bytes. The length goes
    // in as the room available and comes back as the characters used, closing zeros included.
    ULONG length = 8;
    EXPECT_EQ(key.QueryMultiStringValue(L"list", buffer, &length), ERROR_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(std::wstring(buffer, 6), std::wstring(L"a\0bc\0\0", 6));

    // Filled with x so that the clearing can be seen.
    wchar_t small[4] = {L'x', L'x', L'x', L'x'};
    size = sizeof(small);
    EXPECT_EQ(key.QueryValue(L"list", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(std::wstring(small, 4), std::wstring(4, L'\0')) << "a short buffer is cleared";

    // Six characters given with an explicit length, because the text contains zeros. c_str() adds
    // the closing zero, so seven characters come back.
    const std::wstring wide = std::wstring(L"\u00e9t\u00e9\0\u20ac\0", 6);
    ASSERT_EQ(key.SetMultiStringValue(L"wide", wide.c_str()), ERROR_SUCCESS);
    // Must be set again: the earlier query left 6 here, too little for seven characters.
    length = 8;
    EXPECT_EQ(key.QueryMultiStringValue(L"wide", buffer, &length), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(buffer, length), std::wstring(L"\u00e9t\u00e9\0\u20ac\0\0", 7));
}

TEST_F(ObfuscatedRegKeyTest, OtherTypesKeepTheCallersBytes) {
    ASSERT_EQ(key.SetQWORDValue(L"q", 0x1122334455667788ull), ERROR_SUCCESS);
    ULONGLONG q = 0;
    EXPECT_EQ(key.QueryQWORDValue(L"q", q), ERROR_SUCCESS);
    EXPECT_EQ(q, 0x1122334455667788ull);

    // Zeros at the start and in the middle show that the length given counts, not a terminator.
    const unsigned char bytes[] = {0, 0xFF, 0x10, 0x00, 0x7F};
    ASSERT_EQ(key.SetBinaryValue(L"b", bytes, sizeof(bytes)), ERROR_SUCCESS);
    unsigned char read[8] = {};
    DWORD size = sizeof(read);
    EXPECT_EQ(key.QueryBinaryValue(L"b", read, &size), ERROR_SUCCESS);
    EXPECT_EQ(Bytes(read, read + size), Bytes(bytes, bytes + sizeof(bytes)));
    // One byte less than the five stored. The needed size comes back in size.
    size = 4;
    EXPECT_EQ(key.QueryBinaryValue(L"b", read, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);

    // REG_EXPAND_SZ is not converted: its UTF-16 bytes are stored as given.
    ASSERT_EQ(key.SetStringValue(L"x", L"%TEMP%", REG_EXPAND_SZ), ERROR_SUCCESS);
    EXPECT_EQ(GetRaw(plain.GetHandle(), L"x").size(), 32u + 14);
    std::wstring text;
    EXPECT_EQ(key.QueryStringValue(L"x", text), ERROR_SUCCESS);
    // The variable is returned as written; reading does not expand it.
    EXPECT_EQ(text, L"%TEMP%");

    const GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(key.SetGUIDValue(L"g", guid), ERROR_SUCCESS);
    GUID back{};
    EXPECT_EQ(key.QueryGUIDValue(L"g", back), ERROR_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(back, guid));

    // A value with no data is refused on writing, and so is a null pointer with a length. A buffer
    // given without its size is refused on reading.
    EXPECT_EQ(key.SetBinaryValue(L"none", bytes, 0), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(GetRaw(plain.GetHandle(), L"none").empty()) << "nothing is written";
    EXPECT_EQ(key.SetValue(L"none", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.QueryValue(L"q", nullptr, read, nullptr), ERROR_INVALID_PARAMETER);

    DWORD type = 0;
    EXPECT_EQ(key.QueryValue(L"q", &type, nullptr, nullptr), ERROR_SUCCESS) << "the type alone";
    EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
}

TEST_F(ObfuscatedRegKeyTest, BlobWithoutDataCannotBeRead) {
    // A header with nothing behind it. SetBinaryValue refuses to write such a value, so it is made
    // by hand; the length field stays zero and agrees with the missing data.
    Bytes empty(32, 0);
    std::memcpy(empty.data(), "TVRG", 4);
    empty[4] = 1;
    // The type field starts at byte 12; REG_BINARY fits in its first byte.
    empty[12] = REG_BINARY;
    Seal(empty);
    PutRaw(plain.GetHandle(), L"empty", REG_BINARY, empty);
    DWORD type = 0;
    // The header passes its checks, so the type alone can still be read. Asking for the size goes
    // on to unscramble the data, and that step fails for an empty run.
    EXPECT_EQ(key.QueryValue(L"empty", &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    DWORD size = 0;
    EXPECT_EQ(key.QueryValue(L"empty", &type, nullptr, &size), blob::kUnscrambleFailed);
}

TEST(ObfuscatedRegKeyWrapper, IsARegKeyOverTheScramblingImplementation) {
    ScratchKey scratch(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(scratch.created());
    // Held through the base class on purpose: creating, writing and destroying must all work when
    // the caller knows only CRegKey.
    std::unique_ptr<CRegKey> key = std::make_unique<CObfuscatedRegKey>();
    ASSERT_EQ(key->Create(scratch.root(), scratch.Sub(L"Controller").c_str()), ERROR_SUCCESS);
    ASSERT_EQ(key->SetDWORDValue(L"Files To Keep", 12), ERROR_SUCCESS);
    // Gives up the first object before the second one reads, so the value has to come from the
    // registry. The second opens with KEY_READ, which must be enough for a query.
    key.reset();
    CObfuscatedRegKey again;
    ASSERT_EQ(again.Open(scratch.root(), scratch.Sub(L"Controller").c_str(), KEY_READ), ERROR_SUCCESS);
    DWORD value = 0;
    EXPECT_EQ(again.QueryDWORDValue(L"Files To Keep", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 12u);
}

}  // namespace
