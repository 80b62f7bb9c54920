// The exports' work in process: the request checks, the one-file and certificate-chain records,
// the module check over real fixtures and scripted trust answers, and the calls that initialise
// the engine around themselves.
#include <gtest/gtest.h>

#include <windows.h>

#include <softpub.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/validation/RequestRecord.h"
#include "tests/validation/platform/CatalogBuilder.h"
#include "tests/validation/platform/EngineTestSupport.h"
#include "validation/platform/FileValidation.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/ProcessModules.h"
#include "validation/platform/ValidationExports.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::Certificate;

// The chain record returns this tag at offset 8, while the one-file record leaves its own tag at
// 0, so a nonzero value tells the two behaviours apart.
constexpr uint64_t kTag = 0x1122334455667788;

// The length is 64 bits wide so that -1 can stand for the path's real length while each 32-bit
// value, 0xFFFFFFFF included, can still be passed as a deliberate wrong length.
Bytes Request(const std::wstring& path, uint32_t version = 1, uint32_t options = 0, uint64_t fileKey = 0,
              int64_t length = -1)
{
    return testing::RequestRecord(path, version, options, kTag, fileKey, length);
}

// The copy lets a field be read at any byte offset, with no demand on its alignment.
uint32_t At32(const uint8_t* record, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, record + offset, 4);
    return value;
}

// This also copies, because the chain record is read as 64 bits at offset 28, which is not a
// multiple of 8.
uint64_t At64(const uint8_t* record, size_t offset)
{
    uint64_t value;
    std::memcpy(&value, record + offset, 8);
    return value;
}

// The string ends at the first NUL, so a comparison with it also shows that the entry's path is
// terminated.
std::wstring EntryPath(const ValidationEntry& entry)
{
    return std::wstring(reinterpret_cast<const wchar_t*>(entry.path));
}

// It is a global because the trust callback has a fixed signature with no room for context. The
// module check test sets it before each case.
LONG g_embeddedResult = 0;

// The embedded signature answers the scripted result with the script's chains; catalogs go on to
// the catalog script.
LONG WINAPI ScriptedEmbeddedTrust(HWND window, GUID* action, LPVOID raw)
{
    auto* data = static_cast<WINTRUST_DATA*>(raw);
    if (data->dwUnionChoice != WTD_CHOICE_FILE)
        return testing::CatalogWinVerifyTrust(window, action, raw);
    // The scripted result is put in place for the calls that ask for a verdict; the closing call
    // leaves the script's result as it stands.
    if (data->dwStateAction != WTD_STATEACTION_CLOSE)
        testing::Script()->result = g_embeddedResult;
    return testing::ScriptedWinVerifyTrust(window, action, raw);
}

// The host's engine, its catalog calls scripted and no catalog known until a test adds one.
class ValidationExportsTest : public testing::EngineTest {
protected:
    // This certificate is neither the build's signer nor its root. It serves as the second signer
    // of a catalog and as the foreign chain of the module check.
    Certificate other_{testing::FixtureCertificate(L"keys\\other.pem")};
};

