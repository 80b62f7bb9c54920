// The path routines: NT forms, existence of an empty folder, splitting and joining as tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "validation/core/BoundedText.h"
#include "validation/platform/PathRoutines.h"

namespace validation {
namespace {

// Runs the path routines over tables of inputs and expected results, where some rows expect a
// refusal. Nt copies the allocated result of ToNtPath into a string and frees it, and writes a
// null result as "<null>" so that refusals fit into the same table. For the NT forms the drive
// lookup is replaced by FakeDevice, which makes the device names independent of the machine. That
// replacement outlives the call, so the test has to take it out again.
std::wstring Nt(const wchar_t* path)
{
    wchar_t* text = ToNtPath(path);
    std::wstring result = text ? text : L"<null>";
    FreeMemory(text);
    return result;
}

DWORD FakeDevice(const wchar_t* device, wchar_t* target, DWORD capacity)
{
    if (std::wstring(device) != L"Q:")
        return 0;
    CopyBounded(target, capacity, L"\\Device\\HarddiskVolume7");
    // The target has 23 characters; 24 counts the terminating null as well.
    return 24;
}

TEST(PathRoutines, NtPathForms)
{
    wchar_t target[MAX_PATH] = {};
    ASSERT_NE(QueryDosDeviceW(L"C:", target, MAX_PATH), 0u);
    RecordProperty("QueryDosDeviceW_C", std::string(target, target + wcslen(target)));
    // This first check uses the real lookup, so the expected text is built from what the system
    // reports for C:.
    EXPECT_EQ(Nt(L"C:\\dir\\file.dll"), std::wstring(target) + L"\\dir\\file.dll");

    SetDosDeviceLookup(FakeDevice);
    struct Case {
        const wchar_t* path;
        const wchar_t* expected;
    } cases[] = {
        {L"Q:\\dir\\file.dll", L"\\Device\\HarddiskVolume7\\dir\\file.dll"},
        {L"\\\\server\\share\\file.dll", L"\\??\\UNC\\server\\share\\file.dll"},
        {L"\\\\?\\C:\\long\\file.dll", L"\\??\\C:\\long\\file.dll"},
        {L"\\\\.\\C:\\file.dll", L"\\??\\C:\\file.dll"},
        {L"relative\\file.dll", L"\\??\\relative\\file.dll"},
        {L"\\rooted\\file.dll", L"\\rooted\\file.dll"},
        {L"R:\\no-device", L"\\??\\R:\\no-device"},
        {L"\\\\?\\x", L"<null>"},
        {L"a", L"<null>"},
        {nullptr, L"<null>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nt(c.path), c.expected) << (c.path ? c.path : L"(null)");
    // The loop uses EXPECT, which does not leave the test, so this reset is reached after a
    // mismatch too.
    SetDosDeviceLookup(nullptr);
}

TEST(PathRoutines, ExistenceOfAnEmptyFolderAndOfFiles)
{
    std::filesystem::path folder = std::filesystem::temp_directory_path() / L"qel-validation-empty-folder";
    // Does not fail when the folder is left over from an earlier run.
    std::filesystem::create_directories(folder);
    bool isFolder = false;
    EXPECT_TRUE(PathExists(folder.c_str(), &isFolder));
    EXPECT_TRUE(isFolder);
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    EXPECT_TRUE(PathExists(module, &isFolder));
    EXPECT_FALSE(isFolder);
    EXPECT_FALSE(PathExists((folder / L"missing.txt").c_str(), &isFolder));
    EXPECT_TRUE(PathExists(L"C:", &isFolder));
    EXPECT_TRUE(isFolder);
    EXPECT_TRUE(PathExists(nullptr, &isFolder)) << "the current folder";
    DWORD attributes = 0;
    EXPECT_TRUE(GetPathAttributes(folder.c_str(), &attributes));
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    std::filesystem::remove(folder);
}

TEST(PathRoutines, SplitTable)
{
    // root is the length of the root part: 2 for "C:", and 2 + 6 + 1 + 5 = 14 for \\server\share.
    // It is independent of absolute: "c:file" has a root but is relative, while \rooted has root 0
    // and is absolute. The extension starts at the last dot, except that a leading dot as in
    // ".hidden" starts none.
    struct Case {
        const wchar_t* path;
        bool ok;
        size_t root;
        bool absolute;
        const wchar_t* last;
        const wchar_t* extension;
    } cases[] = {
        {L"C:\\dir\\file.tar.gz", true, 2, true, L"file.tar.gz", L".gz"},
        {L"c:file", true, 2, false, L"file", L""},
        {L"\\\\server\\share\\dir\\a.b", true, 14, true, L"a.b", L".b"},
        {L"//server/share", true, 14, true, L"", L""},
        {L"\\\\\\share\\x", false, 0, false, nullptr, nullptr},
        {L"\\\\server", false, 0, false, nullptr, nullptr},
        {L"\\rooted\\.hidden", true, 0, true, L".hidden", L""},
        {L"relative/name.", true, 0, false, L"name.", L"."},
        {L":bad", false, 0, false, nullptr, nullptr},
        {L"C::bad", false, 0, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // No row expects 99, so a root that is not written shows up.
        size_t root = 99;
        bool absolute = false;
        const wchar_t* last = nullptr;
        const wchar_t* extension = nullptr;
        ASSERT_EQ(SplitPath(c.path, &root, &absolute, &last, &extension), c.ok) << c.path;
        if (!c.ok)
            continue;
        EXPECT_EQ(root, c.root) << c.path;
        EXPECT_EQ(absolute, c.absolute) << c.path;
        EXPECT_STREQ(last, c.last) << c.path;
        EXPECT_STREQ(extension, c.extension) << c.path;
    }
}

TEST(PathRoutines, JoinTable)
{
    // "C:\folder\" has 10 characters, which makes 300 with this name. That fits the capacity of
    // 1000 in the last row, so the refusal there comes from a limit other than the buffer.
    std::wstring long_name(290, L'n');
    // "C:\dir\file" has 11 characters and needs 12 with its null, so capacity 12 succeeds and 11
    // fails. Separators on both sides of the joint collapse into one, and an empty or null folder
    // gives the name without its leading separator.
    struct Case {
        const wchar_t* folder;
        const wchar_t* name;
        size_t capacity;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\dir", L"file", 300, L"C:\\dir\\file"},
        {L"C:\\dir\\", L"\\file", 300, L"C:\\dir\\file"},
        {L"C:/dir/", L"/file", 300, L"C:/dir/file"},
        {L"", L"\\file", 300, L"file"},
        {nullptr, L"file", 300, L"file"},
        {L"C:\\dir", L"file", 12, L"C:\\dir\\file"},
        {L"C:\\dir", L"file", 11, nullptr},
        {L"C:\\folder", long_name.c_str(), 1000, nullptr},
    };
    for (const Case& c : cases) {
        // Left uninitialised: the empty string expected after a refusal has to be written by
        // JoinPath.
        wchar_t out[1000];
        bool joined = JoinPath(c.folder, c.name, out, c.capacity);
        EXPECT_EQ(joined, c.expected != nullptr) << (c.folder ? c.folder : L"(null)") << " + " << c.name;
        if (joined)
            EXPECT_STREQ(out, c.expected);
        else
            EXPECT_STREQ(out, L"");
    }
}

}  // namespace
}  // namespace validation
