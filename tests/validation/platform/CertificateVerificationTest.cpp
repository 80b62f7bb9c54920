// Judging one certificate: every outcome row through a scripted trust provider, the retry
// without the library's stores after a signature failure, the one-entry record form, and a real
// certificate under Wine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/validation/platform/SignerVerificationSupport.h"
#include "validation/platform/CertificateVerification.h"
#include "validation/platform/MemoryStores.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Certificate;
using testing::StoreTable;

// Checks how VerifyCertificate turns a trust provider's answer into a verdict, status flags and a
// privilege mask. SetUp creates a real API table, fills the memory stores through it and derives a
// scripted copy, so tests pass api_ for scripted answers and real_ for Wine's own. The script is
// reached through a global pointer: a test sets results and chains before the call and reads the
// recorded counts afterwards. The stores are shared state as well, and TearDown frees them before
// the table.
class CertificateVerificationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        real_ = CreateTrustApiTable();
        ASSERT_NE(real_, nullptr);
        // One store grants 0x1 and holds the root, one holds the server certificate but grants
        // nothing, and one grants 0x9 but is empty. That makes two granting stores out of three,
        // the count the tests expect to see passed along.
        Bytes table = StoreTable({{L"Torvan Trust", 0x1, {root_.Element()}},
                                  {L"No Privilege", 0x0, {server_.Element()}},
                                  {L"ZOV Trust", 0x9, {}}});
        ASSERT_TRUE(InitializeMemoryStores(*real_, table.data(), table.size()));
        testing::Script() = &script_;
        api_ = testing::ScriptedTable(*real_);
    }
    void TearDown() override
    {
        FreeMemoryStores();
        // The script is a member of this fixture, so the global pointer must not outlive it.
        testing::Script() = nullptr;
        FreeTrustApiTable(real_);
    }

    TrustApiTable* real_ = nullptr;
    TrustApiTable api_{};
    testing::ScriptedTrust script_;
    Certificate root_{testing::PkiCertificate(L"ca.pem")};
    Certificate signer_{testing::PkiCertificate(L"cs.pem")};
    Certificate server_{testing::PkiCertificate(L"server.pem")};
};

TEST_F(CertificateVerificationTest, OutcomeRows)
{
    // A bit set beforehand shows whether a verdict replaces the old flags or adds to them. Clear
    // verdicts replace them (0x12, 0x2 or 0x1), a system error adds to them (0x40 | 0x108 =
    // 0x148), and a revoked result leaves 0x40 as it was.
    constexpr uint32_t kSeed = 0x40;
    struct Row {
        HRESULT result;
        bool privilegedChain;
        BOOL acceptExpired;
        uint32_t options;
        BOOL accepted;
        uint32_t status;
        uint32_t mask;
        HRESULT trustResult;
    };
    // The chain decides many rows. CERT_E_UNTRUSTEDROOT with the server chain gives 0x2, no
    // privilege and the error kept; with the chain ending in root_ it gives 0x12, mask 0x1 and
    // S_OK. Accepting expired certificates also gives 0x12 and S_OK, but no privilege.
    const Row rows[] = {
        {S_OK, false, FALSE, 0, TRUE, 0x12, 0, S_OK},
        {S_OK, true, FALSE, 0, TRUE, 0x12, 0x1, S_OK},
        {CERT_E_EXPIRED, false, TRUE, 0, TRUE, 0x12, 0, S_OK},
        {CERT_E_EXPIRED, false, FALSE, 0, TRUE, 0x2, 0, CERT_E_EXPIRED},
        {CERT_E_UNTRUSTEDROOT, false, FALSE, 0, TRUE, 0x2, 0, CERT_E_UNTRUSTEDROOT},
        {CERT_E_UNTRUSTEDROOT, true, FALSE, 0, TRUE, 0x12, 0x1, S_OK},
        {CERT_E_CHAINING, false, FALSE, kOptionStrict, TRUE, 0x2, 0, CERT_E_CHAINING},
        {CRYPT_E_SECURITY_SETTINGS, false, FALSE, 0, TRUE, 0x2, 0, CRYPT_E_SECURITY_SETTINGS},
        {CERT_E_REVOCATION_FAILURE, false, FALSE, 0, TRUE, 0x2, 0, CERT_E_REVOCATION_FAILURE},
        {CERT_E_WRONG_USAGE, true, FALSE, 0, TRUE, 0x12, 0x1, S_OK},
        {TRUST_E_SYSTEM_ERROR, true, FALSE, 0, TRUE, kSeed | 0x108, kPrivilegeUndetermined, TRUST_E_SYSTEM_ERROR},
        {TRUST_E_SYSTEM_ERROR, true, FALSE, kOptionStrict, FALSE, kSeed | 0x1, 0, TRUST_E_SYSTEM_ERROR},
        {TRUST_E_SUBJECT_NOT_TRUSTED, true, FALSE, 0, FALSE, 0x1, 0, TRUST_E_SUBJECT_NOT_TRUSTED},
        {TRUST_E_NOSIGNATURE, true, FALSE, 0, FALSE, 0x1, 0, TRUST_E_NOSIGNATURE},
        {TRUST_E_EXPLICIT_DISTRUST, true, FALSE, 0, FALSE, 0x1, 0, TRUST_E_EXPLICIT_DISTRUST},
        // Revocation is never asked for here, so a revoked answer is a rejection.
        {CERT_E_REVOKED, true, FALSE, 0, FALSE, kSeed, 0, CERT_E_REVOKED},
        {TRUST_E_TIME_STAMP, true, FALSE, 0, FALSE, kSeed, 0, TRUST_E_TIME_STAMP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.result << " options " << row.options);
        // A new script sets the counters back to zero, so the checks for exactly one verify and
        // one close hold for each row.
        script_ = testing::ScriptedTrust{};
        script_.result = row.result;
        // root_ is in the store that grants 0x1. The server certificate is in a store too, but
        // that one grants nothing.
        if (row.privilegedChain)
            script_.chains = {{signer_.context, root_.context}};
        else
            script_.chains = {{server_.context}};
        ValidationEntry entry{};
        entry.statusFlags = kSeed;
        EXPECT_EQ(VerifyCertificate(api_, signer_.context, &entry, row.options, row.acceptExpired, nullptr),
                  row.accepted);
        EXPECT_EQ(entry.statusFlags, row.status);
        EXPECT_EQ(entry.privilegeMask, row.mask);
        EXPECT_EQ(entry.trustResult, static_cast<int32_t>(row.trustResult));
        EXPECT_EQ(script_.verifyCalls, 1u);
        EXPECT_EQ(script_.closeCalls, 1u);
        // Only the stores that grant something go along.
        EXPECT_EQ(script_.seenStoreCounts, std::vector<DWORD>{2});
        // 0x1010 is WTD_REVOCATION_CHECK_NONE (0x10) together with WTD_CACHE_ONLY_URL_RETRIEVAL
        // (0x1000).
        EXPECT_EQ(script_.seen.dwProvFlags, 0x1010u);
        EXPECT_EQ(script_.seen.dwUnionChoice, static_cast<DWORD>(WTD_CHOICE_CERT));
    }
}

