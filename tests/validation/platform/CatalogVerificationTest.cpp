// The catalog step: its outcome table, the two catalog subsystems, the catalog database's error
// log, Windows File Protection and the catalog cache's rules, through scripted catalog calls
// (Wine keeps no catalogs) with real certificates behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/validation/platform/CatalogBuilder.h"
#include "tests/validation/platform/EngineTestSupport.h"
#include "validation/platform/CatalogVerification.h"
#include "validation/platform/FileValidation.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Catalogs;
using testing::ScriptedCatalog;

// Drives VerifyCatalogSignature against scripted catalogs and checks the return value, status
// flags, privilege mask and trust result left in a ValidationEntry. Each case fills
// catalogs_.subsystems with catalog paths and the result each one gives, calls Verify, then reads
// the counters and arguments the script recorded. Answers are cached by file hash, so cases within
// one test take different hashes unless the cache itself is under test. The last test leaves the
// script aside and validates a real file through ValidateFile and an installed catalog.
const Bytes kHash = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32,
                     0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x00, 0x11, 0x22, 0x33};
// kHash written out two digits per byte in the same order: 0x01, 0x23 becomes "0123", and 20 bytes
// give 40 digits. The two constants have to change together.
constexpr wchar_t kTag[] = L"0123456789ABCDEF1032547698BADCFE00112233";

// A hash of its own for each case, so that no case is answered by an earlier one's cache entry.
Bytes HashFor(unsigned n)
{
    Bytes hash = kHash;
    // Only the last byte varies, so hashes are distinct for n from 0 to 255. 0x33 (51) gives kHash
    // itself, which would share a cache entry with calls that use the default hash.
    hash[19] = static_cast<uint8_t>(n);
    return hash;
}
constexpr wchar_t kUserPath[] = L"C:\\users\\Public\\app.dll";

std::wstring SystemPath(const wchar_t* name)
{
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system) + L"\\" + name;
}

class CatalogVerificationTest : public testing::EngineTest {
protected:
    // The defaults describe an ordinary call: no options, the shared hash and a path outside the
    // system folder. A second call in the same test that needs a fresh answer must pass its own
    // hash.
    BOOL Verify(ValidationEntry* entry, uint32_t options = 0, const Bytes& hash = kHash,
                const wchar_t* path = kUserPath)
    {
        return VerifyCatalogSignature(path, hash.data(), static_cast<uint32_t>(hash.size()), entry, options);
    }
};

