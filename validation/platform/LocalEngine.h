// The local validation engine's process-wide state: what VldTrustExports_Init binds and builds and
// VldTrustExports_Cleanup releases. Every validation step reads it; only Init and Cleanup change it.
#pragma once

#include <windows.h>

#include <psapi.h>

#include <cstddef>
#include <cstdint>

#include "validation/core/CatalogCache.h"
#include "validation/platform/TrustApiTable.h"

namespace validation {

using GetProcessImageFileNameWFn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD);
using EnumProcessModulesExFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD, DWORD);
using GetProcessIdOfThreadFn = DWORD(WINAPI*)(HANDLE);

struct LocalEngine {
    // The engine counts as initialised while this table exists.
    TrustApiTable* trust = nullptr;
    // The vendor's validation driver, or null: then every driver-assisted step does nothing.
    HANDLE device = nullptr;
    // Manual reset, signalled once the trust table is bound; the catalog cache waits on it.
    HANDLE ready = nullptr;
    // Serialises every catalog enumeration and catalog WinVerifyTrust call of the process.
    CRITICAL_SECTION catalogLock{};
    bool catalogLockReady = false;
    // Null when it could not be created.
    CatalogCache* cache = nullptr;

    // Bound from psapi.dll and kernel32 for the process walk; null when missing.
    HMODULE psapi = nullptr;
    GetProcessImageFileNameWFn GetProcessImageFileNameW = nullptr;
    EnumProcessModulesExFn EnumProcessModulesEx = nullptr;
    GetProcessIdOfThreadFn GetProcessIdOfThread = nullptr;

    // What this engine put in place, so that Cleanup and a failed Init take back exactly that.
    bool hooksInstalled = false;
    bool storesBuilt = false;
};

// The one engine of the loaded library.
LocalEngine& Engine();

// Whether the engine is initialised and not cleaned up: a cleanup that waits for holds to end
// counts as done.
bool EngineInitialised();

// Holds the engine's catalog lock, while it exists, for the life of the scope.
class CatalogLockScope {
public:
    CatalogLockScope() : lock_(Engine().catalogLockReady ? &Engine().catalogLock : nullptr)
    {
        if (lock_)
            EnterCriticalSection(lock_);
    }
    ~CatalogLockScope()
    {
        if (lock_)
            LeaveCriticalSection(lock_);
    }
    CatalogLockScope(const CatalogLockScope&) = delete;
    CatalogLockScope& operator=(const CatalogLockScope&) = delete;

private:
    CRITICAL_SECTION* lock_;
};

// The work of VldTrustExports_Init: TRUE when this call initialised the engine, FALSE when it was
// initialised already or a step failed; a failed call leaves the engine as it found it. Init and
// Cleanup are serialised with each other and with the engine holds; an Init that follows a
// cleanup still waiting for holds waits for that release, and then starts from scratch.
BOOL InitializeEngine(HANDLE device, HANDLE readyEvent);
// The work of VldTrustExports_Cleanup; nothing when the engine is not initialised. With holds
// alive the engine counts as cleaned up at once (no new call takes it), and is released when the
// last hold ends, so a call in progress never finds its trust table, stores or cache gone.
void CleanupEngine();

// Keeps the engine for the life of one call; every call that uses the engine takes one. A hold
// that initialises takes the engine the host initialised, or, when there is none, initialises it
// (the last hold to end cleans up what holds initialised); a hold of an initialised engine only
// takes one that is initialised and not cleaned up. A hold inside another on the same thread
// takes what the outer one holds. Holds may be taken on any number of threads.
class EngineHold {
public:
    enum class Mode { kInitialiseWhenNeeded, kInitialisedOnly };
    explicit EngineHold(Mode mode = Mode::kInitialiseWhenNeeded);
    ~EngineHold();
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;

    // False when there is no engine to hold; then the call must not use it.
    bool Ready() const { return held_; }

private:
    bool held_ = false;
};

// Test seam: told when a hold has been taken (on the holding thread, outside every engine lock)
// and when an Init or a hold starts waiting for a deferred release (on the waiting thread, with the
// engine's lifecycle lock held: the hook must only signal). Production never sets it.
enum class EngineMoment { kHoldTaken, kWaitingForRelease };
using EngineMomentHook = void (*)(EngineMoment moment, void* context);
void SetEngineMomentHook(EngineMomentHook hook, void* context);

// Where the engine takes its store table and its catalog cache file from. Production never sets
// it: the library's generated table and "zkr_catcache" of the install folder. Tests give their own
// (null members keep the defaults); it applies to the next Init.
struct EngineSources {
    const uint8_t* storeTable = nullptr;
    size_t storeTableSize = 0;
    const wchar_t* cacheFile = nullptr;
};
void SetEngineSources(const EngineSources* sources);

}  // namespace validation
