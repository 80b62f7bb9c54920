// The driver-assisted steps with the shared trust cache connected (the signed stand-in cache): the
// digest a record supplies standing for the catalog hash (also in the certificate-chain record),
// the cache's stop code, the driver asked again on a sharing violation by every caller, and the
// signer chain written back after an accepted signature.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tests/validation/RequestRecord.h"
#include "tests/validation/platform/EngineTestSupport.h"
#include "tests/validation/platform/ScriptedDriver.h"
#include "tests/validation/platform/SharedCacheTestSupport.h"
#include "validation/platform/FileValidation.h"
#include "validation/platform/SharedCacheClient.h"
#include "validation/platform/SharedCacheOperations.h"
#include "validation/platform/ValidationExports.h"

namespace validation {
namespace {

using namespace validation::testing;

// A record of `size` zero bytes but its size word.
Bytes ZeroRecord(uint32_t size)
{
    Bytes record(size, 0);
    Put<uint32_t>(record, 0, size);
    return record;
}

class SharedCacheAssistedTest : public EngineTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cache_.Ready());
        EngineTest::SetUp();
        ASSERT_EQ(AcquireSharedCache(), 0u);
        acquired_ = true;
        ASSERT_TRUE(IsSharedCacheInUse());
        scope_ = std::make_unique<ScriptedDriverScope>(&driver_);
    }
    void TearDown() override
    {
        scope_.reset();
        if (acquired_)
            ReleaseSharedCache();
        EngineTest::TearDown();
    }
    void Answer(int code, const Bytes& record)
    {
        cache_.setAnswer(code, record.empty() ? nullptr : record.data(), static_cast<uint32_t>(record.size()));
    }
    BOOL Validate(const std::wstring& path, ValidationEntry* entry, uint32_t options = 0)
    {
        return ValidateFile(path.c_str(), static_cast<uint32_t>(path.size()), 7, 0, entry, options);
    }

    SharedCacheMachine machine_;
    CacheStandIn cache_;
    ScriptedDriver driver_;
    std::unique_ptr<ScriptedDriverScope> scope_;
    bool acquired_ = false;
    std::wstring signed_ = FixturePath(L"sha256.dll");
    std::wstring unsigned_ = FixturePath(L"unsigned.dll");
};

TEST_F(SharedCacheAssistedTest, AnAcceptedSignatureWritesItsChainIntoTheCache)
{
    Answer(0, ZeroRecord(kCacheRecordPrefix));
    ValidationEntry entry{};
    EXPECT_TRUE(Validate(signed_, &entry));
    EXPECT_TRUE(entry.statusFlags & kStatusVerified);
    CacheStandInCounts counts = cache_.Counts();
    ASSERT_EQ(counts.writes, 1);
    EXPECT_EQ(counts.liveAtLastWrite, 0);
    EXPECT_EQ(std::wstring(counts.lastPath), signed_);
    Bytes written(64 * 1024);
    uint32_t size = cache_.lastWrite(written.data(), static_cast<uint32_t>(written.size()));
    ASSERT_GT(size, kCacheRecordPrefix);
    written.resize(size);
    EXPECT_EQ(Get<uint32_t>(written, 0), size);
    EXPECT_EQ(Get<uint32_t>(written, kCacheRecordChainWord), 1u);
    uint32_t count = Get<uint32_t>(written, kCacheRecordCount);
    EXPECT_GE(count, 1u);
    // The first item is the signer's certificate.
    Bytes signer = PkiCertificate(L"cs.pem");
    EXPECT_EQ(Get<uint32_t>(written, kCacheRecordItems + 4), signer.size());
    EXPECT_EQ(Bytes(written.begin() + kCacheRecordItems + kCacheItemHeader,
                    written.begin() + kCacheRecordItems + kCacheItemHeader + signer.size()),
              signer);
}

