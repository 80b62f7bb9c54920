// Covers tvnzkra.dll's named-interface exports as a host reaches them, loaded by full path: the
// lookup's codes, a failed factory that leaves nothing counted, and the library's hold on itself
// (also from a copy under a long path) while its objects live, given up by NotComDllUnload after
// the last release.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "tests/validation/platform/LinkStandIn.h"
#include "validation/platform/DriverLinkInterfaces.h"
#include "validation/platform/ValidationControl.h"

namespace validation::testing {
namespace {

using GetInterfaceFn = DWORD(__cdecl*)(const char*, void**);
using UnloadFn = void(__cdecl*)();

std::wstring LibraryPath()
{
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    return (std::filesystem::path(module).parent_path() / L"validation" / L"tvnzkra.dll").wstring();
}

bool LibraryLoaded(const std::wstring& path = LibraryPath())
{
    return GetModuleHandleW(path.c_str()) != nullptr;
}

// What a host does to let the library go: finds it by name (a reference of its own), calls its
// NotComDllUnload and frees that reference.
void UnloadByName(const std::wstring& path = LibraryPath())
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(0, path.c_str(), &module))
        return;
    reinterpret_cast<UnloadFn>(GetProcAddress(module, "NotComDllUnload"))();
    FreeLibrary(module);
}

// The caller's own handle on the library, freed at once or at the end of the test.
class Library {
public:
    explicit Library(const std::wstring& path = LibraryPath())
        : module_(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
    {
    }
    ~Library() { Free(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool Loaded() const { return module_ != nullptr; }
    DWORD Get(const char* name, void** out) const
    {
        return reinterpret_cast<GetInterfaceFn>(GetProcAddress(module_, "NotComDllGetInterface"))(name, out);
    }
    void Free()
    {
        if (module_)
            FreeLibrary(module_);
        module_ = nullptr;
    }

private:
    HMODULE module_;
};

// A copy of the library under a path of more than 300 units in a folder of this process's own,
// removed with its folders.
class LongPathCopy {
public:
    LongPathCopy()
    {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        root_ = std::filesystem::path(temp) / (L"qel-long-library-path-" + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::path folder = root_;
        while (folder.wstring().size() < 320)
            folder /= L"a-folder-with-a-rather-long-name";
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        path_ = (folder / L"tvnzkra.dll").wstring();
        made_ = CopyFileW(LibraryPath().c_str(), path_.c_str(), FALSE) != FALSE;
    }
    ~LongPathCopy()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    LongPathCopy(const LongPathCopy&) = delete;
    LongPathCopy& operator=(const LongPathCopy&) = delete;

    bool Made() const { return made_; }
    const std::wstring& Path() const { return path_; }

private:
    std::filesystem::path root_;
    std::wstring path_;
    bool made_ = false;
};

class NamedInterfaceExport : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(LibraryLoaded()) << "each test starts without the library"; }
    void TearDown() override
    {
        UnloadByName();
        EXPECT_FALSE(LibraryLoaded()) << "left loaded by the test";
    }
};

TEST_F(NamedInterfaceExport, TheNameAndTheOutPointerAreChecked)
{
    StandInLink link;
    ASSERT_TRUE(link.Loaded());
    Library library;
    ASSERT_TRUE(library.Loaded()) << GetLastError();
    EXPECT_EQ(library.Get("ZkrValidationControl2", nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (const char* name : {"zkrvalidationcontrol2", "ZkrValidationControl2 ", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name ? name : "(null)");
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(library.Get(name, &object), static_cast<DWORD>(ERROR_INVALID_NAME));
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(NamedInterfaceExport, AFailedFactoryLeavesNoLiveObject)
{
    StandInLink link(L"vesmar-none");
    Library library;
    ASSERT_TRUE(library.Loaded());
    for (const char* name : {"ZkrValidationControl2", "ZkrValidationControl", "ZkrUtils"}) {
        SCOPED_TRACE(name);
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(library.Get(name, &object), static_cast<DWORD>(ERROR_GEN_FAILURE)) << "no driver link";
        EXPECT_EQ(object, nullptr);
    }
    // Unloading gives up the hold only when no object counts as live.
    library.Free();
    UnloadByName();
    EXPECT_FALSE(LibraryLoaded());
}

// The library's own path is read in full, and its hold on itself is taken from its own address,
// so a copy under a path longer than any fixed buffer holds itself just the same.
TEST_F(NamedInterfaceExport, AnObjectKeepsTheLibraryUntilUnloadAfterItsRelease)
{
    StandInLink link;
    LongPathCopy copy;
    ASSERT_TRUE(copy.Made());
    for (const std::wstring& path : {LibraryPath(), copy.Path()}) {
        SCOPED_TRACE(::testing::Message() << path.size() << " units");
        Library library(path);
        ASSERT_TRUE(library.Loaded()) << GetLastError();
        void* object = nullptr;
        ASSERT_EQ(library.Get("ZkrValidationControl2", &object), 0u);
        ASSERT_NE(object, nullptr);
        library.Free();
        ASSERT_TRUE(LibraryLoaded(path)) << "the object holds the library";

        auto* control = static_cast<IZkrValidationControl*>(object);
        link.QueueReply(DriverRecord({{L"C:\\a.dll", kStatusVerified, 0x8}}));
        DWORD words[2] = {};
        EXPECT_EQ(control->QueryFile(L"C:\\a.dll", 0x200, words), 0u);
        EXPECT_EQ(words[0], kStatusVerified);
        EXPECT_EQ(words[1], 0x8u);

        UnloadByName(path);
        EXPECT_TRUE(LibraryLoaded(path)) << "an object lives";
        EXPECT_EQ(control->Release(), 0u);
        EXPECT_TRUE(LibraryLoaded(path)) << "held until unloaded";
        UnloadByName(path);
        EXPECT_FALSE(LibraryLoaded(path));
    }
}

TEST_F(NamedInterfaceExport, TwoObjectsHoldTheLibraryOnce)
{
    StandInLink link;
    Library library;
    ASSERT_TRUE(library.Loaded());
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(library.Get("ZkrValidationControl2", &first), 0u);
    ASSERT_EQ(library.Get("VldTrustQuery", &second), 0u);
    library.Free();
    static_cast<IZkrValidationControl*>(first)->Release();
    static_cast<IVldTrustQuery*>(second)->Release();
    ASSERT_TRUE(LibraryLoaded());
    UnloadByName();
    EXPECT_FALSE(LibraryLoaded()) << "one unload gives up the one load of its own file";
}

}  // namespace
}  // namespace validation::testing
