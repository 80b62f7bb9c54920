// The catalog cache, from files made by the test writer below: loading and its refusals, the
// tables' growth, placement and probing of colliding and look-alike tags and keys, flag merging,
// chains, signer names formatted once per record, the ready-event wait, and damaged or crafted
// files.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/core/CatalogCache.h"
#include "validation/platform/CatalogCacheFile.h"

namespace validation {
namespace {

using testing::Bytes;

// Exercises the catalog cache by two roads: certificates and members added at run time, and files
// built by CacheFileWriter and read by LoadCatalogCacheFile. The fixture gives each test an
// initialised cache and a temporary path, and its Member helper looks a tag up and hands the
// record back. Made-up keys, tags and five-byte DER blobs carry small numbers, so a wrong record
// shows in a DER byte, a name or a verified value. Each record that an add or a find returns must
// be released by the test.
struct Key {
    uint8_t bytes[16];
};

// Gives 16 consecutive byte values from a seed, modulo 256: seed 1 gives 32 to 47 and seed 2 gives
// 63 to 78. Keys of different seeds therefore differ in their first bytes too.
Key MakeKey(uint8_t seed)
{
    Key key;
    for (int i = 0; i < 16; ++i)
        key.bytes[i] = static_cast<uint8_t>(seed * 31 + i + 1);
    return key;
}

const Key kNoIssuer{};

// The cache file's writer, which only the tests have: the header with the complete flag 0, the
// records, then the header again with the counts and the flag 1.
class CacheFileWriter {
public:
    // A record is 56 fixed bytes followed directly by the DER data, with the key at 8, the
    // issuer's key at 24 and the DER size at 44. A negative derSizeField stores the true size, and
    // any other value is stored as it is to make a false size. The parameter has 64 bits so that
    // 0xFFFFFFFF can be told from -1.
    void Certificate(uint32_t id, const Key& key, const Key& issuer, const Bytes& der, uint32_t privilege = 1,
                     uint32_t chainFlags = 0x10, int64_t derSizeField = -1)
    {
        Bytes record(56, 0);
        testing::Store32(record, 0, id);
        testing::Store32(record, 4, privilege);
        std::memcpy(&record[8], key.bytes, 16);
        std::memcpy(&record[24], issuer.bytes, 16);
        testing::Store32(record, 40, chainFlags);
        testing::Store32(record, 44, derSizeField < 0 ? static_cast<uint32_t>(der.size()) : static_cast<uint32_t>(derSizeField));
        record.insert(record.end(), der.begin(), der.end());
        certificates_.insert(certificates_.end(), record.begin(), record.end());
        ++certificateCount_;
    }

    // A member has a fixed 264 bytes: 128 tag units with the low byte first, then the verified
    // value at 256 and the certificate's id at 260.
    void Member(const std::u16string& tag, uint32_t verified, uint32_t id, bool terminated = true)
    {
        // With terminated false the tail is filled with 'A' bytes, so no zero follows the tag by
        // chance. A tag of 128 units overwrites the whole fill.
        Bytes record(264, terminated ? 0 : 'A');
        // The limit of 128 keeps a longer tag from running into the verified value at offset 256.
        for (size_t i = 0; i < tag.size() && i < 128; ++i) {
            record[2 * i] = static_cast<uint8_t>(tag[i]);
            record[2 * i + 1] = static_cast<uint8_t>(tag[i] >> 8);
        }
        testing::Store32(record, 256, verified);
        testing::Store32(record, 260, id);
        members_.insert(members_.end(), record.begin(), record.end());
        ++memberCount_;
    }