// Each request goes through the reader and both exports. The path names a missing folder, so even
// an accepted request validates to FALSE; what tells accepted from refused is whether
// ValidateOneFile hands out a record. The out values start nonzero, so that a failed call must be
// seen to clear them.
TEST_F(ValidationExportsTest, RequestChecksOfBothExports)
{
    const std::wstring missing = L"C:\\qel-no-such-folder\\module.dll";
    // The path has eight characters but the length says 5, so the character at index 5 is 'f'
    // where a NUL has to be.
    auto withBadEnd = Request(L"abcdefgh", 1, 0, 0, 5);
    // The length of 3 matches the string, but its first character is already NUL, so the path is
    // empty despite a valid length.
    auto emptyPath = Request(std::wstring(L"\0bc", 3), 1, 0, 0, 3);
    struct Case {
        const char* label;
        Bytes request;
        bool accepted;
    };
    std::vector<Case> cases;
    cases.push_back({"version 1", Request(missing), true});
    cases.push_back({"version 2", Request(missing, 2), false});
    cases.push_back({"version 0", Request(missing, 0), false});
    cases.push_back({"length 0", Request(missing, 1, 0, 0, 0), false});
    cases.push_back({"empty path", emptyPath, false});
    cases.push_back({"no NUL at the length", withBadEnd, false});
    // The three characters of the drive prefix plus 1020 make 1023, the longest accepted path; one
    // more in the next case makes 1024, which is refused.
    cases.push_back({"1023 characters", Request(L"C:\\" + std::wstring(1020, L'a')), true});
    cases.push_back({"1024 characters", Request(L"C:\\" + std::wstring(1021, L'a')), false});
    cases.push_back({"length past the path", Request(missing, 1, 0, 0, 2000), false});
    for (const Case& c : cases) {
        ValidationRequest fields{};
        EXPECT_EQ(ReadValidationRequest(c.request.data(), &fields), c.accepted) << c.label;

        uint32_t privileges = 0xAA;
        uint32_t status = 0xBB;
        ValidationResultsHeader* record = nullptr;
        EXPECT_FALSE(ValidateOneFile(c.request.data(), &privileges, &status, &record, 0)) << c.label;
        EXPECT_EQ(privileges, 0u) << c.label;
        EXPECT_EQ(record != nullptr, c.accepted) << c.label << ": a record only for a readable request";
        // For a refused request the record is null here, so freeing null has to be harmless.
        FreeValidationResults(record);

        // A pointer that is not null shows that the export itself writes null when it fails.
        void* chains = reinterpret_cast<void*>(1);
        EXPECT_FALSE(ValidateAndGetCertChains(c.request.data(), &chains)) << c.label;
        EXPECT_EQ(chains, nullptr) << c.label;
    }
    ValidationRequest fields{};
    EXPECT_FALSE(ReadValidationRequest(nullptr, &fields));
    ASSERT_TRUE(ReadValidationRequest(cases[0].request.data(), &fields));
    EXPECT_EQ(fields.requestTag, kTag);
    EXPECT_EQ(fields.pathLength, missing.size());
    EXPECT_EQ(std::wstring(fields.path), missing);
}

// The record carries no size: a request that ends with its header, right before a page that
// cannot be read, shows that a refused length makes nothing past the header be read.
TEST_F(ValidationExportsTest, RefusedLengthReadsNothingPastTheHeader)
{
    // The buffer holds just the header, so the first byte of the path would already lie on the
    // unreadable page and any read of it would fault.
    const testing::BytesBeforeNoAccessPage guarded(kRequestPathOffset);
    uint8_t* request = guarded.data();
    ASSERT_NE(request, nullptr);
    // These lengths catch careless arithmetic as well as a missing limit: 0xFFFFFFFF plus one for
    // the NUL wraps to 0 in 32 bits, 0x80000000 doubled to bytes also wraps to 0, and both are
    // negative when taken as signed. 1024 is the first value over the limit.
    for (uint32_t length : {0xFFFFFFFFu, 1024u, 0x80000000u}) {
        Bytes header = Request(L"", 1, 0, 0, length);
        // Only the header is copied; the request built in ordinary memory may be longer than the
        // guarded buffer.
        std::memcpy(request, header.data(), kRequestPathOffset);
        ValidationRequest fields{};
        EXPECT_FALSE(ReadValidationRequest(request, &fields)) << length;
        uint32_t privileges = 0;
        ValidationResultsHeader* record = nullptr;
        EXPECT_FALSE(ValidateOneFile(request, &privileges, nullptr, &record, 0)) << length;
        EXPECT_EQ(record, nullptr);
        void* chains = nullptr;
        EXPECT_FALSE(ValidateAndGetCertChains(request, &chains)) << length;
        EXPECT_EQ(chains, nullptr);
    }
}

