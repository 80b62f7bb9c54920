// The catalog cache, from files made by the test writer below: loading and its refusals, the
// tables' growth, flag merging, chains, the ready-event wait, and damaged or crafted files.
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

struct Key {
    uint8_t bytes[16];
};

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

    void Member(const std::u16string& tag, uint32_t verified, uint32_t id, bool terminated = true)
    {
        Bytes record(264, terminated ? 0 : 'A');
        for (size_t i = 0; i < tag.size() && i < 128; ++i) {
            record[2 * i] = static_cast<uint8_t>(tag[i]);
            record[2 * i + 1] = static_cast<uint8_t>(tag[i] >> 8);
        }
        testing::Store32(record, 256, verified);
        testing::Store32(record, 260, id);
        members_.insert(members_.end(), record.begin(), record.end());
        ++memberCount_;
    }

    void Write(const std::wstring& path, uint32_t version = 10, bool complete = true, int64_t extraCertificates = 0)
    {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        Bytes header(16, 0);
        testing::Store32(header, 0, version);
        Put(file, header);
        Put(file, certificates_);
        Put(file, members_);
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

std::u16string Tag(int n)
{
    std::string narrow = "TAG" + std::to_string(n) + "0123456789ABCDEF";
    return std::u16string(narrow.begin(), narrow.end());
}

bool NameOf(void*, const uint8_t* der, uint32_t size, bool issuer, Utf16Unit* out, uint32_t capacity)
{
    std::u16string name = (issuer ? u"issuer of " : u"subject of ") + std::u16string(1, char16_t('0' + der[size - 1]));
    if (name.size() >= capacity)
        return false;
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return true;
}

class CatalogCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A name of its own: the cases run side by side, each in its own process.
        wchar_t folder[MAX_PATH];
        wchar_t name[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        GetTempFileNameW(folder, L"zc", 0, name);
        path_ = name;
        CatalogCacheHooks hooks;
        hooks.formatName = NameOf;
        InitCatalogCache(&cache_, hooks);
    }
    void TearDown() override
    {
        FreeCatalogCache(&cache_);
        DeleteFileW(path_.c_str());
    }

    bool Load(CacheFileWriter& writer, uint32_t version = 10, bool complete = true, int64_t extra = 0)
    {
        writer.Write(path_, version, complete, extra);
        return LoadCatalogCacheFile(&cache_, path_.c_str());
    }

    bool Member(const std::u16string& tag, uint32_t* verified = nullptr, uint8_t* lastDerByte = nullptr)
    {
        static CachedMember found;
        if (!FindCachedMember(&cache_, reinterpret_cast<const Utf16Unit*>(tag.c_str()),
                              static_cast<uint32_t>(tag.size()), &found))
            return false;
        if (verified) {
            *verified = found.verified;
        }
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
        FreeCatalogCache(&cache_);
        InitCatalogCache(&cache_, CatalogCacheHooks{});
        CacheFileWriter writer;
        writer.Certificate(1, MakeKey(1), kNoIssuer, kDer1, 1, 0, c.derSizeField);
        writer.Member(Tag(1), 1, 1);
        EXPECT_FALSE(Load(writer, c.version, c.complete, c.extraCertificates)) << c.name;
        EXPECT_FALSE(Member(Tag(1))) << c.name;
        if (c.extraCertificates) {
            EXPECT_EQ(cache_.certificateCapacity, 0u) << "no table sized by the counts";
        }
    }
    EXPECT_FALSE(LoadCatalogCacheFile(&cache_, L"C:\\no\\such\\zkr_catcache"));
}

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
    EXPECT_TRUE(GetCachedCertChain(&cache_, MakeKey(1).bytes, &chain));
    EXPECT_EQ(chain.count, 0u);
    EXPECT_EQ(AddCachedCertificate(&cache_, 0, 1, kNoIssuer.bytes, nullptr, 0, kDer1.data(), 5), nullptr)
        << "the all-zero key is never stored";
    CertificateRecord* record = AddCachedCertificate(&cache_, 0, 1, MakeKey(1).bytes, nullptr, 0, kDer1.data(), 5);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(cache_.certificateCapacity, kCertificateGrowth);
    ReleaseRecord(record);
}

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
        if (i == 399) {
            EXPECT_EQ(cache_.memberCapacity, 400u);
        }
    }
    EXPECT_EQ(cache_.memberCapacity, 800u);
    for (int i = 0; i < 401; ++i) {
        uint32_t verified = 9;
        ASSERT_TRUE(Member(Tag(i), &verified)) << i;
        EXPECT_EQ(verified, static_cast<uint32_t>(i % 2));
    }
    EXPECT_FALSE(AddCachedMember(&cache_, reinterpret_cast<const Utf16Unit*>(u"X"), 1, 1, nullptr));
    ReleaseRecord(record);
}

TEST_F(CatalogCacheTest, ChainsFollowIssuerKeysOnce)
{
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
    EXPECT_EQ(chain.first->der[4], 1);
    EXPECT_EQ(chain.last->der[4], 2);
    FreeCertificateList(&chain);
    ASSERT_TRUE(GetCachedCertChain(&cache_, MakeKey(2).bytes, &chain));
    EXPECT_EQ(chain.count, 1u) << "one node for a missing issuer";
    FreeCertificateList(&chain);

    // A file whose issuer keys form a cycle.
    CacheFileWriter writer;
    writer.Certificate(1, MakeKey(7), MakeKey(8), kDer1);
    writer.Certificate(2, MakeKey(8), MakeKey(7), kDer2);
    ASSERT_TRUE(Load(writer));
    ASSERT_TRUE(GetCachedCertChain(&cache_, MakeKey(7).bytes, &chain));
    EXPECT_EQ(chain.count, 2u);
    FreeCertificateList(&chain);
}

TEST_F(CatalogCacheTest, FirstLookupWaitsForTheReadyEvent)
{
    struct Ready {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<int> waits{0};
    } ready;
    FreeCatalogCache(&cache_);
    CatalogCacheHooks hooks;
    hooks.waitReady = [](void* context) {
        auto* r = static_cast<Ready*>(context);
        ++r->waits;
        SetEvent(r->waiting);
        WaitForSingleObject(r->event, INFINITE);
    };
    hooks.waitContext = &ready;
    InitCatalogCache(&cache_, hooks);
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
    ASSERT_EQ(WaitForSingleObject(ready.waiting, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(answered) << "no answer before the engine is ready";
    SetEvent(ready.event);
    lookup.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(Member(Tag(1)));
    EXPECT_EQ(ready.waits, 1) << "only the first lookup waits";
    CloseHandle(ready.event);
    CloseHandle(ready.waiting);
}

}  // namespace
}  // namespace validation