    // extraCertificates makes the header claim more certificates than were written. The assertion
    // in here ends only this function, which must return void for it.
    void Write(const std::wstring& path, uint32_t version = 10, bool complete = true, int64_t extraCertificates = 0)
    {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        Bytes header(16, 0);
        testing::Store32(header, 0, version);
        Put(file, header);
        Put(file, certificates_);
        Put(file, members_);
        // The counts go only into the second header, after the records. That header has the same
        // 16 bytes as the first, so overwriting it in place moves no record.
        testing::Store32(header, 4, static_cast<uint32_t>(certificateCount_ + extraCertificates));
        testing::Store32(header, 8, memberCount_);
        testing::Store32(header, 12, complete ? 1 : 0);
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        Put(file, header);
        CloseHandle(file);
    }

private:
    static void Put(HANDLE file, const Bytes& bytes)
    {
        DWORD written = 0;
        if (!bytes.empty())
            WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

    Bytes certificates_;
    Bytes members_;
    uint32_t certificateCount_ = 0;
    uint32_t memberCount_ = 0;
};

// The number sits in the middle and the tail is the same for all. Tag(1) is
// "TAG10123456789ABCDEF", 20 units long.
std::u16string Tag(int n)
{
    std::string narrow = "TAG" + std::to_string(n) + "0123456789ABCDEF";
    return std::u16string(narrow.begin(), narrow.end());
}

// Builds a name from the last DER byte, so kDer1 gives "subject of 1" or "issuer of 1". The first
// of these has 12 units and needs a capacity of 13. If the text and its terminator don't fit, it
// returns false and writes nothing.
bool NameOf(void*, const uint8_t* der, uint32_t size, bool issuer, Utf16Unit* out, uint32_t capacity)
{
    std::u16string name = (issuer ? u"issuer of " : u"subject of ") + std::u16string(1, char16_t('0' + der[size - 1]));
    if (name.size() >= capacity)
        return false;
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return true;
}

// Upper-case hexadecimal of 64 units from a counter, as real tags are; `prefix` replaces the
// first units.
std::u16string HexTag(uint64_t n, const std::u16string& prefix = u"")
{
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string tag;
    // The same n gives the same tag, so the tests rebuild tags instead of storing them. Each word
    // adds the same step that separates one n from the next, so the second word of HexTag(n) is
    // the first of HexTag(n + 1). Neighbouring tags thus share long runs of digits at shifted
    // places and are still different tags.
    uint64_t state = n * 0x9E3779B97F4A7C15ull + 1;
    for (int word = 0; word < 4; ++word) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The highest digit comes first: i = 0 takes bits 60 to 63 and i = 15 takes bits 0 to 3.
        // Four words of 16 digits make the 64 units.
        for (int i = 0; i < 16; ++i)
            tag += kDigits[(z >> (60 - 4 * i)) & 0xF];
    }
    // The prefix replaces digits and doesn't lengthen the tag. It may have at most 64 units, since
    // substr throws beyond the end.
    return prefix + tag.substr(prefix.size());
}

// Counts formatter calls, one for a subject and one for an issuer. It is atomic because lookups on
// several threads reach the formatter at once, and a test sets it to 0 before it counts.
std::atomic<int> g_formatted{0};

bool CountedNameOf(void* context, const uint8_t* der, uint32_t size, bool issuer, Utf16Unit* out, uint32_t capacity)
{
    ++g_formatted;
    return NameOf(context, der, size, issuer, out, capacity);
}

// Fails for the issuer only, after leaving an 'x' in the buffer. The caller can then show that
// such a remnant is cleared and not handed out.
bool FailingIssuerNameOf(void* context, const uint8_t* der, uint32_t size, bool issuer, Utf16Unit* out,
                         uint32_t capacity)
{
    ++g_formatted;
    if (issuer) {
        out[0] = u'x';
        return false;
    }
    return NameOf(context, der, size, issuer, out, capacity);
}

class CatalogCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A name of its own: the cases run side by side, each in its own process.
        wchar_t folder[MAX_PATH];
        wchar_t name[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        // With 0 as the number, Windows picks an unused name and creates the file, which reserves
        // it. The writer later replaces that empty file.
        GetTempFileNameW(folder, L"zc", 0, name);
        path_ = name;
        CatalogCacheHooks hooks;
        hooks.formatName = NameOf;
        InitCatalogCache(&cache_, hooks);
    }
    // Frees whatever cache_ holds at the end, so a test that frees the cache itself must
    // initialise it again.
    void TearDown() override
    {
        FreeCatalogCache(&cache_);
        DeleteFileW(path_.c_str());
    }

    // Writes the file and loads it into cache_ as it stands. Entries already there are not cleared
    // first.
    bool Load(CacheFileWriter& writer, uint32_t version = 10, bool complete = true, int64_t extra = 0)
    {
        writer.Write(path_, version, complete, extra);
        return LoadCatalogCacheFile(&cache_, path_.c_str());
    }

