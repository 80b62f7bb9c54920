// What the local engine asks of the shared trust cache and writes into it: the digest flags of a
// record, the signer names of its first certificate, and the chain write, which lets its query
// result go before it writes so that a reconnect in between cannot hold the write back for ever.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/validation/ValidationTestSupport.h"
#include "tests/validation/platform/SharedCacheTestSupport.h"
#include "validation/core/CatalogCache.h"
#include "validation/platform/CertificateNames.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/SharedCacheOperations.h"

namespace validation {
namespace {

using namespace validation::testing;

// These keys tie the two test certificates together in the catalog cache. SetUp files the signer
// under kSignerKey with kRootKey as its parent, and the root under kRootKey with no parent, so a
// chain that starts at the signer has two items.
constexpr uint8_t kSignerKey[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr uint8_t kRootKey[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
constexpr wchar_t kPath[] = L"C:\\Program Files\\Torvan\\app.dll";

// A record of `size` bytes: its size word, a pattern in the rest, and the fields a case sets.
Bytes CacheRecord(uint32_t size)
{
    Bytes record(size);
    // The pattern starts after the four-byte size word. Neighbouring bytes differ and the values
    // repeat only after 256 bytes, so a part copied from the wrong offset shows up when the chain
    // write is compared.
    for (uint32_t i = 4; i < size; ++i)
        record[i] = static_cast<uint8_t>(i * 7 + 3);
    Store32(record, 0, size);
    return record;
}

// One repeated byte fills the whole digest, so a case can check its first and last bytes to see
// that all of it was copied. A fill of 0 stands for an empty digest.
void SetDigest(Bytes& record, uint32_t offset, uint8_t fill)
{
    std::memset(record.data() + offset, fill, kCacheDigestSize);
}

// Builds a record with one certificate. The item's first word is 0 because no item follows it, its
// second is the certificate's size, and the bytes come after the header. A chainWord of 0 gives a
// record that holds the certificate but declares no chain.
Bytes SignerRecord(const Bytes& der, uint32_t chainWord = 1)
{
    Bytes record = CacheRecord(kCacheRecordItems + kCacheItemHeader + static_cast<uint32_t>(der.size()));
    Store32(record, kCacheRecordChainWord, chainWord);
    Store32(record, kCacheRecordCount, 1);
    Store32(record, kCacheRecordItems, 0);
    Store32(record, kCacheRecordItems + 4, static_cast<uint32_t>(der.size()));
    std::memcpy(record.data() + kCacheRecordItems + kCacheItemHeader, der.data(), der.size());
    return record;
}

class SharedCacheOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cache_.Ready());
        // An event serves as the device handle: these operations need one that is not null, but
        // the cases send nothing to a driver.
        device_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The engine's values must be saved before the lines below overwrite them, or TearDown
        // would have nothing to restore.
        saved_ = {Engine().trust, Engine().device, Engine().cache};
        Engine().trust = CreateTrustApiTable();
        ASSERT_NE(Engine().trust, nullptr);
        Engine().device = device_;
        InitCatalogCache(&catalog_, CatalogCacheHooks{});
        Engine().cache = &catalog_;
        // The reference that the add returns is dropped at once; the chain write later finds both
        // certificates in the catalog by their keys.
        ReleaseRecord(AddCachedCertificate(&catalog_, 0, 1, kSignerKey, kRootKey, 0, signer_.data(),
                                           static_cast<uint32_t>(signer_.size())));
        ReleaseRecord(AddCachedCertificate(&catalog_, 0, 1, kRootKey, nullptr, 0, root_.data(),
                                           static_cast<uint32_t>(root_.size())));
        ASSERT_EQ(AcquireSharedCache(), 0u);
        ASSERT_TRUE(IsSharedCacheInUse());
        std::memset(&entry_, 0, sizeof entry_);
        // A verified status and a known signer key are what the chain write asks of an entry. The
        // refusal case changes one of them at a time.
        entry_.statusFlags = kStatusVerified;
        std::memcpy(entry_.signerKey, kSignerKey, 16);
    }
    void TearDown() override
    {
        ReleaseSharedCache();
        // The table is freed through the engine's pointer, so this has to come before that pointer
        // is restored.
        FreeTrustApiTable(Engine().trust);
        Engine().trust = saved_.trust;
        Engine().device = saved_.device;
        Engine().cache = saved_.cache;
        // The catalog goes after the engine has stopped pointing at it.
        FreeCatalogCache(&catalog_);
        // The handle is closed through the member because DigestQueryRefusals sets the engine's
        // copy to null.
        CloseHandle(device_);
    }
    void Answer(int code, const Bytes& record)
    {
        cache_.setAnswer(code, record.data(), static_cast<uint32_t>(record.size()));
    }

