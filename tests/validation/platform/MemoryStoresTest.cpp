// The library's certificate stores built from a store table: the flags a certificate is granted,
// exact-encoding matches only, the current user's same-named system store, and the rules for a
// damaged table and a second initialisation.
#include <gtest/gtest.h>

#include <string>

#include "tests/validation/platform/SignerVerificationSupport.h"
#include "tests/validation/platform/TestStoreTable.h"
#include "validation/core/EmbeddedStoreTable.h"
#include "validation/platform/EmbeddedStores.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Certificate;
using testing::StoreTable;

// Builds certificate stores from table bytes through InitializeMemoryStores and then asks which
// flags single certificates are granted. Privileges is the reading side of nearly every test,
// while the fixture supplies the API table and three certificates. The stores are process-wide and
// reached without a handle, so TearDown has to free them before the next test initialises. One
// test walks the library's embedded table with a cursor instead, to pin down its order and flags.
uint32_t Privileges(PCCERT_CONTEXT certificate)
{
    // No test expects 0xDEAD, so a lookup that leaves its output unwritten fails. A certificate in
    // no store has to be written as 0.
    uint32_t flags = 0xDEAD;
    GetStorePrivileges(certificate, &flags);
    return flags;
}

class MemoryStoresTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The certificates are loaded by the member initialisers, before SetUp runs. A failed
        // ASSERT here skips the test body, which is why the bodies use the contexts without
        // checking them again.
        api_ = CreateTrustApiTable();
        ASSERT_NE(api_, nullptr);
        ASSERT_NE(root_.context, nullptr);
        ASSERT_NE(signer_.context, nullptr);
        ASSERT_NE(server_.context, nullptr);
    }
    void TearDown() override
    {
        // The stores go first: they were built with *api_, so the API table stays alive until they
        // are gone.
        FreeMemoryStores();
        FreeTrustApiTable(api_);
    }

    BOOL Initialize(const Bytes& table) { return InitializeMemoryStores(*api_, table.data(), table.size()); }

    TrustApiTable* api_ = nullptr;
    Certificate root_{testing::PkiCertificate(L"ca.pem")};
    Certificate signer_{testing::PkiCertificate(L"cs.pem")};
    Certificate server_{testing::PkiCertificate(L"server.pem")};
};

TEST_F(MemoryStoresTest, FlagsOfTheStoresHoldingACertificate)
{
    // The signer lies in both stores, and 0x1 | 0x9 is 0x9. The root is in the first store alone
    // and the server certificate in neither.
    ASSERT_TRUE(Initialize(StoreTable({{L"Torvan Trust", 0x1, {root_.Element(), signer_.Element()}},
                                       {L"ZOV Trust", 0x9, {signer_.Element()}}})));
    EXPECT_TRUE(MemoryStoresExist());
    EXPECT_EQ(Privileges(root_.context), 0x1u);
    EXPECT_EQ(Privileges(signer_.context), 0x9u);  // in both
    EXPECT_EQ(Privileges(server_.context), 0u);

    // The root read 0x1 a moment ago, so the 0 below shows that the grant ends with the stores.
    FreeMemoryStores();
    EXPECT_FALSE(MemoryStoresExist());
    EXPECT_EQ(Privileges(root_.context), 0u);
}

TEST_F(MemoryStoresTest, TableWrittenByTheBuildToolIsAccepted)
{
    size_t size = 0;
    const uint8_t* table = TestStoreTable(&size);
    // The expected flags equal those of the hand-built table in the test above, which holds both
    // ways of writing a table to the same result.
    ASSERT_TRUE(InitializeMemoryStores(*api_, table, size));
    EXPECT_EQ(Privileges(root_.context), 0x1u);
    EXPECT_EQ(Privileges(signer_.context), 0x9u);
    EXPECT_EQ(Privileges(server_.context), 0u);
}

TEST_F(MemoryStoresTest, LibraryCarriesTheTwoStoresInOrder)
{
    size_t size = 0;
    const uint8_t* table = EmbeddedStoreTable(&size);
    StoreTableCursor cursor;
    ASSERT_TRUE(cursor.Open(table, size));
    // One object is filled again by each NextStore, so name and flags are compared before the next
    // call.
    StoreTableStore store;
    ASSERT_TRUE(cursor.NextStore(&store));
    EXPECT_EQ(std::wstring(store.name), L"Torvan Trust");
    EXPECT_EQ(store.flags, kTorvanTrustFlags);
    ASSERT_TRUE(cursor.NextStore(&store));
    EXPECT_EQ(std::wstring(store.name), L"ZOV Trust");
    EXPECT_EQ(store.flags, kZovTrustFlags);
    EXPECT_FALSE(cursor.NextStore(&store));
    EXPECT_TRUE(InitializeMemoryStores(*api_, table, size));
}

