// Library loading without the search path.
#include "PathUtils.h"

#include <gtest/gtest.h>

#include <string>

TEST(PathUtils, FullPathRules) {
    struct Case { const wchar_t* path; bool accepted; };
    for (const Case& c : {Case{L"advapi32.dll", false}, Case{L"C:advapi32.dll", false},
                          Case{L"\\Windows\\System32\\advapi32.dll", false}, Case{L"C:\\Windows\\System32", false},
                          Case{L"C:\\dir\\..", false}, Case{L"C:\\Windows\\System32\\advapi32.dll", true},
                          Case{L"\\\\server\\share\\x.dll", true}, Case{L"", false}}) {
        EXPECT_EQ(Ostrel::IsFullLibraryPath(c.path), c.accepted) << c.path;
    }
    EXPECT_EQ(Ostrel::IsFullLibraryPath(nullptr), false);
}

TEST(PathUtils, LoadsOnlyBySystemFolderOrFullPath) {
    EXPECT_EQ(Ostrel::LoadLibraryFullPath(L"version.dll"), nullptr);
    HMODULE sys = Ostrel::LoadSystemLibrary(L"version.dll");
    ASSERT_NE(sys, nullptr);
    wchar_t path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(sys, path, MAX_PATH), 0u);
    HMODULE full = Ostrel::LoadLibraryFullPath(path);
    EXPECT_EQ(full, sys);
    FreeLibrary(full);
    FreeLibrary(sys);
    EXPECT_EQ(Ostrel::LoadSystemLibrary(nullptr), nullptr);
    EXPECT_EQ(Ostrel::LoadSystemLibrary(L"no-such-library.dll"), nullptr);
}