TEST_F(SharedCacheAssistedTest, TheSecondDigestOfARecordStandsForTheCatalogHash)
{
    Bytes record = ZeroRecord(kCacheRecordPrefix);
    std::memset(record.data() + kCacheRecordSecondDigest, 0xB2, kCacheDigestSize);
    Answer(0, record);
    // A catalog that holds only that digest verifies the file, which is never hashed here.
    catalogs_.subsystems[1] = {{L"C:\\catalogs\\cached.cat", 0, Bytes(kCacheDigestSize, 0xB2)}};
    ValidationEntry entry{};
    EXPECT_TRUE(Validate(unsigned_, &entry));
    EXPECT_TRUE(entry.statusFlags & kStatusVerified);
    EXPECT_EQ(catalogs_.calcHashCalls, 0u);
    std::wstring tag;
    for (uint32_t i = 0; i < kCacheDigestSize; ++i)
        tag += L"B2";
    ASSERT_EQ(catalogs_.memberTags.size(), 1u);
    EXPECT_EQ(catalogs_.memberTags[0], tag);

    // A digest no catalog holds leaves the file not trusted: the cache's digest alone vouches for
    // nothing.
    std::memset(record.data() + kCacheRecordSecondDigest, 0xC3, kCacheDigestSize);
    Answer(0, record);
    ValidationEntry unknown{};
    EXPECT_FALSE(Validate(unsigned_, &unknown));
    EXPECT_EQ(unknown.trustResult, TRUST_E_SUBJECT_FORM_UNKNOWN);
    EXPECT_TRUE(unknown.statusFlags & kStatusNotTrusted);
}

TEST_F(SharedCacheAssistedTest, TheCertificateChainRecordTakesTheCachesDigest)
{
    Bytes record = ZeroRecord(kCacheRecordPrefix);
    std::memset(record.data() + kCacheRecordSecondDigest, 0xD4, kCacheDigestSize);
    Answer(0, record);
    catalogs_.subsystems[1] = {{L"C:\\catalogs\\cached.cat", 0, Bytes(kCacheDigestSize, 0xD4)}};
    Bytes request = RequestRecord(unsigned_, 1, 0, 0x99, 0);
    void* chains = nullptr;
    ASSERT_TRUE(ValidateAndGetCertChains(request.data(), &chains));
    ASSERT_NE(chains, nullptr);
    const uint8_t* bytes = static_cast<const uint8_t*>(chains);
    uint32_t listAt = 0;
    std::memcpy(&listAt, bytes + 36, 4);
    size_t list = listAt == 1 ? 6272 : 40;
    uint32_t count = 0;
    uint32_t kind = 0;
    std::memcpy(&count, bytes + list + 8, 4);
    std::memcpy(&kind, bytes + list + 16 + 12, 4);
    FreeValidationResults(chains);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(kind, kChainKindCatalog);
    // Neither the file check nor the chains hashed the file.
    EXPECT_EQ(catalogs_.calcHashCalls, 0u);
}

TEST_F(SharedCacheAssistedTest, TheCachesStopCodeEndsTheCheck)
{
    Answer(kSharedCacheStop, {});
    ValidationEntry entry{};
    EXPECT_FALSE(Validate(signed_, &entry));
    EXPECT_EQ(catalogs_.fileVerifyCalls + catalogs_.CatalogCalls() + catalogs_.calcHashCalls, 0u);
}

// Every caller of the driver's trust question sends it with the shared-cache option while the cache
// is in use, and a sharing violation of the cache asks once more without it: the file check and the
// certificate-chain export alike.
TEST_F(SharedCacheAssistedTest, ASharingViolationAsksTheDriverAgainWithoutTheCache)
{
    driver_.replies[kDriverQueryTrust] = Always({ERROR_SUCCESS, TrustReply(0, L"", 0, 0)});
    Answer(ERROR_SHARING_VIOLATION, {});
    const Bytes request = RequestRecord(signed_, 1, 0, 0x99, 0);
    struct Case {
        const char* name;
        std::function<void()> ask;
    };
    const Case cases[] = {
        {"file check",
         [&] {
             ValidationEntry entry{};
             Validate(signed_, &entry);
         }},
        {"certificate chains",
         [&] {
             void* chains = nullptr;
             ValidateAndGetCertChains(request.data(), &chains);
             FreeValidationResults(chains);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver_.requests.clear();
        c.ask();
        std::vector<size_t> asked;
        for (size_t i = 0; i < driver_.requests.size(); ++i) {
            if (driver_.requests[i].code == kDriverQueryTrust)
                asked.push_back(i);
        }
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(Get<uint32_t>(driver_.requests[asked[0]].input, 2064) & kOptionSharedCacheInUse,
                  kOptionSharedCacheInUse);
        EXPECT_EQ(Get<uint32_t>(driver_.requests[asked[1]].input, 2064) & kOptionSharedCacheInUse, 0u);
    }
}

}  // namespace
}  // namespace validation
