// The embedded-signature step: real signed and unsigned fixtures as far as Wine's WinVerifyTrust
// tells them apart, and every outcome row through a scripted trust provider.
#include <gtest/gtest.h>

#include <string>

#include "tests/validation/platform/SignerVerificationSupport.h"
#include "validation/platform/EmbeddedSignature.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/OsVersion.h"
#include "validation/platform/SignerExamination.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Certificate;
using testing::StoreTable;

struct OpenFile {
    explicit OpenFile(const std::wstring& path)
        : handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr))
    {
    }
    ~OpenFile()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    HANDLE handle;
};

class EmbeddedSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        api_ = CreateTrustApiTable();
        ASSERT_NE(api_, nullptr);
        Bytes table =
            StoreTable({{L"Torvan Trust", 0x1, {root_.Element()}}, {L"ZOV Trust", 0x9, {signer_.Element()}}});
        ASSERT_TRUE(InitializeMemoryStores(*api_, table.data(), table.size()));
    }
    void TearDown() override
    {
        FreeMemoryStores();
        testing::Script() = nullptr;
        FreeTrustApiTable(api_);
    }

    TrustApiTable* api_ = nullptr;
    Certificate root_{testing::PkiCertificate(L"ca.pem")};
    Certificate signer_{testing::PkiCertificate(L"cs.pem")};
};

// The step on a fixture file with the real trust provider; false when the file does not open.
bool VerifyFixture(const TrustApiTable& api, const wchar_t* name, ValidationEntry* entry, bool* settled)
{
    std::wstring path = testing::FixturePath(name);
    OpenFile file(path);
    if (file.handle == INVALID_HANDLE_VALUE)
        return false;
    *settled = VerifyEmbeddedSignature(api, file.handle, path.c_str(), entry, 0, nullptr);
    return true;
}

TEST_F(EmbeddedSignatureTest, SignedFixtureIsVerifiedAndItsSignerExamined)
{
    ValidationEntry entry{};
    bool settled = false;
    ASSERT_TRUE(VerifyFixture(*api_, L"sha256.dll", &entry, &settled));
    EXPECT_TRUE(settled);
    EXPECT_EQ(entry.trustResult, 0);
    EXPECT_EQ(entry.statusFlags, kStatusVerified | kStatusChainTrusted);
    EXPECT_EQ(entry.privilegeMask, 0x9u);
    EXPECT_EQ(std::wstring(entry.signerSubject), L"CN=QEL Test Code Signer");
    EXPECT_EQ(Bytes(entry.signerKey, entry.signerKey + 16), signer_.Md5());
}

TEST_F(EmbeddedSignatureTest, UnsignedFixtureIsNotTrustedAndLeftToTheCatalogs)
{
    ValidationEntry entry{};
    bool settled = true;
    ASSERT_TRUE(VerifyFixture(*api_, L"unsigned.dll", &entry, &settled));
    EXPECT_FALSE(settled);
    EXPECT_EQ(entry.trustResult, static_cast<int32_t>(TRUST_E_NOSIGNATURE));
    EXPECT_EQ(entry.statusFlags, kStatusNotTrusted);
    EXPECT_EQ(entry.privilegeMask, 0u);
}

TEST_F(EmbeddedSignatureTest, OutcomeRows)
{
    // Bits the step has no business with stay as they were.
    constexpr uint32_t kSeeded = kStatusVerified | 0x40;
    constexpr uint32_t kAccepted = kSeeded | kStatusChainTrusted;
    struct Row {
        HRESULT result;
        uint32_t options;
        bool settled;
        uint32_t status;
        uint32_t mask;
    };
    const Row rows[] = {
        {S_OK, 0, true, kAccepted, 0x9},
        {CRYPT_E_SECURITY_SETTINGS, 0, true, kAccepted, 0x9},
        {CERT_E_EXPIRED, 0, true, kAccepted, 0x9},
        {CERT_E_REVOKED, kOptionRevocationWholeChain, true, kAccepted, 0x9},
        {CERT_E_REVOCATION_FAILURE, 0, true, kAccepted, 0x9},
        {CERT_E_UNTRUSTEDROOT, 0, true, kAccepted, 0x9},
        {CERT_E_CHAINING, kOptionStrict, true, kAccepted, 0x9},
        {TRUST_E_SYSTEM_ERROR, 0, true, kSeeded | kStatusSystemError | kStatusUndetermined, kPrivilegeUndetermined},
        {TRUST_E_SYSTEM_ERROR, kOptionStrict, false, kStatusNotTrusted | 0x40, 0},
        {TRUST_E_SUBJECT_FORM_UNKNOWN, 0, false, kStatusNotTrusted | 0x40, 0},
        {TRUST_E_NOSIGNATURE, 0, false, kStatusNotTrusted | 0x40, 0},
        {TRUST_E_SUBJECT_NOT_TRUSTED, 0, false, kStatusNotTrusted, 0},
        {TRUST_E_EXPLICIT_DISTRUST, 0, false, kStatusNotTrusted, 0},
        {TRUST_E_BAD_DIGEST, 0, false, kSeeded, 0},
    };
    for (bool leaveState : {true, false}) {
        for (const Row& row : rows) {
            testing::ScriptedTrust script;
            script.result = row.result;
            script.leaveState = leaveState;
            script.chains = {{signer_.context, root_.context}};
            testing::Script() = &script;
            TrustApiTable api = testing::ScriptedTable(*api_);
            ValidationEntry entry{};
            entry.statusFlags = kSeeded;
            bool settled = VerifyEmbeddedSignature(api, INVALID_HANDLE_VALUE, L"C:\\x.dll", &entry, row.options,
                                                   nullptr);
            SCOPED_TRACE(::testing::Message() << std::hex << row.result << " options " << row.options);
            EXPECT_EQ(settled, row.settled);
            EXPECT_EQ(entry.trustResult, static_cast<int32_t>(row.result));
            // Without a trust state nothing can be examined: an accepted row earns no privilege, and
            // only Windows' own full trust marks the chain.
            bool accepted = row.status == kAccepted;
            if (accepted && !leaveState) {
                EXPECT_EQ(entry.statusFlags, row.result == S_OK ? kAccepted : kSeeded);
                EXPECT_EQ(entry.privilegeMask, 0u);
            } else {
                EXPECT_EQ(entry.statusFlags, row.status);
                EXPECT_EQ(entry.privilegeMask, row.mask);
            }
            EXPECT_EQ(script.verifyCalls, 1u);
            EXPECT_EQ(script.closeCalls, leaveState ? 1u : 0u);
        }
    }
}

