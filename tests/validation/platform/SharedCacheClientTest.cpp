// The shared trust cache client: when it connects, what it refuses to load, how the engines'
// acquires and releases count, and how calls in flight, the watcher's reconnect and a last
// release meet, against the signed stand-ins of the cache and of the file-access component.
#include <gtest/gtest.h>

#include <string>

#include "tests/validation/platform/SharedCacheTestSupport.h"
#include "validation/platform/OsVersion.h"
#include "validation/platform/SharedCacheClient.h"

namespace validation {
namespace {

using namespace validation::testing;

// GetModuleHandleW adds no reference to the module, so asking does not itself keep the component
// loaded and spoil the unload checks.
bool DurnabyLoaded()
{
    return GetModuleHandleW(L"durnaby.dll") != nullptr;
}

// Returns -1 when the module or its export is absent, which keeps "not loaded" apart from a live
// count of 0. The export is looked up on every call, because the module can be unloaded and loaded
// again between two checks.
LONG DurnabyLive()
{
    HMODULE module = GetModuleHandleW(L"durnaby.dll");
    auto live = module ? reinterpret_cast<LONG(__cdecl*)()>(GetProcAddress(module, "DurnabyStandInLive")) : nullptr;
    return live ? live() : -1;
}

TEST(SharedCacheClient, SwitchOffOrAbsentLoadsNothing)
{
    SharedCacheMachine machine;
    for (bool absent : {true, false}) {
        SCOPED_TRACE(absent ? "absent" : "0");
        if (absent)
            machine.RemoveInUse();
        else
            machine.SetInUse(0);
        // Acquire answers 0 here although nothing is connected, so success alone does not mean
        // that the cache can be used; IsSharedCacheInUse tells that. The release still pairs with
        // the acquire.
        EXPECT_EQ(AcquireSharedCache(), 0u);
        EXPECT_FALSE(IsSharedCacheInUse());
        EXPECT_EQ(GetModuleHandleW(L"common-cache.dll"), nullptr);
        EXPECT_EQ(SharedCacheWatcherThreadId(), 0u);
        EXPECT_FALSE(DurnabyLoaded());
        ReleaseSharedCache();
    }
}

TEST(SharedCacheClient, ConnectsOnlyWhereAllowed)
{
    SharedCacheMachine machine;
    CacheStandIn cache;
    ASSERT_TRUE(cache.Ready());
    struct Case {
        const char* name;
        BOOL wow64;
        uint32_t build;
        uint32_t revision;
        bool connects;
    } cases[] = {
        {"WOW64", TRUE, 19045, 0, false},
        {"17763 revision 347", FALSE, 17763, 347, false},
        {"17763 revision 348", FALSE, 17763, 348, true},
        {"other build", FALSE, 19045, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts are compared with 0 or 1 for each row, so they must start afresh before the
        // acquire.
        cache.reset();
        const OsVersionOverride version{10000, c.build, c.revision, PROCESSOR_ARCHITECTURE_AMD64, VER_NT_WORKSTATION};
        SetOsVersionOverride(&version);
        SetWow64Override(&c.wow64);
        EXPECT_EQ(AcquireSharedCache(), 0u);
        EXPECT_EQ(IsSharedCacheInUse() != FALSE, c.connects);
        EXPECT_EQ(cache.Counts().inits, c.connects ? 1 : 0);
        ReleaseSharedCache();
        EXPECT_EQ(cache.Counts().releases, c.connects ? 1 : 0);
    }
}

TEST(SharedCacheClient, InitAnswers)
{
    // An init result of 0 or -11 leaves the client connected. For -1 and 5 the acquire reports
    // ERROR_DLL_INIT_FAILED, and the file-access component must not stay loaded either.
    SharedCacheMachine machine;
    CacheStandIn cache;
    ASSERT_TRUE(cache.Ready());
    struct Case {
        int init;
        DWORD acquire;
        bool connected;
    } cases[] = {{0, 0, true}, {-11, 0, true}, {-1, ERROR_DLL_INIT_FAILED, false}, {5, ERROR_DLL_INIT_FAILED, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.init);
        cache.reset();
        cache.setInitResult(c.init);
        EXPECT_EQ(AcquireSharedCache(), c.acquire);
        EXPECT_EQ(IsSharedCacheInUse() != FALSE, c.connected);
        EXPECT_EQ(DurnabyLoaded(), c.connected);
        ReleaseSharedCache();
    }
}

TEST(SharedCacheClient, RefusesComponentsItCannotTrust)
{
    SharedCacheMachine machine;
    struct Case {
        const wchar_t* folder;
    } cases[] = {{L"unsigned"}, {L"other-root"}, {L"expired"}};
    // A refused component must leave no trace in the process. The full path looks for the copy in
    // this folder, the bare name for a copy loaded from anywhere.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.folder)));
        machine.SetFolder(c.folder);
        EXPECT_EQ(AcquireSharedCache(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
        EXPECT_FALSE(IsSharedCacheInUse());
        EXPECT_EQ(GetModuleHandleW((SharedCacheFixture(c.folder) + L"\\common-cache.dll").c_str()), nullptr);
        EXPECT_EQ(GetModuleHandleW(L"common-cache.dll"), nullptr);
        ReleaseSharedCache();
    }
}

TEST(SharedCacheClient, LocationOf1004BytesIsRefused)
{
    SharedCacheMachine machine;
    // 501 units and the terminator.
    machine.SetLocation(L"C:\\" + std::wstring(498, L'a'));
    // "C:\" and 498 letters make 501 units; with the terminator that is 502 units of 2 bytes, the
    // 1004 bytes of the case's name.
    EXPECT_EQ(AcquireSharedCache(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_FALSE(IsSharedCacheInUse());
    ReleaseSharedCache();
    // A relative folder is no place to load from either.
    machine.SetLocation(L"trusted\\");
    EXPECT_EQ(AcquireSharedCache(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    // A failed acquire is paired with a release too, as in the other cases, so the next case
    // starts from a balanced count.
    ReleaseSharedCache();
}

TEST(SharedCacheClient, SecondReleaseDestroysTheClientAndLetsTheNameCacheGo)
{
    SharedCacheMachine machine;
    CacheStandIn cache;
    ASSERT_TRUE(cache.Ready());
    EXPECT_EQ(AcquireSharedCache(), 0u);
    // The second acquire joins the existing client: init has still run once, and one file-access
    // client is live.
    EXPECT_EQ(AcquireSharedCache(), 0u);
    EXPECT_EQ(cache.Counts().inits, 1);
    EXPECT_EQ(DurnabyLive(), 1);

    // This takes the count from 2 to 1, so the component must see no release and the cache stays
    // in use.
    ReleaseSharedCache();
    EXPECT_TRUE(IsSharedCacheInUse());
    EXPECT_EQ(cache.Counts().releases, 0);
    EXPECT_EQ(DurnabyLive(), 1);

    // The last release takes everything down before it returns: the component is released, the
    // file-access module unloaded and the watcher gone, so the checks need no wait.
    ReleaseSharedCache();
    EXPECT_FALSE(IsSharedCacheInUse());
    EXPECT_EQ(cache.Counts().releases, 1);
    EXPECT_FALSE(DurnabyLoaded());
    EXPECT_EQ(SharedCacheWatcherThreadId(), 0u);

    // A later engine gets a client of its own.
    EXPECT_EQ(AcquireSharedCache(), 0u);
    // The counts were not reset, so 2 is the first client's init plus that of the new one.
    EXPECT_EQ(cache.Counts().inits, 2);
    EXPECT_EQ(DurnabyLive(), 1);
    ReleaseSharedCache();
}

TEST(SharedCacheClient, GuardedCallsAnswerWithoutComponent)
{
    // This client is built directly and never connected, so every call has to answer without a
    // component behind it.
    SharedCacheClient client;
    SharedCacheKey key{kSharedCacheKeyPath, 0, L"C:\\x.dll", 0};
    // The result starts out non-null so that the null check below proves that Query clears it even
    // when it fails.
    void* result = &key;
    EXPECT_EQ(client.Query(&key, 2, &result), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(client.Write(&key, &key), ERROR_CALL_NOT_IMPLEMENTED);
    // A null result is refused with ERROR_INVALID_ADDRESS, not with the missing-component code
    // that Query and Write give.
    EXPECT_EQ(client.FreeQuery(nullptr), ERROR_INVALID_ADDRESS);
}

TEST(SharedCacheClient, ReconnectWaitsForHeldResult)
{
    SharedCacheMachine machine;
    CacheStandIn cache;
    ASSERT_TRUE(cache.Ready());
    Event initDone;
    cache.setInitEvent(initDone.get());
    uint8_t record[400] = {};
    // The record starts with its size as a little-endian word: 400 is 0x190, so the bytes are 0x90
    // and 0x01.
    record[0] = sizeof record & 0xFF;
    record[1] = sizeof record >> 8;
    cache.setAnswer(0, record, sizeof record);
    ASSERT_EQ(AcquireSharedCache(), 0u);
    // This wait belongs to the first connect; the one after FreeQuery is for the init of the
    // reconnect.
    ASSERT_TRUE(initDone.Wait());
    {
        // The use lasts to the end of this block, so it is over before the final
        // ReleaseSharedCache.
        SharedCacheUse use;
        ASSERT_TRUE(use);
        SharedCacheKey key{kSharedCacheKeyPath, 0, L"C:\\x.dll", 0};
        void* result = nullptr;
        ASSERT_EQ(use->Query(&key, 2, &result), 0);
        ASSERT_NE(result, nullptr);

        const DWORD watcher = SharedCacheWatcherThreadId();
        cache.notify(0);
        // The counts below mean something only once the watcher is blocked. Checked earlier, they
        // could pass merely because the reconnect had not started.
        ASSERT_TRUE(WatcherWaitsForCallsInFlight(watcher));
        EXPECT_EQ(cache.Counts().releases, 0);
        EXPECT_EQ(cache.Counts().liveResults, 1);

        // The result is freed through the handle that gave it; then the reconnect goes on.
        EXPECT_EQ(use->FreeQuery(result), 0);
        ASSERT_TRUE(initDone.Wait());
        // One release and two inits show that the old connection was let go and a new one made,
        // with no result left behind.
        const CacheStandInCounts counts = cache.Counts();
        EXPECT_EQ(counts.releases, 1);
        EXPECT_EQ(counts.inits, 2);
        EXPECT_EQ(counts.liveResults, 0);
    }
    EXPECT_TRUE(IsSharedCacheInUse());
    ReleaseSharedCache();
}

TEST(SharedCacheClient, WatcherReconnectsToTheComponentsNewPlace)
{
    SharedCacheMachine machine;
    CacheStandIn cache;
    CacheStandIn moved(L"moved");
    ASSERT_TRUE(cache.Ready());
    ASSERT_TRUE(moved.Ready());
    Event movedInit;
    moved.setInitEvent(movedInit.get());
    ASSERT_EQ(AcquireSharedCache(), 0u);
    // Other kinds are only traced.
    cache.notify(3);
    // The folder must change before the notification, since the reconnect looks up the component's
    // place again.
    machine.SetFolder(L"moved");
    cache.notify(0);
    ASSERT_TRUE(movedInit.Wait());
    EXPECT_EQ(cache.Counts().inits, 1);
    EXPECT_EQ(cache.Counts().releases, 1);
    EXPECT_EQ(moved.Counts().inits, 1);
    EXPECT_TRUE(IsSharedCacheInUse());
    ReleaseSharedCache();
    EXPECT_EQ(moved.Counts().releases, 1);
}

TEST(SharedCacheClient, AcquireDuringReleaseWaitsForIt)
{
    SharedCacheMachine machine;
    CacheStandIn cache;
    ASSERT_TRUE(cache.Ready());
    ASSERT_EQ(AcquireSharedCache(), 0u);

    Event releaseEntered;
    Event releaseProceed;
    // The gate holds the release inside the component: releaseEntered tells that it got there, and
    // it stays until releaseProceed is set. That gives the acquire below a release in progress to
    // meet.
    cache.setReleaseGate(releaseEntered.get(), releaseProceed.get());
    auto release = [] { ReleaseSharedCache(); };
    Worker releasing(&release);
    // A failed case still lets the release end before the workers are joined.
    struct OpenGate {
        HANDLE gate;
        ~OpenGate() { SetEvent(gate); }
    } openGate{releaseProceed.get()};
    ASSERT_TRUE(releaseEntered.Wait());

    // A notification while the client is taken down reaches no event of it.
    cache.notify(0);

    // The hook is a lambda without captures, so it can reach the event only through a static
    // variable.
    static HANDLE s_waiting = nullptr;
    Event waiting;
    s_waiting = waiting.get();
    SetSharedCacheAcquireWaitHook([] { SetEvent(s_waiting); });
    // The start value is no success code, so the 0 expected below must come from the acquire on
    // the worker thread.
    DWORD acquired = 0xFFFFFFFF;
    auto acquire = [&acquired] { acquired = AcquireSharedCache(); };
    Worker acquiring(&acquire);
    // The hook reports that the acquire has begun to wait. With the release still held, an init
    // count of 1 proves that it did not connect alongside the old client.
    ASSERT_TRUE(waiting.Wait());
    EXPECT_EQ(cache.Counts().inits, 1);

    SetEvent(releaseProceed.get());
    ASSERT_TRUE(releasing.Join());
    ASSERT_TRUE(acquiring.Join());
    // The hook is removed after both workers have ended, so no thread can still be calling it.
    SetSharedCacheAcquireWaitHook(nullptr);
    EXPECT_EQ(acquired, 0u);
    // The waiting acquire did not revive the old client: that one was released once, and a second
    // init built its successor.
    const CacheStandInCounts counts = cache.Counts();
    EXPECT_EQ(counts.releases, 1);
    EXPECT_EQ(counts.inits, 2);
    EXPECT_TRUE(IsSharedCacheInUse());
    EXPECT_EQ(DurnabyLive(), 1);
    ReleaseSharedCache();
}

}  // namespace
}  // namespace validation