TEST_F(CatalogVerificationTest, OutcomeTable)
{
    // A row holds the scripted result and the options, then the expected return value, status and
    // mask. 0x12 is verified (0x2) plus chain trusted (0x10). Expired, untrusted-root and even
    // revoked results are accepted here with mask 0x9, while distrust, a missing signature and an
    // unknown provider are refused with 0x1. TRUST_E_FAIL is refused with no status bit. A system
    // error is left undetermined, and kOptionStrict turns the same result into a refusal.
    struct Row {
        LONG result;
        uint32_t options;
        BOOL verified;
        uint32_t status;
        uint32_t privileges;
    } rows[] = {
        {S_OK, 0, TRUE, 0x12, 0x9},
        {CERT_E_EXPIRED, 0, TRUE, 0x12, 0x9},
        {CRYPT_E_SECURITY_SETTINGS, 0, TRUE, 0x12, 0x9},
        {CERT_E_UNTRUSTEDROOT, 0, TRUE, 0x12, 0x9},
        {CERT_E_CHAINING, 0, TRUE, 0x12, 0x9},
        {CERT_E_REVOKED, 0, TRUE, 0x12, 0x9},
        {CERT_E_REVOCATION_FAILURE, 0, TRUE, 0x12, 0x9},
        {TRUST_E_EXPLICIT_DISTRUST, 0, FALSE, 0x1, 0},
        {TRUST_E_SUBJECT_NOT_TRUSTED, 0, FALSE, 0x1, 0},
        {TRUST_E_NOSIGNATURE, 0, FALSE, 0x1, 0},
        {TRUST_E_PROVIDER_UNKNOWN, 0, FALSE, 0x1, 0},
        {TRUST_E_SYSTEM_ERROR, 0, TRUE, 0x108, kPrivilegeUndetermined},
        {TRUST_E_SYSTEM_ERROR, kOptionStrict, FALSE, 0x1, 0},
        {TRUST_E_FAIL, 0, FALSE, 0, 0},
        {S_OK, kOptionRevocationWholeChain, TRUE, 0x12, 0x9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.result << " options " << row.options);
        catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", row.result}};
        // The counters run on through the whole test, so each row is checked by difference: one
        // verify call and one matching close.
        unsigned verifies = catalogs_.catalogVerifyCalls;
        unsigned closes = catalogs_.catalogCloseCalls;
        ValidationEntry entry{};
        // The verify count doubles as the hash number. It grows by one per row, from 0 on the
        // first to 14 on the last, so no row repeats a hash.
        EXPECT_EQ(Verify(&entry, row.options, HashFor(verifies)), row.verified);
        EXPECT_EQ(entry.statusFlags, row.status);
        EXPECT_EQ(entry.privilegeMask, row.privileges);
        // The raw result is kept even where the file is accepted: the CERT_E_EXPIRED row returns
        // TRUE and still reports CERT_E_EXPIRED.
        EXPECT_EQ(entry.trustResult, row.result);
        EXPECT_EQ(catalogs_.catalogVerifyCalls, verifies + 1);
        EXPECT_EQ(catalogs_.catalogCloseCalls, closes + 1);
        // Revocation checking is requested only in the last row, the one whose options carry
        // kOptionRevocationWholeChain.
        EXPECT_EQ(signers_.seen.fdwRevocationChecks,
                  row.options & kOptionRevocationWholeChain ? DWORD{WTD_REVOKE_WHOLECHAIN} : DWORD{WTD_REVOKE_NONE});
    }
    // Read after the loop, so this covers the last row only: its verification was given no path
    // for the member file.
    EXPECT_FALSE(catalogs_.memberPathGiven.back());
    EXPECT_EQ(catalogs_.verifiedCatalogs.back(), L"C:\\catalogs\\one.cat");
}

TEST_F(CatalogVerificationTest, AcceptedChainOutsideTheStoresKeepsOnlyTheVerifiedBit)
{
    testing::Certificate other(testing::FixtureCertificate(L"keys\\other.pem"));
    // Replaces the fixture's chain with a single certificate. The untrusted-root result is still
    // accepted, but where OutcomeTable gets 0x12 and mask 0x9 for it, this chain earns neither the
    // chain-trusted bit nor a privilege.
    signers_.chains = {{other.context}};
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", CERT_E_UNTRUSTEDROOT}};
    ValidationEntry entry{};
    EXPECT_TRUE(Verify(&entry));
    EXPECT_EQ(entry.statusFlags, kStatusVerified);
    EXPECT_EQ(entry.privilegeMask, 0u);
    EXPECT_EQ(std::wstring(entry.signerSubject), L"CN=QEL Validation Other Signer");
}

TEST_F(CatalogVerificationTest, TheMemberTagIsTheHashInUpperCaseHex)
{
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", S_OK}};
    ValidationEntry entry{};
    EXPECT_TRUE(Verify(&entry));
    // Must stop the test on failure, because the next line indexes the first tag.
    ASSERT_EQ(catalogs_.memberTags.size(), 1u);
    EXPECT_EQ(catalogs_.memberTags[0], kTag);
    // The macro is a braced initializer, so it needs a variable before it can be passed to
    // IsEqualGUID.
    GUID generic = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_TRUE(IsEqualGUID(catalogs_.catalogActions[0], generic));
    EXPECT_EQ(signers_.seen.dwUnionChoice, DWORD{WTD_CHOICE_CATALOG});
    // Both flags are expected on an ordinary call: no revocation check, and URL retrieval from the
    // local cache only, so verifying a file does not wait for the network.
    EXPECT_EQ(signers_.seen.dwProvFlags, DWORD{WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL});
}

