// The import hooks: swapping an import address table entry of a library of ours, what the two
// hooks answer, and the hooks going into and out of the loaded CRYPT32.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/validation/ValidationTestSupport.h"
#include "validation/platform/CryptHooks.h"

namespace validation {
namespace {

using QueryDwordFn = LSTATUS (*)(HKEY, const wchar_t*, DWORD*, DWORD*);
using LoadByNameFn = HMODULE (*)(const char*);

// Tests PatchImport on a small fixture library, then the two hooks' answers, then both hooks in
// the loaded CRYPT32. PatchImport looks for an import entry by the address it holds, replaces that
// address and returns the old one, or null if no entry holds it. The fixture's exports call
// through its import table, so a patched entry changes what they do. To undo a patch, a test
// searches for the hook's address and puts the real one back.
void* RealFunction(const wchar_t* module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(module), name));
}

class CryptHooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture_ = LoadLibraryExW(testing::FixturePath(L"build\\validation_import_fixture.dll").c_str(), nullptr, 0);
        ASSERT_NE(fixture_, nullptr);
        query_ = reinterpret_cast<QueryDwordFn>(GetProcAddress(fixture_, "QueryDword"));
        load_ = reinterpret_cast<LoadByNameFn>(GetProcAddress(fixture_, "LoadByName"));
        ASSERT_NE(query_, nullptr);
        ASSERT_NE(load_, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp has failed, and then the library may not be loaded.
        if (fixture_)
            FreeLibrary(fixture_);
    }

    HMODULE fixture_ = nullptr;
    QueryDwordFn query_ = nullptr;
    LoadByNameFn load_ = nullptr;
};

TEST_F(CryptHooksTest, PatchedImportsGoToTheHooksAndBack)
{
    void* regQuery = RealFunction(L"advapi32", "RegQueryValueExW");
    void* loadLibrary = RealFunction(L"kernel32", "LoadLibraryA");
    // A failure has to stop the test here, since the queries below would otherwise reach the real
    // functions.
    ASSERT_EQ(PatchImport(fixture_, regQuery, reinterpret_cast<void*>(&RootAutoUpdateHook)), regQuery);
    ASSERT_EQ(PatchImport(fixture_, loadLibrary, reinterpret_cast<void*>(&CryptnetLoadHook)), loadLibrary);

    // "RootAutoUpdate" reads as 0 whatever the key holds; other names go to the registry.
    // A key of this process's own: other cases run beside it against the same registry.
    const std::wstring path = L"Software\\QEL Test Crypt Hooks " + std::to_wstring(GetCurrentProcessId());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Both values hold 1, so a 0 read back can only come from the hook. The name is stored in
    // lower case and queried in upper case, which also shows that the hook ignores case.
    DWORD one = 1;
    RegSetValueExW(key, L"rootautoupdate", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
    RegSetValueExW(key, L"Other", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
    DWORD type = 0;
    // Neither 0 nor 1, so the checks can tell a written value from one left alone.
    DWORD value = 7;
    EXPECT_EQ(query_(key, L"ROOTAUTOUPDATE", &type, &value), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(query_(key, L"Other", &type, &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);

    // Cleared first, so that ERROR_NOT_FOUND must have been set by the refused load.
    SetLastError(0);
    EXPECT_EQ(load_("CRYPTNET.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    // Any library other than cryptnet has to pass through the hook and load normally.
    HMODULE other = load_("version.dll");
    EXPECT_NE(other, nullptr);
    if (other) {
        FreeLibrary(other);
    }

    // Back to the real entries: the registry answers again.
    EXPECT_EQ(PatchImport(fixture_, reinterpret_cast<void*>(&RootAutoUpdateHook), regQuery),
              reinterpret_cast<void*>(&RootAutoUpdateHook));
    EXPECT_EQ(PatchImport(fixture_, reinterpret_cast<void*>(&CryptnetLoadHook), loadLibrary),
              reinterpret_cast<void*>(&CryptnetLoadHook));
    // Registry value names ignore case, so this finds the value stored as "rootautoupdate" and
    // returns its real 1.
    EXPECT_EQ(query_(key, L"RootAutoUpdate", &type, &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    RegCloseKey(key);
    RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
}

TEST_F(CryptHooksTest, NoSuchImportOrNoImage)
{
    // A real function, but one that no import entry of the fixture holds, so there is nothing to
    // replace.
    void* absent = RealFunction(L"kernel32", "GetTickCount");
    EXPECT_EQ(PatchImport(fixture_, absent, reinterpret_cast<void*>(&CryptnetLoadHook)), nullptr);
    std::vector<uint8_t> notAnImage(4096, 0);
    EXPECT_EQ(PatchImport(reinterpret_cast<HMODULE>(notAnImage.data()), absent, nullptr), nullptr);
    // With the MZ mark the buffer passes for a DOS header, but its offset to the PE header is 0.
    // That leads back to the MZ bytes, where no PE signature stands.
    notAnImage[0] = 'M';
    notAnImage[1] = 'Z';
    EXPECT_EQ(PatchImport(reinterpret_cast<HMODULE>(notAnImage.data()), absent, nullptr), nullptr);
    EXPECT_EQ(PatchImport(nullptr, absent, nullptr), nullptr);
}

TEST_F(CryptHooksTest, HooksInAndOutOfCrypt32)
{
    // Holds a reference of the test's own, so the module stays loaded while its import entries are
    // examined.
    HMODULE crypt32 = LoadLibraryW(L"crypt32.dll");
    ASSERT_NE(crypt32, nullptr);
    void* loadLibrary = RealFunction(L"kernel32", "LoadLibraryA");
    void* regQuery = RealFunction(L"advapi32", "RegQueryValueExW");
    // Patching an entry onto itself tells whether CRYPT32 imports it as it is.
    bool importsLoad = PatchImport(crypt32, loadLibrary, loadLibrary) != nullptr;
    bool importsQuery = PatchImport(crypt32, regQuery, regQuery) != nullptr;
    ::testing::Test::RecordProperty("crypt32_imports_LoadLibraryA", importsLoad ? "yes" : "no");
    ::testing::Test::RecordProperty("crypt32_imports_RegQueryValueExW", importsQuery ? "yes" : "no");
    std::printf("CRYPT32 imports LoadLibraryA: %s, RegQueryValueExW: %s\n", importsLoad ? "yes" : "no",
                importsQuery ? "yes" : "no");

    // The result depends on the LoadLibraryA import alone; whether RegQueryValueExW is imported
    // does not affect it.
    EXPECT_EQ(InstallCryptHooks(), importsLoad);
    // Null in either case: the entry now holds the hook, or CRYPT32 never imported the function.
    EXPECT_EQ(PatchImport(crypt32, loadLibrary, loadLibrary), nullptr);
    EXPECT_EQ(PatchImport(crypt32, regQuery, regQuery), nullptr);
    RemoveCryptHooks();
    // After removal each entry must be back as it was found, so the answers match those taken
    // before installing.
    EXPECT_EQ(PatchImport(crypt32, loadLibrary, loadLibrary) != nullptr, importsLoad);
    EXPECT_EQ(PatchImport(crypt32, regQuery, regQuery) != nullptr, importsQuery);
    FreeLibrary(crypt32);
}

}  // namespace
}  // namespace validation
