// The loader side: system-folder loads both ways, the run-time bound tables with their
// diagnostics, and the trust API table's all-or-nothing creation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validation/platform/ApiTables.h"
#include "validation/platform/SecureLoader.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {
namespace {

// Checks how libraries are loaded and their entry points bound, by placing two functions between
// the loader and Windows. RecordingLoad notes each name and flag before loading for real, and
// BindWithout hides the one entry point named in g_missing. The fixture installs both before each
// test and takes them out afterwards, so a test only sets g_missing and reads g_loads. The tests
// thus see both what was asked of Windows and what the tables keep after a failure.
struct LoadCall {
    std::wstring name;
    DWORD flags;
};

// Global because the seams are plain functions with no context argument. SetUp empties it, so the
// counts in a test start at 0.
std::vector<LoadCall> g_loads;
const char* g_missing = nullptr;

HMODULE RecordingLoad(const wchar_t* name, HANDLE file, DWORD flags)
{
    // Recorded before the load is tried, so a name that fails to load is still seen.
    g_loads.push_back({name, flags});
    return LoadLibraryExW(name, file, flags);
}

FARPROC BindWithout(HMODULE module, const char* name)
{
    // Compared by content, not by address. While a name is hidden, the name asked for must be a
    // string and not an ordinal.
    if (g_missing && std::string(name) == g_missing) {
        // Sets the error GetProcAddress would leave, because the tables report it through
        // LastError() and a test compares it.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return GetProcAddress(module, name);
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_loads.clear();
        g_missing = nullptr;
        LoaderSeams seams{BindWithout, RecordingLoad};
        SetLoaderSeams(&seams);
    }
    void TearDown() override
    {
        g_missing = nullptr;
        SetLoaderSeams(nullptr);
    }

    static std::wstring SystemFolder()
    {
        wchar_t folder[MAX_PATH];
        GetSystemDirectoryW(folder, MAX_PATH);
        return folder;
    }
};

TEST_F(LoaderTest, SystemFolderBySearchFlagOrByPath)
{
    HMODULE module = SecureLoadSystemDLL(L"cryptsp.dll");
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);
    ASSERT_EQ(g_loads.size(), 1u);
    EXPECT_EQ(g_loads[0].name, L"cryptsp.dll");
    EXPECT_EQ(g_loads[0].flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));

    // Where SetDefaultDllDirectories is missing the system folder goes into the name.
    g_missing = "SetDefaultDllDirectories";
    LoaderSeams seams{BindWithout, RecordingLoad};
    SetLoaderSeams(&seams);
    module = SecureLoadSystemDLL(L"cryptsp.dll");
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);
    ASSERT_EQ(g_loads.size(), 2u);
    EXPECT_EQ(g_loads[1].name, SystemFolder() + L"\\cryptsp.dll");
    EXPECT_EQ(g_loads[1].flags, 0u);
    // Full paths and short names stay as they are.
    for (const wchar_t* name : {L"C:\\windows\\system32\\cryptsp.dll", L"\\\\server\\x.dll", L"ab"}) {
        if (HMODULE m = SecureLoadSystemDLL(name))
            FreeLibrary(m);
        EXPECT_EQ(g_loads.back().name, name);
    }
    EXPECT_EQ(SecureLoadSystemDLL(nullptr), nullptr);
}