    // Looks a tag up and returns whether it was found. On a hit it leaves the subject in subject_
    // and fills the optional outputs. On a miss the outputs and subject_ keep their old values.
    bool Member(const std::u16string& tag, uint32_t* verified = nullptr, uint8_t* lastDerByte = nullptr)
    {
        // One buffer shared by all calls, so two threads must not be in here together. The
        // threaded names test uses a buffer of its own.
        static CachedMember found;
        if (!FindCachedMember(&cache_, reinterpret_cast<const Utf16Unit*>(tag.c_str()),
                              static_cast<uint32_t>(tag.size()), &found))
            return false;
        if (verified) {
            *verified = found.verified;
        }
        // The last byte tells kDer1 from kDer2, and so which certificate the member was tied to.
        // It has to be read before the record is released below.
        if (lastDerByte)
            *lastDerByte = found.record->der[found.record->derSize - 1];
        subject_ = reinterpret_cast<const char16_t*>(found.subject);
        ReleaseRecord(found.record);
        return true;
    }

    CatalogCache cache_;
    std::wstring path_;
    std::u16string subject_;
};

// The two blobs differ in their last byte only, the one that NameOf and the Member helper read.
const Bytes kDer1{0x30, 0x03, 0x02, 0x01, 0x01};
const Bytes kDer2{0x30, 0x03, 0x02, 0x01, 0x02};

TEST_F(CatalogCacheTest, LoadsCertificatesAndMembers)
{
    CacheFileWriter writer;
    writer.Certificate(7, MakeKey(1), MakeKey(2), kDer1, 0x3, 0x10);
    writer.Certificate(9, MakeKey(2), kNoIssuer, kDer2, 0x1, 0);
    writer.Member(Tag(1), 1, 7);
    writer.Member(Tag(2), 0, 9);
    writer.Member(std::u16string(128, u'Z'), 1, 9, false);
    ASSERT_TRUE(Load(writer));
    // Starts as a value no member in the file has, so an output left unwritten would fail the
    // check.
    uint32_t verified = 99;
    uint8_t last = 0;
    ASSERT_TRUE(Member(Tag(1), &verified, &last));
    EXPECT_EQ(verified, 1u);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(subject_, u"subject of 1");
    ASSERT_TRUE(Member(Tag(2), &verified, &last));
    EXPECT_EQ(verified, 0u);
    EXPECT_EQ(last, 2);
    EXPECT_TRUE(Member(std::u16string(128, u'Z'))) << "a tag of 128 units without terminator";
    EXPECT_FALSE(Member(Tag(3)));
    EXPECT_FALSE(Member(std::u16string(8, u'\0') + u"X")) << "a tag of eight NULs is never looked up";

    CertificateRecord* record = FindCachedCertificate(&cache_, MakeKey(1).bytes);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->id, 7u);
    EXPECT_EQ(record->privilegeFlags, 0x3u);
    ReleaseRecord(record);
    record = FindCachedCertificateById(&cache_, 9);
    ASSERT_NE(record, nullptr);
    ReleaseRecord(record);
    CertificateList chain;
    ASSERT_TRUE(GetCachedCertChain(&cache_, MakeKey(1).bytes, &chain));
    // The record of key 1 names key 2 as its issuer and key 2 is cached, so the chain has both.
    // The list belongs to the caller and is freed here.
    EXPECT_EQ(chain.count, 2u);
    FreeCertificateList(&chain);
    // Run-time identifiers continue above the loaded ones.
    record = AddCachedCertificate(&cache_, 0, 0, MakeKey(5).bytes, nullptr, 0, kDer1.data(), 5);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->id, 10u);
    ReleaseRecord(record);
}

TEST_F(CatalogCacheTest, RefusedFilesLeaveTheCacheEmpty)
{
    // Each row spoils one thing and leaves the rest valid, so a refusal can be put down to that
    // row. A derSizeField of -1 means the true size of 5.
    struct Case {
        const char* name;
        uint32_t version;
        bool complete;
        int64_t extraCertificates;
        int64_t derSizeField;
    } cases[] = {
        {"version 9", 9, true, 0, -1},
        {"complete flag 0", 10, false, 0, -1},
        {"counts larger than the file", 10, true, 100000000, -1},
        {"DER size 0xFFFFFFFF", 10, true, 0, 0xFFFFFFFF},
        {"DER size above 64 KiB", 10, true, 0, 70000},
    };
    for (const Case& c : cases) {
        // Every row gets a fresh cache, so what one row may have left can't hide the outcome of
        // the next. These caches have no name formatter, which a lookup doesn't need to find a
        // member.
        FreeCatalogCache(&cache_);
        InitCatalogCache(&cache_, CatalogCacheHooks{});
        CacheFileWriter writer;
        writer.Certificate(1, MakeKey(1), kNoIssuer, kDer1, 1, 0, c.derSizeField);
        writer.Member(Tag(1), 1, 1);
        EXPECT_FALSE(Load(writer, c.version, c.complete, c.extraCertificates)) << c.name;
        EXPECT_FALSE(Member(Tag(1))) << c.name;
        // The header claims 100,000,001 certificates, which at 56 bytes each would take over 5 GB.
        // A capacity still at 0 shows that the count was refused before a table was allocated for
        // it.
        if (c.extraCertificates) {
            EXPECT_EQ(cache_.certificateCapacity, 0u) << "no table sized by the counts";
        }
    }
    EXPECT_FALSE(LoadCatalogCacheFile(&cache_, L"C:\\no\\such\\zkr_catcache"));
}