// The record's header and the two out words must repeat what the single entry says, on success and
// on failure alike. A FALSE result still hands out a record, which the caller has to free.
TEST_F(ValidationExportsTest, OneFileRecordAndOutWords)
{
    struct Case {
        std::wstring path;
        BOOL result;
        bool verified;
    };
    // The last path has 3 + 293 + 4 = 300 characters: under the request's limit of 1023, but over
    // the engine's 260. It reaches the engine and is turned down there, so a record exists with
    // nothing in its flags.
    const Case cases[] = {
        {testing::FixturePath(L"sha256.dll"), TRUE, true},
        {testing::FixturePath(L"unsigned.dll"), FALSE, false},
        // Passes the request checks; the engine takes no resolved path over 260 characters.
        {L"C:\\" + std::wstring(293, L'a') + L".dll", FALSE, false},
    };
    for (const Case& c : cases) {
        Bytes request = Request(c.path, 1, 0, 0x4242);
        uint32_t privileges = 0xAA;
        uint32_t status = 0xBB;
        ValidationResultsHeader* record = nullptr;
        EXPECT_EQ(ValidateOneFile(request.data(), &privileges, &status, &record, 0), c.result);
        ASSERT_NE(record, nullptr) << "handed out on either result";
        const ValidationEntry& entry = ResultsEntries(record)[0];
        EXPECT_EQ(record->recordKind, 0u);
        EXPECT_EQ(record->totalSize, 6272u);
        // The request carried kTag, yet this record leaves the field at 0; only the
        // certificate-chain record returns the tag.
        EXPECT_EQ(record->requestTag, 0u);
        EXPECT_EQ(record->entryCount, 1u);
        EXPECT_EQ(record->statusFlags, entry.statusFlags);
        EXPECT_EQ(record->privilegeMask, entry.privilegeMask);
        EXPECT_EQ(privileges, entry.privilegeMask);
        EXPECT_EQ(status, entry.statusFlags);
        EXPECT_EQ((entry.statusFlags & kStatusVerified) != 0, c.verified);
        // Only the overlong path has 300 characters. Its status and privileges stay 0, and the
        // path in its entry is not checked.
        if (c.path.size() == 300) {
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(privileges, 0u);
        } else {
            EXPECT_EQ(EntryPath(entry), c.path);
        }
        if (c.verified) {
            EXPECT_NE(privileges, 0u) << "the build's signer is in the test stores";
        }
        FreeValidationResults(record);
    }

    // The status word is optional; the others are not.
    Bytes request = Request(testing::FixturePath(L"sha256.dll"));
    uint32_t privileges = 0;
    ValidationResultsHeader* record = nullptr;
    EXPECT_TRUE(ValidateOneFile(request.data(), &privileges, nullptr, &record, 0));
    FreeValidationResults(record);
    // The address 8 is only compared, never followed. It must come back unchanged: a missing
    // privileges pointer is refused before the record pointer is written.
    auto* untouched = reinterpret_cast<ValidationResultsHeader*>(8);
    EXPECT_FALSE(ValidateOneFile(request.data(), nullptr, nullptr, &untouched, 0));
    EXPECT_EQ(untouched, reinterpret_cast<ValidationResultsHeader*>(8));
    EXPECT_FALSE(ValidateOneFile(request.data(), &privileges, nullptr, nullptr, 0));
    FreeValidationResults(nullptr);
}

// The request itself is readable, so unlike a file that merely fails validation, a stopped engine
// yields no record at all. The store call depends on the engine too: it fails while stopped, and
// succeeds after the start even though the stores exist by then.
TEST_F(ValidationExportsTest, NothingWithoutAnInitialisedEngine)
{
    StopEngine();
    Bytes request = Request(testing::FixturePath(L"sha256.dll"));
    uint32_t privileges = 0xAA;
    ValidationResultsHeader* record = nullptr;
    EXPECT_FALSE(ValidateOneFile(request.data(), &privileges, nullptr, &record, 0));
    EXPECT_EQ(record, nullptr);
    void* chains = nullptr;
    EXPECT_FALSE(ValidateAndGetCertChains(request.data(), &chains));
    EXPECT_EQ(chains, nullptr);
    EXPECT_FALSE(InitializeEmbeddedMemoryStores()) << "no trust table to build the stores through";
    StartEngine();
    EXPECT_TRUE(InitializeEmbeddedMemoryStores()) << "the engine built them already";
}

// A file without signers is a failure with a null result, not a record holding zero chains. A
// missing out pointer is refused as well.
TEST_F(ValidationExportsTest, UnsignedFileGivesNoChains)
{
    Bytes request = Request(testing::FixturePath(L"unsigned.dll"));
    void* chains = reinterpret_cast<void*>(1);
    EXPECT_FALSE(ValidateAndGetCertChains(request.data(), &chains));
    EXPECT_EQ(chains, nullptr);
    EXPECT_FALSE(ValidateAndGetCertChains(request.data(), nullptr));
}

