// The engine's life: what initialisation binds and builds, a second Init, an Init that fails
// part-way and leaves nothing behind, Cleanup, and the counted holds of calls that initialise
// around themselves on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/validation/platform/TestStoreTable.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/CryptHooks.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/SecureLoader.h"

namespace validation {
namespace {

// The loader's view of the engine: entry points that can be made to fail, and the trust tables
// created (each loads wintrust.dll once).
std::atomic<int> g_wintrustLoads{0};
const char* g_missingEntry = nullptr;

FARPROC BindOrFail(HMODULE module, const char* name)
{
    if (g_missingEntry && std::strcmp(name, g_missingEntry) == 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return GetProcAddress(module, name);
}

HMODULE CountingLoad(const wchar_t* name, HANDLE file, DWORD flags)
{
    std::wstring text(name);
    if (text.size() >= 12 && _wcsicmp(text.c_str() + text.size() - 12, L"wintrust.dll") == 0)
        ++g_wintrustLoads;
    return LoadLibraryExW(name, file, flags);
}

// Whether an import of CRYPT32 still leads to one of the library's hooks.
bool CryptHookInPlace()
{
    HMODULE crypt32 = GetModuleHandleW(L"crypt32.dll");
    if (!crypt32)
        return false;
    for (void* hook : {reinterpret_cast<void*>(&CryptnetLoadHook), reinterpret_cast<void*>(&RootAutoUpdateHook)}) {
        if (PatchImport(crypt32, hook, hook))
            return true;
    }
    return false;
}

class LocalEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        size_t size = 0;
        sources_.storeTable = TestStoreTable(&size);
        sources_.storeTableSize = size;
        sources_.cacheFile = L"C:\\no\\catalog\\cache";
        SetEngineSources(&sources_);
        LoaderSeams seams{BindOrFail, CountingLoad};
        SetLoaderSeams(&seams);
        g_wintrustLoads = 0;
        // Bound afresh, so that a missing entry point shows.
        Sfc().Reset();
    }
    void TearDown() override
    {
        CleanupEngine();
        SetLoaderSeams(nullptr);
        SetEngineSources(nullptr);
        g_missingEntry = nullptr;
    }

    static void ExpectNothingLeft()
    {
        const LocalEngine& engine = Engine();
        EXPECT_EQ(engine.trust, nullptr);
        EXPECT_EQ(engine.cache, nullptr);
        EXPECT_EQ(engine.ready, nullptr);
        EXPECT_FALSE(engine.catalogLockReady);
        EXPECT_EQ(engine.psapi, nullptr);
        EXPECT_EQ(engine.GetProcessImageFileNameW, nullptr);
        EXPECT_EQ(engine.EnumProcessModulesEx, nullptr);
        EXPECT_FALSE(MemoryStoresExist());
        EXPECT_FALSE(engine.hooksInstalled);
        EXPECT_FALSE(CryptHookInPlace());
    }