TEST_F(EmbeddedSignatureTest, OlderWindowsRefusesDigestsItCannotVerifyWithoutAsking)
{
    struct Case {
        uint32_t version;
        const wchar_t* file;
        bool asked;
    };
    const Case cases[] = {
        {5100, L"sha256.dll", false},
        {5100, L"nested.dll", false},  // the outer signature decides
        {5100, L"sha1.dll", true},
        {5100, L"unsigned.dll", true},
        {6000, L"sha256.dll", true},
    };
    for (const Case& c : cases) {
        OsVersionOverride version{c.version, 2600, 0, PROCESSOR_ARCHITECTURE_AMD64, VER_NT_WORKSTATION};
        SetOsVersionOverride(&version);
        testing::ScriptedTrust script;
        script.chains = {{signer_.context}};
        testing::Script() = &script;
        TrustApiTable api = testing::ScriptedTable(*api_);
        ValidationEntry entry{};
        entry.statusFlags = kStatusVerified | 0x40;
        bool settled = true;
        ASSERT_TRUE(VerifyFixture(api, c.file, &entry, &settled));
        SetOsVersionOverride(nullptr);
        EXPECT_EQ(script.verifyCalls, c.asked ? 1u : 0u) << c.file << " " << c.version;
        if (!c.asked) {
            EXPECT_FALSE(settled);
            EXPECT_EQ(entry.statusFlags, kStatusNotTrusted);
        }
    }
}

TEST_F(EmbeddedSignatureTest, TrustDataAsked)
{
    for (uint32_t options : {0u, kOptionRevocationWholeChain}) {
        testing::ScriptedTrust script;
        testing::Script() = &script;
        TrustApiTable api = testing::ScriptedTable(*api_);
        ValidationEntry entry{};
        const wchar_t path[] = L"C:\\x.dll";
        HANDLE file = reinterpret_cast<HANDLE>(0x1234);
        VerifyEmbeddedSignature(api, file, path, &entry, options, nullptr);
        GUID verifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        EXPECT_TRUE(IsEqualGUID(script.seenAction, verifyV2));
        EXPECT_EQ(script.seen.cbStruct, 80u);
        EXPECT_EQ(script.seen.dwUIChoice, static_cast<DWORD>(WTD_UI_NONE));
        EXPECT_EQ(script.seen.dwStateAction, static_cast<DWORD>(WTD_STATEACTION_VERIFY));
        EXPECT_EQ(script.seen.dwUnionChoice, static_cast<DWORD>(WTD_CHOICE_FILE));
        EXPECT_EQ(script.seenFile.cbStruct, 32u);
        EXPECT_EQ(script.seenFile.hFile, file);
        EXPECT_EQ(std::wstring(script.seenFile.pcwszFilePath), path);
        if (options) {
            EXPECT_EQ(script.seen.fdwRevocationChecks, static_cast<DWORD>(WTD_REVOKE_WHOLECHAIN));
            EXPECT_EQ(script.seen.dwProvFlags, 0x1000u);
        } else {
            EXPECT_EQ(script.seen.fdwRevocationChecks, static_cast<DWORD>(WTD_REVOKE_NONE));
            EXPECT_EQ(script.seen.dwProvFlags, 0x1010u);
        }
    }
}

}  // namespace
}  // namespace validation
