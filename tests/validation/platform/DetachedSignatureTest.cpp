// Detached signatures made by openssl over a small text: the build's signer verified and judged
// with the build store's privilege, changed data and another signer refused by the caller's rule,
// missing arguments, and the provider choice of Windows versions before 6.0.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/validation/platform/SignerVerificationSupport.h"
#include "validation/platform/DetachedSignature.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/OsVersion.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Certificate;
using testing::StoreTable;

// Runs VerifyDetachedSignature over one small text and judges its code, status and privilege mask
// together. The fixture first builds the memory stores, from which a signer's privilege comes,
// then loads the text; Verify pairs that text with a signature file and returns an Outcome. Output
// words start from a marker value, so a test can tell a word that was never written from one
// written as zero. The Windows version override is global state, which TearDown takes back.
constexpr uint32_t kUntouched = 0xAAAAAAAA;

struct Outcome {
    DWORD code;
    uint32_t status;
    uint32_t privileges;

    // How the signed certificate list takes a detached signature.
    bool Valid() const { return code == 0 && (status & kStatusVerified) && (privileges & 0x1); }
};

class DetachedSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        api_ = CreateTrustApiTable();
        ASSERT_NE(api_, nullptr);
        // The signer's root is in the store that grants 0x1, which is where the privilege expected
        // below comes from. The second store is empty.
        Bytes table = StoreTable({{L"Torvan Trust", 0x1, {root_.Element()}}, {L"ZOV Trust", 0x9, {}}});
        ASSERT_TRUE(InitializeMemoryStores(*api_, table.data(), table.size()));
        data_ = testing::ReadWholeFile(testing::FixturePath(L"detached.txt"));
        // One test changes the first byte, so the text must not be empty.
        ASSERT_FALSE(data_.empty());
    }
    void TearDown() override
    {
        SetOsVersionOverride(nullptr);
        FreeMemoryStores();
        FreeTrustApiTable(api_);
    }

    // One part, as the signed certificate list hands its data (Wine's message check fails on
    // more than one).
    Outcome Verify(const wchar_t* signature, const Bytes& data)
    {
        Bytes blob = testing::ReadWholeFile(testing::FixturePath(signature));
        const BYTE* parts[1] = {data.data()};
        DWORD sizes[1] = {static_cast<DWORD>(data.size())};
        // 0xAAAAAAAA has bit 0 clear, so a privilege mask that was never written cannot pass
        // Valid().
        Outcome outcome{0, kUntouched, kUntouched};
        outcome.code = VerifyDetachedSignature(*api_, 1, parts, sizes, static_cast<DWORD>(blob.size()), blob.data(),
                                               &outcome.status, &outcome.privileges, nullptr);
        return outcome;
    }

    TrustApiTable* api_ = nullptr;
    Certificate root_{testing::PkiCertificate(L"ca.pem")};
    Bytes data_;
};

TEST_F(DetachedSignatureTest, BuildSignerIsVerifiedWithTheBuildPrivilege)
{
    for (const wchar_t* signature : {L"detached.p7s", L"detached-sha1.p7s"}) {
        Outcome outcome = Verify(signature, data_);
        EXPECT_EQ(outcome.code, 0u) << std::hex << outcome.code;
        // Looks only at the verified and not-trusted bits; other status bits may be set.
        EXPECT_EQ(outcome.status & 0x3, kStatusVerified);
        EXPECT_EQ(outcome.privileges, 0x1u);
        EXPECT_TRUE(outcome.Valid());
    }
}

TEST_F(DetachedSignatureTest, ChangedDataOrAnotherSignerIsNotValid)
{
    Bytes changed = data_;
    // Flips one bit of the first byte, which is enough for the digest in the signature to stop
    // matching.
    changed[0] ^= 1;
    Outcome outcome = Verify(L"detached.p7s", changed);
    EXPECT_NE(outcome.code, 0u);
    // A failed message check returns before writing either output, so callers must look at the
    // code first.
    EXPECT_EQ(outcome.status, kUntouched);
    EXPECT_EQ(outcome.privileges, kUntouched);

    outcome = Verify(L"detached-other.p7s", data_);
    EXPECT_FALSE(outcome.Valid()) << std::hex << outcome.code;
    // Two outcomes are allowed for another signer: an error code, or a verified message whose
    // signer has no privilege.
    if (outcome.code == 0) {
        EXPECT_EQ(outcome.privileges, 0u);
    }
}