    EngineSources sources_{};
};

TEST_F(LocalEngineTest, InitialisesOnceAndCleansUp)
{
    HANDLE hostReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(InitializeEngine(nullptr, hostReady));
    const LocalEngine& engine = Engine();
    ASSERT_NE(engine.trust, nullptr);
    EXPECT_NE(engine.cache, nullptr);
    EXPECT_TRUE(engine.catalogLockReady);
    EXPECT_EQ(WaitForSingleObject(engine.ready, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hostReady, 0), WAIT_OBJECT_0);
    EXPECT_NE(engine.GetProcessImageFileNameW, nullptr);
    EXPECT_NE(engine.EnumProcessModulesEx, nullptr);
    EXPECT_NE(engine.GetProcessIdOfThread, nullptr);
    EXPECT_NE(Sfc().SfcIsFileProtected, nullptr);
    EXPECT_NE(FileNtdll().NtReadFile, nullptr);
    EXPECT_TRUE(MemoryStoresExist());
    EXPECT_TRUE(engine.hooksInstalled);
    RecordProperty("CryptHookInPlace", CryptHookInPlace() ? "yes" : "no");
    RecordProperty("SfcIsFileProtectedBound", Sfc().SfcIsFileProtected ? "yes" : "no");

    TrustApiTable* first = engine.trust;
    EXPECT_FALSE(InitializeEngine(nullptr, nullptr));
    EXPECT_EQ(engine.trust, first);
    EXPECT_EQ(g_wintrustLoads.load(), 1);

    CleanupEngine();
    ExpectNothingLeft();
    EXPECT_TRUE(InitializeEngine(nullptr, nullptr));
    EXPECT_TRUE(EngineInitialised());
    CloseHandle(hostReady);
}

TEST_F(LocalEngineTest, AFailedInitLeavesNothingBehind)
{
    for (const char* missing : {"WinVerifyTrust", "SfcIsFileProtected"}) {
        SCOPED_TRACE(missing);
        g_missingEntry = missing;
        EXPECT_FALSE(InitializeEngine(nullptr, nullptr));
        ExpectNothingLeft();
    }
    g_missingEntry = nullptr;
    EXPECT_TRUE(InitializeEngine(nullptr, nullptr));
    EXPECT_TRUE(MemoryStoresExist());
}

TEST_F(LocalEngineTest, StoresBuiltBeforeTheEngineAreLeftToTheirOwner)
{
    TrustApiTable* api = CreateTrustApiTable();
    ASSERT_NE(api, nullptr);
    size_t size = 0;
    const uint8_t* table = TestStoreTable(&size);
    ASSERT_TRUE(InitializeMemoryStores(*api, table, size));
    ASSERT_TRUE(InitializeEngine(nullptr, nullptr));
    CleanupEngine();
    EXPECT_TRUE(MemoryStoresExist());
    FreeMemoryStores();
    FreeTrustApiTable(api);
}

TEST_F(LocalEngineTest, HoldsOnSeveralThreadsInitialiseOnceAndCleanUpOnce)
{
    // The first thread's hold initialises the engine; then every thread holds it at once, and
    // they let go one after the other, the initialising thread first. Each must still find the
    // engine initialised until its own hold ends, and the last one cleans up.
    constexpr int kThreads = 8;
    std::vector<HANDLE> held(kThreads);
    std::vector<HANDLE> turn(kThreads + 1);
    for (HANDLE& event : held)
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE& event : turn)
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<TrustApiTable*> seen(kThreads, nullptr);
    std::vector<int> ready(kThreads, 0);
    std::vector<int> stillInitialised(kThreads, 0);
    auto body = [&](int t) {
        {
            EngineHold hold;
            ready[t] = hold.Ready();
            seen[t] = Engine().trust;
            SetEvent(held[t]);
            WaitForSingleObject(turn[t], INFINITE);
            stillInitialised[t] = EngineInitialised();
        }
        SetEvent(turn[t + 1]);
    };
    std::vector<std::thread> threads;
    threads.emplace_back(body, 0);
    WaitForSingleObject(held[0], INFINITE);
    for (int t = 1; t < kThreads; ++t)
        threads.emplace_back(body, t);
    WaitForMultipleObjects(kThreads, held.data(), TRUE, INFINITE);
    SetEvent(turn[0]);
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(ready[t]);
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_TRUE(stillInitialised[t]);
    }
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(g_wintrustLoads.load(), 1);
    ExpectNothingLeft();
    for (HANDLE event : held)
        CloseHandle(event);
    for (HANDLE event : turn)
        CloseHandle(event);
}

TEST_F(LocalEngineTest, HoldsLeaveTheHostsEngineAndTheHostKeepsItsRule)
{
    ASSERT_TRUE(InitializeEngine(nullptr, nullptr));
    TrustApiTable* host = Engine().trust;
    {
        EngineHold hold;
        EXPECT_TRUE(hold.Ready());
        EXPECT_EQ(Engine().trust, host);
    }
    EXPECT_EQ(Engine().trust, host);
    CleanupEngine();

    // While a hold initialised the engine, the host's Init finds it initialised; the last hold
    // cleans up.
    {
        EngineHold hold;
        EXPECT_FALSE(InitializeEngine(nullptr, nullptr));
        EXPECT_TRUE(EngineInitialised());
    }
    ExpectNothingLeft();

    // A hold that cannot initialise is not ready and holds nothing.
    g_missingEntry = "WinVerifyTrust";
    {
        EngineHold hold;
        EXPECT_FALSE(hold.Ready());
    }
    ExpectNothingLeft();
}

}  // namespace
}  // namespace validation
