// The engine's life: what initialisation binds and builds, a second Init, an Init that fails
// part-way and leaves nothing behind, Cleanup, the counted holds of calls that initialise around
// themselves on several threads at once, and a Cleanup or an Init while calls hold the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/validation/RequestRecord.h"
#include "tests/validation/ValidationTestSupport.h"
#include "tests/validation/platform/TestStoreTable.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/CryptHooks.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/StackWalkApi.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/ProcessModules.h"
#include "validation/platform/SecureLoader.h"
#include "validation/platform/SignedCertificateList.h"
#include "validation/platform/ValidationExports.h"

namespace validation {
namespace {

// The loader's view of the engine: entry points that can be made to fail, and the trust tables
// created (each loads wintrust.dll once).
std::atomic<int> g_wintrustLoads{0};
// Null lets every name bind. It is a plain pointer, so tests change it only while no other thread
// is using the engine.
const char* g_missingEntry = nullptr;

FARPROC BindOrFail(HMODULE module, const char* name)
{
    if (g_missingEntry && std::strcmp(name, g_missingEntry) == 0) {
        // A hidden name fails just as a missing export does, with the same error code, so the
        // caller takes its ordinary failure path.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return GetProcAddress(module, name);
}

HMODULE CountingLoad(const wchar_t* name, HANDLE file, DWORD flags)
{
    std::wstring text(name);
    // The last 12 characters are compared without regard to case, so both a bare name and a full
    // path count. The length check comes first, because a shorter name would put the pointer
    // before the start of the text.
    if (text.size() >= 12 && _wcsicmp(text.c_str() + text.size() - 12, L"wintrust.dll") == 0)
        ++g_wintrustLoads;
    return LoadLibraryExW(name, file, flags);
}

// Whether an import of CRYPT32 still leads to one of the library's hooks.
bool CryptHookInPlace()
{
    HMODULE crypt32 = GetModuleHandleW(L"crypt32.dll");
    // With crypt32.dll not loaded there is no import table that could still lead to a hook.
    if (!crypt32)
        return false;
    for (void* hook : {reinterpret_cast<void*>(&CryptnetLoadHook), reinterpret_cast<void*>(&RootAutoUpdateHook)}) {
        // The same address is given as both pointers, so a match changes nothing and the result
        // serves as a search.
        if (PatchImport(crypt32, hook, hook))
            return true;
    }
    return false;
}

// The engine is not initialised by the fixture; each test decides when and by whom. SetUp supplies
// the test store table, the counting loader and a fresh count.
class LocalEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        size_t size = 0;
        sources_.storeTable = TestStoreTable(&size);
        sources_.storeTableSize = size;
        sources_.cacheFile = L"C:\\no\\catalog\\cache";
        // The address of a member is handed over, so it stays valid for the whole test, until
        // TearDown passes null.
        SetEngineSources(&sources_);
        LoaderSeams seams{BindOrFail, CountingLoad};
        SetLoaderSeams(&seams);
        g_wintrustLoads = 0;
        // Bound afresh, so that a missing entry point shows.
        Sfc().Reset();
    }
    void TearDown() override
    {
        // Runs while the seams and sources are still in place, and also when a test has already
        // cleaned up or stopped early at an ASSERT.
        CleanupEngine();
        SetLoaderSeams(nullptr);
        SetEngineSources(nullptr);
        g_missingEntry = nullptr;
    }

    // Looks at each thing initialisation builds separately and with EXPECT, so one run lists
    // everything that was left and not just the first item.
    static void ExpectNothingLeft()
    {
        const LocalEngine& engine = Engine();
        EXPECT_EQ(engine.trust, nullptr);
        EXPECT_EQ(engine.cache, nullptr);
        EXPECT_EQ(engine.ready, nullptr);
        EXPECT_FALSE(engine.catalogLockReady);
        EXPECT_EQ(engine.psapi, nullptr);
        // A function pointer that outlives its module would lead into unmapped code, so the bound
        // pointers are checked as well as the module.
        EXPECT_EQ(engine.GetProcessImageFileNameW, nullptr);
        EXPECT_EQ(engine.EnumProcessModulesEx, nullptr);
        EXPECT_FALSE(StackWalk().available);
        EXPECT_EQ(StackWalk().StackWalk64, nullptr);
        EXPECT_FALSE(MemoryStoresExist());
        EXPECT_FALSE(engine.hooksInstalled);
        // The flag alone could be cleared while an import still leads to a hook, so the import
        // table is searched too.
        EXPECT_FALSE(CryptHookInPlace());
    }

