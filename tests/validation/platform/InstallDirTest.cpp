// The install folder of the maker's system-core product: read once per value from the 32-bit
// registry view, with the file name behind it only when it fits whole.
#include <gtest/gtest.h>

#include <string>

#include "validation/platform/PathRoutines.h"
#include "validation/platform/RegistryHelpers.h"

namespace validation {
namespace {

constexpr wchar_t kProductKey[] = L"Software\\Torvan\\Mirrow";

void SetFolder(const wchar_t* name, const wchar_t* folder)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                   static_cast<DWORD>((wcslen(folder) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

TEST(InstallDir, ReadOncePerValueAndNeverCut)
{
    ForgetInstallDirs();
    SetFolder(L"szInstallDir64", L"C:\\Program Files\\Torvan\\Mirrow");
    SetFolder(L"szInstallDir32", L"C:\\Program Files (x86)\\Torvan\\Mirrow");
    wchar_t buffer[MAX_PATH];
    ASSERT_TRUE(GetMirrowInstallDir(0, L"zkr_catcache", buffer, MAX_PATH));
    EXPECT_STREQ(buffer, L"C:\\Program Files\\Torvan\\Mirrow\\zkr_catcache");
    ASSERT_TRUE(GetMirrowInstallDir(1, nullptr, buffer, MAX_PATH));
    EXPECT_STREQ(buffer, L"C:\\Program Files (x86)\\Torvan\\Mirrow\\");

    // The first read stays for the process.
    SetFolder(L"szInstallDir64", L"D:\\Elsewhere");
    ASSERT_TRUE(GetMirrowInstallDir(0, L"x", buffer, MAX_PATH));
    EXPECT_STREQ(buffer, L"C:\\Program Files\\Torvan\\Mirrow\\x");

    // A name that does not fit whole is not handed out shortened.
    const size_t exact = wcslen(L"C:\\Program Files\\Torvan\\Mirrow\\zkr_catcache") + 1;
    EXPECT_TRUE(GetMirrowInstallDir(0, L"zkr_catcache", buffer, exact));
    EXPECT_FALSE(GetMirrowInstallDir(0, L"zkr_catcache", buffer, exact - 1));
    EXPECT_STREQ(buffer, L"");

    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kProductKey, KEY_WOW64_32KEY, 0);
    ForgetInstallDirs();
    EXPECT_FALSE(GetMirrowInstallDir(0, L"zkr_catcache", buffer, MAX_PATH));
}

}  // namespace
}  // namespace validation