TEST_F(CatalogVerificationTest, BothSubsystemsAreSearchedAndEveryContextReleased)
{
    // No catalog is scripted, so the search runs through both subsystems and ends without a
    // verdict: FALSE with no status bit, not even the not-trusted one.
    ValidationEntry entry{};
    EXPECT_FALSE(Verify(&entry));
    EXPECT_EQ(entry.statusFlags, 0u);
    EXPECT_EQ(catalogs_.acquireCalls[0], 1u);
    EXPECT_EQ(catalogs_.acquireCalls[1], 1u);
    EXPECT_EQ(catalogs_.enumCalls[0], 1u);
    EXPECT_EQ(catalogs_.enumCalls[1], 1u);
    // One release for each of the two admin contexts acquired above.
    EXPECT_EQ(catalogs_.adminReleases, 2u);

    // A subsystem without an admin context is passed over; the other still answers.
    catalogs_.acquireFails[0] = true;
    catalogs_.subsystems[1] = {{L"C:\\catalogs\\second.cat", S_OK}};
    ValidationEntry second{};
    // A new hash keeps this call apart from the one above, which used kHash.
    EXPECT_TRUE(Verify(&second, 0, HashFor(1)));
    EXPECT_EQ(second.statusFlags, 0x12u);
    EXPECT_EQ(catalogs_.verifiedCatalogs.back(), L"C:\\catalogs\\second.cat");
    // The first call found no catalog and the second found one, so a single catalog context was
    // handed out and given back.
    EXPECT_EQ(catalogs_.catalogReleases, 1u);
}

TEST_F(CatalogVerificationTest, ALaterCatalogOverridesAnEarlierRejection)
{
    // The first catalog rejects, the second verifies despite being expired, and the third would
    // verify too but is never reached.
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\a.cat", TRUST_E_EXPLICIT_DISTRUST},
                               {L"C:\\catalogs\\b.cat", CERT_E_EXPIRED},
                               {L"C:\\catalogs\\c.cat", S_OK}};
    ValidationEntry entry{};
    EXPECT_TRUE(Verify(&entry));
    EXPECT_EQ(entry.statusFlags, 0x12u);
    EXPECT_EQ(entry.privilegeMask, 0x9u);
    // Enumeration stops at the catalog that verified the file; the second subsystem is not asked.
    EXPECT_EQ(catalogs_.verifiedCatalogs, (std::vector<std::wstring>{L"C:\\catalogs\\a.cat", L"C:\\catalogs\\b.cat"}));
    EXPECT_EQ(catalogs_.acquireCalls[1], 0u);
    // Two of the three catalogs were opened, so there are two closes and two releases, the
    // rejecting catalog included.
    EXPECT_EQ(catalogs_.catalogCloseCalls, 2u);
    EXPECT_EQ(catalogs_.catalogReleases, 2u);

    // A rejection in the first subsystem, a verifying catalog in the second.
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\a.cat", TRUST_E_SUBJECT_NOT_TRUSTED}};
    catalogs_.subsystems[1] = {{L"C:\\catalogs\\d.cat", S_OK}};
    ValidationEntry second{};
    EXPECT_TRUE(Verify(&second, 0, HashFor(1)));
    EXPECT_EQ(second.statusFlags, 0x12u);
}

