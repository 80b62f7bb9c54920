// Judging the signer of a file's signed data: the build-signed fixture under Wine, a broken
// message signature, the answer of the catalog cache for a signer already verified, and the
// outcome rows and the retry through a scripted trust provider.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/validation/platform/SignerVerificationSupport.h"
#include "validation/core/DerReader.h"
#include "validation/platform/EmbeddedSigner.h"
#include "validation/platform/MemoryStores.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Certificate;
using testing::StoreTable;

// Takes the signed data out of sha256.dll once per test and keeps it in blob_ for the tests to
// parse, whole or altered. Here the 0x9 store is empty and signer_ is in no store, so a chain can
// earn only the 0x1 of root_.
class EmbeddedSignerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        real_ = CreateTrustApiTable();
        ASSERT_NE(real_, nullptr);
        Bytes table = StoreTable({{L"Torvan Trust", 0x1, {root_.Element()}}, {L"ZOV Trust", 0x9, {}}});
        ASSERT_TRUE(InitializeMemoryStores(*real_, table.data(), table.size()));
        Bytes certificates = testing::CertificateTable(testing::ReadWholeFile(testing::FixturePath(L"sha256.dll")));
        const uint8_t* content = nullptr;
        uint64_t length = 0;
        ASSERT_TRUE(WalkWinCertificates(certificates.data(), certificates.size(), &content, &length));
        // Copied into the fixture because the certificate table read above ends with SetUp.
        blob_.assign(content, content + length);
        InitCatalogCache(&cache_, CatalogCacheHooks{});
    }
    void TearDown() override
    {
        FreeParsedSignedData(&parsed_);
        FreeCatalogCache(&cache_);
        FreeMemoryStores();
        testing::Script() = nullptr;
        FreeTrustApiTable(real_);
    }

    // Replaces the parsed message. The old one is freed before its bytes in held_ are overwritten,
    // and held_ then lives as long as parsed_, so parsed data may point into it. True stands for a
    // zero error code.
    bool Parse(const Bytes& blob)
    {
        FreeParsedSignedData(&parsed_);
        parsed_ = ParsedSignedData{};
        held_ = blob;
        return ParseSignedData(held_.data(), held_.size(), false, &parsed_) == 0;
    }

    TrustApiTable* real_ = nullptr;
    Bytes blob_;
    Bytes held_;
    ParsedSignedData parsed_;
    CatalogCache cache_;
    Certificate root_{testing::PkiCertificate(L"ca.pem")};
    Certificate signer_{testing::PkiCertificate(L"cs.pem")};
};

TEST_F(EmbeddedSignerTest, BuildSignerGetsAsFarAsTheTrustProvider)
{
    ASSERT_TRUE(Parse(blob_));
    ValidationEntry entry{};
    ASSERT_TRUE(VerifyEmbeddedSigner(*real_, &parsed_, &entry, 0, nullptr));
    // The real provider may answer in two ways, and each has its own expectation, so the test
    // holds with or without support for choosing a signer.
    if (entry.trustResult == ERROR_INVALID_PARAMETER) {
        // Wine's provider has no signer choice: an answer of no row, which leaves the entry.
        EXPECT_EQ(entry.statusFlags, 0u);
        EXPECT_EQ(entry.privilegeMask, 0u);
    } else {
        // Only the two low bits are compared, as the others may vary with the provider's answer;
        // the full value is printed in hex on failure.
        EXPECT_EQ(entry.statusFlags & 0x3, kStatusVerified) << std::hex << entry.trustResult;
        EXPECT_EQ(entry.privilegeMask, 0x1u) << std::hex << entry.trustResult;
        EXPECT_EQ(std::wstring(entry.signerSubject), L"CN=QEL Test Code Signer");
    }
}

TEST_F(EmbeddedSignerTest, BrokenMessageSignatureIsNotJudged)
{
    Bytes broken = blob_;
    // Flipping one bit leaves every DER length intact, so the message still parses and only the
    // signature check can fail.
    broken[broken.size() - 20] ^= 0x01;  // inside the signature value at the end of the SignerInfo
    ASSERT_TRUE(Parse(broken));
    testing::ScriptedTrust script;
    testing::Script() = &script;
    TrustApiTable api = testing::ScriptedTable(*real_);
    ValidationEntry entry{};
    EXPECT_FALSE(VerifyEmbeddedSigner(api, &parsed_, &entry, 0, nullptr));
    // The message signature is checked before the provider is involved, so a broken one must cost
    // no trust call.
    EXPECT_EQ(script.verifyCalls, 0u);
}