// One catalog-signed file, the catalogs found through the second subsystem: each catalog that
// reaches a verdict adds one chain per signer, signer first, with its path.
TEST_F(ValidationExportsTest, CatalogChainsOfEverySigner)
{
    // The first signer has two certificates and the second has one, so each catalog gives two
    // chains of different length, and a mix-up of signers or a wrong step between chains shows.
    signers_.chains = {{signer_.context, root_.context}, {other_.context}};
    const std::wstring first = L"C:\\windows\\system32\\catroot\\{qel}\\first.cat";
    const std::wstring second = L"C:\\windows\\system32\\catroot\\{qel}\\second.cat";
    struct Case {
        const char* label;
        bool secondCatalog;
        LONG secondResult;
        uint32_t chains;
        uint32_t listFlags;
    };
    // The expected values separate two questions: whether a catalog adds chains, and whether the
    // list is flagged. Expired and untrusted-root catalogs add chains without a flag, distrusted
    // ones add chains and the flag, a missing signature adds only the flag, and a system error
    // adds neither.
    const Case cases[] = {
        {"one accepting catalog", false, 0, 2, 0},
        {"and an expired one", true, CERT_E_EXPIRED, 4, 0},
        {"and an untrusted root", true, CERT_E_UNTRUSTEDROOT, 4, 0},
        {"and a distrusted one", true, TRUST_E_EXPLICIT_DISTRUST, 4, kChainListCatalogNotAccepted},
        {"and an untrusted subject", true, TRUST_E_SUBJECT_NOT_TRUSTED, 4, kChainListCatalogNotAccepted},
        {"and a system error", true, TRUST_E_SYSTEM_ERROR, 2, 0},
        {"and one without signature", true, TRUST_E_NOSIGNATURE, 2, kChainListCatalogNotAccepted},
    };
    const std::wstring file = testing::FixturePath(L"unsigned.dll");
    for (const Case& c : cases) {
        // The assignment replaces the previous case's catalogs, so a second one from an earlier
        // case does not linger.
        catalogs_.subsystems[1] = {testing::ScriptedCatalog(first, 0)};
        if (c.secondCatalog)
            catalogs_.subsystems[1].emplace_back(second, c.secondResult);
        // The counters run on over all cases, so each case compares with its own starting values.
        const unsigned acquired[2] = {catalogs_.acquireCalls[0], catalogs_.acquireCalls[1]};
        // The same file is asked about in each case, and the counters below must still grow, so an
        // answer kept from an earlier case must not stand in for the search.
        Bytes request = Request(file, 1, kOptionNoDriverOrSharedCache);
        void* chains = nullptr;
        ASSERT_TRUE(ValidateAndGetCertChains(request.data(), &chains)) << c.label;
        ASSERT_NE(chains, nullptr);
        EXPECT_GT(catalogs_.acquireCalls[0], acquired[0]) << "both subsystems searched";
        EXPECT_GT(catalogs_.acquireCalls[1], acquired[1]);
        const auto* record = static_cast<const uint8_t*>(chains);

        // DER bytes, path bytes, 32 per chain, 12 per certificate, 56, and the entry.
        uint64_t total = 56 + sizeof(ValidationEntry);
        for (uint32_t i = 0; i < c.chains; ++i) {
            // Chains are ordered by catalog and then by signer: indexes 0 and 1 belong to the
            // first catalog, 2 and 3 to the second, and the index modulo 2 picks the signer.
            total += 32 + 2 * ((i < 2 ? first : second).size() + 1);
            for (PCCERT_CONTEXT cert : signers_.chains[i % 2])
                total += 12 + cert->cbCertEncoded;
        }

        EXPECT_EQ(At32(record, 0), kCertChainRecordKind) << c.label;
        EXPECT_EQ(At32(record, 4), total) << c.label;
        EXPECT_EQ(At64(record, 8), kTag);
        EXPECT_EQ(At64(record, 16), 0u);
        EXPECT_EQ(At32(record, 24), 1u);
        EXPECT_EQ(At64(record, 28), 0u);
        EXPECT_EQ(At32(record, 36), 1u) << "the file's entry follows";
        ValidationEntry entry;
        std::memcpy(&entry, record + 40, sizeof entry);
        EXPECT_NE(entry.statusFlags & kStatusVerified, 0u);
        EXPECT_EQ(EntryPath(entry), file);

        // The 40 bytes of header and the 6232 of the entry put the chain list at 6272. Its own 16
        // bytes hold kind, size, chain count and flags, and its size counts everything from here
        // to the record's end.
        const uint8_t* list = record + 6272;
        EXPECT_EQ(At32(list, 0), kCertChainElementKind);
        EXPECT_EQ(At32(list, 4), total - 6272);
        ASSERT_EQ(At32(list, 8), c.chains) << c.label;
        EXPECT_EQ(At32(list, 12), c.listFlags) << c.label;
        const uint8_t* chain = list + 16;
        for (uint32_t i = 0; i < c.chains; ++i) {
            const auto& expected = signers_.chains[i % 2];
            const std::wstring& path = i < 2 ? first : second;
            // The chain's size covers its 32-byte header, its certificates and its path with the
            // NUL. It is the only way to reach the next chain, since chains differ in length.
            uint32_t size = At32(chain, 4);
            EXPECT_EQ(At32(chain, 0), kCertChainElementKind);
            ASSERT_EQ(At32(chain, 8), expected.size());
            EXPECT_EQ(At32(chain, 12), kChainKindCatalog);
            EXPECT_EQ(At32(chain, 20), 2 * (path.size() + 1));
            EXPECT_EQ(At64(chain, 24), 0u);
            const uint8_t* cert = chain + 32;
            for (PCCERT_CONTEXT want : expected) {
                EXPECT_EQ(At32(cert, 0), kCertChainElementKind);
                ASSERT_EQ(At32(cert, 4), 12 + want->cbCertEncoded);
                EXPECT_EQ(At32(cert, 8), 0u);
                EXPECT_EQ(std::memcmp(cert + 12, want->pbCertEncoded, want->cbCertEncoded), 0);
                // Each certificate is stepped over by the size it states, so after the loop the
                // pointer stands at the path, which the checks below rely on.
                cert += At32(cert, 4);
            }
            EXPECT_EQ(At32(chain, 16), static_cast<uint32_t>(cert - chain)) << "the path follows the certificates";
            EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(cert)), path);
            EXPECT_EQ(size, static_cast<uint32_t>(cert - chain) + 2 * (path.size() + 1));
            chain += size;
        }
        // Adding up the stated sizes must land exactly on the end of the record; a gap or an
        // overrun in one chain would show here.
        EXPECT_EQ(chain, record + total) << "the chains fill the record";
        FreeValidationResults(chains);
    }
    EXPECT_EQ(catalogs_.adminReleases, catalogs_.acquireCalls[0] + catalogs_.acquireCalls[1])
        << "every admin context released";
}

