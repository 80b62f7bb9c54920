// Covers the machine's trusted list as the process-wide check uses it: installing newer lists,
// when a loaded list replaces the built-in lists, a cabinet that brings the list trusting its own
// signer, and a replacement made by another process.
#include "MachineStateSupport.h"

#include "moduletrust/BuiltInSigners.h"
#include "moduletrust/ModuleTrust.h"
#include "moduletrust/SignerCheck.h"
#include "moduletrust/TrustedList.h"
#include <qel/BuildConfig.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace trusttest;

// Writes small list files, brings them in by different routes and watches how the process-wide
// list changes the verdict on signed fixtures. ListText makes the text, Candidate stores it for
// InstallTrustedListIfNewer, and PlaceList puts it straight at the default path. CheckWithBuiltIn
// then judges a file with the built-in lists as the starting point. The loaded list is shared by
// the whole process and stays in force for later checks, so the steps of a test build on each
// other, and the fixture resets the list before and after each test.
std::string Narrow(std::wstring_view text)
{
    // Each wide character is cut to one char, which keeps the text intact only for ASCII.
    return std::string(text.begin(), text.end());
}

// Gives the first built-in root as the 40 hex digits a list's [SHA] section holds, high half of
// each byte first: 0xA7 becomes "A7".
std::string BuildRootHex()
{
    const auto& lists = ModuleTrust::GetBuiltInLists();
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (DWORD i = 0; i < 20; ++i) {
        text += kHex[lists.roots[0][i] >> 4];
        text += kHex[lists.roots[0][i] & 0xF];
    }
    return text;
}

// A signed list of the given version allowing the given names under the build root.
std::string ListText(DWORD version, const std::string& names, bool signed_ = true)
{
    // The names go in as given, so they must end in a line break, or [SHA] would run into the last
    // name. The signature is only a marker line, meant for the test's own signature check and not
    // for the real one.
    return "/* trusted publishers */\n[VER]\n" + std::to_string(version) + "\n[ORG]\n" + names + "[SHA]\n" +
           BuildRootHex() + "\n" + (signed_ ? "// SIG // QEL-TEST-SIGNED\n" : "");
}

// The signer of other-name.dll. The built-in names do not include it, so that file passes only
// when a loaded list allows it.
const std::string kOtherName = "QEL Other Code Signer\n";

// Hands over the same version and lists on each call, so when the answer for a file changes, the
// process list is the cause.
bool CheckWithBuiltIn(const std::wstring& file)
{
    const auto& lists = ModuleTrust::GetBuiltInLists();
    return ModuleTrust::CheckSignerOrTrustedList(file.c_str(), ModuleTrust::kBuiltInListVersion, lists.names,
                                                 lists.roots, lists.rootCount, lists.serials);
}

class ProcessTrustedList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test check has to be in place before any list is read, since the lists written here
        // carry no real signature.
        ModuleTrust::TrustedList::SetSignatureCheck(&TestListSignature);
        ResetProcessList();
    }
    void TearDown() override
    {
        // Reset first and restore the real check second, so no list accepted under the test check
        // is left when the real one returns.
        ResetProcessList();
        ModuleTrust::TrustedList::SetSignatureCheck(nullptr);
    }
    std::wstring Candidate(const std::string& text)
    {
        // The counter gives each candidate a file of its own, so a later one does not overwrite an
        // earlier one.
        const std::wstring path = m_folder.File(L"candidate" + std::to_wstring(++m_count) + L".js");
        WriteText(path, text);
        return path;
    }
    static void PlaceList(const std::string& text)
    {
        // Writes past the installer, so a version the installer would refuse can be placed, and
        // the process is not told that a list is there.
        const std::filesystem::path path(ModuleTrust::TrustedList::DefaultPath());
        std::filesystem::create_directories(path.parent_path());
        WriteText(path.wstring(), text);
    }

    TempFolder m_folder;
    int m_count = 0;
};

TEST_F(ProcessTrustedList, OnlyNewerListsFromVersionEightAreInstalled)
{
    ModuleTrust::TrustedList& list = ModuleTrust::TrustedList::ProcessList();
    const std::wstring path = ModuleTrust::TrustedList::DefaultPath();
    EXPECT_FALSE(ModuleTrust::InstallTrustedListIfNewer(Candidate(ListText(7, kOtherName)).c_str()));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "version 7 is never installed";
    EXPECT_FALSE(list.IsLoaded());

    ASSERT_TRUE(ModuleTrust::InstallTrustedListIfNewer(Candidate(ListText(8, kOtherName)).c_str()));
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(list.Version(), 8u);
    // Equal versions do not count as newer, so installing the same list twice changes nothing the
    // second time.
    EXPECT_FALSE(ModuleTrust::InstallTrustedListIfNewer(Candidate(ListText(8, kOtherName)).c_str()))
        << "not newer than the loaded list";
    // Version 12 is new enough, which leaves the missing signature as the reason for the refusal.
    EXPECT_FALSE(ModuleTrust::InstallTrustedListIfNewer(Candidate(ListText(12, kOtherName, false)).c_str()))
        << "an unsigned candidate";
    ASSERT_TRUE(ModuleTrust::InstallTrustedListIfNewer(Candidate(ListText(9, kOtherName)).c_str()));
    EXPECT_EQ(list.Version(), 9u);
    EXPECT_FALSE(ModuleTrust::InstallTrustedListIfNewer(m_folder.File(L"absent.js").c_str()));
    EXPECT_FALSE(ModuleTrust::InstallTrustedListIfNewer(L""));
}