// Members are taken in file order. The second names certificate 42, which the file doesn't have,
// and that ends the load, so the valid third one is never reached. A false result therefore
// doesn't mean an empty cache, unlike the refusals tested above.
TEST_F(CatalogCacheTest, UnknownIdStopsTheLoadAndEarlierMembersStay)
{
    CacheFileWriter writer;
    writer.Certificate(1, MakeKey(1), kNoIssuer, kDer1);
    writer.Member(Tag(1), 1, 1);
    writer.Member(Tag(2), 1, 42);
    writer.Member(Tag(3), 1, 1);
    EXPECT_FALSE(Load(writer));
    EXPECT_TRUE(Member(Tag(1)));
    EXPECT_FALSE(Member(Tag(2)));
    EXPECT_FALSE(Member(Tag(3)));
}

TEST_F(CatalogCacheTest, EmptyTablesMissUntilTheFirstInsertionSizesThem)
{
    EXPECT_FALSE(Member(Tag(1)));
    EXPECT_EQ(FindCachedCertificate(&cache_, MakeKey(1).bytes), nullptr);
    CertificateList chain;
    // An unknown key is no error here: the call returns true with an empty list, so callers have
    // to look at the count.
    EXPECT_TRUE(GetCachedCertChain(&cache_, MakeKey(1).bytes, &chain));
    EXPECT_EQ(chain.count, 0u);
    EXPECT_EQ(AddCachedCertificate(&cache_, 0, 1, kNoIssuer.bytes, nullptr, 0, kDer1.data(), 5), nullptr)
        << "the all-zero key is never stored";
    CertificateRecord* record = AddCachedCertificate(&cache_, 0, 1, MakeKey(1).bytes, nullptr, 0, kDer1.data(), 5);
    ASSERT_NE(record, nullptr);
    // The table takes its first size from the growth step at this insertion. Until then lookups
    // have to cope with a capacity of 0.
    EXPECT_EQ(cache_.certificateCapacity, kCertificateGrowth);
    ReleaseRecord(record);
}

// Adding a key again gives back the record already stored, with both sets of flags combined: 0x1 |
// 0x8 = 0x9. The count stays at 1, but each add gave the caller a reference, so the same record is
// released twice.
TEST_F(CatalogCacheTest, RunTimeDuplicateOrsItsFlags)
{
    CertificateRecord* first = AddCachedCertificate(&cache_, 0, 0x1, MakeKey(1).bytes, nullptr, 0, kDer1.data(), 5);
    CertificateRecord* second =
        AddCachedCertificate(&cache_, 0, 0x8, MakeKey(1).bytes, nullptr, 0x10, kDer1.data(), 5);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->privilegeFlags, 0x9u);
    EXPECT_EQ(first->chainFlags, 0x10u);
    EXPECT_EQ(cache_.certificateCount, 1u);
    ReleaseRecord(first);
    ReleaseRecord(second);
}

