// The embedded-signature step: real signed, unsigned and damaged fixtures as far as Wine's
// WinVerifyTrust tells them apart, judged with the stores the library carries, and every outcome
// row through a scripted trust provider.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/validation/platform/SignerVerificationSupport.h"
#include "validation/platform/EmbeddedSignature.h"
#include "validation/platform/EmbeddedStores.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/OsVersion.h"
#include "validation/platform/SignerExamination.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Certificate;
using testing::StoreTable;

// Owns one read handle for a single scope. A failed open leaves INVALID_HANDLE_VALUE in handle,
// which users have to test themselves; the destructor skips that value and closes any other.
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
    // A copy would hold the same handle and close it a second time, so copying is ruled out and
    // std::optional has to build the object in place with emplace.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    HANDLE handle;
};

// Loads two small trust stores before each test: root_ sits in the one that grants 0x1 and signer_
// itself in the one that grants 0x9. A chain from signer_ to root_ therefore touches both and is
// expected to earn 0x9, which already contains the root's 0x1.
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
        // The stores were set up through api_, so they go before the table does. The script
        // pointer is cleared because it refers to a local of the test body that has ended by now.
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
    // False means only that the fixture could not be opened, and *settled is then left as the
    // caller set it. Callers assert on the return value, so a missing fixture is not mistaken for
    // an unsigned one.
    if (file.handle == INVALID_HANDLE_VALUE)
        return false;
    *settled = VerifyEmbeddedSignature(api, file.handle, path.c_str(), entry, 0, nullptr);
    return true;
}

TEST_F(EmbeddedSignatureTest, SignedFixtureIsVerifiedAndItsSignerExamined)
{
    ValidationEntry entry{};
    // Starts as the opposite of the expected answer, so the check below passes only if the step
    // really reported true.
    bool settled = false;
    ASSERT_TRUE(VerifyFixture(*api_, L"sha256.dll", &entry, &settled));
    EXPECT_TRUE(settled);
    EXPECT_EQ(entry.trustResult, 0);
    EXPECT_EQ(entry.statusFlags, kStatusVerified | kStatusChainTrusted);
    // The signer's own store decides here: with the root's store alone the mask would be 0x1.
    EXPECT_EQ(entry.privilegeMask, 0x9u);
    EXPECT_EQ(std::wstring(entry.signerSubject), L"CN=QEL Test Code Signer");
    // The signer key is the 16-byte MD5 of the leaf certificate, the same value the certificate
    // cache is searched by.
    EXPECT_EQ(Bytes(entry.signerKey, entry.signerKey + 16), signer_.Md5());
}

TEST_F(EmbeddedSignatureTest, UnsignedFixtureIsNotTrustedAndLeftToTheCatalogs)
{
    ValidationEntry entry{};
    // Starts true for the same reason as above: only an answer of false from the step can pass.
    bool settled = true;
    ASSERT_TRUE(VerifyFixture(*api_, L"unsigned.dll", &entry, &settled));
    EXPECT_FALSE(settled);
    EXPECT_EQ(entry.trustResult, static_cast<int32_t>(TRUST_E_NOSIGNATURE));
    EXPECT_EQ(entry.statusFlags, kStatusNotTrusted);
    EXPECT_EQ(entry.privilegeMask, 0u);
}