TEST_F(EmbeddedSignerTest, VerifiedSignerInTheCacheIsNamedWithoutATrustCall)
{
    Bytes key = signer_.Md5();
    CertificateRecord* record = AddCachedCertificate(&cache_, 0, 0x1, key.data(), nullptr, 0,
                                                     signer_.context->pbCertEncoded, signer_.context->cbCertEncoded);
    ASSERT_NE(record, nullptr);
    // Gives back only the test's own reference; the record stays in the cache, where the lookup
    // below has to find it.
    ReleaseRecord(record);
    testing::ScriptedTrust script;
    testing::Script() = &script;
    TrustApiTable api = testing::ScriptedTable(*real_);
    ValidationEntry entry{};
    // The cache answers only when the verified bit and the signer key are both present, so both
    // are seeded.
    entry.statusFlags = kStatusVerified;
    std::memcpy(entry.signerKey, key.data(), 16);
    // No parsed message is passed, which shows that both names come from the cached certificate
    // alone.
    EXPECT_TRUE(VerifyEmbeddedSigner(api, nullptr, &entry, 0, &cache_));
    EXPECT_EQ(script.verifyCalls, 0u);
    EXPECT_EQ(std::wstring(entry.signerSubject), L"CN=QEL Test Code Signer");
    EXPECT_EQ(std::wstring(entry.signerIssuer), L"CN=QEL Test Root CA");

    // Without the verified bit the cache is not asked.
    ASSERT_TRUE(Parse(blob_));
    // A fresh entry drops the verified bit while key and cache stay the same, so the bit alone
    // sends the step to the provider and verifyCalls goes from 0 to 1.
    entry = ValidationEntry{};
    std::memcpy(entry.signerKey, key.data(), 16);
    EXPECT_TRUE(VerifyEmbeddedSigner(api, &parsed_, &entry, 0, &cache_));
    EXPECT_EQ(script.verifyCalls, 1u);
}

TEST_F(EmbeddedSignerTest, OutcomeRowsAndRetry)
{
    ASSERT_TRUE(Parse(blob_));
    constexpr uint32_t kSeed = 0x40;
    struct Row {
        std::vector<LONG> results;
        uint32_t options;
        uint32_t status;
        uint32_t mask;
        std::vector<DWORD> stores;
    };
    // Unlike the embedded step, accepting clears the seeded 0x40 and gives plain 0x12. A bad
    // digest leaves the seed alone. Only TRUST_E_CERT_SIGNATURE leads to a second call: followed
    // by S_OK it ends as accepted, while a second failure leaves the entry as it was.
    const Row rows[] = {
        {{S_OK}, 0, 0x12, 0x1, {3}},
        {{CERT_E_REVOKED}, kOptionRevocationWholeChain, 0x12, 0x1, {3}},
        {{TRUST_E_TIME_STAMP}, 0, 0x12, 0x1, {3}},
        {{TRUST_E_SYSTEM_ERROR}, 0, kSeed | 0x108, kPrivilegeUndetermined, {3}},
        {{TRUST_E_SYSTEM_ERROR}, kOptionStrict, kSeed | 0x1, 0, {3}},
        {{TRUST_E_EXPLICIT_DISTRUST}, 0, 0x1, 0, {3}},
        {{TRUST_E_BAD_DIGEST}, 0, kSeed, 0, {3}},
        {{TRUST_E_CERT_SIGNATURE, S_OK}, 0, 0x12, 0x1, {3, 1}},
        {{TRUST_E_CERT_SIGNATURE, TRUST_E_CERT_SIGNATURE}, 0, kSeed, 0, {3, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.results.front() << " of " << row.results.size());
        testing::ScriptedTrust script;
        // One scripted answer for each expected call, in order; the last one is also set as the
        // single result.
        script.results = row.results;
        script.result = row.results.back();
        script.chains = {{signer_.context, root_.context}};
        testing::Script() = &script;
        TrustApiTable api = testing::ScriptedTable(*real_);
        ValidationEntry entry{};
        entry.statusFlags = kSeed;
        // True in every row, even for distrust: it says that the signer was judged, and the
        // verdict itself is in the entry.
        EXPECT_TRUE(VerifyEmbeddedSigner(api, &parsed_, &entry, row.options, nullptr));
        EXPECT_EQ(entry.statusFlags, row.status);
        EXPECT_EQ(entry.privilegeMask, row.mask);
        // The message store, then the two privileged stores; the retry has the message store alone.
        EXPECT_EQ(script.seenStoreCounts, row.stores);
        // Each attempt closes its own state, so a retry makes two closes.
        EXPECT_EQ(script.closeCalls, row.results.size());
        EXPECT_EQ(script.seen.dwProvFlags, row.options & kOptionRevocationWholeChain ? 0x1000u : 0x1010u);
    }
}

}  // namespace
}  // namespace validation
