// The process's one client of the shared trust cache "common-cache.dll": it verifies and loads
// the component by full path while a driver-link engine holds it, reconnects on a watcher thread
// of its own when the component reports a change, and lets calls run side by side while a
// reconnect waits for the ones in flight. While connected it also holds the name-cache interface
// of the file-access component "durnaby.dll", which keeps that component loaded.
//
// Locks, always taken in this order: the client lock, the reconnect lock, the connected lock.
// A thread that holds a query result must free it before it takes the client lock (through any
// function here but the guarded calls): a reconnect holds that lock while it waits for results.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "validation/core/SharedCacheRecord.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/OwnedHandle.h"

namespace validation {

// The key a query or write names a file by.
struct SharedCacheKey {
    uint32_t kind;  // kSharedCacheKeyPath or kSharedCacheKeyFileKey
    uint32_t reserved;
    const wchar_t* path;
    uint64_t fileKey;  // with kSharedCacheKeyFileKey only
};
static_assert(sizeof(SharedCacheKey) == 24);

constexpr uint32_t kSharedCacheKeyPath = 0;
constexpr uint32_t kSharedCacheKeyFileKey = 3;

// What a guarded call returns when the client holds no handle of the component.
constexpr int kSharedCacheNoHandle = -5;
// SharedCacheInit's second answer that counts as connected.
constexpr int kSharedCacheInitAlsoConnected = -11;
// Units of an error text.
constexpr int kSharedCacheErrorTextUnits = 256;

class SharedCacheClient {
public:
    SharedCacheClient();
    ~SharedCacheClient();
    SharedCacheClient(const SharedCacheClient&) = delete;
    SharedCacheClient& operator=(const SharedCacheClient&) = delete;

    // The guarded calls: the component's result, 120 (also the last error) when its entry point
    // is not bound, or kSharedCacheNoHandle. A query that hands out a result stays counted in
    // flight until FreeQuery, which returns 487 for a null result.
    int Query(const SharedCacheKey* key, int kind, void** result);
    int FreeQuery(void* result);
    int Write(const SharedCacheKey* key, const void* record);
    int ErrorText(int code, int capacity, wchar_t* buffer);

    bool IsConnected();
    // What the engine compares a cache answer's digests against.
    const uint8_t* ZeroBlock() const { return zeroBlock_; }

    // Under the client lock. With `reconnect` the component is verified and loaded again from
    // its possibly new location. True when connected, or when the cache is disabled or not
    // allowed on this system.
    bool Connect(bool reconnect);

    // For the release of the last reference, after the client lock is left.
    void StopWatcher();
    LONG AddReference() { return references_.fetch_add(1) + 1; }
    LONG DropReference() { return references_.fetch_sub(1) - 1; }

    // The watcher thread's id, 0 while it does not run. For tests.
    DWORD WatcherThreadId() const { return watcherId_; }

private:
    bool ConnectLocked(bool reconnect);
    bool LoadComponent(const wchar_t* path);
    bool StartWatcher();
    void Disconnect();
    void Watch();
    void Reconnect();
    // Adds a call to the in-flight count once no reconnect runs; Leave takes it off.
    void Enter();
    void Leave() { inFlight_.fetch_sub(1); }
    static DWORD WINAPI WatcherMain(void* client);

    SharedCacheApi api_;
    void* handle_ = nullptr;
    bool connected_ = false;
    CRITICAL_SECTION connectedLock_;
    Kernel32SrwApi srw_;
    SRWLOCK reconnectLock_{};
    bool reconnectLockReady_ = false;
    std::atomic<LONG> inFlight_{0};
    OwnedHandle watcher_;
    DWORD watcherId_ = 0;
    uint8_t zeroBlock_[kCacheZeroBlockSize] = {};
    // The client's own: created with it, closed when it is destroyed.
    OwnedHandle changeEvent_;
    OwnedHandle stopEvent_;
    std::atomic<LONG> references_{0};
};

// Called by a driver-link engine once its link is open: 0, or 1114 when the cache should be used
// but could not be connected (the engine works without it). An acquire that comes while the last
// release is still taking a client down waits for it. `held` tells whether the call took a hold
// that ReleaseSharedCache must give back: all do but one that found no memory for the client.
DWORD AcquireSharedCache(bool* held = nullptr);
// Called once by the release of an engine that acquired the client; the last one disconnects and
// destroys it.
void ReleaseSharedCache();

// TRUE while a client exists and is connected.
BOOL IsSharedCacheInUse();

// A reference to the connected client for the length of a cache operation, or none (then the
// operation does nothing): the client outlives every call made through it.
class SharedCacheUse {
public:
    SharedCacheUse();
    ~SharedCacheUse();
    SharedCacheUse(const SharedCacheUse&) = delete;
    SharedCacheUse& operator=(const SharedCacheUse&) = delete;

    explicit operator bool() const { return client_ != nullptr; }
    SharedCacheClient* operator->() const { return client_; }
    SharedCacheClient* get() const { return client_; }

private:
    SharedCacheClient* client_ = nullptr;
};

// The guarded calls under their usual names, for the local engine.
int SharedCacheQueryCall(SharedCacheClient* client, const SharedCacheKey* key, int kind, void** result);
int SharedCacheFreeQueryCall(SharedCacheClient* client, void* result);
int SharedCacheWriteCall(SharedCacheClient* client, const SharedCacheKey* key, const void* record);
int SharedCacheErrorText(SharedCacheClient* client, int code, int capacity, wchar_t* buffer);

// The current client's watcher thread id, 0 without one. For tests.
DWORD SharedCacheWatcherThreadId();
// Test seam: called each time an acquire starts waiting for a release in progress (null: none).
// Production never sets it.
void SetSharedCacheAcquireWaitHook(void (*hook)());

}  // namespace validation
