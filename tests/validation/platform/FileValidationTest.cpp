// The engine's decision for one file: the path rules, the embedded signature on real fixtures,
// the catalog hash and the catalog step behind it (scripted catalogs), the options that skip
// steps, and files that change during and after their check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/validation/platform/EngineTestSupport.h"
#include "validation/platform/FileValidation.h"

namespace validation {
namespace {

using testing::Bytes;
using testing::TempFile;

// A copy of a fixture under a name of the test's own.
struct FixtureCopy {
    // The member is initialised before the constructor's body runs, although it is declared below,
    // so file.path is ready when the bytes are written. Tests that overwrite a file use such a
    // copy and leave the shared fixture as it is.
    explicit FixtureCopy(const wchar_t* name)
    {
        testing::WriteWholeFile(file.path, testing::ReadWholeFile(testing::FixturePath(name)));
    }
    TempFile file{L"qv"};
};

class FileValidationTest : public testing::EngineTest {
protected:
    // The path goes in with its length in characters, without the terminator. The 7 and 9 are the
    // same for every call, so differences between results come from the path, the options and the
    // scripted state.
    BOOL Validate(const std::wstring& path, ValidationEntry* entry, uint32_t options = 0)
    {
        return ValidateFile(path.c_str(), static_cast<uint32_t>(path.size()), 7, 9, entry, options);
    }
};

TEST_F(FileValidationTest, SignedFileIsVerifiedWithoutItsCatalogHash)
{
    std::wstring path = testing::FixturePath(L"sha256.dll");
    ValidationEntry entry{};
    // A leftover value, set to show that ValidateFile does not keep what the caller's entry held:
    // the key is expected to be 0 afterwards.
    entry.fileKey = 5;
    EXPECT_TRUE(Validate(path, &entry));
    EXPECT_EQ(entry.statusFlags, kStatusVerified | kStatusChainTrusted);
    EXPECT_EQ(entry.privilegeMask, 0x9u);
    EXPECT_EQ(entry.fileKey, 0u);
    EXPECT_EQ(std::wstring(entry.path), path);
    // The embedded signature settles the matter, so the file is neither hashed for the catalogs
    // nor looked up in them.
    EXPECT_EQ(catalogs_.calcHashCalls, 0u);
    EXPECT_EQ(catalogs_.CatalogCalls(), 0u);
}

TEST_F(FileValidationTest, UnsignedFileGoesToTheCatalogsWithItsRealHash)
{
    std::wstring path = testing::FixturePath(L"unsigned.dll");
    // Computed outside the engine and used below as the hash the scripted catalog lists. An empty
    // result would make the later match meaningless, hence the assertion.
    Bytes hash = RealCatalogHash(path);
    ASSERT_FALSE(hash.empty());
    ValidationEntry entry{};
    EXPECT_FALSE(Validate(path, &entry));
    EXPECT_EQ(entry.statusFlags, kStatusNotTrusted);
    EXPECT_EQ(entry.trustResult, TRUST_E_NOSIGNATURE);
    EXPECT_EQ(catalogs_.calcHashCalls, 2u);
    // Neither subsystem lists the hash, so the search has to go through both, once each, before
    // the file is refused.
    EXPECT_EQ(catalogs_.enumCalls[0], 1u);
    EXPECT_EQ(catalogs_.enumCalls[1], 1u);

    // The catalog sits in the second subsystem, so the search must get past the empty first one.
    // Its scripted CERT_E_UNTRUSTEDROOT does not stop the file from ending verified with a trusted
    // chain.
    catalogs_.subsystems[1] = {{L"C:\\catalogs\\one.cat", CERT_E_UNTRUSTEDROOT, hash}};
    ValidationEntry listed{};
    // The same path was refused a moment ago. Success here shows that the earlier refusal is not
    // replayed once a catalog lists the file.
    EXPECT_TRUE(Validate(path, &listed));
    EXPECT_EQ(listed.statusFlags, kStatusVerified | kStatusChainTrusted);
    EXPECT_EQ(listed.privilegeMask, 0x9u);
}

TEST_F(FileValidationTest, PathRules)
{
    std::wstring signedPath = testing::FixturePath(L"sha256.dll");
    wchar_t device[MAX_PATH] = {};
    // QueryDosDeviceW takes the drive as "C:" without a trailing backslash.
    wchar_t drive[3] = {signedPath[0], L':', 0};
    ASSERT_NE(QueryDosDeviceW(drive, device, MAX_PATH), 0u);
    // What the prefix's drives map to, for the record.
    wchar_t drives[1024] = {};
    GetLogicalDriveStringsW(1023, drives);
    std::string devices;
    // The list is a run of terminated strings such as "C:\" and "D:\", closed by an empty one.
    // Each step skips the text and its terminator.
    for (const wchar_t* d = drives; *d; d += wcslen(d) + 1) {
        wchar_t letter[3] = {d[0], d[1], 0};
        wchar_t target[MAX_PATH] = {};
        QueryDosDeviceW(letter, target, MAX_PATH);
        devices += std::string(letter, letter + 2) + "=" + std::string(target, target + wcslen(target)) + " ";
    }
    RecordProperty("QueryDosDeviceW", devices);
    // Dropping the two characters of the drive keeps the backslash behind it, so "C:\a\x.dll"
    // becomes the device name followed by "\a\x.dll".
    std::wstring devicePath = std::wstring(device) + signedPath.substr(2);
    // Relies on no drive letter of the test machine being mapped to this volume number.
    std::wstring unmounted = L"\\Device\\HarddiskVolume97\\app\\x.dll";
    struct Case {
        std::wstring given;
        BOOL verified;
        uint32_t status;
        std::wstring stored;
    } cases[] = {
        {L"\"" + signedPath + L"\"", TRUE, 0x12, signedPath},
        {L"\"" + signedPath, FALSE, kStatusUndetermined, L""},
        {L"\"", FALSE, kStatusUndetermined, L""},
        {devicePath, TRUE, 0x12, signedPath},
        {L"\"" + devicePath + L"\"", TRUE, 0x12, signedPath},
        {unmounted, FALSE, 0, unmounted},
        {L"\"" + unmounted + L"\"", FALSE, 0, unmounted},
    };
    // A lone or unclosed quote ends undetermined with no stored path. A device path that no drive
    // maps to ends with status 0 instead and is stored as given, without its quotes. Paths that
    // resolve are stored in drive-letter form, whichever way they came in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        ValidationEntry entry{};
        EXPECT_EQ(Validate(c.given, &entry), c.verified);
        EXPECT_EQ(entry.statusFlags, c.status);
        EXPECT_EQ(std::wstring(entry.path), c.stored);
    }
}

TEST(ResolveFilePath, ReadsOnlyTheGivenLength)
{
    wchar_t device[MAX_PATH] = {};
    ASSERT_NE(QueryDosDeviceW(L"C:", device, MAX_PATH), 0u);
    // Built from the real mapping of C:, so the expected result is known on any machine that has
    // this drive.
    std::wstring mapped = std::wstring(device) + L"\\dir\\a.dll";
    // The length decides, not the terminator. The quoted path is 14 characters long; with 15 the
    // last one is X instead of the closing quote, and code 8 comes back. The case that appends "0"
    // to the device name guards against prefix matches: a volume 3 must not match a path on volume
    // 30.
    struct Case {
        std::wstring text;
        size_t length;
        DWORD code;
        const wchar_t* resolved;  // null: none
    } cases[] = {
        {L"C:\\dir\\a.dllXYZ", 12, 0, L"C:\\dir\\a.dll"},
        {L"\"C:\\dir\\a.dll\"XYZ", 14, 0, L"C:\\dir\\a.dll"},
        {L"\"C:\\dir\\a.dll\"XYZ", 15, 8, nullptr},
        {L"\"", 1, 8, nullptr},
        {mapped + L"XYZ", mapped.size(), 0, L"C:\\dir\\a.dll"},
        {std::wstring(device) + L"0\\a.dll", std::wstring(device).size() + 7, 0, nullptr},
        {L"\\Device\\Nowhere\\a.dll", 21, 0, nullptr},
        {L"C:", 2, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, c.length));
        std::unique_ptr<wchar_t[]> resolved;
        // A code of 0 does not promise a path. Several cases return 0 and leave the pointer null,
        // so callers have to check both.
        EXPECT_EQ(ResolveFilePath(c.text.c_str(), c.length, &resolved), c.code);
        if (c.resolved) {
            ASSERT_TRUE(resolved);
            EXPECT_EQ(std::wstring(resolved.get()), c.resolved);
        } else {
            EXPECT_FALSE(resolved);
        }
    }
}