    EngineSources sources_{};
};

TEST_F(LocalEngineTest, InitialisesOnceAndCleansUp)
{
    // Manual reset, so the signal stays set until it is looked at, however early the engine gives
    // it.
    HANDLE hostReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(InitializeEngine(nullptr, hostReady));
    const LocalEngine& engine = Engine();
    ASSERT_NE(engine.trust, nullptr);
    EXPECT_NE(engine.cache, nullptr);
    EXPECT_TRUE(engine.catalogLockReady);
    // A timeout of 0 only asks for the state: the event must already be set when InitializeEngine
    // returns.
    EXPECT_EQ(WaitForSingleObject(engine.ready, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hostReady, 0), WAIT_OBJECT_0);
    EXPECT_NE(engine.GetProcessImageFileNameW, nullptr);
    EXPECT_NE(engine.EnumProcessModulesEx, nullptr);
    EXPECT_NE(engine.GetProcessIdOfThread, nullptr);
    EXPECT_TRUE(StackWalk().available);
    EXPECT_NE(Sfc().SfcIsFileProtected, nullptr);
    EXPECT_NE(FileNtdll().NtReadFile, nullptr);
    EXPECT_TRUE(MemoryStoresExist());
    EXPECT_TRUE(engine.hooksInstalled);
    // Noted in the test report and not asserted, so a run in which no import leads to a hook still
    // passes but can be told apart.
    RecordProperty("CryptHookInPlace", CryptHookInPlace() ? "yes" : "no");
    RecordProperty("SfcIsFileProtectedBound", Sfc().SfcIsFileProtected ? "yes" : "no");

    TrustApiTable* first = engine.trust;
    // False here means that this call initialised nothing, not that the engine is unusable: the
    // table is the same one and wintrust.dll was loaded once.
    EXPECT_FALSE(InitializeEngine(nullptr, nullptr));
    EXPECT_EQ(engine.trust, first);
    EXPECT_EQ(g_wintrustLoads.load(), 1);

    CleanupEngine();
    ExpectNothingLeft();
    // Cleanup must leave a state from which Init works again. TearDown cleans up this second
    // engine.
    EXPECT_TRUE(InitializeEngine(nullptr, nullptr));
    EXPECT_TRUE(EngineInitialised());
    CloseHandle(hostReady);
}

TEST_F(LocalEngineTest, AFailedInitLeavesNothingBehind)
{
    // The two names belong to different tables, so initialisation breaks off at different points.
    // The second would go unnoticed if the Sfc table were still bound from an earlier test, hence
    // its Reset in SetUp.
    for (const char* missing : {"WinVerifyTrust", "SfcIsFileProtected"}) {
        SCOPED_TRACE(missing);
        g_missingEntry = missing;
        EXPECT_FALSE(InitializeEngine(nullptr, nullptr));
        ExpectNothingLeft();
    }
    g_missingEntry = nullptr;
    // Initialises again in the same process, to show that the two failures left nothing that
    // blocks a later Init.
    EXPECT_TRUE(InitializeEngine(nullptr, nullptr));
    EXPECT_TRUE(MemoryStoresExist());
}

TEST_F(LocalEngineTest, StoresBuiltBeforeTheEngineAreLeftToTheirOwner)
{
    TrustApiTable* api = CreateTrustApiTable();
    ASSERT_NE(api, nullptr);
    size_t size = 0;
    const uint8_t* table = TestStoreTable(&size);
    // The stores are built through this table before the engine exists. The engine then
    // initialises over them but does not become their owner.
    ASSERT_TRUE(InitializeMemoryStores(*api, table, size));
    ASSERT_TRUE(InitializeEngine(nullptr, nullptr));
    CleanupEngine();
    EXPECT_TRUE(MemoryStoresExist());
    // The stores were built with this table, so they are freed before it.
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
    // One event more than there are threads, because each thread signals its successor: thread 7
    // sets turn[8], which nobody waits for.
    std::vector<HANDLE> turn(kThreads + 1);
    for (HANDLE& event : held)
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE& event : turn)
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<TrustApiTable*> seen(kThreads, nullptr);
    // Ints and not bools: the threads write neighbouring elements at the same time, and
    // vector<bool> packs its elements into shared bits, which would be a data race.
    std::vector<int> ready(kThreads, 0);
    std::vector<int> stillInitialised(kThreads, 0);
    auto body = [&](int t) {
        {
            // The inner block ends the hold before the next thread is signalled, so that thread
            // looks at the engine when this hold is already gone.
            EngineHold hold;
            ready[t] = hold.Ready();
            seen[t] = Engine().trust;
            SetEvent(held[t]);
            WaitForSingleObject(turn[t], INFINITE);
            // Read after the thread's turn has come but before its own hold ends. For thread 3
            // this means that holds 0 to 2 have been released.
            stillInitialised[t] = EngineInitialised();
        }
        SetEvent(turn[t + 1]);
    };
    std::vector<std::thread> threads;
    threads.emplace_back(body, 0);
    // The other threads start only once thread 0 has its hold, which makes it certain that thread
    // 0 is the one that initialised.
    WaitForSingleObject(held[0], INFINITE);
    for (int t = 1; t < kThreads; ++t)
        threads.emplace_back(body, t);
    // No thread lets go before all eight hold the engine. Without this, an early release could
    // find no other hold and clean up too soon.
    WaitForMultipleObjects(kThreads, held.data(), TRUE, INFINITE);
    SetEvent(turn[0]);
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(ready[t]);
        // The same table address in each thread, together with a single load of wintrust.dll,
        // shows that they shared one engine.
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_TRUE(stillInitialised[t]);
    }
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(g_wintrustLoads.load(), 1);
    // No thread and no test code called CleanupEngine, so the end of the last hold must have done
    // it.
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
        // The host initialised this engine, so the end of the hold must not clean it up, even
        // though no other hold is left.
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
        // The hold got there first, so the host's call reports that it initialised nothing and
        // gains no ownership. The engine therefore goes when the hold ends.
        EXPECT_FALSE(InitializeEngine(nullptr, nullptr));
        EXPECT_TRUE(EngineInitialised());
    }
    ExpectNothingLeft();

    // A hold that cannot initialise is not ready and holds nothing.
    g_missingEntry = "WinVerifyTrust";
    {
        // The end of a hold that never became ready must not count down a hold it does not have.
        EngineHold hold;
        EXPECT_FALSE(hold.Ready());
    }
    ExpectNothingLeft();
}

