// Covers the update-availability check: reading and comparing dotted versions, and the answer of
// the built tvqelver.dll export for newer, equal, older and malformed versions with and without
// the file in place.
#include "InstallerTestSupport.h"

#include "installer/TvQELUpdateCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

using namespace Torvan::TVQEL::Installer;
using installertest::BinFolder;

namespace {

// Only acceptance is checked here; the comparison test below shows which numbers were read.
// 4294967295 is the largest value of 32 bits, so a field filled to the top still counts as a
// number.
TEST(DottedVersion, ReadsOnlyTextsWithFourNumbers)
{
    struct Case {
        const wchar_t* text;
        bool valid;
    } cases[] = {
        {L"3.3.122.0", true},
        {L"0.0.0.0", true},
        {L"4294967295.1.2.3", true},
        {L" 3. 3.\t122.0", true},          // blanks before a number are skipped
        {L"+3.3.122.0", true},             // so is a sign
        {L"-1.0.0.0", true},
        {L"4.0.0.0 and more text", true},  // text after the fourth number is ignored
        {L"1.2.3.4.5", true},
        {L"3.3.122", false},
        {L"3.3.122.", false},
        {L"3.3.x.0", false},
        {L"3,3,122,0", false},
        {L"", false},
        {L"v3.3.122.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.valid, ParseDottedVersion(c.text)) << c.text;
    EXPECT_FALSE(ParseDottedVersion(nullptr));
}

TEST(DottedVersion, ComparesNumbersFieldByField)
{
    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        DottedVersionComparison result;
    } cases[] = {
        {L"3.3.122.0", L"3.3.122.0", kVersionsEqual},
        {L"3.3.123.0", L"3.3.122.0", kFirstNewer},
        {L"3.3.121.99", L"3.3.122.0", kFirstOlder},
        {L"10.0.0.0", L"9.9.9.9", kFirstNewer},  // numbers, not texts
        {L"9.9.9.9", L"10.0.0.0", kFirstOlder},
        {L"3.3.122.1", L"3.3.122.0", kFirstNewer},
        {L"3.4.0.0", L"3.3.999.999", kFirstNewer},
        {L"-1.0.0.0", L"3.3.122.0", kFirstNewer},  // the sign wraps to the largest number
        {L"03.003.0122.00", L"3.3.122.0", kVersionsEqual},
        {L"3.3.122", L"3.3.122.0", kNotDottedVersion},
        {L"3.3.122.0", L"3.3.122", kNotDottedVersion},
        {L"", L"", kNotDottedVersion},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, CompareDottedVersions(c.first, c.second)) << c.first << L" vs " << c.second;
    EXPECT_EQ(kNotDottedVersion, CompareDottedVersions(nullptr, L"1.0.0.0"));
}

// Only the exact template is replaced. A trailing blank or a missing ".0" makes it an ordinary
// text, which comes back unchanged.
TEST(DottedVersion, BuiltInVersionIsTheProductVersionAndTheTemplateBecomesOneZero)
{
    // Wrapping the result in std::wstring makes EXPECT_EQ compare characters, not pointers.
    auto normalized = [](const wchar_t* text) { return std::wstring(NormalizeVersionString(text)); };
    EXPECT_EQ(L"3.3.122.0", std::wstring(BuiltInVersion()));
    EXPECT_EQ(L"1.0.0.0", normalized(L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER].0"));
    EXPECT_EQ(L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER].0 ",
              normalized(L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER].0 "));
    EXPECT_EQ(L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER]", normalized(L"[MAJORVERSION].[MINORVERSION].[BUILDNUMBER]"));
    EXPECT_EQ(L"2.0.0.0", normalized(L"2.0.0.0"));
}

using IsQELUpdateAvailableFn = int32_t (*)(const wchar_t*, const wchar_t*);

// The built library, loaded by full path as an installer would, and a file and a folder to name.
class UpdateCheckLibrary : public ::testing::Test {
protected:
    // Loads the library once for the whole suite. A failed ASSERT leaves only this function, which
    // is why SetUp looks at s_check again.
    static void SetUpTestSuite()
    {
        // With this flag the library's own dependencies are searched from its folder, which needs
        // an absolute path; BinFolder() supplies one.
        s_library = LoadLibraryExW((BinFolder() / L"tvqelver.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(nullptr, s_library) << GetLastError();
        // The compiler cannot check this cast: IsQELUpdateAvailableFn has to match the signature
        // of the export.
        s_check = reinterpret_cast<IsQELUpdateAvailableFn>(
            reinterpret_cast<void*>(GetProcAddress(s_library, "IsQELUpdateAvailable")));
        ASSERT_NE(nullptr, s_check);
    }
    static void TearDownTestSuite()
    {
        if (s_library)
            FreeLibrary(s_library);
        // Cleared so that no pointer into the unloaded library stays behind.
        s_library = nullptr;
        s_check = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test calls through a
        // null pointer.
        ASSERT_NE(nullptr, s_check);
        // Process id and test name together keep parallel runs and the tests of one run out of
        // each other's folders.
        m_folder = std::filesystem::temp_directory_path() /
                   (L"qel_updatecheck_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                    std::filesystem::path(::testing::UnitTest::GetInstance()->current_test_info()->name()).wstring());
        std::filesystem::create_directories(m_folder);
        m_file = m_folder / L"TvQELService.dll";
        // The temporary stream closes at the end of this statement, so the file is complete and no
        // longer held open when the check runs. One byte is no real library, so the cases using it
        // rest on the file being there, not on a version inside it.
        std::ofstream(m_file) << "x";
    }
    void TearDown() override
    {
        // The error_code overload reports a failure instead of throwing, so a leftover folder does
        // not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    static HMODULE s_library;
    static IsQELUpdateAvailableFn s_check;
    std::filesystem::path m_folder;
    std::filesystem::path m_file;
};
HMODULE UpdateCheckLibrary::s_library = nullptr;
IsQELUpdateAvailableFn UpdateCheckLibrary::s_check = nullptr;

TEST_F(UpdateCheckLibrary, InstallsNewerVersionsAndTheSameOneOnlyWhenTheFileIsMissing)
{
    enum class Path { ExistingFile, Folder, Missing, Null };
    struct Case {
        const wchar_t* version;
        Path path;
        int32_t install;
    } cases[] = {
        {L"3.3.123.0", Path::ExistingFile, 1},
        {L"3.3.123.0", Path::Null, 1},
        {L"4.0.0.0 build 7", Path::ExistingFile, 1},
        {L"10.0.0.0", Path::ExistingFile, 1},
        {L"3.3.121.99", Path::Missing, 0},
        {L"3.3.121.99", Path::Null, 0},
        {L"2.9.999.999", Path::Missing, 0},
        {L"3.3.122.0", Path::ExistingFile, 0},
        {L"3.3.122.0", Path::Folder, 1},
        {L"3.3.122.0", Path::Missing, 1},
        {L"3.3.122.0", Path::Null, 1},
        {L" 3.3.122.0", Path::ExistingFile, 0},
        {L"3.3.122", Path::Missing, 0},
        {L"3.3.122", Path::ExistingFile, 0},
        {L"", Path::Missing, 0},
        {L"latest", Path::Missing, 0},
    };
    // These strings own the text that the path pointers in the loop refer to, so they must outlive
    // it. The missing file lies in a folder that does exist, so only the file itself is absent.
    const std::wstring file = m_file.wstring(), folder = m_folder.wstring(),
                       missing = (m_folder / L"absent.dll").wstring();
    for (const Case& c : cases) {
        const wchar_t* path = c.path == Path::ExistingFile ? file.c_str()
                              : c.path == Path::Folder     ? folder.c_str()
                              : c.path == Path::Missing    ? missing.c_str()
                                                           : nullptr;
        EXPECT_EQ(c.install, s_check(c.version, path)) << c.version << L" with " << (path ? path : L"(null)");
    }
}

// The second call is the telling one: a null path with an equal version gives 1, so the 0 here
// comes from the null version.
TEST_F(UpdateCheckLibrary, NullVersionIsNotInstalled)
{
    EXPECT_EQ(0, s_check(nullptr, m_file.c_str()));
    EXPECT_EQ(0, s_check(nullptr, nullptr));
}

}  // namespace