TEST_F(FileValidationTest, ResolvedPathsOverMaxPathAreRefused)
{
    // A folder whose name brings the file's path to exactly the wanted length.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs that share a temp folder apart, and the length added in the loop
    // keeps the rounds apart.
    std::wstring base = std::wstring(temp) + L"qel-long-" + std::to_wstring(GetCurrentProcessId());
    Bytes image = testing::ReadWholeFile(testing::FixturePath(L"sha256.dll"));
    // 260 equals MAX_PATH and is the last accepted length; 261 is the first refused one.
    for (size_t length : {260u, 261u, 300u}) {
        SCOPED_TRACE(length);
        const std::wstring name = L"\\x.dll";
        std::wstring folder = base + L"-" + std::to_wstring(length);
        // Components of at most 101 characters: the host's file names are limited to 255 bytes.
        size_t need = length - folder.size() - name.size();
        // need counts the characters still missing, separators included, and each round uses 101:
        // a backslash and 100 letters. With 250 it goes to 149 and then 48, and the line below
        // adds a backslash and 47 letters. Stopping at 102 or less leaves at least 2, so the last
        // component is never empty.
        for (; need > 102; need -= 101)
            folder += L"\\" + std::wstring(100, L'd');
        folder += L"\\" + std::wstring(need - 1, L'd');
        std::wstring path = folder + name;
        // Confirms the arithmetic above, since a path one character off would test the wrong side
        // of the limit.
        ASSERT_EQ(path.size(), length);
        std::filesystem::create_directories(folder);
        testing::WriteWholeFile(path, image);
        ValidationEntry entry{};
        BOOL verified = Validate(path, &entry);
        // The path is stored in full even when its length gets the file refused.
        EXPECT_EQ(std::wstring(entry.path), path);
        if (length <= MAX_PATH) {
            EXPECT_TRUE(verified);
            EXPECT_EQ(entry.statusFlags, 0x12u);
        } else {
            EXPECT_FALSE(verified);
            EXPECT_EQ(entry.statusFlags, 0u);
            // The counter runs on through the loop. The single call comes from the 260 round, so
            // the longer paths are refused before the signature check.
            EXPECT_EQ(catalogs_.fileVerifyCalls, 1u);
        }
        // Removed from the file up, in the long form that takes paths of any length.
        DeleteFileW((L"\\\\?\\" + path).c_str());
        // RemoveDirectoryW removes only empty folders, so the walk starts at the deepest one and
        // cuts one component per step. It ends when the text is no longer than base, which leaves
        // the temp folder itself alone.
        for (std::wstring up = folder; up.size() > base.size(); up.resize(up.find_last_of(L'\\')))
            RemoveDirectoryW((L"\\\\?\\" + up).c_str());
    }
}