// A catalog of the test's own in the prefix's catalog database: a file signed by nothing else
// gives one kind-2 chain, the build's signer first, with the catalog's path; the module check
// takes it too.
// A failure to get memory while the chains of a catalog are collected still gives back the
// catalog and its subsystem's admin context, and the catalog lock.
TEST_F(ValidationExportsTest, NoMemoryWhileCollectingCatalogChainsReleasesTheCatalogContexts)
{
    const std::wstring first = L"C:\\windows\\system32\\catroot\\{qel}\\first.cat";
    int verified = 0;
    // The file's own check verifies it first; the chains' verification of the catalog runs out.
    catalogs_.subsystems[0] = {testing::ScriptedCatalog(first, 0, {}, [&] {
        // The throw comes out of the scripted verification itself, while the catalog and its admin
        // context are held, so only cleanup that also runs on an exception can make the counts
        // below agree.
        if (++verified > 1)
            throw std::bad_alloc();
    })};
    catalogs_.subsystems[1] = {testing::ScriptedCatalog(first, 0)};
    Bytes request = Request(testing::FixturePath(L"unsigned.dll"), 1, kOptionNoDriverOrSharedCache);
    void* chains = reinterpret_cast<void*>(1);
    // The exception must not leave the export: the caller sees FALSE and a null pointer, as with
    // other failures.
    EXPECT_FALSE(ValidateAndGetCertChains(request.data(), &chains));
    EXPECT_EQ(chains, nullptr);
    EXPECT_GT(verified, 1) << "ran out inside the chains' catalog search";
    EXPECT_EQ(catalogs_.adminReleases, catalogs_.acquireCalls[0] + catalogs_.acquireCalls[1]);
    EXPECT_EQ(catalogs_.catalogReleases, catalogs_.catalogsHandedOut);
    // The catalog lock was left: another search enters it.
    std::thread other([&] {
        void* more = nullptr;
        // The throwing script is replaced first, so this search can succeed.
        catalogs_.subsystems[0] = {testing::ScriptedCatalog(first, 0)};
        EXPECT_TRUE(ValidateAndGetCertChains(request.data(), &more));
        FreeValidationResults(more);
    });
    other.join();
}