// What a call answered, to hold against the same call undisturbed.
using Answer = std::vector<uint64_t>;

// Pairs a name for the failure trace with a function that reduces a call's outputs to numbers, so
// that two runs can be compared with ==.
struct EngineCall {
    const char* name;
    std::function<Answer()> call;
};

// Every call that uses the engine, by the library's entry points.
std::vector<EngineCall> EveryEngineCall()
{
    // Static, so the lambdas can use it without capturing it, and it lives on in the functions
    // returned after this function ends.
    static const std::wstring signedFile = testing::FixturePath(L"sha256.dll");
    static const std::vector<uint8_t> request = testing::RequestRecord(signedFile);
    return {
        {"ValidateModule_UserApp", [] { return Answer{static_cast<uint64_t>(ValidateModuleUserApp(signedFile.c_str()))}; }},
        {"ValidateOneFile",
         [] {
             uint32_t privileges = 0;
             uint32_t status = 0;
             ValidationResultsHeader* record = nullptr;
             const BOOL ok = ValidateOneFile(request.data(), &privileges, &status, &record, 0);
             // 99 stands in when there is no record, so that a missing record does not compare
             // equal to one whose flags are 0.
             Answer answer{static_cast<uint64_t>(ok), privileges, status, record ? record->statusFlags : 99u};
             FreeValidationResults(record);
             return answer;
         }},
        {"ValidateAndGetCertChains",
         [] {
             void* record = nullptr;
             const BOOL ok = ValidateAndGetCertChains(request.data(), &record);
             // The size is copied into the answer before the record is freed, and 0 means no
             // record came back.
             Answer answer{static_cast<uint64_t>(ok), record ? static_cast<ValidationResultsHeader*>(record)->totalSize : 0u};
             FreeValidationResults(record);
             return answer;
         }},
        {"ValidateProcess_UserApp", [] { return Answer{static_cast<uint64_t>(ValidateProcessUserApp(GetCurrentProcessId()))}; }},
        {"ValidateProcessModules",
         [] {
             uint32_t privileges = 0;
             uint32_t status = kStatusVerified;
             ValidationResultsHeader* record = nullptr;
             const BOOL ok = ValidateProcessModules(GetCurrentProcessId(), &privileges, &status, &record, 0);
             // Compares the number of entries, so the disturbed call must list as many modules as
             // the undisturbed one did.
             Answer answer{static_cast<uint64_t>(ok), privileges, status, record ? record->entryCount : 0u};
             FreeValidationResults(record);
             return answer;
         }},
        {"the certificate list's local check",
         [] {
             static const BYTE part[] = "<Certificates/>";
             const BYTE* parts[] = {part};
             // The array includes the terminating null, which is not part of the document: 16
             // bytes less 1 gives 15.
             const DWORD sizes[] = {sizeof part - 1};
             static const BYTE signature[] = {0x30, 0x03, 0x02, 0x01, 0x01};
             uint32_t status = 0;
             uint32_t privileges = 0;
             // The result is only compared with that of the same call, so whether this signature
             // verifies does not matter, only that the answer stays the same.
             const DWORD code = LocalEngineDetachedCheck(1, parts, sizes, sizeof signature, signature, &status, &privileges);
             return Answer{code, status, privileges};
         }},
    };
}