TEST_F(CatalogCacheTest, TheFourHundredAndFirstMemberGrowsTheTable)
{
    CertificateRecord* record = AddCachedCertificate(&cache_, 0, 1, MakeKey(1).bytes, nullptr, 0, kDer1.data(), 5);
    for (int i = 0; i < 401; ++i) {
        std::u16string tag = Tag(i);
        ASSERT_TRUE(AddCachedMember(&cache_, reinterpret_cast<const Utf16Unit*>(tag.c_str()),
                                    static_cast<uint32_t>(tag.size()), i % 2, record));
        // The 400th member still fits, so the table grows only when an insertion finds it full.
        // The next one takes it to 800.
        if (i == 399) {
            EXPECT_EQ(cache_.memberCapacity, 400u);
        }
    }
    EXPECT_EQ(cache_.memberCapacity, 800u);
    // Looking up all members after the growth shows that none was lost or given another's value
    // when the table was enlarged.
    for (int i = 0; i < 401; ++i) {
        uint32_t verified = 9;
        ASSERT_TRUE(Member(Tag(i), &verified)) << i;
        EXPECT_EQ(verified, static_cast<uint32_t>(i % 2));
    }
    // A member has to name a certificate, so a null record is refused.
    EXPECT_FALSE(AddCachedMember(&cache_, reinterpret_cast<const Utf16Unit*>(u"X"), 1, 1, nullptr));
    ReleaseRecord(record);
}

// Tags alike in every unit but one (where the start slot came from before), prefixes of each
// other, and of the full 128 units: every one is found with its own answer, every near miss
// misses, in a table grown at run time and in one loaded from a file.
TEST_F(CatalogCacheTest, LookAlikeTagsAreEachFoundAndNearMissesMiss)
{
    std::vector<std::u16string> tags;
    // These 3000 tags share their first 16 units and differ only after them.
    for (int i = 0; i < 3000; ++i)
        tags.push_back(HexTag(i, u"ABCDEF0123456789"));
    // Lengths run from 64 to 127 units, and each tag is the start of the next, so a comparison
    // that stops at the shorter length would confuse them.
    for (int i = 0; i < 64; ++i)
        tags.push_back(std::u16string(64, u'0') + std::u16string(i, u'F'));
    // These tags fill all 128 units and differ only in the last, so a comparison one unit short
    // would take them for one tag.
    for (char16_t last : {u'A', u'B', u'C'})
        tags.push_back(std::u16string(127, u'7') + last);
    // Changes only the last unit. No stored tag ends in 'Y' or 'Z', so the result is sure to be
    // absent while matching a stored tag up to its end.
    auto absent = [&](size_t i) {
        std::u16string other = tags[i];
        other.back() = other.back() == u'Z' ? u'Y' : u'Z';
        return other;
    };

    CertificateRecord* record = AddCachedCertificate(&cache_, 0, 1, MakeKey(1).bytes, nullptr, 0, kDer1.data(), 5);
    for (size_t i = 0; i < tags.size(); ++i) {
        // The index serves as the verified value, so each tag has an answer of its own and a hit
        // on the wrong slot shows up.
        ASSERT_TRUE(AddCachedMember(&cache_, reinterpret_cast<const Utf16Unit*>(tags[i].c_str()),
                                    static_cast<uint32_t>(tags[i].size()), static_cast<uint32_t>(i), record));
    }
    // The test gives up its reference before the lookups. The members still reach the record, so
    // the cache holds it by itself.
    ReleaseRecord(record);
    CacheFileWriter writer;
    writer.Certificate(3, MakeKey(1), kNoIssuer, kDer1);
    for (size_t i = 0; i < tags.size(); ++i)
        writer.Member(tags[i], static_cast<uint32_t>(i), 3, tags[i].size() < 128);

    for (const char* road : {"added at run time", "loaded from a file"}) {
        SCOPED_TRACE(road);
        // The first pass uses the cache filled above. The second starts from an empty cache, so
        // its hits can only come from the file.
        if (road[0] == 'l') {
            FreeCatalogCache(&cache_);
            InitCatalogCache(&cache_, CatalogCacheHooks{});
            ASSERT_TRUE(Load(writer));
        }
        ASSERT_EQ(cache_.memberCount, tags.size());
        for (size_t i = 0; i < tags.size(); ++i) {
            uint32_t verified = UINT32_MAX;
            ASSERT_TRUE(Member(tags[i], &verified)) << i;
            EXPECT_EQ(verified, static_cast<uint32_t>(i));
            EXPECT_FALSE(Member(absent(i))) << i;
        }
        EXPECT_FALSE(Member(u"ABCDEF0123456789")) << "a prefix of stored tags";
    }
}