// Nothing is scripted here, so this test checks that the record built from real catalog calls has
// the same layout the scripted tests expect.
TEST_F(ValidationExportsTest, CatalogOfOurOwnForReal)
{
    Engine().trust = boundTable_;  // the real catalog calls throughout
    testing::TempFile file(L"qx");
    Bytes image = testing::ReadWholeFile(testing::FixturePath(L"unsigned.dll"));
    // The process id and tick count make the file's content new on each run, so its hash is found
    // only in the catalog installed below.
    std::string marker = "exports catalog " + std::to_string(GetCurrentProcessId()) + " " + std::to_string(GetTickCount64());
    image.insert(image.end(), marker.begin(), marker.end());
    testing::WriteWholeFile(file.path, image);
    testing::InstalledCatalog catalog(RealCatalogHash(file.path));
    ASSERT_TRUE(catalog.Installed()) << catalog.failure;

    Bytes request = Request(file.path);
    void* chains = nullptr;
    ASSERT_TRUE(ValidateAndGetCertChains(request.data(), &chains));
    const auto* record = static_cast<const uint8_t*>(chains);
    EXPECT_EQ(At32(record, 36), 1u);
    const uint8_t* list = record + 6272;
    ASSERT_EQ(At32(list, 8), 1u) << "one signer, no embedded chain without a driver";
    EXPECT_EQ(At32(list, 12), 0u);
    const uint8_t* chain = list + 16;
    EXPECT_EQ(At32(chain, 12), kChainKindCatalog);
    ASSERT_GE(At32(chain, 8), 1u);
    // The first certificate starts right after the chain's 32-byte header, and its size includes
    // 12 bytes of its own header.
    EXPECT_EQ(At32(chain + 32, 4), 12 + signer_.context->cbCertEncoded);
    EXPECT_EQ(std::memcmp(chain + 32 + 12, signer_.context->pbCertEncoded, signer_.context->cbCertEncoded), 0)
        << "the signer first";
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(chain + At32(chain, 16))), catalog.path);
    // With a single chain the total is the list's offset, the list's 16-byte header and that
    // chain's size.
    EXPECT_EQ(At32(record, 4), 6272 + 16 + At32(chain, 4));
    FreeValidationResults(chains);

    EXPECT_TRUE(ValidateModuleUserApp(file.path.c_str()));
}

// The embedded signature decides alone unless the answer is that there is none; only then do
// catalogs count. An untrusted root or a partial chain passes only when its certificates are in
// the stores, expired and revoked signatures and provider errors pass, and a distrusted catalog
// fails even with the build's own chain.
TEST_F(ValidationExportsTest, ModuleCheckOverScriptedAnswers)
{
    const std::vector<PCCERT_CONTEXT> build = {signer_.context, root_.context};
    const std::vector<PCCERT_CONTEXT> foreign = {other_.context};
    const std::wstring catalog = L"C:\\windows\\system32\\catroot\\{qel}\\module.cat";
    struct Case {
        const char* label;
        LONG embedded;
        LONG catalog;  // 1: no catalog holds the file
        bool buildChain;
        BOOL expected;
        // The default lets the cases that need no earlier catalog leave this field out.
        LONG earlierCatalog = 1;  // a catalog asked before it; 1: none
    };
    const Case cases[] = {
        {"trusted", 0, 1, true, TRUE},
        {"trusted, foreign chain", 0, 1, false, TRUE},
        {"self-signed", CERT_E_UNTRUSTEDROOT, 1, false, FALSE},
        {"untrusted root in the stores", CERT_E_UNTRUSTEDROOT, 1, true, TRUE},
        {"partial chain", CERT_E_CHAINING, 1, false, FALSE},
        {"partial chain in the stores", CERT_E_CHAINING, 1, true, TRUE},
        {"expired", CERT_E_EXPIRED, 1, false, TRUE},
        {"revoked", CERT_E_REVOKED, 1, false, TRUE},
        {"provider error", TRUST_E_SYSTEM_ERROR, 1, false, TRUE},
        {"no signature, no catalog", TRUST_E_NOSIGNATURE, 1, true, FALSE},
        {"catalog-signed", TRUST_E_NOSIGNATURE, 0, true, TRUE},
        {"catalog with another root", TRUST_E_NOSIGNATURE, CERT_E_UNTRUSTEDROOT, false, FALSE},
        {"catalog expired", TRUST_E_NOSIGNATURE, CERT_E_EXPIRED, false, TRUE},
        {"catalog distrusted", TRUST_E_NOSIGNATURE, TRUST_E_EXPLICIT_DISTRUST, true, FALSE},
        // Privileges left undetermined by an earlier catalog are no privilege that vouches for a root.
        {"a system error, then another root", TRUST_E_NOSIGNATURE, CERT_E_UNTRUSTEDROOT, false, FALSE,
         TRUST_E_SYSTEM_ERROR},
        {"a system error, then a trusted catalog", TRUST_E_NOSIGNATURE, 0, false, TRUE, TRUST_E_SYSTEM_ERROR},
    };
    const std::wstring file = testing::FixturePath(L"unsigned.dll");
    // Without the catalog cache, and through it: each case on a fresh engine, asked twice, so
    // that the second answer comes from what the first left in the cache.
    for (bool throughCache : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (throughCache ? ", through the cache" : ", no cache"));
            // A restart gives each case an engine that has seen nothing, so the first of its two
            // questions cannot be answered from the previous case's cache.
            StopEngine();
            StartEngine();
            table_.WinVerifyTrust = ScriptedEmbeddedTrust;
            signers_.chains = {c.buildChain ? build : foreign};
            g_embeddedResult = c.embedded;
            // The scripted catalogs belong to the fixture and outlive the engine's restart, so
            // they have to be cleared by hand.
            catalogs_.subsystems[1].clear();
            // The order of insertion matters: this catalog must be asked before the case's own, so
            // that its system error comes first.
            if (c.earlierCatalog != 1)
                catalogs_.subsystems[1].emplace_back(L"C:\\windows\\system32\\catroot\\{qel}\\earlier.cat",
                                                     c.earlierCatalog);
            if (c.catalog != 1)
                catalogs_.subsystems[1].emplace_back(catalog, c.catalog);
            // The cache is only unhooked for the two calls and put back after them, so the engine
            // has its own cache again when the next case stops it.
            CatalogCache* cache = Engine().cache;
            if (!throughCache)
                Engine().cache = nullptr;
            else
                ASSERT_NE(cache, nullptr);
            EXPECT_EQ(ValidateModuleUserApp(file.c_str()), c.expected);
            EXPECT_EQ(ValidateModuleUserApp(file.c_str()), c.expected) << "asked again";
            Engine().cache = cache;
        }
    }
}

