// Covers the trusted.js format (comments, signature lines, sections, versions, thumbprints), the
// lists built from it, file locks, and replacing a list file.
#include "TrustTestSupport.h"

#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/TrustedList.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace trusttest;
using Sections = std::map<std::wstring, std::vector<std::wstring>>;

// The build root's thumbprint, as a trusted list names it.
std::string BuildRootHex()
{
    // The thumbprint comes from the first built-in root, so the lists written by these tests pin
    // the same root that the product carries.
    const auto& lists = ModuleTrust::GetBuiltInLists();
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    // A SHA-1 thumbprint is 20 bytes. Each byte gives its high half first, then its low half, so
    // 0x3A becomes "3A" and the whole text has 40 digits.
    for (DWORD i = 0; i < 20; ++i) {
        text += kHex[lists.roots[0][i] >> 4];
        text += kHex[lists.roots[0][i] & 0xF];
    }
    return text;
}

// TestListSignature looks for the middle line. A list written without this block therefore counts
// as unsigned, and since the lines are comment lines they add no values to a section.
const char kSigned[] = "// SIG // Begin signature block\n// SIG // QEL-TEST-SIGNED\n// SIG // End signature block\n";

class TrustedListFile : public ::testing::Test {
protected:
    void SetUp() override { ModuleTrust::TrustedList::SetSignatureCheck(&TestListSignature); }
    void TearDown() override { ModuleTrust::TrustedList::SetSignatureCheck(nullptr); }

    // Calls that keep the default name overwrite the same file, which the reload test relies on. A
    // test that needs several files side by side passes its own names.
    std::wstring Write(const std::string& text, const wchar_t* name = L"trusted.js")
    {
        const std::wstring path = m_folder.File(name);
        WriteText(path, text);
        return path;
    }

    TempFolder m_folder;
};

TEST(TrustedListParse, SkipsCommentsAndSignatureAndTrimsHeaders)
{
    // The text mixes both line endings, blanks inside a header and around a value, and a section
    // that appears twice.
    const std::string text =
        "ignored before any section\r\n"
        "/* comment\r\n"
        "  spans lines\r\n"
        "*/\r\n"
        "[ \tVER\t ]\r\n"
        "\t 12 \r\n"
        "\r\n"
        "[ORG]\n"
        "  Torvan Test  \n"
        "// a comment\n"
        "[Other]\n"
        "x\n"
        "[ORG]\n"
        "Second Name\n"
        "// SIG // Begin signature block\n"
        "// SIG // MIIaBgYJKoZIhvcNAQcCoIIa9zCCGvMCAQExDzANBglghkgBZQMEAgEFADB3\n";
    Sections sections;
    ASSERT_TRUE(ModuleTrust::TrustedList::Parse(text, sections));
    EXPECT_EQ(sections[L"VER"], std::vector<std::wstring>({L"12"}));
    // A repeated header continues the earlier section: the second [ORG] adds its name after the
    // first one and does not replace it.
    EXPECT_EQ(sections[L"ORG"], std::vector<std::wstring>({L"Torvan Test", L"Second Name"}));
    EXPECT_EQ(sections[L"Other"], std::vector<std::wstring>({L"x"}));
    // "spans lines" sits inside the comment but does not begin with a comment mark: the format
    // skips only lines that begin with one, so it is a value of no section and is dropped.
    EXPECT_EQ(sections.size(), 3u);
}

TEST(TrustedListParse, EmptySectionNameInvalidatesTheFile)
{
    Sections sections;
    EXPECT_FALSE(ModuleTrust::TrustedList::Parse("[VER]\n8\n[ \t ]\nx\n", sections));
    // VER and its 8 were read before the blank header, yet nothing of them may remain: a refused
    // file leaves the map empty.
    EXPECT_TRUE(sections.empty());
    EXPECT_FALSE(ModuleTrust::TrustedList::Parse("[]\n", sections));
    // One character is not a header; it is a value.
    EXPECT_TRUE(ModuleTrust::TrustedList::Parse("[VER]\n[\n]\n", sections));
    EXPECT_EQ(sections[L"VER"], std::vector<std::wstring>({L"[", L"]"}));
}

TEST(TrustedListParse, BytesAreCharacters)
{
    Sections sections;
    // Each byte becomes the character of the same number, so 0xE9 turns into U+00E9. Reading the
    // text as UTF-8 would fail here, because a lone 0xE9 followed by "t" is no valid sequence.
    ASSERT_TRUE(ModuleTrust::TrustedList::Parse("[ORG]\nSoci\xE9t\xE9\n", sections));
    EXPECT_EQ(sections[L"ORG"], std::vector<std::wstring>({L"Soci\u00E9t\u00E9"}));
}