TEST_F(FileValidationTest, MissingFileEndsWithNothingMarked)
{
    ValidationEntry entry{};
    EXPECT_FALSE(Validate(L"C:\\no\\such\\file.dll", &entry));
    // A file that cannot be opened is not marked untrusted. The status stays 0, and the signature
    // check is not reached.
    EXPECT_EQ(entry.statusFlags, 0u);
    EXPECT_EQ(catalogs_.fileVerifyCalls, 0u);
}

TEST_F(FileValidationTest, CatalogHashErrors)
{
    std::wstring path = testing::FixturePath(L"unsigned.dll");
    struct Case {
        DWORD error;
        uint32_t status;
    } cases[] = {
        {ERROR_BAD_EXE_FORMAT, kStatusNotTrusted},
        {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)), kStatusNotTrusted},
        {ERROR_ACCESS_DENIED, kStatusNotTrusted},
    };
    // The same failure is tried as a plain Win32 code and wrapped in an HRESULT, beside an
    // unrelated error. All three have to end as not trusted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        catalogs_.calcHashError = c.error;
        ValidationEntry entry{};
        // Seeded with a non-zero mask to show that a failed validation clears it instead of
        // leaving the caller with old privileges.
        entry.privilegeMask = 0x5;
        EXPECT_FALSE(Validate(path, &entry));
        EXPECT_EQ(entry.statusFlags, c.status);
        EXPECT_EQ(entry.privilegeMask, 0u);
    }
    // Checked after the loop, so it covers all rounds: without a hash there is nothing to look up.
    EXPECT_EQ(catalogs_.CatalogCalls(), 0u);
}