    struct Saved {
        TrustApiTable* trust;
        HANDLE device;
        CatalogCache* cache;
    } saved_{};
    SharedCacheMachine machine_;
    CacheStandIn cache_;
    HANDLE device_ = nullptr;
    CatalogCache catalog_;
    ValidationEntry entry_;
    const Bytes signer_ = PkiCertificate(L"cs.pem");
    const Bytes root_ = PkiCertificate(L"ca.pem");
};

TEST_F(SharedCacheOperations, DigestFlagsOfARecord)
{
    struct Case {
        const char* name;
        uint32_t flags;
        uint8_t first;
        uint8_t second;
        uint32_t digestFlags;
        // The first digest is taken when flag 0x1 is set and the digest is not all zero; otherwise
        // the second is used and 0x4000 is set. Bit 0x10000 says that a digest was found, and
        // record flag 0x100 adds 0x2000. So 0x101 with a first digest gives 0x10000 + 0x2000 + 0x1
        // = 0x12001.
        uint8_t digest;
    } cases[] = {
        {"first valid", 0x1, 0xA1, 0xB2, 0x10001, 0xA1},
        {"first valid but empty", 0x1, 0, 0xB2, 0x14000, 0xB2},
        {"first not valid", 0x0, 0xA1, 0xB2, 0x14000, 0xB2},
        {"no digest", 0x0, 0, 0, 0x4000, 0},
        {"flag 0x100", 0x101, 0xA1, 0, 0x12001, 0xA1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This is the shortest record that still holds the whole flags word; DigestQueryRefusals
        // shows that one byte less is refused.
        Bytes record = CacheRecord(kCacheRecordFlags + 4);
        Store32(record, kCacheRecordFlags, c.flags);
        SetDigest(record, kCacheRecordFirstDigest, c.first);
        SetDigest(record, kCacheRecordSecondDigest, c.second);
        Answer(0, record);
        uint32_t digestFlags = 0;
        uint8_t digest[kCacheDigestSize] = {};
        int code = -1;
        EXPECT_TRUE(QuerySharedCacheEntry(kPath, 0, &digestFlags, digest, &code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(digestFlags, c.digestFlags);
        EXPECT_EQ(digest[0], c.digest);
        EXPECT_EQ(digest[kCacheDigestSize - 1], c.digest);
        const CacheStandInCounts counts = cache_.Counts();
        // The operations differ in the kind of query they send: 2 for digests, 1 for the signer
        // and 0 for the chain write.
        EXPECT_EQ(counts.lastQueryKind, 2u);
        EXPECT_EQ(counts.liveResults, 0);
    }
}

TEST_F(SharedCacheOperations, DigestQueryRefusals)
{
    uint32_t digestFlags = 0;
    uint8_t digest[kCacheDigestSize] = {};
    int code = 0;

    // The key names the file key when there is one.
    Answer(0, CacheRecord(kCacheRecordFlags + 4));
    // A file key other than 0 changes the kind of the key, but the path is still sent with it.
    EXPECT_TRUE(QuerySharedCacheEntry(kPath, 0x1234, &digestFlags, digest, &code));
    EXPECT_EQ(cache_.Counts().lastKeyKind, kSharedCacheKeyFileKey);
    EXPECT_EQ(cache_.Counts().lastFileKey, 0x1234u);
    EXPECT_EQ(std::wstring(cache_.Counts().lastPath), kPath);

    // Too short to carry its flags.
    Answer(0, CacheRecord(kCacheRecordFlags + 3));
    EXPECT_FALSE(QuerySharedCacheEntry(kPath, 0, &digestFlags, digest, &code));
    EXPECT_EQ(cache_.Counts().liveResults, 0);

    // The stop code fails the query, yet it must reach the caller through `code`, which is how a
    // stop is told from an ordinary miss.
    cache_.setAnswer(kSharedCacheStop, nullptr, 0);
    EXPECT_FALSE(QuerySharedCacheEntry(kPath, 0, &digestFlags, digest, &code));
    EXPECT_EQ(code, kSharedCacheStop);

    // Without the driver's handle the cache is not asked.
    const LONG queries = cache_.Counts().queries;
    Engine().device = nullptr;
    EXPECT_FALSE(QuerySharedCacheEntry(kPath, 0, &digestFlags, digest, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(cache_.Counts().queries, queries);
}

TEST_F(SharedCacheOperations, SignerNamesOfTheFirstCertificate)
{
    Answer(0, SignerRecord(signer_));
    // A file key in the entry makes the lookup go by file key, as the key kind below confirms.
    entry_.fileKey = 77;
    EXPECT_EQ(ReadSharedCacheSigner(kPath, &entry_), 0);
    EXPECT_EQ(cache_.Counts().lastQueryKind, 1u);
    EXPECT_EQ(cache_.Counts().lastKeyKind, kSharedCacheKeyFileKey);
    EXPECT_EQ(cache_.Counts().liveResults, 0);
    Utf16Unit subject[kTextUnits] = {};
    Utf16Unit issuer[kTextUnits] = {};
    // The expected names are formatted from the same certificate bytes; the flag selects the
    // subject when false and the issuer when true.
    ASSERT_TRUE(FormatCertificateName(Engine().trust, signer_.data(), static_cast<uint32_t>(signer_.size()), false,
                                      subject, kTextUnits));
    ASSERT_TRUE(FormatCertificateName(Engine().trust, signer_.data(), static_cast<uint32_t>(signer_.size()), true,
                                      issuer, kTextUnits));
    EXPECT_STREQ(entry_.signerSubject, subject);
    EXPECT_STREQ(entry_.signerIssuer, issuer);
}

TEST_F(SharedCacheOperations, SignerRefusals)
{
    Bytes pastEnd = SignerRecord(signer_);
    // The item claims one byte more than the record holds, the smallest overrun that the bounds
    // check must catch.
    Store32(pastEnd, kCacheRecordItems + 4, static_cast<uint32_t>(signer_.size()) + 1);
    // Forty bytes of 0x30 fit the record's bounds but are no certificate, so the refusal has to
    // come from parsing.
    Bytes notCertificate = SignerRecord(Bytes(40, 0x30));
    struct Case {
        const char* name;
        int code;
        Bytes record;
        bool hasRecord;
        // A missing entry and every unusable record end in ERROR_NO_DATA, while another code from
        // the cache, such as 7, is passed on unchanged.
        int result;
    } cases[] = {
        {"no entry", kSharedCacheNoEntry, {}, false, ERROR_NO_DATA},
        {"other code", 7, {}, false, 7},
        {"no result", 0, {}, false, ERROR_NO_DATA},
        {"no chain", 0, SignerRecord(signer_, 0), true, ERROR_NO_DATA},
        {"item past the record", 0, pastEnd, true, ERROR_NO_DATA},
        {"item no certificate", 0, notCertificate, true, ERROR_NO_DATA},
        {"shorter than the items", 0, CacheRecord(kCacheRecordItems + 4), true, ERROR_NO_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache_.setAnswer(c.code, c.hasRecord ? c.record.data() : nullptr, static_cast<uint32_t>(c.record.size()));
        EXPECT_EQ(ReadSharedCacheSigner(kPath, &entry_), c.result);
        // The result has to be given back on the refusal paths too; one left live would hold up a
        // later reconnect.
        EXPECT_EQ(cache_.Counts().liveResults, 0);
    }
}

TEST_F(SharedCacheOperations, ChainWriteCarriesTheRecordAndTheChain)
{
    const Bytes queried = CacheRecord(500);
    Answer(0, queried);
    EXPECT_EQ(StoreChainInSharedCache(kPath, &entry_), 0);
    const CacheStandInCounts counts = cache_.Counts();
    EXPECT_EQ(counts.lastQueryKind, 0u);
    EXPECT_EQ(counts.writes, 1);
    // No result may be live when the write arrives: the query's result is freed first, and the
    // write works from a copy.
    EXPECT_EQ(counts.liveAtLastWrite, 0);

    // With certificates of 1000 and 900 bytes the record would be 408 + 1000 + 900 + 12 = 2320
    // bytes. The spare 16 bytes in the buffer leave room for a longer write.
    const uint32_t expected = static_cast<uint32_t>(408 + signer_.size() + root_.size() + 12);
    Bytes written(expected + 16);
    ASSERT_EQ(cache_.lastWrite(written.data(), static_cast<uint32_t>(written.size())), expected);
    written.resize(expected);
    EXPECT_EQ(Load32(written, 0), expected);
    // Everything between the size word and the chain word must be carried over from the queried
    // record; from the chain word on, the record is built anew.
    EXPECT_TRUE(std::equal(queried.begin() + 4, queried.begin() + kCacheRecordChainWord, written.begin() + 4));
    EXPECT_EQ(Load32(written, kCacheRecordChainWord), 1u);
    EXPECT_EQ(Load32(written, kCacheRecordReserved), 0u);
    EXPECT_EQ(Load32(written, kCacheRecordCount), 2u);
    size_t item = kCacheRecordItems;
    // An item's first word is the distance to the next item: a certificate of 1000 bytes gives
    // 1012. In the last item it is 0, which ends the chain.
    EXPECT_EQ(Load32(written, item), signer_.size() + 12);
    EXPECT_EQ(Load32(written, item + 4), signer_.size());
    EXPECT_TRUE(std::equal(signer_.begin(), signer_.end(), written.begin() + item + 8));
    item += signer_.size() + 12;
    EXPECT_EQ(Load32(written, item), 0u);
    EXPECT_EQ(Load32(written, item + 4), root_.size());
    EXPECT_TRUE(std::equal(root_.begin(), root_.end(), written.begin() + item + 8));
}

TEST_F(SharedCacheOperations, ChainWriteOnlyWhereItHasAChainAndARecord)
{
    Answer(0, CacheRecord(500));
    ValidationEntry notVerified = entry_;
    notVerified.statusFlags = kStatusNotTrusted;
    EXPECT_EQ(StoreChainInSharedCache(kPath, &notVerified), 0);
    ValidationEntry unknownSigner = entry_;
    // The altered key matches neither cached certificate, so there is no chain to write.
    unknownSigner.signerKey[0] = 9;
    EXPECT_EQ(StoreChainInSharedCache(kPath, &unknownSigner), 0);
    // Both entries are turned away with code 0 before the cache is asked at all, so having nothing
    // to write is no error.
    EXPECT_EQ(cache_.Counts().queries, 0);

    // One byte short of the prefix that a written record is built on, so the write is refused with
    // ERROR_INVALID_DATA.
    Answer(0, CacheRecord(kCacheRecordPrefix - 1));
    EXPECT_EQ(StoreChainInSharedCache(kPath, &entry_), ERROR_INVALID_DATA);
    // A failed query ends the operation with the cache's own code, and nothing is written.
    cache_.setAnswer(-3, nullptr, 0);
    EXPECT_EQ(StoreChainInSharedCache(kPath, &entry_), -3);
    EXPECT_EQ(cache_.Counts().writes, 0);
    EXPECT_EQ(cache_.Counts().liveResults, 0);
}

// The chain write's query is held inside the component while a "changed" notification starts a
// reconnect, which then waits for that query's result. The write comes after the reconnect, on
// the new handle, instead of waiting for the reconnect lock while its result holds the reconnect.
TEST_F(SharedCacheOperations, ChainWriteWaitsOutAReconnect)
{
    Answer(0, CacheRecord(500));
    Event queryEntered;
    Event queryProceed;
    cache_.setQueryGate(queryEntered.get(), queryProceed.get());
    int code = -1;
    auto store = [this, &code] { code = StoreChainInSharedCache(kPath, &entry_); };
    Worker storing(&store);
    // From here the query counts as a call in flight, which is what the reconnect has to wait for.
    ASSERT_TRUE(queryEntered.Wait());

    const DWORD watcher = SharedCacheWatcherThreadId();
    cache_.notify(0);
    // The gate may open only after the watcher is waiting. Opened earlier, the write could finish
    // before the reconnect began, and the case would not exercise their meeting.
    ASSERT_TRUE(WatcherWaitsForCallsInFlight(watcher));
    SetEvent(queryProceed.get());
    // The join comes before `code` is read, since the worker thread writes it. It also shows that
    // the two waits do not block each other.
    ASSERT_TRUE(storing.Join());

    EXPECT_EQ(code, 0);
    const CacheStandInCounts counts = cache_.Counts();
    EXPECT_EQ(counts.inits, 2);
    EXPECT_EQ(counts.releases, 1);
    EXPECT_EQ(counts.writes, 1);
    EXPECT_EQ(counts.lastWriteHandle, counts.currentHandle);
}

}  // namespace
}  // namespace validation