TEST_F(CatalogVerificationTest, AChangedCatalogErrorLogLeavesTheAnswerUndetermined)
{
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    std::filesystem::path folder = std::filesystem::path(windows) / L"System32" / L"CatRoot2";
    std::filesystem::create_directories(folder);
    std::wstring log = (folder / L"dberr.txt").wstring();
    // Remembered before anything is appended, so that the clean-up at the end deletes the log only
    // if this test created it.
    bool logExisted = std::filesystem::exists(folder / L"dberr.txt");
    // Runs in the middle of the catalog search, so the log differs between its start and its end.
    // OPEN_ALWAYS creates a missing log and FILE_APPEND_DATA adds one byte to an existing one;
    // either way the file changes. The lambda holds log by reference, so log has to outlive the
    // Verify calls below.
    catalogs_.whileEnumerating = [&log] {
        HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(file, "x", 1, &written, nullptr);
        CloseHandle(file);
    };
    ValidationEntry entry{};
    // No catalog is scripted, so the changed log alone turns the FALSE of an unknown file into
    // TRUE with an undetermined mask.
    EXPECT_TRUE(Verify(&entry));
    EXPECT_EQ(entry.statusFlags, kStatusCatalogChanged | kStatusUndetermined);
    EXPECT_EQ(entry.privilegeMask, kPrivilegeUndetermined);

    ValidationEntry strict{};
    // Under kOptionStrict the same change gives a refusal: not trusted, and no privilege.
    EXPECT_FALSE(Verify(&strict, kOptionStrict, HashFor(1)));
    EXPECT_EQ(strict.statusFlags, kStatusNotTrusted);
    EXPECT_EQ(strict.privilegeMask, 0u);

    // A found catalog makes the log irrelevant.
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\a.cat", TRUST_E_EXPLICIT_DISTRUST}};
    ValidationEntry found{};
    EXPECT_FALSE(Verify(&found, 0, HashFor(2)));
    EXPECT_EQ(found.statusFlags, kStatusNotTrusted);
    if (!logExisted)
        DeleteFileW(log.c_str());
}

TEST_F(CatalogVerificationTest, AProtectedFileIsUndeterminedUnlessStrict)
{
    // The query is replaced through the Sfc() table, so every file counts as protected until the
    // pointer is cleared near the end of the test.
    Sfc().SfcIsFileProtected = testing::AlwaysProtected;
    ValidationEntry entry{};
    EXPECT_TRUE(Verify(&entry));
    EXPECT_EQ(entry.statusFlags, kStatusProtectedFile | kStatusNotTrusted | kStatusUndetermined);
    EXPECT_EQ(entry.privilegeMask, kPrivilegeUndetermined);

    // After a rejecting catalog too.
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\a.cat", TRUST_E_EXPLICIT_DISTRUST}};
    ValidationEntry rejected{};
    EXPECT_TRUE(Verify(&rejected, 0, HashFor(1)));
    // 0x409 is the same set of bits as in the first case: protected file, not trusted and
    // undetermined. The explicit distrust does not win over the protection.
    EXPECT_EQ(rejected.statusFlags, 0x409u);

    ValidationEntry strict{};
    EXPECT_FALSE(Verify(&strict, kOptionStrict, HashFor(2)));
    EXPECT_EQ(strict.statusFlags, kStatusNotTrusted);
    EXPECT_EQ(strict.privilegeMask, 0u);

    // A verified file is not asked about.
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\b.cat", S_OK}};
    ValidationEntry verified{};
    EXPECT_TRUE(Verify(&verified, 0, HashFor(3)));
    EXPECT_EQ(verified.statusFlags, 0x12u);

    // Without the entry point no file is protected.
    Sfc().SfcIsFileProtected = nullptr;
    catalogs_.subsystems[0].clear();
    ValidationEntry unbound{};
    // Again no catalog is found, but now nothing marks the file as protected, so it ends as an
    // unknown file: FALSE and no status bits.
    EXPECT_FALSE(Verify(&unbound, 0, HashFor(4)));
    EXPECT_EQ(unbound.statusFlags, 0u);
}