TEST_F(EmbeddedSignatureTest, FixturesJudgedWithTheLibrarysStores)
{
    // SetUp has already loaded the small test table, so it is dropped before the library's own
    // table takes its place. TearDown then frees whichever set is loaded last.
    FreeMemoryStores();
    size_t size = 0;
    const uint8_t* table = EmbeddedStoreTable(&size);
    ASSERT_TRUE(InitializeMemoryStores(*api_, table, size));
    Certificate zovRoot(testing::PkiCertificate(L"zov-ca.pem"));
    Certificate zovSigner(testing::PkiCertificate(L"zov-cs.pem"));
    // The forged pair bears the same subject and issuer names as the build pair, as the rows below
    // show, so only the certificate hashes can tell the two chains apart.
    Certificate forgedRoot(testing::FixtureCertificate(L"keys\\forged-ca.pem"));
    Certificate forgedSigner(testing::FixtureCertificate(L"keys\\forged-cs.pem"));
    testing::SparseFile sparse;
    ASSERT_NE(sparse.handle, INVALID_HANDLE_VALUE);

    // Wine's provider answers 0 for any intact signature, whatever its chain; Windows would answer
    // CERT_E_UNTRUSTEDROOT for the ZOV and the forged root, which is accepted the same way but
    // without Windows' own trust bit. Which stores the chain runs into is what callers test.
    constexpr uint32_t kIntact = kStatusVerified | kStatusChainTrusted;
    struct Row {
        const wchar_t* file;  // null: the sparse file
        bool settled;
        HRESULT result;
        uint32_t status;
        uint32_t mask;
        const Certificate* signer;  // with the root: the chain examined, null when none
        const Certificate* root;
        const wchar_t* subject;
        const wchar_t* issuer;
    };
    // Three kinds of answer: an intact signature settles the file with a mask that depends on its
    // chain, a result that means no signature marks it not trusted and leaves it open, and a bare
    // Win32 code leaves status and mask at zero.
    const Row rows[] = {
        {L"sha256.dll", true, S_OK, kIntact, 0x1, &signer_, &root_, L"CN=QEL Test Code Signer", L"CN=QEL Test Root CA"},
        {L"signed-10mb.dll", true, S_OK, kIntact, 0x1, &signer_, &root_, L"CN=QEL Test Code Signer",
         L"CN=QEL Test Root CA"},
        {L"zov.dll", true, S_OK, kIntact, 0x9, &zovSigner, &zovRoot, L"CN=QEL Test ZOV Code Signer",
         L"CN=QEL Test ZOV Root CA"},
        // The chain runs into the forged root, which earns nothing however like the build root it looks.
        {L"forged-root.dll", true, S_OK, kIntact, 0, &forgedSigner, &forgedRoot, L"CN=QEL Test Code Signer",
         L"CN=QEL Test Root CA"},
        // Its certificate table runs past the end: Wine answers a bare Win32 code, which settles nothing.
        {L"cut.dll", false, ERROR_INSUFFICIENT_BUFFER, 0, 0, nullptr, nullptr, L"", L""},
        // A signature that does not end the file counts as none.
        {L"garbage-after-table.dll", false, TRUST_E_NOSIGNATURE, kStatusNotTrusted, 0, nullptr, nullptr, L"", L""},
        {nullptr, false, TRUST_E_SUBJECT_FORM_UNKNOWN, kStatusNotTrusted, 0, nullptr, nullptr, L"", L""},
    };
    for (const Row& row : rows) {
        std::wstring path = row.file ? testing::FixturePath(row.file) : sparse.path;
        // Narrows the path character by character, which is enough for a failure message and is
        // used for nothing else.
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        // Keeps a fixture's handle open until the end of the iteration. For the sparse row it
        // stays empty, so that handle is not closed here and remains with the SparseFile object
        // for later use.
        std::optional<OpenFile> file;
        HANDLE handle = row.file ? file.emplace(path).handle : sparse.handle;
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // A new cache for each row, so that a certificate found in it can only have come from this
        // row's chain.
        CatalogCache cache;
        InitCatalogCache(&cache, CatalogCacheHooks{});
        ValidationEntry entry{};
        EXPECT_EQ(VerifyEmbeddedSignature(*api_, handle, path.c_str(), &entry, 0, &cache), row.settled);
        EXPECT_EQ(entry.trustResult, static_cast<int32_t>(row.result)) << std::hex << entry.trustResult;
        EXPECT_EQ(entry.statusFlags, row.status);
        EXPECT_EQ(entry.privilegeMask, row.mask);
        EXPECT_EQ(std::wstring(entry.signerSubject), row.subject);
        EXPECT_EQ(std::wstring(entry.signerIssuer), row.issuer);
        // Rows without an examined chain have a null signer; for them the empty subject and issuer
        // above are the proof that nobody was named.
        if (row.signer) {
            EXPECT_EQ(Bytes(entry.signerKey, entry.signerKey + 16), row.signer->Md5());
            // Each record found is a reference that must be given back with ReleaseRecord before
            // the cache is freed.
            CertificateRecord* leaf = FindCachedCertificate(&cache, row.signer->Md5().data());
            CertificateRecord* top = FindCachedCertificate(&cache, row.root->Md5().data());
            ASSERT_NE(leaf, nullptr);
            ASSERT_NE(top, nullptr);
            // The leaf record is tied to its issuer by the issuer's MD5, not by its name, which
            // the forged root shares with the build root.
            EXPECT_EQ(Bytes(leaf->issuerKey, leaf->issuerKey + 16), row.root->Md5());
            // The mask belongs to the chain as a whole, so leaf and root carry the same value:
            // both 0x9 for zov.dll, both 0 for forged-root.dll.
            EXPECT_EQ(leaf->privilegeFlags, row.mask);
            EXPECT_EQ(top->privilegeFlags, row.mask);
            ReleaseRecord(leaf);
            ReleaseRecord(top);
        }
        // Picks the root that must be absent: the build root for forged-root.dll, the forged root
        // for each other row. A match by name instead of by hash would show up here.
        const Certificate& lookalike = row.root == &forgedRoot ? root_ : forgedRoot;
        EXPECT_EQ(FindCachedCertificate(&cache, lookalike.Md5().data()), nullptr) << "a chain runs into one root only";
        FreeCatalogCache(&cache);
    }
}