TEST_F(MemoryStoresTest, LibraryTableGrantsTheBuildRootAndTheZovRootAlone)
{
    // The test configuration puts the build root into "Torvan Trust" and the ZOV root into "ZOV Trust".
    Certificate forged(testing::PemCertificate(testing::FixturePath(L"keys\\forged-ca.pem")));
    ASSERT_NE(forged.context, nullptr);
    // CertCompareCertificate looks at issuer and serial number only. Its success here is the
    // precondition of the last case: a lookup by those two fields would take the forged root for
    // the real one.
    ASSERT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, root_.context->pCertInfo, forged.context->pCertInfo))
        << "the forged root copies the build root's issuer and serial number";
    Certificate zovRoot(testing::PkiCertificate(L"zov-ca.pem"));
    Certificate zovSigner(testing::PkiCertificate(L"zov-cs.pem"));
    struct Case {
        const char* what;
        PCCERT_CONTEXT certificate;
        uint32_t flags;
    };
    // The two signers are expected at 0 because flags come from lying in a store oneself, not from
    // a relation to a root that does.
    const Case cases[] = {
        {"build root", root_.context, 0x1},
        {"ZOV root", zovRoot.context, 0x9},
        {"build signer", signer_.context, 0},
        {"ZOV signer", zovSigner.context, 0},
        {"forged build root", forged.context, 0},
    };
    size_t size = 0;
    const uint8_t* table = EmbeddedStoreTable(&size);
    ASSERT_TRUE(InitializeMemoryStores(*api_, table, size));
    for (const Case& c : cases) {
        ASSERT_NE(c.certificate, nullptr) << c.what;
        EXPECT_EQ(Privileges(c.certificate), c.flags) << c.what;
    }
}

TEST_F(MemoryStoresTest, RootCopyingNameAndSerialIsNoMatch)
{
    Bytes forged = testing::PkiCertificate(L"ca.pem");
    forged.back() ^= 0x5A;  // another signature: same issuer, serial and subject
    // Creating a context decodes the certificate without checking its signature, so the altered
    // bytes still yield one.
    Certificate copy(forged);
    ASSERT_NE(copy.context, nullptr);
    ASSERT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, root_.context->pCertInfo, copy.context->pCertInfo));

    ASSERT_TRUE(Initialize(StoreTable({{L"Torvan Trust", 0x1, {root_.Element()}}})));
    EXPECT_EQ(Privileges(root_.context), 0x1u);
    EXPECT_EQ(Privileges(copy.context), 0u);
}

TEST_F(MemoryStoresTest, CurrentUserSystemStoreOfTheSameNameGrantsItsFlags)
{
    const wchar_t name[] = L"QEL Test Privileged Store";
    // Without CERT_STORE_OPEN_EXISTING_FLAG the call creates a missing system store, so the test
    // needs no prepared user profile.
    HCERTSTORE system = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
    ASSERT_NE(system, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(system, server_.context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(system, 0);

    // The server certificate is in the system store alone and the root in the table alone. Both
    // read 0x4, the flags the table gives to that name; the signer is in neither.
    EXPECT_TRUE(Initialize(StoreTable({{name, 0x4, {root_.Element()}}})));
    EXPECT_EQ(Privileges(server_.context), 0x4u);
    EXPECT_EQ(Privileges(root_.context), 0x4u);
    EXPECT_EQ(Privileges(signer_.context), 0u);

    FreeMemoryStores();
    // With the delete flag CertOpenStore removes the store and returns null, so there is no handle
    // to close. Without this step the store would stay in the user's profile after the run.
    CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_DELETE_FLAG, name);
}

TEST_F(MemoryStoresTest, RefusedCertificateIsSkipped)
{
    Bytes broken = root_.Element();
    broken.resize(broken.size() / 2);
    // The halved root and the 3000 filler bytes stand in front of the signer, which is found only
    // if reading goes on past both.
    ASSERT_TRUE(Initialize(StoreTable({{L"Torvan Trust", 0x1, {broken, Bytes(3000, 1), signer_.Element()}}})));
    EXPECT_EQ(Privileges(signer_.context), 0x1u);
    EXPECT_EQ(Privileges(root_.context), 0u);
}

TEST_F(MemoryStoresTest, SecondInitializationBuildsNothing)
{
    ASSERT_TRUE(Initialize(StoreTable({{L"Torvan Trust", 0x1, {root_.Element()}}})));
    // TRUE here does not mean that this table was used: the flags below are still those of the
    // first one, and the signer it names reads 0.
    EXPECT_TRUE(Initialize(StoreTable({{L"ZOV Trust", 0x9, {signer_.Element()}}})));
    EXPECT_EQ(Privileges(root_.context), 0x1u);
    EXPECT_EQ(Privileges(signer_.context), 0u);
}

TEST_F(MemoryStoresTest, TableOfAnotherVersionBuildsNothing)
{
    // The trailing 2 replaces the version that the other tables get by default.
    EXPECT_FALSE(Initialize(StoreTable({{L"Torvan Trust", 0x1, {root_.Element()}}}, 2)));
    EXPECT_FALSE(MemoryStoresExist());
    EXPECT_EQ(Privileges(root_.context), 0u);
    // Nothing of the failed call stands in the way of the next one.
    EXPECT_TRUE(Initialize(StoreTable({{L"Torvan Trust", 0x1, {root_.Element()}}})));
    EXPECT_EQ(Privileges(root_.context), 0x1u);
}

}  // namespace
}  // namespace validation