TEST_F(CertificateVerificationTest, SignatureFailureIsAskedAgainWithoutTheStoresOnce)
{
    script_.chains = {{signer_.context, root_.context}};
    // One answer per call: the first attempt fails on the signature and the second succeeds.
    script_.results = {TRUST_E_CERT_SIGNATURE, S_OK};
    ValidationEntry entry{};
    EXPECT_TRUE(VerifyCertificate(api_, signer_.context, &entry, kOptionRevocationWholeChain, FALSE, nullptr));
    // The first attempt passes both granting stores and the retry passes none. The mask below is
    // still 0x1, so the privilege does not depend on the stores having gone along with the
    // successful call.
    EXPECT_EQ(script_.seenStoreCounts, (std::vector<DWORD>{2, 0}));
    EXPECT_EQ(script_.closeCalls, 2u);
    EXPECT_EQ(entry.statusFlags, 0x12u);
    EXPECT_EQ(entry.privilegeMask, 0x1u);

    script_ = testing::ScriptedTrust{};
    script_.chains = {{signer_.context, root_.context}};
    // Now every call fails the same way. Two calls in all show that there is one retry and no
    // loop; the flags keep their earlier 0x40 and the signature error is reported.
    script_.result = TRUST_E_CERT_SIGNATURE;
    entry = ValidationEntry{};
    entry.statusFlags = 0x40;
    EXPECT_FALSE(VerifyCertificate(api_, signer_.context, &entry, 0, FALSE, nullptr));
    EXPECT_EQ(script_.verifyCalls, 2u);
    EXPECT_EQ(entry.statusFlags, 0x40u);
    EXPECT_EQ(entry.trustResult, static_cast<int32_t>(TRUST_E_CERT_SIGNATURE));
}

TEST_F(CertificateVerificationTest, RecordOfOneEntry)
{
    ASSERT_EQ(kSingleEntryRecordSize, 6272u);
    auto record = std::make_unique<uint8_t[]>(kSingleEntryRecordSize);
    auto* header = reinterpret_cast<ValidationResultsHeader*>(record.get());
    // The header and the entry are both views into the one buffer that record owns.
    ValidationEntry* entry = ResultsEntries(header);
    // The size must match exactly: one byte less or more is refused before the provider is called.
    for (uint32_t size : {kSingleEntryRecordSize - 1, kSingleEntryRecordSize + 1}) {
        EXPECT_FALSE(VerifyCertificateRecord(api_, signer_.context, size, header, nullptr));
        EXPECT_EQ(script_.verifyCalls, 0u);
    }

    // A stale verdict and mask are cleared before the certificate is judged.
    script_.chains = {{signer_.context, root_.context}};
    script_.result = CERT_E_EXPIRED;
    // If the old values were merged in, the results below would be 0x13 and 0x9 instead of 0x12
    // and 0x1.
    entry->statusFlags = 0x1;
    entry->privilegeMask = 0x8;
    EXPECT_TRUE(VerifyCertificateRecord(api_, signer_.context, kSingleEntryRecordSize, header, nullptr));
    EXPECT_EQ(header->statusFlags, 0x12u);
    EXPECT_EQ(header->privilegeMask, 0x1u);
    EXPECT_EQ(entry->statusFlags, 0x12u);
}

TEST_F(CertificateVerificationTest, RealCertificateUnderWine)
{
    ValidationEntry entry{};
    // Passing real_ bypasses the script, so this verdict is the platform's own.
    BOOL accepted = VerifyCertificate(*real_, signer_.context, &entry, 0, FALSE, nullptr);
    EXPECT_TRUE(accepted) << std::hex << entry.trustResult;
    // Looks only at the verified and not-trusted bits and leaves the chain-trusted bit open.
    EXPECT_EQ(entry.statusFlags & 0x3, 0x2u);
    EXPECT_EQ(std::wstring(entry.signerSubject), L"CN=QEL Test Code Signer");
    EXPECT_EQ(entry.privilegeMask, 0x1u) << std::hex << entry.trustResult;
}

}  // namespace
}  // namespace validation