// Runs `moment` for every moment the engine tells, on whichever thread it happens.
class MomentWatch {
public:
    explicit MomentWatch(std::function<void(EngineMoment)> moment) : moment_(std::move(moment))
    {
        // The hook is a plain function with a context pointer, so a lambda without captures finds
        // its way back through `this`. It may run on several threads at once, so the function
        // given must cope with that.
        SetEngineMomentHook([](EngineMoment m, void* self) { static_cast<MomentWatch*>(self)->moment_(m); }, this);
    }
    // Unhooks before moment_ is destroyed. A thread that can still report a moment must have
    // ended, or be past its calls, by then.
    ~MomentWatch() { SetEngineMomentHook(nullptr, nullptr); }
    // The hook holds this object's address, so a copy's destructor would unhook the original.
    MomentWatch(const MomentWatch&) = delete;
    MomentWatch& operator=(const MomentWatch&) = delete;

private:
    std::function<void(EngineMoment)> moment_;
};

// A cleanup on another thread at the moment a call has taken its hold counts at once (no new call
// takes the engine) but releases nothing until the call has ended, and the call answers as it
// does undisturbed.
TEST_F(LocalEngineTest, ACleanupWhileACallHoldsTheEngineWaitsForTheCallToEnd)
{
    for (const EngineCall& c : EveryEngineCall()) {
        SCOPED_TRACE(c.name);
        // Each pass ends with the engine cleaned up, so the next call needs a new one.
        ASSERT_TRUE(InitializeEngine(nullptr, nullptr));
        const Answer undisturbed = c.call();
        const DWORD caller = GetCurrentThreadId();
        int holds = 0;
        bool cleanedUp = false;
        bool stillThere = false;
        bool stillInitialised = true;
        Answer answer;
        {
            MomentWatch watch([&](EngineMoment moment) {
                // The order of the tests matters: holds++ runs only for holds taken on the calling
                // thread, and only the first of them starts the cleanup. Later holds within the
                // same call are counted and pass through.
                if (moment != EngineMoment::kHoldTaken || GetCurrentThreadId() != caller || holds++ != 0)
                    return;
                // Joined inside the hook while the calling thread still has its hold.
                // CleanupEngine must therefore return without waiting for the call, otherwise the
                // two would block each other here.
                std::thread([] { CleanupEngine(); }).join();
                cleanedUp = true;
                // Read here because the hold is certain to be in force. Once the call has
                // returned, the release may already have happened.
                stillThere = Engine().trust != nullptr && MemoryStoresExist();
                stillInitialised = EngineInitialised();
            });
            answer = c.call();
        }
        EXPECT_GE(holds, 1) << "the call holds the engine";
        EXPECT_TRUE(cleanedUp);
        EXPECT_TRUE(stillThere) << "the release waits for the call";
        EXPECT_FALSE(stillInitialised) << "the cleanup counts at once";
        EXPECT_EQ(answer, undisturbed);
        // The cleanup's request was kept, and the end of the call carried it out without a second
        // CleanupEngine.
        ExpectNothingLeft();
    }
}