TEST_F(LoaderTest, DynamicTableLoadResolveAndReset)
{
    SfcApi sfc;
    EXPECT_TRUE(sfc.Load());
    EXPECT_NE(sfc.Module(), nullptr);
    EXPECT_NE(sfc.SfcIsFileProtected, nullptr);
    EXPECT_TRUE(sfc.Load()) << "a second load finds it loaded";

    // The library itself still loads and only the binding fails, so this reaches the step where an
    // already loaded module has to be given back.
    g_missing = "SfcIsFileProtected";
    SfcApi missing;
    EXPECT_FALSE(missing.Load());
    EXPECT_EQ(missing.Module(), nullptr) << "the module is freed again";
    EXPECT_EQ(missing.SfcIsFileProtected, nullptr);
    EXPECT_STREQ(missing.LastFailedName(), "SfcIsFileProtected");
    EXPECT_EQ(missing.LastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    g_missing = nullptr;

    // This table was bound a moment ago, so the failed load has old slots to clear, and they must
    // not point into the former library.
    EXPECT_FALSE(sfc.Load(L"no-such-library.dll"));
    EXPECT_EQ(sfc.SfcIsFileProtected, nullptr) << "a new name resets the slots";
    EXPECT_EQ(sfc.LastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_STREQ(sfc.ModuleName(), L"no-such-library.dll");

    // The shared trust cache is loaded by the full path its user gives.
    SharedCacheApi sharedCache;
    EXPECT_STREQ(sharedCache.ModuleName(), L"common-cache.dll");
    g_loads.clear();
    // The load is expected to fail. What counts is that exactly one name was tried, and that it
    // was the full path.
    EXPECT_FALSE(sharedCache.Load(L"C:\\Program Files\\Torvan\\SharedCache\\common-cache.dll"));
    ASSERT_EQ(g_loads.size(), 1u);
    EXPECT_EQ(g_loads[0].name, L"C:\\Program Files\\Torvan\\SharedCache\\common-cache.dll");
    EXPECT_EQ(sharedCache.SharedCacheQuery, nullptr);

    // Resolve alone loads the module without binding the rest.
    NtdllApi ntdll;
    // Resolve writes to the caller's own slot, which is why the table's NtReadFile is still null
    // until Load binds the rest.
    void* slot = nullptr;
    EXPECT_TRUE(ntdll.Resolve("RtlGetVersion", &slot));
    EXPECT_NE(slot, nullptr);
    EXPECT_EQ(ntdll.NtReadFile, nullptr);
    EXPECT_TRUE(ntdll.Load());
    EXPECT_NE(ntdll.NtReadFile, nullptr);
    EXPECT_FALSE(ntdll.Resolve("NoSuchEntryPoint", &slot));
    EXPECT_STREQ(ntdll.LastFailedName(), "NoSuchEntryPoint");
    ntdll.Reset();
    EXPECT_EQ(ntdll.NtReadFile, nullptr);
    bool kernel32Loads = false;
    // The records were last cleared before the shared cache load, so they cover everything the
    // ntdll table did. The flag is set by any recorded name that contains ntdll.
    for (const LoadCall& call : g_loads)
        kernel32Loads |= call.name.find(L"ntdll") != std::wstring::npos;
    EXPECT_FALSE(kernel32Loads) << "ntdll is taken as loaded, not loaded again";
}

TEST_F(LoaderTest, SrwDefaultsDoNothingUntilBound)
{
    Kernel32SrwApi srw;
    SRWLOCK lock = SRWLOCK_INIT;
    // A real SRW lock is not recursive, so a second exclusive acquire on one thread would hang.
    // Getting past these lines shows that the unbound slots do nothing.
    srw.AcquireSRWLockExclusive(&lock);
    srw.AcquireSRWLockExclusive(&lock);
    srw.ReleaseSRWLockExclusive(&lock);
    ASSERT_TRUE(srw.Load());
    srw.InitializeSRWLock(&lock);
    srw.AcquireSRWLockShared(&lock);
    srw.ReleaseSRWLockShared(&lock);
    srw.Reset();
    // After Reset the slot can still be called: it leads to the default again, not to null.
    srw.AcquireSRWLockExclusive(&lock);
}

TEST_F(LoaderTest, TrustTableAllOrNothing)
{
    TrustApiTable* table = CreateTrustApiTable();
    ASSERT_NE(table, nullptr);
    // Reads the table as an array of pointers. This holds only while the entry points come first
    // in the structure, in the order of kTrustTableNames.
    void** slots = reinterpret_cast<void**>(table);
    for (unsigned i = 0; i < kTrustTableEntryPoints; ++i)
        EXPECT_NE(slots[i], nullptr) << kTrustTableNames[i];
    std::wstring loaded;
    // The preloaded modules follow the first two module slots, so preload 0 is modules[2]. They
    // may be absent, so those found are noted in the test report instead of asserted.
    for (unsigned i = 0; i < kTrustTablePreloads; ++i) {
        if (table->modules[2 + i])
            loaded += std::wstring(kTrustTablePreloadNames[i]) + L" ";
    }
    RecordProperty("preloads_found", std::string(loaded.begin(), loaded.end()));
    FreeTrustApiTable(table);

    // An ncrypt.dll without NCryptFreeObject leaves nothing loaded.
    std::vector<bool> before;
    // The test process may already have some of these loaded for other reasons, so each is
    // compared with its state beforehand and not with "not loaded".
    const wchar_t* names[] = {L"wintrust.dll", L"crypt32.dll", L"ncrypt.dll", L"rsaenh.dll"};
    for (const wchar_t* name : names)
        before.push_back(GetModuleHandleW(name) != nullptr);
    g_missing = "NCryptFreeObject";
    EXPECT_EQ(CreateTrustApiTable(), nullptr);
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(GetModuleHandleW(names[i]) != nullptr, before[i]) << names[i];
    g_missing = "CertNameToStrW";
    EXPECT_EQ(CreateTrustApiTable(), nullptr);
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(GetModuleHandleW(names[i]) != nullptr, before[i]) << names[i];
}

}  // namespace
}  // namespace validation