TEST_F(CatalogVerificationTest, ACachedAnswerNeedsNoCatalogCall)
{
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", S_OK}};
    ValidationEntry first{};
    ASSERT_TRUE(Verify(&first));
    // Taken after the first call has filled the cache. The second call uses the same hash and must
    // leave this total unchanged.
    unsigned calls = catalogs_.CatalogCalls();

    ValidationEntry second{};
    EXPECT_TRUE(Verify(&second));
    EXPECT_EQ(catalogs_.CatalogCalls(), calls);
    EXPECT_EQ(catalogs_.catalogVerifyCalls, 1u);
    EXPECT_EQ(second.privilegeMask, 0x9u);
    // A cached answer carries the chain-trusted bit alone, while a fresh one has 0x12. Callers
    // cannot rely on the verified bit here, only on the return value and the mask, which is still
    // 0x9.
    EXPECT_EQ(second.statusFlags, kStatusChainTrusted);
    EXPECT_EQ(std::wstring(second.signerSubject), L"CN=QEL Test Code Signer");
    EXPECT_EQ(std::wstring(second.signerIssuer), std::wstring(first.signerIssuer));
    // The signer key is 16 bytes long and equals the MD5 of the signer's certificate, also when it
    // comes from the cache.
    EXPECT_EQ(Bytes(second.signerKey, second.signerKey + 16), signer_.Md5());

    // An undetermined answer is never cached.
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\two.cat", TRUST_E_SYSTEM_ERROR}};
    for (int i = 0; i < 2; ++i) {
        ValidationEntry undetermined{};
        EXPECT_TRUE(Verify(&undetermined, 0, HashFor(1)));
    }
    // One call for the first file and two for the undetermined one, which was asked about again
    // although its hash had not changed.
    EXPECT_EQ(catalogs_.catalogVerifyCalls, 3u);
}

TEST_F(CatalogVerificationTest, ARejectionUnderTheSystemFolderIsAskedAgain)
{
    // The signer's record comes into the cache with an accepted file.
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", S_OK, HashFor(1)},
                               {L"C:\\catalogs\\two.cat", TRUST_E_EXPLICIT_DISTRUST, HashFor(2)}};
    // The third field ties each catalog to one hash, so one.cat answers only for HashFor(1) and
    // two.cat only for HashFor(2).
    ValidationEntry accepted{};
    ASSERT_TRUE(Verify(&accepted, 0, HashFor(1)));
    std::wstring system = SystemPath(L"app.dll");
    // Both paths use the same hash. The single call expected for the second path therefore shows
    // two things: the system-folder rounds left no answer it could use, and its own first round
    // did.
    for (const wchar_t* path : {system.c_str(), kUserPath}) {
        SCOPED_TRACE(path);
        unsigned before = catalogs_.catalogVerifyCalls;
        for (int i = 0; i < 2; ++i) {
            ValidationEntry entry{};
            // The entry goes in already naming the accepted signer, the one whose record is in the
            // cache.
            std::memcpy(entry.signerKey, accepted.signerKey, sizeof entry.signerKey);
            EXPECT_FALSE(Verify(&entry, 0, HashFor(2), path));
            EXPECT_EQ(entry.statusFlags & kStatusVerified, 0u);
        }
        // Asked both times under the system folder, once elsewhere.
        EXPECT_EQ(catalogs_.catalogVerifyCalls - before, path == kUserPath ? 1u : 2u);
    }
}