// The file the certificate-chain export judged is the file it hashes for its catalogs: one
// swapped in under its path while the judgement runs is never read.
TEST_F(ValidationExportsTest, CertificateChainsComeFromTheFileThatWasJudged)
{
    testing::TempFile file(L"qw");
    testing::TempFile moved(L"qm");
    // MoveFileW fails when the target exists, so only the unused name is kept.
    DeleteFileW(moved.path.c_str());
    Bytes image = testing::ReadWholeFile(testing::FixturePath(L"unsigned.dll"));
    testing::WriteWholeFile(file.path, image);
    // The hash is taken before the swap, and the scripted catalog answers for this hash alone. If
    // the export hashed the file now under the path, it would find no catalog.
    const Bytes judgedHash = RealCatalogHash(file.path);
    ASSERT_FALSE(judgedHash.empty());
    Bytes other = image;
    const std::string marker = "another version";
    other.insert(other.end(), marker.begin(), marker.end());
    bool swapped = false;
    // The catalog script runs this during its verification, which happens more than once in a
    // call; the flag lets only the first one move the file. An open handle follows the moved file,
    // while opening the path again would give the new content.
    auto swap = [&] {
        if (swapped)
            return;
        swapped = true;
        ASSERT_TRUE(MoveFileW(file.path.c_str(), moved.path.c_str())) << GetLastError();
        testing::WriteWholeFile(file.path, other);
    };
    const std::wstring catalog = L"C:\\windows\\system32\\catroot\\{qel}\\judged.cat";
    catalogs_.subsystems[1] = {testing::ScriptedCatalog(catalog, 0, judgedHash, swap)};

    Bytes request = Request(file.path, 1, kOptionNoDriverOrSharedCache);
    void* chains = nullptr;
    ASSERT_TRUE(ValidateAndGetCertChains(request.data(), &chains));
    ASSERT_TRUE(swapped);
    // Without this check the test could pass with a swap that left the hash unchanged, proving
    // nothing.
    EXPECT_NE(RealCatalogHash(file.path), judgedHash) << "another file under the path";
    const auto* record = static_cast<const uint8_t*>(chains);
    ASSERT_EQ(At32(record, 36), 1u);
    const uint8_t* list = record + 6272;
    EXPECT_EQ(At32(list, 8), 1u) << "the judged file's catalog chain";
    FreeValidationResults(chains);
}

// The engine is stopped first, so each call has to start it and stop it again, whatever its
// answer. The last path has 3 + 254 + 4 = 261 characters, one over the engine's limit.
TEST_F(ValidationExportsTest, ModuleCheckOfRealFiles)
{
    StopEngine();
    const std::wstring signedFile = testing::FixturePath(L"sha256.dll");
    struct Case {
        std::wstring path;
        BOOL expected;
    };
    const Case cases[] = {
        {signedFile, TRUE},
        {testing::FixturePath(L"unsigned.dll"), FALSE},
        {testing::FixturePath(L"no-such.dll"), FALSE},
        {L"C:\\" + std::wstring(254, L'a') + L".dll", FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ValidateModuleUserApp(c.path.c_str()), c.expected) << c.path.size();
        EXPECT_FALSE(EngineInitialised()) << "initialised and cleaned up around the call";
    }
    EXPECT_FALSE(ValidateModuleUserApp(nullptr));

    // A file another handle may write is not judged: it could change under the check.
    HANDLE writer = CreateFileW(signedFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ValidateModuleUserApp(signedFile.c_str()));
    CloseHandle(writer);
    EXPECT_TRUE(ValidateModuleUserApp(signedFile.c_str()));
}