// A table with no free slot left: lookups of absent tags and keys still end, and present ones are
// found, wherever their start slots fall.
TEST_F(CatalogCacheTest, FullTablesAnswerMissesAndHits)
{
    // Keeps the pointers so that a lookup can be checked for the very record that was added. The
    // references are held until the end of the test.
    std::vector<CertificateRecord*> records;
    // Exactly one growth step of records fills the table to its last slot without making it grow.
    for (uint32_t i = 0; i < kCertificateGrowth; ++i) {
        Key key = MakeKey(0);
        // Every key starts at the same slot; they differ past the first four bytes.
        std::memcpy(key.bytes + 4, &i, sizeof i);
        records.push_back(AddCachedCertificate(&cache_, 0, 1, key.bytes, nullptr, 0, kDer1.data(), 5));
        ASSERT_NE(records.back(), nullptr) << i;
    }
    ASSERT_EQ(cache_.certificateCount, cache_.certificateCapacity);
    for (uint32_t i = 0; i < kCertificateGrowth; ++i) {
        Key key = MakeKey(0);
        std::memcpy(key.bytes + 4, &i, sizeof i);
        CertificateRecord* found = FindCachedCertificate(&cache_, key.bytes);
        EXPECT_EQ(found, records[i]) << i;
        ReleaseRecord(found);
    }
    // Shares its first four bytes with every stored key, so the search begins at their common slot
    // and finds no free slot to stop at. It has to end by itself after going round the table.
    Key other = MakeKey(0);
    other.bytes[15] ^= 0x80;
    EXPECT_EQ(FindCachedCertificate(&cache_, other.bytes), nullptr);
    // This key begins with byte 24 (9 * 31 + 1 = 280, less 256) and not with 1, so the miss is
    // also tried with other leading bytes.
    EXPECT_EQ(FindCachedCertificate(&cache_, MakeKey(9).bytes), nullptr);

    for (uint32_t i = 0; i < kMemberGrowth; ++i) {
        std::u16string tag = HexTag(i);
        ASSERT_TRUE(AddCachedMember(&cache_, reinterpret_cast<const Utf16Unit*>(tag.c_str()),
                                    static_cast<uint32_t>(tag.size()), 1, records[0]));
    }
    ASSERT_EQ(cache_.memberCount, cache_.memberCapacity);
    // The tags stored are HexTag(0) up to HexTag(kMemberGrowth - 1), so adding kMemberGrowth to
    // the index gives one that isn't there.
    for (uint32_t i = 0; i < kMemberGrowth; ++i) {
        EXPECT_TRUE(Member(HexTag(i))) << i;
        EXPECT_FALSE(Member(HexTag(kMemberGrowth + i))) << i;
    }
    for (CertificateRecord* record : records)
        ReleaseRecord(record);
}

// A file of many members in the format the product writes: each comes back with its answer and
// its own signer's record, tags of other files miss, and the file is only read.
TEST_F(CatalogCacheTest, LargeFileRoundTrip)
{
    constexpr uint32_t kMembers = 20000;
    CacheFileWriter writer;
    writer.Certificate(1, MakeKey(1), kNoIssuer, kDer1);
    writer.Certificate(2, MakeKey(2), kNoIssuer, kDer2);
    // The two remainders vary independently over six members, so a swapped verified value or
    // signer is noticed. Member 5 has the value 2 and certificate 2.
    for (uint32_t i = 0; i < kMembers; ++i)
        writer.Member(HexTag(i), i % 3, i % 2 + 1);
    ASSERT_TRUE(Load(writer));
    const testing::Bytes written = testing::ReadWholeFile(path_);
    EXPECT_EQ(cache_.memberCount, kMembers);
    // A load sizes the table once, by the file's member count plus one growth step, so free slots
    // remain after it.
    EXPECT_EQ(cache_.memberCapacity, kMembers + kMemberGrowth);
    for (uint32_t i = 0; i < kMembers; ++i) {
        uint32_t verified = UINT32_MAX;
        uint8_t last = 0;
        ASSERT_TRUE(Member(HexTag(i), &verified, &last)) << i;
        EXPECT_EQ(verified, i % 3);
        EXPECT_EQ(last, i % 2 + 1);
    }
    for (uint32_t i = 0; i < 2000; ++i)
        EXPECT_FALSE(Member(HexTag(kMembers + i))) << i;
    // The bytes read before the lookups must still be there after them, so no hit or miss has
    // written to the file.
    EXPECT_EQ(testing::ReadWholeFile(path_), written);
}