TEST_F(TrustedListFile, LoadsOnlyWellFormedSignedFiles)
{
    const std::string sha = BuildRootHex();
    struct Case {
        std::string text;
        bool loads;
        DWORD version;
        const char* why;
    };
    // Each refused row but the last is signed, so only its content can be the reason. The "G" row
    // keeps 40 characters and so tests the digits, not the length; 4294967296 is 2^32, one more
    // than a DWORD holds, and would wrap to 0.
    const Case cases[] = {
        {"[VER]\n9\n" + std::string(kSigned), true, 9, "version only"},
        {"[VER]\n9\n[SHA]\n" + sha + "\n" + kSigned, true, 9, "a 40-digit thumbprint"},
        {"[VER]\n9\n[SHA]\n" + sha.substr(1) + "\n" + kSigned, false, 0, "39 digits"},
        {"[VER]\n9\n[SHA]\n" + sha + "0\n" + kSigned, false, 0, "41 digits"},
        {"[VER]\n9\n[SHA]\n" + sha.substr(1) + "G\n" + kSigned, false, 0, "not hexadecimal"},
        {"[VER]\n9\n10\n" + std::string(kSigned), false, 0, "two versions"},
        {"[VER]\n9a\n" + std::string(kSigned), false, 0, "version not a number"},
        {"[VER]\n-9\n" + std::string(kSigned), false, 0, "negative version"},
        {"[VER]\n4294967296\n" + std::string(kSigned), false, 0, "version beyond 32 bits"},
        {"[ORG]\nA\n" + std::string(kSigned), false, 0, "no version"},
        {"[VER]\n9\n[]\n" + std::string(kSigned), false, 0, "empty section name"},
        {"[VER]\n9\n", false, 0, "not signed"},
    };
    for (const auto& c : cases) {
        // The path string is a temporary that ends with this statement, so Load can find the file
        // only if the list keeps a copy of its own.
        ModuleTrust::TrustedList list(Write(c.text).c_str());
        EXPECT_EQ(list.Load(), c.loads) << c.why;
        EXPECT_EQ(list.IsLoaded(), c.loads) << c.why;
        EXPECT_EQ(list.Version(), c.version) << c.why;
    }
    ModuleTrust::TrustedList missing(m_folder.File(L"missing.js").c_str());
    EXPECT_FALSE(missing.Load());
}

TEST_F(TrustedListFile, ListsDecideWhoIsTrusted)
{
    const std::string sha = BuildRootHex();
    const std::wstring trusted = Fixture(L"trusted.dll");
    const std::wstring otherName = Fixture(L"other-name.dll");
    const std::wstring trustedSerial = SignerSerial(trusted);
    // Narrowing character by character loses nothing, because SignerSerial yields only the digits
    // 0-9 and A-F.
    const std::string serial(trustedSerial.begin(), trustedSerial.end());
    struct Case {
        std::string body;
        bool trustsTrusted;
        bool trustsOtherName;
        const char* why;
    };
    // A missing section sets no limit, while a section that is present but empty admits nobody.
    // SER works the other way round and names certificates to refuse: both files pass under this
    // root in the second row, and the last row takes away only the one whose serial is listed.
    const Case cases[] = {
        {"[ORG]\nQEL Other Code Signer\n[SHA]\n" + sha + "\n", false, true, "only the named signer"},
        {"[SHA]\n" + sha + "\n", true, true, "no ORG section: every name"},
        {"[ORG]\n[SHA]\n" + sha + "\n", false, false, "an empty ORG section names nobody"},
        {"[ORG]\nQEL Other Code Signer\n", false, true, "no SHA section: every trusted root"},
        {"[SHA]\n00112233445566778899AABBCCDDEEFF00112233\n", false, false, "another root pinned"},
        {"[SER]\n" + serial + "\n[SHA]\n" + sha + "\n", false, true, "the trusted signer's serial denied"},
    };
    for (const auto& c : cases) {
        ModuleTrust::TrustedList list(Write("[VER]\n10\n" + c.body + kSigned).c_str());
        ASSERT_TRUE(list.Load()) << c.why;
        EXPECT_EQ(list.VerifySigner(trusted.c_str()), c.trustsTrusted) << c.why;
        EXPECT_EQ(list.VerifySigner(otherName.c_str()), c.trustsOtherName) << c.why;
        // The list has version 10. Given 9 it is used and decides as before; given 10 it is not
        // newer, so the answer is false even in rows that trust the file.
        const DWORD older = 9, same = 10;
        EXPECT_EQ(list.VerifySigner(otherName.c_str(), &older), c.trustsOtherName) << c.why;
        EXPECT_FALSE(list.VerifySigner(otherName.c_str(), &same)) << "a list is used only above the version given";
    }
    ModuleTrust::TrustedList notLoaded(m_folder.File(L"never.js").c_str());
    EXPECT_FALSE(notLoaded.VerifySigner(otherName.c_str()));
}