TEST_F(FileValidationTest, OptionsThatSkipSteps)
{
    std::wstring signedPath = testing::FixturePath(L"sha256.dll");
    std::wstring unsignedPath = testing::FixturePath(L"unsigned.dll");
    // This entry names no hash, unlike those in the other tests, and it still verifies the
    // unsigned file further down.
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", S_OK}};

    // 0x80: the library neither opens nor hashes the file, so no catalog can be asked.
    ValidationEntry digestOnly{};
    EXPECT_TRUE(Validate(signedPath, &digestOnly, kOptionSuppliedDigestOnly));
    EXPECT_EQ(digestOnly.statusFlags, 0x12u);
    ASSERT_EQ(catalogs_.fileHandles.size(), 1u);
    // A null handle shows that the trust provider was given only the digest and no open file.
    EXPECT_EQ(catalogs_.fileHandles[0], nullptr);
    ValidationEntry unsignedDigestOnly{};
    EXPECT_FALSE(Validate(unsignedPath, &unsignedDigestOnly, kOptionSuppliedDigestOnly));
    EXPECT_EQ(unsignedDigestOnly.statusFlags, kStatusNotTrusted);
    EXPECT_EQ(catalogs_.calcHashCalls, 0u);
    EXPECT_EQ(catalogs_.CatalogCalls(), 0u);

    // 0x100 only acts on a digest the shared cache supplied, which there is none of here.
    ValidationEntry giveUp{};
    EXPECT_TRUE(Validate(unsignedPath, &giveUp, kOptionGiveUpWithoutValidCacheDigest));
    EXPECT_EQ(giveUp.statusFlags, 0x12u);
    // The only catalog check so far belongs to this run. The 0x80 run on the same unsigned file
    // failed although the same catalog was in place.
    EXPECT_EQ(catalogs_.catalogVerifyCalls, 1u);

    // 0x8: no embedded signature check; a catalog that does not verify the file leaves 0x1.
    catalogs_.subsystems[0].clear();
    // The runs above have already raised the counter, so the check below compares against this
    // value and not against zero.
    unsigned fileCalls = catalogs_.fileVerifyCalls;
    ValidationEntry policy{};
    EXPECT_FALSE(Validate(signedPath, &policy, kOptionDriverSigningPolicy));
    EXPECT_EQ(policy.statusFlags, kStatusNotTrusted);
    EXPECT_EQ(catalogs_.fileVerifyCalls, fileCalls);
}

TEST_F(FileValidationTest, ProtectedUnsignedFileEndsVerifiedAndUndetermined)
{
    // Makes the engine see every file as protected by the system, which rescues an unsigned file
    // that no catalog lists.
    Sfc().SfcIsFileProtected = testing::AlwaysProtected;
    std::wstring path = testing::FixturePath(L"unsigned.dll");
    ValidationEntry entry{};
    EXPECT_TRUE(Validate(path, &entry));
    EXPECT_EQ(entry.statusFlags, 0x40Au);
    EXPECT_EQ(entry.privilegeMask, kPrivilegeUndetermined);

    ValidationEntry strict{};
    // With the strict option the protection no longer helps: the same file ends as not trusted and
    // without privileges.
    EXPECT_FALSE(Validate(path, &strict, kOptionStrict));
    EXPECT_EQ(strict.statusFlags, kStatusNotTrusted);
    EXPECT_EQ(strict.privilegeMask, 0u);
}

