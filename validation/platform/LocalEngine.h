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

inline bool EngineInitialised()
{
    return Engine().trust != nullptr;
}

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
// Cleanup are serialised with each other and with the engine holds.
BOOL InitializeEngine(HANDLE device, HANDLE readyEvent);
// The work of VldTrustExports_Cleanup; nothing when the engine is not initialised.
void CleanupEngine();

// Keeps the engine initialised for the life of one call: when the host has not initialised it,
// the first hold does, and the last hold to end cleans up what the holds initialised. An engine
// the host initialised is left to the host. Holds may be taken on any number of threads.
class EngineHold {
public:
    EngineHold();
    ~EngineHold();
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;

    // False when the engine could not be initialised; then the call must not use it.
    bool Ready() const { return held_; }

private:
    bool held_ = false;
};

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