TEST_F(ProcessTrustedList, ListIsLoadedWhenTheBuiltInCheckFailsAndThenAloneDecides)
{
    PlaceList(ListText(7, kOtherName));
    const std::wstring otherName = Fixture(L"other-name.dll");
    const std::wstring trusted = Fixture(L"trusted.dll");
    EXPECT_TRUE(CheckWithBuiltIn(trusted)) << "the built-in lists pass: nothing is loaded";
    EXPECT_FALSE(ModuleTrust::TrustedList::ProcessList().IsLoaded());
    // The failing check loads the list, but version 7 does not outrank the built-in lists, so this
    // answer stays a refusal. The next call finds the list loaded and uses it.
    EXPECT_FALSE(CheckWithBuiltIn(otherName)) << "a version 7 list is not newer than the built-in lists";
    ASSERT_TRUE(ModuleTrust::TrustedList::ProcessList().IsLoaded());
    EXPECT_TRUE(CheckWithBuiltIn(otherName)) << "once loaded, its lists are used";
    // The loaded list replaces the built-in names and is not added to them: it allows only the
    // other signer, so a file that passed a moment ago is refused.
    EXPECT_FALSE(CheckWithBuiltIn(trusted)) << "and only its lists";
}

TEST_F(ProcessTrustedList, NewerListHelpsTheCheckThatLoadedIt)
{
    PlaceList(ListText(8, kOtherName));
    // With version 8 the check that loads the list also uses it, so one call is enough where
    // version 7 needed two.
    EXPECT_TRUE(CheckWithBuiltIn(Fixture(L"other-name.dll")));
    EXPECT_EQ(ModuleTrust::TrustedList::ProcessList().Version(), 8u);
}

TEST_F(ProcessTrustedList, CabinetBringingItsOwnTrustIsTrustedOnTheSecondCheck)
{
    const std::wstring cabinet = Fixture(L"list.cab");
    EXPECT_FALSE(CheckWithBuiltIn(cabinet)) << "its signer is not among the built-in names";
    EXPECT_FALSE(ModuleTrust::TrustedList::ProcessList().IsLoaded());

    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    auto extractedCopies = [&] {
        int count = 0;
        // rfind with position 0 can match only at the start, so this counts files whose names
        // begin with the prefix.
        for (const auto& entry : std::filesystem::directory_iterator(temp))
            if (entry.path().filename().wstring().rfind(L"trustedjs", 0) == 0) ++count;
        return count;
    };
    // The temp folder is shared and may already hold such files, so the count is compared with
    // this one and not with zero.
    const int before = extractedCopies();

    ModuleTrust::Verifier verifier;
    // Unlike the bare check above, the verifier also installs the list the cabinet carries, and
    // the cabinet's signer is then allowed. The list outlives the call, so other-name.dll passes
    // below too.
    EXPECT_EQ(verifier.IsTrusted(cabinet.c_str()), 0u);
    EXPECT_EQ(ModuleTrust::TrustedList::ProcessList().Version(), 8u);
    EXPECT_NE(GetFileAttributesW(ModuleTrust::TrustedList::DefaultPath().c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(extractedCopies(), before) << "the extracted list is removed";
    EXPECT_EQ(verifier.IsTrusted(Fixture(L"other-name.dll").c_str()), 0u);
}

TEST_F(ProcessTrustedList, ReplacementByAnotherProcessIsSeenThroughTheChangeAtom)
{
    const std::wstring trusted = Fixture(L"trusted.dll");
    ASSERT_TRUE(ModuleTrust::InstallTrustedListIfNewer(Candidate(ListText(8, kOtherName)).c_str()));
    EXPECT_FALSE(CheckWithBuiltIn(trusted));

    // The new list names both signers. Once it is in use trusted.dll passes again, which shows
    // that version 9 is being used and not version 8.
    const std::string both = Narrow(Torvan::TVQEL::BuildConfig::kTrustedSignerNames[0]) + "\n" + kOtherName;
    const std::wstring candidate = Candidate(ListText(9, both));
    const std::wstring helper =
        std::filesystem::path(ProgramPath()).parent_path().wstring() + L"\\trust_list_helper.exe";
    // The paths are quoted because they may contain spaces. CreateProcessW may write into its
    // command line, so it gets the string's own buffer and not a constant.
    std::wstring command = L"\"" + helper + L"\" \"" + candidate + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process));
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    // Starts at 1 so that a failed query cannot pass for success. The wait above comes first
    // because a running process has no final exit code yet.
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_EQ(exitCode, 0u) << "the other process installed its list";

    EXPECT_EQ(ModuleTrust::TrustedList::ProcessList().Version(), 8u) << "nothing reloads on its own";
    // Version 8 does not allow this signer. The failure makes the check notice the replacement,
    // load version 9 and judge the file again within the same call.
    EXPECT_TRUE(CheckWithBuiltIn(trusted)) << "a failing check reloads the replaced list";
    EXPECT_EQ(ModuleTrust::TrustedList::ProcessList().Version(), 9u);
}

}  // namespace