// Calls on different threads overlap, so one that finishes must not take the engine down while
// another still uses it. A cleanup that came too early would show as fewer than 8 * 4 = 32
// verified answers.
TEST_F(ValidationExportsTest, CallsInitialisingAroundThemselvesOnSeveralThreads)
{
    StopEngine();
    const std::wstring file = testing::FixturePath(L"sha256.dll");
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    std::atomic<int> waiting{kThreads};
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Each thread counts itself in and spins until all eight have arrived, so that their
            // first initialisations collide.
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                if (ValidateModuleUserApp(file.c_str()))
                    ++verified;
                // The answer is ignored; the call is here to mix a second kind of initialising
                // call into the contention.
                ValidateProcessUserApp(GetCurrentProcessId());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(verified.load(), kThreads * kRounds);
    EXPECT_FALSE(EngineInitialised()) << "the last call cleaned up";
}

// Each module of the process judged by name: verified with the given privilege, not trusted
// when its path holds the refused name, or left to the engine under a path of 349 characters
// (which it cannot judge) when its path holds the unjudged name.
struct ModuleVerdicts {
    uint32_t privilege = 0x1;
    const wchar_t* refused = nullptr;
    const wchar_t* unjudged = nullptr;
};

// The walk's callback takes no context, so the verdicts reach it through this pointer. It must be
// set before a process check that uses VerdictByName, which follows it without a null test.
ModuleVerdicts*& Verdicts()
{
    static ModuleVerdicts* verdicts = nullptr;
    return verdicts;
}

// The path is lowered before the search, so the names in the verdicts have to be in lower case.
// The unjudged name is looked for first and wins if both match.
BOOL VerdictByName(const wchar_t* path, uint32_t length, uint64_t, uint64_t, ValidationEntry* entry, uint32_t)
{
    std::wstring name(path, length);
    for (auto& c : name)
        c = static_cast<wchar_t>(towlower(c));
    if (Verdicts()->unjudged && name.find(Verdicts()->unjudged) != std::wstring::npos) {
        // The length is 3 + 342 + 4 = 349. The real engine fills the entry for it, so the walk
        // sees a genuine failure to judge rather than an imitation of one.
        const std::wstring tooLong = L"C:\\" + std::wstring(342, L'm') + L".dll";
        return ValidateFile(tooLong.c_str(), static_cast<uint32_t>(tooLong.size()), 0, 0, entry, 0);
    }
    const bool refused = Verdicts()->refused && name.find(Verdicts()->refused) != std::wstring::npos;
    entry->statusFlags = refused ? kStatusNotTrusted : kStatusVerified;
    entry->privilegeMask = refused ? 0 : Verdicts()->privilege;
    return refused ? FALSE : TRUE;
}

// The check passes only when every module verifies and the privileges they leave are not zero. The
// engine starts stopped, and each call must leave it so.
TEST_F(ValidationExportsTest, ProcessCheck)
{
    StopEngine();
    struct Case {
        const char* label;
        ModuleVerdicts verdicts;
        BOOL expected;
    };
    const Case cases[] = {
        {"every module verified with a privilege", {0x1, nullptr}, TRUE},
        {"every module verified, no privilege", {0x0, nullptr}, FALSE},
        {"one module not trusted", {0x1, L"kernel32"}, FALSE},
        // A module the engine cannot judge vouches for nothing: the others' privileges do not stand.
        {"one module the engine cannot judge", {0x1, nullptr, L"kernel32"}, FALSE},
    };
    ProcessWalkCalls calls{};
    calls.validateModule = VerdictByName;
    SetProcessWalkCalls(&calls);
    for (const Case& c : cases) {
        // The copy lives only for this round of the loop; the pointer set from it is replaced in
        // the next round and cleared after the last.
        ModuleVerdicts verdicts = c.verdicts;
        Verdicts() = &verdicts;
        EXPECT_EQ(ValidateProcessUserApp(GetCurrentProcessId()), c.expected) << c.label;
        EXPECT_FALSE(EngineInitialised()) << "initialised and cleaned up around the call";
    }
    // The walk holds a pointer to a local variable, so it is taken back before that goes out of
    // scope. This also returns the calls below to the real module check.
    SetProcessWalkCalls(nullptr);
    Verdicts() = nullptr;

    // Wine's own modules are unsigned builtins, so no real process of this machine verifies.
    EXPECT_FALSE(ValidateProcessUserApp(GetCurrentProcessId()));
    EXPECT_FALSE(ValidateProcessUserApp(0xFFFFFFF0));
}

}  // namespace
}  // namespace validation