TEST_F(TrustedListFile, ReloadReadsTheFileAgain)
{
    const std::wstring path = Write("[VER]\n8\n" + std::string(kSigned));
    ModuleTrust::TrustedList list(path.c_str());
    ASSERT_TRUE(list.Load());
    // This overwrites the very file the list was loaded from, so Load and Reload can be told apart
    // by the version they leave: 8 from memory, 9 from disk.
    Write("[VER]\n9\n" + std::string(kSigned));
    EXPECT_TRUE(list.Load()) << "a loaded list stays as it is";
    EXPECT_EQ(list.Version(), 8u);
    ASSERT_TRUE(list.Reload());
    EXPECT_EQ(list.Version(), 9u);
    Write("[VER]\n10\n");
    EXPECT_FALSE(list.Reload()) << "an unsigned replacement is not read";
    // A failed reload does not fall back to version 9, which was loaded until then; the list ends
    // up empty.
    EXPECT_FALSE(list.IsLoaded());
}

TEST_F(TrustedListFile, ReplaceInstallsThroughATemporaryFileAndAnnounces)
{
    // Neither sub nor dir exists yet, so the first Replace has to create both levels.
    const std::wstring target = m_folder.Path() + L"\\sub\\dir\\trusted.js";
    ModuleTrust::TrustedList list(target.c_str());
    const std::wstring first = Write("[VER]\n8\n" + std::string(kSigned), L"first.js");
    ASSERT_TRUE(list.Replace(first.c_str())) << "the folder is created and the file moved in";
    EXPECT_EQ(list.Version(), 8u);
    // The change is announced by a global atom, which other processes can look up too.
    // GlobalFindAtomW returns 0 when no atom has that name.
    EXPECT_NE(GlobalFindAtomW(ModuleTrust::kListChangeAtom), 0);
    const std::wstring second = Write("[VER]\n11\n" + std::string(kSigned), L"second.js");
    ASSERT_TRUE(list.Replace(second.c_str()));
    EXPECT_EQ(list.Version(), 11u);
    EXPECT_EQ(ReadText(target), ReadText(second));
    // The temporary file beside the target must be gone once the replacement is done.
    EXPECT_EQ(GetFileAttributesW((m_folder.Path() + L"\\sub\\dir\\trusted.tmp").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(second.c_str()), INVALID_FILE_ATTRIBUTES) << "the candidate is copied, not moved";

    const std::wstring unsignedList = Write("[VER]\n12\n", L"third.js");
    // Replace reports whether the new file loads, not whether it was put in place. By the time the
    // load fails the old target is already overwritten, so version 11 is not available to return
    // to.
    EXPECT_FALSE(list.Replace(unsignedList.c_str())) << "the file is replaced, but an unsigned list does not load";
    EXPECT_FALSE(list.IsLoaded());
    EXPECT_FALSE(list.Replace(m_folder.File(L"absent.js").c_str()));
}

TEST_F(TrustedListFile, FileLocksShareOrExclude)
{
    const std::wstring path = Write("[VER]\n8\n");
    // LockFileEx ties a lock to the handle that took it, so a second handle conflicts with
    // FileLock even inside one process and one thread.
    auto tryLock = [&](bool exclusive) {
        // Full sharing keeps the open itself from being refused over sharing, so that the result
        // depends on the lock alone.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        OVERLAPPED whole{};
        // Without the fail-immediately flag this call would wait for a lock held by its own thread
        // and never return. The two MAXDWORD halves cover the whole file.
        const bool locked = LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0), 0,
                                       MAXDWORD, MAXDWORD, &whole) != FALSE;
        if (locked) UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(file);
        return locked;
    };
    {
        ModuleTrust::FileLock shared(path.c_str(), false);
        ASSERT_TRUE(shared.IsLocked());
        EXPECT_TRUE(tryLock(false));
        EXPECT_FALSE(tryLock(true));
    }
    {
        ModuleTrust::FileLock exclusive(path.c_str(), true);
        // This also shows that the shared lock ended with its block, since an exclusive lock
        // cannot be had beside it.
        ASSERT_TRUE(exclusive.IsLocked());
        EXPECT_FALSE(tryLock(false));
        exclusive.Release();
        // Release gives the lock up while the object still exists; the try after the block then
        // shows that destroying a released lock leaves nothing locked.
        EXPECT_TRUE(tryLock(true));
    }
    EXPECT_TRUE(tryLock(true));
    ModuleTrust::FileLock none(m_folder.File(L"absent.js").c_str(), true);
    EXPECT_FALSE(none.IsLocked());
}

TEST(TrustedListPath, DefaultLiesUnderCommonFilesOfTheWindowsDrive)
{
    wchar_t windows[MAX_PATH] = {};
    GetWindowsDirectoryW(windows, MAX_PATH);
    // The first three characters are the drive root: from "C:\Windows" they are "C:\", so the
    // expected path follows the drive Windows is on.
    const std::wstring expected =
        std::wstring(windows, 3) + L"Program Files\\Common Files\\Torvan\\Platform\\Core\\trusted.js";
    EXPECT_EQ(ModuleTrust::TrustedList::DefaultPath(), expected);
    EXPECT_EQ(ModuleTrust::TrustedList::ProcessList().Path(), expected);
    // Asking for the process list and its path must not load it. This holds only while nothing
    // earlier in the same process has loaded that list.
    EXPECT_FALSE(ModuleTrust::TrustedList::ProcessList().IsLoaded());
}

}  // namespace