TEST_F(FileValidationTest, AFileBeingWrittenIsNotJudged)
{
    FixtureCopy copy(L"sha256.dll");
    // The writer itself shares reading and writing. The validation still has to fail, because the
    // engine does not accept a file that someone holds open for writing. The status stays 0, which
    // is no verdict, rather than not trusted.
    HANDLE writer = CreateFileW(copy.file.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ValidationEntry entry{};
    EXPECT_FALSE(Validate(copy.file.path, &entry));
    EXPECT_EQ(entry.statusFlags, 0u);
    EXPECT_EQ(catalogs_.fileVerifyCalls, 0u);
    CloseHandle(writer);
}

TEST_F(FileValidationTest, NoWriterGetsInWhileTheFileIsJudged)
{
    FixtureCopy copy(L"unsigned.dll");
    Bytes hash = RealCatalogHash(copy.file.path);
    DWORD writerError = 0;
    // The last field is a callback that runs inside the engine's catalog step, while Validate is
    // still working on the file. It captures the test's locals by reference, so it must not run
    // after the test has ended.
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", S_OK, hash, [&] {
                                    // Offers every sharing mode, so a refusal can only come from
                                    // the way the engine holds the file open.
                                    HANDLE writer = CreateFileW(copy.file.path.c_str(), GENERIC_WRITE,
                                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                                nullptr, OPEN_EXISTING, 0, nullptr);
                                    writerError = writer == INVALID_HANDLE_VALUE ? GetLastError() : 0;
                                    if (writer != INVALID_HANDLE_VALUE)
                                        CloseHandle(writer);
                                }}};
    ValidationEntry entry{};
    EXPECT_TRUE(Validate(copy.file.path, &entry));
    // writerError starts at 0, so the test also fails if the callback never ran.
    EXPECT_EQ(writerError, DWORD{ERROR_SHARING_VIOLATION});
}

TEST_F(FileValidationTest, AChangedFileIsJudgedOnItsNewBytes)
{
    FixtureCopy copy(L"unsigned.dll");
    Bytes original = testing::ReadWholeFile(copy.file.path);
    Bytes hash = RealCatalogHash(copy.file.path);
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", S_OK, hash}};
    ValidationEntry first{};
    ASSERT_TRUE(Validate(copy.file.path, &first));
    ValidationEntry cached{};
    // The second answer comes from the cache: the count of catalog checks stays at 1.
    ASSERT_TRUE(Validate(copy.file.path, &cached));
    EXPECT_EQ(catalogs_.catalogVerifyCalls, 1u);

    // New bytes, a new catalog hash: the cached answer of the old one does not apply.
    Bytes changed = original;
    // One appended byte is enough to give the file another catalog hash while its path stays the
    // same. The assertion below makes sure of that before the verdict is judged.
    changed.push_back(0x5A);
    testing::WriteWholeFile(copy.file.path, changed);
    ASSERT_NE(RealCatalogHash(copy.file.path), hash);
    ValidationEntry after{};
    EXPECT_FALSE(Validate(copy.file.path, &after));
    EXPECT_EQ(after.statusFlags, kStatusNotTrusted);
    // One search for the first validation, none for the cached one and one more for the changed
    // bytes.
    EXPECT_EQ(catalogs_.enumCalls[0], 2u);

    // A signed file overwritten by an unsigned one.
    testing::WriteWholeFile(copy.file.path, testing::ReadWholeFile(testing::FixturePath(L"sha256.dll")));
    ValidationEntry signedEntry{};
    EXPECT_TRUE(Validate(copy.file.path, &signedEntry));
    testing::WriteWholeFile(copy.file.path, changed);
    // The bytes are unsigned again after a success at the same path. TRUST_E_NOSIGNATURE shows
    // that the signed file's result was not carried over.
    ValidationEntry unsignedAgain{};
    EXPECT_FALSE(Validate(copy.file.path, &unsignedAgain));
    EXPECT_EQ(unsignedAgain.trustResult, TRUST_E_NOSIGNATURE);
}

TEST_F(FileValidationTest, TheCatalogHashCoversTheWholeFileAfterTheSignatureCheck)
{
    // A file that is no PE image is hashed by reading it from the handle's position; the trust
    // provider may leave that position anywhere.
    catalogs_.moveFilePosition = true;
    TempFile text(L"qt");
    // Plain text, so the hash is taken over the raw bytes, and a wrong starting position would
    // change it.
    std::string content(5000, 'q');
    testing::WriteWholeFile(text.path, Bytes(content.begin(), content.end()));
    Bytes hash = RealCatalogHash(text.path);
    catalogs_.subsystems[0] = {{L"C:\\catalogs\\one.cat", S_OK, hash}};
    ValidationEntry entry{};
    // Succeeds only if the engine hashes all 5000 bytes. A hash from a moved position would differ
    // from the listed one, and no catalog would match.
    EXPECT_TRUE(Validate(text.path, &entry));
    EXPECT_EQ(catalogs_.fileVerifyCalls, 1u);
    EXPECT_EQ(catalogs_.catalogVerifyCalls, 1u);
}

}  // namespace
}  // namespace validation