// The signer's names are formatted once per record, on its first use, and every hit after hands
// out the same text: for each member naming it, from every thread, and through the record's own
// road. A name that cannot be formatted is not kept.
TEST_F(CatalogCacheTest, SignerNamesAreFormattedOncePerRecord)
{
    // The cache from SetUp has the formatter that doesn't count, so it is replaced by one whose
    // hook does.
    FreeCatalogCache(&cache_);
    CatalogCacheHooks hooks;
    hooks.formatName = CountedNameOf;
    InitCatalogCache(&cache_, hooks);
    CacheFileWriter writer;
    writer.Certificate(1, MakeKey(1), kNoIssuer, kDer1);
    writer.Certificate(2, MakeKey(2), kNoIssuer, kDer2);
    // Even members name certificate 1 and odd ones certificate 2, so five tags share each record
    // and its names.
    for (int i = 0; i < 10; ++i)
        writer.Member(Tag(i), 1, i % 2 + 1);
    g_formatted = 0;
    ASSERT_TRUE(Load(writer));
    EXPECT_EQ(g_formatted.load(), 0) << "nothing is formatted by the load";

    // Each call has its own CachedMember, because eight threads run this at once. Both names are
    // copied into text before the record is released.
    auto names = [&](const std::u16string& tag) {
        CachedMember found;
        EXPECT_TRUE(FindCachedMember(&cache_, reinterpret_cast<const Utf16Unit*>(tag.c_str()),
                                     static_cast<uint32_t>(tag.size()), &found));
        std::u16string text = reinterpret_cast<const char16_t*>(found.subject);
        text += u"|";
        text += reinterpret_cast<const char16_t*>(found.issuer);
        ReleaseRecord(found.record);
        return text;
    };
    EXPECT_EQ(names(Tag(0)), u"subject of 1|issuer of 1");
    // One call for the subject and one for the issuer of the first record. The second record is
    // still untouched.
    EXPECT_EQ(g_formatted.load(), 2);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread starts at another member, so both records are in demand from the
                // start and the threads may race to format the second one.
                const int member = (t + i) % 10;
                const std::u16string expected =
                    member % 2 ? u"subject of 2|issuer of 2" : u"subject of 1|issuer of 1";
                if (names(Tag(member)) != expected)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // The first record took 2 calls and the second needs at least 2 more, which makes 4. If all
    // eight threads format the second before one result is kept, the total is 2 + 2 * 8 = 18.
    EXPECT_GE(g_formatted.load(), 4);
    EXPECT_LE(g_formatted.load(), 2 + 2 * 8) << "the second record is formatted once, or once per racing thread";
    // The total depends on how the threads raced, so later checks compare with this value and not
    // with a fixed number.
    const int settled = g_formatted.load();
    EXPECT_EQ(names(Tag(1)), u"subject of 2|issuer of 2");
    CertificateRecord* record = FindCachedCertificate(&cache_, MakeKey(1).bytes);
    ASSERT_NE(record, nullptr);
    Utf16Unit subject[kTextUnits];
    Utf16Unit issuer[kTextUnits];
    // The record is reached by its key this time, yet the names kept by the member lookups serve
    // here too, so the formatter passed in isn't called.
    EXPECT_TRUE(CopySignerNames(record, CountedNameOf, nullptr, subject, issuer));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(subject)), u"subject of 1");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(issuer)), u"issuer of 1");
    ReleaseRecord(record);
    EXPECT_EQ(g_formatted.load(), settled) << "no hit after the first formats again";

    // A failed formatting leaves that name empty and keeps nothing: the next use tries again.
    record = AddCachedCertificate(&cache_, 0, 1, MakeKey(5).bytes, nullptr, 0, kDer2.data(), 5);
    ASSERT_NE(record, nullptr);
    g_formatted = 0;
    // Each pass calls the formatter for the subject and for the issuer, 4 calls in all. A subject
    // kept from the first pass would make it 3, so one failed name keeps the other from being
    // stored as well.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(CopySignerNames(record, FailingIssuerNameOf, nullptr, subject, issuer));
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(subject)), u"subject of 2");
        // The failing formatter had put an 'x' here, so the buffer was cleared after the failure.
        EXPECT_EQ(issuer[0], 0);
    }
    EXPECT_EQ(g_formatted.load(), 4);
    EXPECT_FALSE(CopySignerNames(record, nullptr, nullptr, subject, issuer)) << "no formatter, nothing kept";
    // The buffer still held "subject of 2" from the loop, so this shows that the call empties it
    // even when it has no formatter.
    EXPECT_EQ(subject[0], 0);
    ReleaseRecord(record);
}