TEST_F(CatalogVerificationTest, DriverSigningPolicyBypassesTheCacheAndTheSecondSubsystem)
{
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", S_OK}};
    catalogs_.subsystems[1] = {{L"C:\\catalogs\\two.cat", S_OK}};
    for (int i = 0; i < 2; ++i) {
        ValidationEntry entry{};
        // Both rounds use the same hash, and each must reach the catalogs: two verify calls, where
        // an ordinary repeat would make one.
        EXPECT_TRUE(Verify(&entry, kOptionDriverSigningPolicy));
        // The policy takes a chain Windows fully trusts as it is.
        EXPECT_EQ(entry.privilegeMask, 1u);
    }
    EXPECT_EQ(catalogs_.catalogVerifyCalls, 2u);
    GUID driver = DRIVER_ACTION_VERIFY;
    EXPECT_TRUE(IsEqualGUID(catalogs_.catalogActions[0], driver));
    // Nothing was cached: the next ordinary call asks the catalogs.
    ValidationEntry ordinary{};
    EXPECT_TRUE(Verify(&ordinary));
    EXPECT_EQ(catalogs_.catalogVerifyCalls, 3u);
    // And what is cached is not read under the policy.
    ValidationEntry policy{};
    EXPECT_TRUE(Verify(&policy, kOptionDriverSigningPolicy));
    EXPECT_EQ(catalogs_.catalogVerifyCalls, 4u);

    // Only the first subsystem is searched.
    catalogs_.subsystems[0].clear();
    ValidationEntry missing{};
    EXPECT_FALSE(Verify(&missing, kOptionDriverSigningPolicy, HashFor(1)));
    EXPECT_EQ(catalogs_.acquireCalls[1], 0u);
    EXPECT_EQ(catalogs_.catalogVerifyCalls, 4u);
}

// Wine's catalog database takes a catalog of ours, finds a file in it by its hash and verifies the
// catalog's signature: a file signed by nothing but that catalog is verified for real.
TEST(CatalogOfOurOwn, VerifiesACatalogOnlySignedFile)
{
    size_t size = 0;
    // A local object handed over by address, so it must live until SetEngineSources(nullptr) at
    // the end of the test.
    EngineSources sources;
    sources.storeTable = TestStoreTable(&size);
    sources.storeTableSize = size;
    sources.cacheFile = L"C:\\no\\catalog\\cache";
    SetEngineSources(&sources);
    ASSERT_TRUE(InitializeEngine(nullptr, nullptr));

    // The unsigned fixture with bytes of this run behind it, so that no other case's file has
    // its catalog hash.
    testing::TempFile file(L"qc");
    Bytes image = testing::ReadWholeFile(testing::FixturePath(L"unsigned.dll"));
    std::string marker = "catalog only " + std::to_string(GetCurrentProcessId()) + " " + std::to_string(GetTickCount64());
    image.insert(image.end(), marker.begin(), marker.end());
    testing::WriteWholeFile(file.path, image);
    // Opened without write sharing, so the handle must be closed before the file is rewritten
    // further down.
    HANDLE handle = CreateFileW(file.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::unique_ptr<uint8_t[]> hash;
    DWORD hashLength = 0;
    ASSERT_TRUE(CalcCatalogHash(*Engine().trust, handle, &hash, &hashLength));
    CloseHandle(handle);
    // The catalog is built around this one hash and lives to the end of the test, so it is still
    // installed when the changed file is checked.
    testing::InstalledCatalog catalog(Bytes(hash.get(), hash.get() + hashLength));
    ASSERT_TRUE(catalog.Installed()) << catalog.failure;

    ValidationEntry entry{};
    EXPECT_TRUE(ValidateFile(file.path.c_str(), static_cast<uint32_t>(file.path.size()), 0, 0, &entry, 0));
    EXPECT_EQ(entry.trustResult, 0);
    EXPECT_EQ(entry.statusFlags, kStatusVerified | kStatusChainTrusted);
    EXPECT_EQ(entry.privilegeMask, 0x9u);
    EXPECT_EQ(std::wstring(entry.signerSubject), L"CN=QEL Test Code Signer");

    // The same file with one more byte is in no catalog.
    image.push_back(0);
    testing::WriteWholeFile(file.path, image);
    ValidationEntry changed{};
    EXPECT_FALSE(ValidateFile(file.path.c_str(), static_cast<uint32_t>(file.path.size()), 0, 0, &changed, 0));
    EXPECT_EQ(changed.statusFlags, kStatusNotTrusted);

    // The engine is shut down before its sources are withdrawn.
    CleanupEngine();
    SetEngineSources(nullptr);
}

}  // namespace
}  // namespace validation