TEST_F(DetachedSignatureTest, MissingArguments)
{
    Bytes blob = testing::ReadWholeFile(testing::FixturePath(L"detached.p7s"));
    const BYTE* parts[1] = {data_.data()};
    DWORD sizes[1] = {static_cast<DWORD>(data_.size())};
    uint32_t status = 0;
    uint32_t privileges = 0;
    DWORD size = static_cast<DWORD>(blob.size());
    // 87 is ERROR_INVALID_PARAMETER. Each call leaves out one argument and keeps the others valid,
    // so each check is tested by itself.
    EXPECT_EQ(VerifyDetachedSignature(*api_, 0, parts, sizes, size, blob.data(), &status, &privileges, nullptr), 87u);
    EXPECT_EQ(VerifyDetachedSignature(*api_, 1, nullptr, sizes, size, blob.data(), &status, &privileges, nullptr),
              87u);
    EXPECT_EQ(VerifyDetachedSignature(*api_, 1, parts, nullptr, size, blob.data(), &status, &privileges, nullptr),
              87u);
    EXPECT_EQ(VerifyDetachedSignature(*api_, 1, parts, sizes, size, nullptr, &status, &privileges, nullptr), 87u);
    EXPECT_EQ(VerifyDetachedSignature(*api_, 1, parts, sizes, size, blob.data(), nullptr, &privileges, nullptr), 87u);
    EXPECT_EQ(VerifyDetachedSignature(*api_, 1, parts, sizes, size, blob.data(), &status, nullptr, nullptr), 87u);
}

TEST_F(DetachedSignatureTest, OlderWindowsUsesTheDefaultProviderUnlessItIsTheBaseOne)
{
    HCRYPTPROV provider = 0;
    // Without a name this opens the default provider of the type, and CRYPT_VERIFYCONTEXT means no
    // key container is needed.
    ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    char name[200] = {};
    // One byte less than the zero-filled array, so the name stays terminated.
    DWORD size = sizeof name - 1;
    ASSERT_TRUE(CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
    CryptReleaseContext(provider, 0);
    std::printf("default PROV_RSA_FULL provider: %s\n", name);
    // The default provider depends on the machine, so it is looked up first and the expectations
    // below follow it.
    bool baseProvider = lstrcmpiA(name, "Microsoft Base Cryptographic Provider v1.0") == 0;

    OsVersionOverride xp{5100, 2600, 0, PROCESSOR_ARCHITECTURE_AMD64, VER_NT_WORKSTATION};
    SetOsVersionOverride(&xp);
    Outcome outcome = Verify(L"detached-sha1.p7s", data_);
    if (baseProvider) {
        EXPECT_EQ(outcome.code, static_cast<DWORD>(TRUST_E_FAIL));
        // This refusal writes zeros to both outputs, unlike a failed message check, which leaves
        // them untouched.
        EXPECT_EQ(outcome.status, 0u);
        EXPECT_EQ(outcome.privileges, 0u);
    } else {
        // The check goes on with the chosen provider, and its answer is the provider's (Wine's
        // message check refuses a caller's provider with ERROR_INVALID_PARAMETER).
        std::printf("message check with that provider: 0x%lx\n", outcome.code);
        EXPECT_NE(outcome.code, static_cast<DWORD>(TRUST_E_FAIL));
        if (outcome.code != 0) {
            EXPECT_EQ(outcome.status, kUntouched);
            EXPECT_EQ(outcome.privileges, kUntouched);
        } else {
            EXPECT_TRUE(outcome.Valid());
        }
    }
}

}  // namespace
}  // namespace validation
