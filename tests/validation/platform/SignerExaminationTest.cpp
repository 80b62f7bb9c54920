// Signer examination over a trust state: the privilege mask a chain earns, the first signer's
// names and key, the chain items handed to the catalog cache, and the driver-signing shortcut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/validation/platform/SignerVerificationSupport.h"
#include "validation/core/CatalogCache.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/SignerExamination.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Certificate;
using testing::StoreTable;

// Answers like CertNameToStrW for a name that gives no text: the returned count includes the
// terminating null, so 1 means an empty string.
DWORD WINAPI FailingNameToStr(DWORD, PCERT_NAME_BLOB, DWORD, LPWSTR out, DWORD capacity)
{
    if (out && capacity)
        out[0] = 0;
    return 1;
}

// The stores are loaded through the real table, while the examination runs on a copy whose trust
// calls read script_. A test fills Stores() and script_.chains first, then calls Examine(), which
// leaves its findings in entry_.
class SignerExaminationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        real_ = CreateTrustApiTable();
        ASSERT_NE(real_, nullptr);
        api_ = testing::ScriptedTable(*real_);
        testing::Script() = &script_;
        InitCatalogCache(&cache_, CatalogCacheHooks{});
    }
    void TearDown() override
    {
        FreeCatalogCache(&cache_);
        FreeMemoryStores();
        testing::Script() = nullptr;
        FreeTrustApiTable(real_);
    }

    void Stores(const std::vector<testing::TableStore>& stores)
    {
        Bytes table = StoreTable(stores);
        ASSERT_TRUE(InitializeMemoryStores(*real_, table.data(), table.size()));
    }

    // Runs the scripted verification and examines its state.
    bool Examine(uint32_t options, CatalogCache* cache)
    {
        WINTRUST_DATA data;
        InitTrustData(&data);
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        // The state handle this leaves is the address of script_.provider, so it stays valid after
        // the call. The result is ignored: only the state is examined.
        api_.WinVerifyTrust(nullptr, &action, &data);
        return ExamineCertificates(api_, data.hWVTStateData, &entry_, options, cache);
    }

    TrustApiTable* real_ = nullptr;
    TrustApiTable api_{};
    testing::ScriptedTrust script_;
    CatalogCache cache_;
    ValidationEntry entry_{};
    Certificate root_{testing::PkiCertificate(L"ca.pem")};
    Certificate signer_{testing::PkiCertificate(L"cs.pem")};
    Certificate server_{testing::PkiCertificate(L"server.pem")};
};

TEST_F(SignerExaminationTest, RootInTheBuildStoreGivesMaskOneAndLinkedChainItems)
{
    // Only the root is in a store, so the 0x1 of that store is what the chain earns; the 0x9 store
    // is empty and adds nothing.
    Stores({{L"Torvan Trust", 0x1, {root_.Element()}}, {L"ZOV Trust", 0x9, {}}});
    script_.chains = {{signer_.context, root_.context}};
    ASSERT_TRUE(Examine(0, &cache_));
    EXPECT_EQ(entry_.privilegeMask, 0x1u);
    EXPECT_EQ(std::wstring(entry_.signerSubject), L"CN=QEL Test Code Signer");
    EXPECT_EQ(std::wstring(entry_.signerIssuer), L"CN=QEL Test Root CA");
    EXPECT_EQ(Bytes(entry_.signerKey, entry_.signerKey + 16), signer_.Md5());

    CertificateRecord* leaf = FindCachedCertificate(&cache_, signer_.Md5().data());
    CertificateRecord* top = FindCachedCertificate(&cache_, root_.Md5().data());
    ASSERT_NE(leaf, nullptr);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(leaf->privilegeFlags, 0x1u);
    // entry_.statusFlags is 0 here, so the trusted flag on the item comes from the privilege the
    // chain earned, not from the entry.
    EXPECT_EQ(leaf->chainFlags, kStatusChainTrusted);
    EXPECT_EQ(Bytes(leaf->issuerKey, leaf->issuerKey + 16), root_.Md5());
    EXPECT_EQ(top->privilegeFlags, 0x1u);
    EXPECT_EQ(Bytes(top->issuerKey, top->issuerKey + 16), Bytes(16, 0));
    ReleaseRecord(leaf);
    ReleaseRecord(top);
}