// An Init after a cleanup that waits for a call waits for that release, then starts afresh; a
// call that does not initialise finds no engine in between.
TEST_F(LocalEngineTest, AnInitDuringADeferredReleaseWaitsForItAndStartsAfresh)
{
    const std::wstring signedFile = testing::FixturePath(L"sha256.dll");
    const std::vector<uint8_t> request = testing::RequestRecord(signedFile);
    ASSERT_TRUE(InitializeEngine(nullptr, nullptr));
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Written by the worker and read by the hook on whichever thread reports a moment, so it is
    // atomic.
    std::atomic<DWORD> worker{0};
    MomentWatch watch([&](EngineMoment moment) {
        if (moment == EngineMoment::kWaitingForRelease) {
            SetEvent(waiting);
        } else if (GetCurrentThreadId() == worker) {
            // Any other moment on the worker parks it while it holds the engine. Both events are
            // manual reset, so once proceed is set, later moments on this thread go straight
            // through.
            SetEvent(held);
            WaitForSingleObject(proceed, INFINITE);
        }
    });
    BOOL workerVerified = FALSE;
    std::thread call([&] {
        // Stored before the call starts, or the hook would not recognise the worker's first hold
        // and would let it run on.
        worker = GetCurrentThreadId();
        uint32_t privileges = 0;
        ValidationResultsHeader* record = nullptr;
        workerVerified = ValidateOneFile(request.data(), &privileges, nullptr, &record, 0);
        FreeValidationResults(record);
    });
    ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
    // Returns although the worker holds the engine: the engine counts as cleaned up at once, while
    // its table stays until the worker has finished.
    CleanupEngine();
    EXPECT_FALSE(EngineInitialised());
    EXPECT_NE(Engine().trust, nullptr) << "held by the call";
    uint32_t privileges = 0;
    // A pointer that is not null and is never followed, so the null checked below shows that the
    // failing call cleared the output itself.
    ValidationResultsHeader* record = reinterpret_cast<ValidationResultsHeader*>(1);
    EXPECT_FALSE(ValidateOneFile(request.data(), &privileges, nullptr, &record, 0)) << "cleaned up for new calls";
    EXPECT_EQ(record, nullptr);

    std::atomic<bool> initReturned{false};
    BOOL initialised = FALSE;
    // On a thread of its own because this Init blocks until the release, and the test has to stay
    // free to let the worker go on.
    std::thread init([&] {
        initialised = InitializeEngine(nullptr, nullptr);
        initReturned = true;
    });
    // The event shows that Init has reached its wait, so the check that it has not returned does
    // not depend on timing.
    ASSERT_EQ(WaitForSingleObject(waiting, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(initReturned) << "waits while the call holds the old engine";
    // From here the order is fixed: the worker finishes its call, its hold ends, the old engine is
    // released, and then the waiting Init builds a new one.
    SetEvent(proceed);
    call.join();
    init.join();
    EXPECT_TRUE(workerVerified);
    EXPECT_TRUE(initialised);
    EXPECT_TRUE(EngineInitialised());
    // One load for the first engine and one for the new one. A count of 1 would mean that Init had
    // taken over the old tables.
    EXPECT_EQ(g_wintrustLoads.load(), 2) << "bound afresh";
    for (HANDLE event : {held, proceed, waiting})
        CloseHandle(event);
}

// An engine a call's hold initialised stays for another call that took it, after the first ends.
TEST_F(LocalEngineTest, AnEngineAHoldInitialisedStaysForEveryCallThatHoldsIt)
{
    const std::wstring signedFile = testing::FixturePath(L"sha256.dll");
    const std::vector<uint8_t> request = testing::RequestRecord(signedFile);
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> first{0};
    const DWORD second = GetCurrentThreadId();
    BOOL firstVerified = FALSE;
    // Declared outside the block because the hook joins it from within the second call.
    std::thread initialising;
    bool stillThere = false;
    {
        MomentWatch watch([&](EngineMoment moment) {
            if (moment != EngineMoment::kHoldTaken)
                return;
            if (GetCurrentThreadId() == first) {
                // The first call stops here with its hold taken, so the engine it initialised is
                // there for the second call to find.
                SetEvent(held);
                WaitForSingleObject(proceed, INFINITE);
            } else if (GetCurrentThreadId() == second && initialising.joinable()) {
                // The first call ends while this one holds the engine.
                SetEvent(proceed);
                // Joining while this thread has its own hold makes sure the first call's hold has
                // ended before the table is looked at. The thread is then no longer joinable, so a
                // later hold skips this branch.
                initialising.join();
                stillThere = Engine().trust != nullptr;
            }
        });
        initialising = std::thread([&] {
            first = GetCurrentThreadId();
            firstVerified = ValidateModuleUserApp(signedFile.c_str());
        });
        // ValidateOneFile does not initialise the engine itself, so it must not start before the
        // first call has done so.
        ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
        uint32_t privileges = 0;
        uint32_t status = 0;
        ValidationResultsHeader* record = nullptr;
        EXPECT_TRUE(ValidateOneFile(request.data(), &privileges, &status, &record, 0));
        // The verified bit shows that the second call could still do its work after the call that
        // initialised the engine had ended.
        EXPECT_NE(status & kStatusVerified, 0u);
        FreeValidationResults(record);
    }
    if (initialising.joinable())
        initialising.join();
    EXPECT_TRUE(firstVerified);
    EXPECT_TRUE(stillThere) << "the first call's end released nothing";
    // Nobody called CleanupEngine, so the second call's hold, as the last one, released the
    // engine.
    ExpectNothingLeft();
    CloseHandle(held);
    CloseHandle(proceed);
}

}  // namespace
}  // namespace validation
