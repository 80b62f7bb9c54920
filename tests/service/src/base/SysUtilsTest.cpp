// Machine facts: computer name, special folders, locale name, temporary and Windows folders,
// checked against what the system shows by other means.
#include "base/SysUtils.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// These helpers ask Windows directly through file attributes, environment variables and the
// shell's known folders, and the tests hold the answers of sysutils against them. No expected path
// or name is written down, so the tests fit differently set up machines.
bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring Environment(const wchar_t* name) {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(name, buffer, MAX_PATH);
    // On success the call returns the length without the terminator, and 0 for a missing variable.
    // For a value that doesn't fit it returns the size needed, which is at least MAX_PATH, so such
    // a value reads as empty.
    return std::wstring(buffer, length < MAX_PATH ? length : 0);
}

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::wstring result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) result = path;
    // The path is freed on failure too; freeing null does nothing.
    CoTaskMemFree(path);
    return result;
}

}  // namespace

TEST(SysUtils, ComputerNameIsTheNetBiosName) {
    const std::wstring name = sysutils::GetComputerName();
    ASSERT_FALSE(name.empty());
    EXPECT_LE(name.size(), static_cast<std::size_t>(MAX_COMPUTERNAME_LENGTH));
    // Case is ignored, since only the spelling has to agree.
    EXPECT_EQ(CompareStringOrdinal(name.c_str(), -1, Environment(L"COMPUTERNAME").c_str(), -1, TRUE), CSTR_EQUAL)
        << name;
}

TEST(SysUtils, SpecialFolders) {
    const std::wstring data = sysutils::GetSpecialFolderPath(CSIDL_COMMON_APPDATA, true);
    EXPECT_EQ(data, KnownFolder(FOLDERID_ProgramData));
    EXPECT_TRUE(IsDirectory(data)) << data;
    const std::wstring common = sysutils::GetSpecialFolderPath(CSIDL_PROGRAM_FILES_COMMON, false);
    EXPECT_EQ(common, KnownFolder(FOLDERID_ProgramFilesCommon));
    EXPECT_EQ(sysutils::GetSpecialFolderPath(0xFF, false), L"");  // no such folder
}

TEST(SysUtils, SystemLocaleName) {
    const std::wstring locale = sysutils::GetSystemLocaleName();
    ASSERT_FALSE(locale.empty());
    EXPECT_TRUE(IsValidLocaleName(locale.c_str())) << locale;
    EXPECT_NE(locale.find(L'-'), std::wstring::npos) << locale;
}

TEST(SysUtils, TemporaryAndWindowsFolders) {
    const std::wstring temp = sysutils::GetTempPath();
    ASSERT_FALSE(temp.empty());
    // A file name can be appended directly here, whereas the Windows folder below needs a
    // separator first.
    EXPECT_EQ(temp.back(), L'\\');
    EXPECT_TRUE(IsDirectory(temp)) << temp;
    const std::wstring windows = sysutils::GetWindowsDirectory();
    EXPECT_EQ(CompareStringOrdinal(windows.c_str(), -1, Environment(L"SystemRoot").c_str(), -1, TRUE), CSTR_EQUAL)
        << windows;
    EXPECT_TRUE(IsDirectory(windows + L"\\system32")) << windows;
}