TEST_F(SignerExaminationTest, PrivilegedChainStopsAddingToTheMaskButNotToTheItems)
{
    // The signer already earns 0x1, so the root's 0x4 does not reach the entry's mask. The cached
    // leaf still gathers both: 0x1 | 0x4 = 0x5.
    Stores({{L"Torvan Trust", 0x1, {signer_.Element()}}, {L"Other Trust", 0x4, {root_.Element()}}});
    script_.chains = {{signer_.context, root_.context}};
    ASSERT_TRUE(Examine(0, &cache_));
    EXPECT_EQ(entry_.privilegeMask, 0x1u);
    CertificateRecord* leaf = FindCachedCertificate(&cache_, signer_.Md5().data());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->privilegeFlags, 0x5u);
    ReleaseRecord(leaf);
}

TEST_F(SignerExaminationTest, ChainOutsideTheStoresCarriesTheEntrysTrustBit)
{
    Stores({{L"Torvan Trust", 0x1, {}}});
    script_.chains = {{signer_.context, root_.context}};
    for (uint32_t status : {0u, kStatusChainTrusted}) {
        // Both passes examine the same certificates, so cache and entry start afresh; otherwise
        // the second pass could find the first one's record with the old chainFlags.
        FreeCatalogCache(&cache_);
        InitCatalogCache(&cache_, CatalogCacheHooks{});
        entry_ = ValidationEntry{};
        entry_.statusFlags = status;
        ASSERT_TRUE(Examine(0, &cache_));
        EXPECT_EQ(entry_.privilegeMask, 0u);
        CertificateRecord* leaf = FindCachedCertificate(&cache_, signer_.Md5().data());
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->chainFlags, status);
        ReleaseRecord(leaf);
    }
}

TEST_F(SignerExaminationTest, LaterSignerNamesTheEntry)
{
    // Only the second chain touches a store. Its signer replaces the first one's names and key in
    // the entry, and its 0x9 becomes the mask. The null cache shows that the examination works
    // without one.
    Stores({{L"ZOV Trust", 0x9, {server_.Element()}}});
    script_.chains = {{signer_.context, root_.context}, {server_.context, root_.context}};
    ASSERT_TRUE(Examine(0, nullptr));
    EXPECT_EQ(std::wstring(entry_.signerSubject), L"CN=127.0.0.1");
    EXPECT_EQ(Bytes(entry_.signerKey, entry_.signerKey + 16), server_.Md5());
    EXPECT_EQ(entry_.privilegeMask, 0x9u);
}

TEST_F(SignerExaminationTest, DriverSigningPolicyTakesAFullyTrustedChainAndCachesNothing)
{
    // The store is empty, so the 0x1 expected below can come only from the policy option together
    // with the entry's trusted status.
    Stores({{L"Torvan Trust", 0x1, {}}});
    script_.chains = {{signer_.context, root_.context}};
    entry_.statusFlags = kStatusChainTrusted;
    ASSERT_TRUE(Examine(kOptionDriverSigningPolicy, &cache_));
    EXPECT_EQ(entry_.privilegeMask, 0x1u);
    EXPECT_EQ(FindCachedCertificate(&cache_, signer_.Md5().data()), nullptr);

    // Without Windows' full trust the policy changes nothing.
    entry_ = ValidationEntry{};
    ASSERT_TRUE(Examine(kOptionDriverSigningPolicy, nullptr));
    EXPECT_EQ(entry_.privilegeMask, 0u);
}

TEST_F(SignerExaminationTest, MissingProviderDataOrNameFails)
{
    Stores({{L"Torvan Trust", 0x1, {root_.Element()}}});
    script_.chains = {{signer_.context, root_.context}};
    script_.noProviderData = true;
    EXPECT_FALSE(Examine(0, &cache_));
    script_.noProviderData = false;

    // Only the fixture's copy of the table is changed. The root is in a 0x1 store, so a mask still
    // at 0 shows that the failed name ends the examination before the chain's privilege is
    // recorded.
    api_.CertNameToStrW = FailingNameToStr;
    EXPECT_FALSE(Examine(0, &cache_));
    // What came before the name stays; the chain is not handed over.
    EXPECT_EQ(entry_.privilegeMask, 0u);
    EXPECT_EQ(FindCachedCertificate(&cache_, signer_.Md5().data()), nullptr);
}

TEST_F(SignerExaminationTest, LongChainIsCachedWhole)
{
    // Two certificates alternate to make up the length, and the root comes last and once, so
    // finding it proves the final item was handed over.
    Stores({{L"Torvan Trust", 0x1, {root_.Element()}}});
    // Six links: the chain is longer than the inline items.
    script_.chains = {{signer_.context, server_.context, signer_.context, server_.context, signer_.context,
                       root_.context}};
    ASSERT_TRUE(Examine(0, &cache_));
    CertificateRecord* top = FindCachedCertificate(&cache_, root_.Md5().data());
    ASSERT_NE(top, nullptr);
    ReleaseRecord(top);
}

}  // namespace
}  // namespace validation
