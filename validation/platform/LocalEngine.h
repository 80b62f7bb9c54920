// The local validation engine's process-wide state: what VldTrustExports_Init binds and builds and
// VldTrustExports_Cleanup releases. Every validation step reads it; only Init and Cleanup change it.
#pragma once

#include <windows.h>

#include <psapi.h>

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
};

// The one engine of the loaded library.
LocalEngine& Engine();

inline bool EngineInitialised()
{
    return Engine().trust != nullptr;
}

}  // namespace validation