TEST_F(EmbeddedSignatureTest, OutcomeRows)
{
    // Bits the step has no business with stay as they were.
    constexpr uint32_t kSeeded = kStatusVerified | 0x40;
    // Accepting adds the chain bit and keeps both seeded bits.
    constexpr uint32_t kAccepted = kSeeded | kStatusChainTrusted;
    struct Row {
        HRESULT result;
        uint32_t options;
        bool settled;
        uint32_t status;
        uint32_t mask;
    };
    // The seeds show what each outcome clears. A missing signature drops the verified bit but
    // keeps 0x40, explicit distrust clears both, and a bad digest touches neither.
    // TRUST_E_SYSTEM_ERROR settles the file as undetermined, except under kOptionStrict, where it
    // counts as not trusted and stays open.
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
    // Every row runs twice, with and without a state left behind by the provider, because the
    // signer can be examined only through that state.
    for (bool leaveState : {true, false}) {
        for (const Row& row : rows) {
            testing::ScriptedTrust script;
            script.result = row.result;
            script.leaveState = leaveState;
            script.chains = {{signer_.context, root_.context}};
            // The scripted calls find their answers through this global pointer, so it must be set
            // before the step runs and again for each new script.
            testing::Script() = &script;
            TrustApiTable api = testing::ScriptedTable(*api_);
            ValidationEntry entry{};
            entry.statusFlags = kSeeded;
            // The scripted provider answers without opening anything, so neither the handle nor
            // the path has to be real.
            bool settled = VerifyEmbeddedSignature(api, INVALID_HANDLE_VALUE, L"C:\\x.dll", &entry, row.options,
                                                   nullptr);
            SCOPED_TRACE(::testing::Message() << std::hex << row.result << " options " << row.options);
            EXPECT_EQ(settled, row.settled);
            EXPECT_EQ(entry.trustResult, static_cast<int32_t>(row.result));
            // Without a trust state nothing can be examined: an accepted row earns no privilege, and
            // only Windows' own full trust marks the chain.
            bool accepted = row.status == kAccepted;
            // Without a state, S_OK still gives kAccepted but with mask 0, while CERT_E_EXPIRED,
            // accepted just the same, stays at kSeeded.
            if (accepted && !leaveState) {
                EXPECT_EQ(entry.statusFlags, row.result == S_OK ? kAccepted : kSeeded);
                EXPECT_EQ(entry.privilegeMask, 0u);
            } else {
                EXPECT_EQ(entry.statusFlags, row.status);
                EXPECT_EQ(entry.privilegeMask, row.mask);
            }
            EXPECT_EQ(script.verifyCalls, 1u);
            // A state that was left behind has to be closed exactly once, on refusal as well as on
            // success; where there is none, no close may be issued.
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
    // The same sha256.dll is refused at 5100 and passed on at 6000, so the version makes the
    // difference. An unsigned file has no digest to refuse, and so the provider is still asked
    // about it.
    const Case cases[] = {
        {5100, L"sha256.dll", false},
        {5100, L"nested.dll", false},  // the outer signature decides
        {5100, L"sha1.dll", true},
        {5100, L"unsigned.dll", true},
        {6000, L"sha256.dll", true},
    };
    for (const Case& c : cases) {
        // Held in an optional so that the override can be lifted before the checks; if the ASSERT
        // below returns early, its destructor lifts it too.
        std::optional<ScopedOsVersionOverride> version;
        version.emplace(OsVersionOverride{c.version, 2600, 0, PROCESSOR_ARCHITECTURE_AMD64, VER_NT_WORKSTATION});
        testing::ScriptedTrust script;
        script.chains = {{signer_.context}};
        testing::Script() = &script;
        TrustApiTable api = testing::ScriptedTable(*api_);
        ValidationEntry entry{};
        // A refusal must leave kStatusNotTrusted alone, so both seeded bits have to vanish, unlike
        // the TRUST_E_NOSIGNATURE row of OutcomeRows, which keeps 0x40.
        entry.statusFlags = kStatusVerified | 0x40;
        bool settled = true;
        ASSERT_TRUE(VerifyFixture(api, c.file, &entry, &settled));
        version.reset();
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
        // Not a real handle: the scripted provider only records it, and the test compares the
        // value that arrives.
        HANDLE file = reinterpret_cast<HANDLE>(0x1234);
        VerifyEmbeddedSignature(api, file, path, &entry, options, nullptr);
        // The macro expands to a braced initialiser, so it needs a named GUID before it can be
        // compared.
        GUID verifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        EXPECT_TRUE(IsEqualGUID(script.seenAction, verifyV2));
        // 80 is the 64-bit size of WINTRUST_DATA up to dwUIContext; with the pSignatureSettings
        // pointer of newer SDKs it would be 88.
        EXPECT_EQ(script.seen.cbStruct, 80u);
        EXPECT_EQ(script.seen.dwUIChoice, static_cast<DWORD>(WTD_UI_NONE));
        EXPECT_EQ(script.seen.dwStateAction, static_cast<DWORD>(WTD_STATEACTION_VERIFY));
        EXPECT_EQ(script.seen.dwUnionChoice, static_cast<DWORD>(WTD_CHOICE_FILE));
        EXPECT_EQ(script.seenFile.cbStruct, 32u);
        EXPECT_EQ(script.seenFile.hFile, file);
        EXPECT_EQ(std::wstring(script.seenFile.pcwszFilePath), path);
        // The 0x1000 flag is expected either way; 0x10 is added only when no revocation check is
        // asked for.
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