TEST_F(CatalogCacheTest, ChainsFollowIssuerKeysOnce)
{
    // The second item is the issuer of the first, and its own issuer, key 3, is never added.
    // Fields not set here stay zero.
    CachedChainItem items[2] = {};
    items[0].privilegeFlags = 1;
    std::memcpy(items[0].key, MakeKey(1).bytes, 16);
    std::memcpy(items[0].issuerKey, MakeKey(2).bytes, 16);
    items[0].der = kDer1.data();
    items[0].size = 5;
    std::memcpy(items[1].key, MakeKey(2).bytes, 16);
    std::memcpy(items[1].issuerKey, MakeKey(3).bytes, 16);
    items[1].der = kDer2.data();
    items[1].size = 5;
    AddCachedChain(&cache_, items, 2);
    CertificateList chain;
    ASSERT_TRUE(GetCachedCertChain(&cache_, MakeKey(1).bytes, &chain));
    ASSERT_EQ(chain.count, 2u) << "the issuer of the top is not cached";
    // The list runs from the certificate asked for up to its issuer, as the last DER bytes 1 and 2
    // show.
    EXPECT_EQ(chain.first->der[4], 1);
    EXPECT_EQ(chain.last->der[4], 2);
    FreeCertificateList(&chain);
    ASSERT_TRUE(GetCachedCertChain(&cache_, MakeKey(2).bytes, &chain));
    EXPECT_EQ(chain.count, 1u) << "one node for a missing issuer";
    FreeCertificateList(&chain);

    // A file whose issuer keys form a cycle.
    CacheFileWriter writer;
    // Key 7 names 8 as its issuer and 8 names 7. The walk has to stop when it comes back to a
    // certificate already in the list, so the chain holds each one once instead of growing for
    // ever.
    writer.Certificate(1, MakeKey(7), MakeKey(8), kDer1);
    writer.Certificate(2, MakeKey(8), MakeKey(7), kDer2);
    ASSERT_TRUE(Load(writer));
    ASSERT_TRUE(GetCachedCertChain(&cache_, MakeKey(7).bytes, &chain));
    EXPECT_EQ(chain.count, 2u);
    FreeCertificateList(&chain);
}

TEST_F(CatalogCacheTest, FirstLookupWaitsForTheReadyEvent)
{
    // Both events are manual-reset and start unsignalled, so a signal set before the other thread
    // waits isn't lost. waiting reports that the lookup has reached the hook, and event lets it go
    // on.
    struct Ready {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<int> waits{0};
    } ready;
    FreeCatalogCache(&cache_);
    CatalogCacheHooks hooks;
    // The hook is given its state through waitContext, as the lambda captures nothing.
    hooks.waitReady = [](void* context) {
        auto* r = static_cast<Ready*>(context);
        ++r->waits;
        SetEvent(r->waiting);
        WaitForSingleObject(r->event, INFINITE);
    };
    hooks.waitContext = &ready;
    InitCatalogCache(&cache_, hooks);
    // Adding must not wait for readiness: event isn't set yet, so a wait in this thread would
    // never return.
    CertificateRecord* record = AddCachedCertificate(&cache_, 0, 1, MakeKey(1).bytes, nullptr, 0, kDer1.data(), 5);
    std::u16string tag = Tag(1);
    AddCachedMember(&cache_, reinterpret_cast<const Utf16Unit*>(tag.c_str()), static_cast<uint32_t>(tag.size()), 1,
                    record);
    ReleaseRecord(record);

    std::atomic<bool> answered{false};
    std::thread lookup([&] {
        EXPECT_TRUE(Member(Tag(1)));
        answered = true;
    });
    // Waits until the lookup is inside the hook, so the next check doesn't depend on a sleep. The
    // limit of 30 seconds turns a hook that is never called into a failure instead of a hang.
    ASSERT_EQ(WaitForSingleObject(ready.waiting, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(answered) << "no answer before the engine is ready";
    SetEvent(ready.event);
    // The thread has to finish before Member is called again, because the helper's buffer is
    // shared.
    lookup.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(Member(Tag(1)));
    // The second lookup has run by now and left the count at 1, so it didn't call the hook again.
    EXPECT_EQ(ready.waits, 1) << "only the first lookup waits";
    CloseHandle(ready.event);
    CloseHandle(ready.waiting);
}

}  // namespace
}  // namespace validation
