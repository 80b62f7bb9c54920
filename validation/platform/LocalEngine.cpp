#include "validation/platform/LocalEngine.h"

#include <mscat.h>

#include <new>

#include "validation/core/ValidationTrace.h"
#include "validation/platform/ApiTables.h"
#include "validation/platform/CatalogCacheFile.h"
#include "validation/platform/CatalogVerification.h"
#include "validation/platform/CertificateNames.h"
#include "validation/platform/CryptHooks.h"
#include "validation/platform/EmbeddedStores.h"
#include "validation/platform/MemoryStores.h"
#include "validation/platform/SecureLoader.h"
#include "validation/platform/StackWalkApi.h"
#include "validation/platform/ZovPrivilege.h"

namespace validation {
namespace {

constexpr DWORD kCatalogLockSpinCount = 0x80000400;
constexpr DWORD kZeroHashSize = 20;

// Serialises Init, Cleanup and the engine holds.
SRWLOCK g_lifecycle = SRWLOCK_INIT;
// Holds alive, and whether the engine that exists was initialised by a hold.
unsigned g_holds = 0;
bool g_initialisedByHolds = false;
// A cleanup came while holds were alive: the last hold releases the engine.
bool g_releasePending = false;
// Woken when a deferred release has run.
CONDITION_VARIABLE g_released = CONDITION_VARIABLE_INIT;
// The holds of this thread, so that a hold inside another never waits for itself.
thread_local unsigned t_holds = 0;
EngineSources g_sources{};
EngineMomentHook g_momentHook = nullptr;
void* g_momentContext = nullptr;

struct Lifecycle {
    Lifecycle() { AcquireSRWLockExclusive(&g_lifecycle); }
    ~Lifecycle() { ReleaseSRWLockExclusive(&g_lifecycle); }
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;
};

void TellMoment(EngineMoment moment)
{
    if (g_momentHook)
        g_momentHook(moment, g_momentContext);
}

// With the lifecycle lock held: until a deferred release has run. Holds end on their own, and no
// new hold joins an engine whose release is pending, so the wait ends.
void WaitForDeferredRelease()
{
    while (g_releasePending) {
        TellMoment(EngineMoment::kWaitingForRelease);
        SleepConditionVariableSRW(&g_released, &g_lifecycle, INFINITE, 0);
    }
}

void WaitEngineReady(void*)
{
    if (HANDLE ready = Engine().ready)
        WaitForSingleObject(ready, INFINITE);
}

// The cache is created before the trust table is bound, and formats names only after the ready
// event, so it reaches the table through the engine at call time.
bool FormatWithEngineTable(void*, const uint8_t* der, uint32_t size, bool issuer, Utf16Unit* out, uint32_t capacity)
{
    return FormatCertificateName(Engine().trust, der, size, issuer, out, capacity);
}

void BindProcessWalk(LocalEngine& engine)
{
    engine.psapi = SecureLoadSystemDLL(L"psapi.dll");
    if (engine.psapi) {
        engine.GetProcessImageFileNameW =
            reinterpret_cast<GetProcessImageFileNameWFn>(BindEntryPoint(engine.psapi, "GetProcessImageFileNameW"));
        engine.EnumProcessModulesEx =
            reinterpret_cast<EnumProcessModulesExFn>(BindEntryPoint(engine.psapi, "EnumProcessModulesEx"));
    } else {
        Trace(TraceLevel::Warning, L"engine: psapi.dll not loaded (%u)", GetLastError());
    }
    engine.GetProcessIdOfThread = reinterpret_cast<GetProcessIdOfThreadFn>(
        BindEntryPoint(GetModuleHandleW(L"kernel32.dll"), "GetProcessIdOfThread"));
    if (!engine.GetProcessIdOfThread)
        Trace(TraceLevel::Warning, L"engine: no GetProcessIdOfThread");
    if (!BindStackWalk())
        Trace(TraceLevel::Warning, L"engine: no stack walk, the callers of a thread cannot be checked");
}

void UnbindProcessWalk(LocalEngine& engine)
{
    engine.GetProcessImageFileNameW = nullptr;
    engine.EnumProcessModulesEx = nullptr;
    engine.GetProcessIdOfThread = nullptr;
    UnbindStackWalk();
    if (engine.psapi) {
        FreeLibrary(engine.psapi);
        engine.psapi = nullptr;
    }
}

void CreateCatalogCache(LocalEngine& engine)
{
    engine.cache = new (std::nothrow) CatalogCache;
    if (!engine.cache) {
        Trace(TraceLevel::Error, L"engine: no memory for the catalog cache");
        return;
    }
    CatalogCacheHooks hooks;
    hooks.waitReady = WaitEngineReady;
    hooks.formatName = FormatWithEngineTable;
    InitCatalogCache(engine.cache, hooks);
    bool loaded = g_sources.cacheFile ? LoadCatalogCacheFile(engine.cache, g_sources.cacheFile)
                                      : LoadCatalogCache(engine.cache);
    if (!loaded)
        Trace(TraceLevel::Info, L"engine: catalog cache starts empty or partly loaded");
}

void DestroyCatalogCache(LocalEngine& engine)
{
    if (!engine.cache)
        return;
    FreeCatalogCache(engine.cache);
    delete engine.cache;
    engine.cache = nullptr;
}

bool BuildMemoryStores(LocalEngine& engine)
{
    size_t size = g_sources.storeTableSize;
    const uint8_t* table = g_sources.storeTable ? g_sources.storeTable : EmbeddedStoreTable(&size);
    // Stores someone built before this engine are theirs to free.
    bool existed = MemoryStoresExist();
    if (!InitializeMemoryStores(*engine.trust, table, size))
        return false;
    engine.storesBuilt = !existed;
    return true;
}

// Loads the catalog databases of both subsystems before the first real question.
void PreloadCatalogDatabases(const TrustApiTable& api)
{
    BYTE zeroHash[kZeroHashSize] = {};
    for (const GUID& subsystem : kCatalogSubsystems) {
        CatalogSearch search(api, subsystem, zeroHash, kZeroHashSize);
        if (!search.Opened()) {
            Trace(TraceLevel::Info, L"engine: no catalog admin context (%u)", GetLastError());
            continue;
        }
        if (!search.Next())
            Trace(TraceLevel::Verbose, L"engine: no catalog for the zero hash (%u)", GetLastError());
    }
}

void ProbeFileProtection()
{
    wchar_t image[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, image, MAX_PATH);
    if (length != 0 && length < MAX_PATH)
        Sfc().SfcIsFileProtected(nullptr, image);
}

// Takes back everything an engine holds, in the order that keeps each piece valid while the
// pieces after it still use it: the hooks go before the trust table, which may hold the last
// reference to CRYPT32.
void ReleaseEngine(LocalEngine& engine)
{
    if (engine.storesBuilt) {
        FreeMemoryStores();
        engine.storesBuilt = false;
    }
    DestroyCatalogCache(engine);
    engine.GetProcessImageFileNameW = nullptr;
    if (engine.hooksInstalled) {
        RemoveCryptHooks();
        engine.hooksInstalled = false;
    }
    FreeTrustApiTable(engine.trust);
    engine.trust = nullptr;
    engine.device = nullptr;
    if (engine.catalogLockReady) {
        DeleteCriticalSection(&engine.catalogLock);
        engine.catalogLockReady = false;
    }
    UnbindProcessWalk(engine);
    if (engine.ready) {
        CloseHandle(engine.ready);
        engine.ready = nullptr;
    }
}

BOOL InitializeLocked(HANDLE device, HANDLE readyEvent)
{
    LocalEngine& engine = Engine();
    if (engine.trust)
        return FALSE;
    engine.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!engine.ready)
        Trace(TraceLevel::Warning, L"engine: no ready event (%u)", GetLastError());
    if (!ReadDeprecatedFlags())
        Trace(TraceLevel::Info, L"engine: DeprecatedFlags not read");
    engine.device = device;
    BindProcessWalk(engine);

    bool ok = InitializeCriticalSectionAndSpinCount(&engine.catalogLock, kCatalogLockSpinCount) != FALSE;
    if (!ok) {
        Trace(TraceLevel::Error, L"engine: catalog lock not created (%u)", GetLastError());
    } else {
        engine.catalogLockReady = true;
        CreateCatalogCache(engine);
        if (readyEvent)
            SetEvent(readyEvent);
        engine.trust = CreateTrustApiTable();
        ok = engine.trust != nullptr;
        if (!ok)
            Trace(TraceLevel::Error, L"engine: trust API table not bound");
    }
    if (ok) {
        if (engine.ready)
            SetEvent(engine.ready);
        engine.hooksInstalled = true;
        if (!InstallCryptHooks())
            Trace(TraceLevel::Info, L"engine: CRYPT32 hooks not complete");
        ok = BuildMemoryStores(engine);
        if (!ok)
            Trace(TraceLevel::Error, L"engine: memory stores not built");
    }
    if (ok) {
        ok = Sfc().Load();
        if (ok)
            ProbeFileProtection();
        else
            Trace(TraceLevel::Error, L"engine: SfcIsFileProtected not bound");
    }
    if (!ok) {
        ReleaseEngine(engine);
        return FALSE;
    }
    if (!FileNtdll().Load())
        Trace(TraceLevel::Warning, L"engine: ntdll table not bound");
    PreloadCatalogDatabases(*engine.trust);
    return TRUE;
}

}  // namespace

LocalEngine& Engine()
{
    static LocalEngine engine;
    return engine;
}

bool EngineInitialised()
{
    Lifecycle locked;
    return Engine().trust != nullptr && !g_releasePending;
}

BOOL InitializeEngine(HANDLE device, HANDLE readyEvent)
{
    Lifecycle locked;
    if (t_holds != 0 && g_releasePending) {
        // This thread's own hold keeps the release waiting: it would wait for itself.
        Trace(TraceLevel::Warning, L"engine: Init inside a call while a cleanup waits for it");
        return FALSE;
    }
    WaitForDeferredRelease();
    return InitializeLocked(device, readyEvent);
}

void CleanupEngine()
{
    Lifecycle locked;
    if (g_holds != 0) {
        if (Engine().trust)
            g_releasePending = true;
        return;
    }
    ReleaseEngine(Engine());
    g_initialisedByHolds = false;
}

EngineHold::EngineHold(Mode mode)
{
    {
        Lifecycle locked;
        // A hold inside another on this thread: the outer one keeps the engine there.
        if (t_holds == 0) {
            if (mode == Mode::kInitialisedOnly) {
                if (!Engine().trust || g_releasePending)
                    return;
            } else {
                WaitForDeferredRelease();
                if (!Engine().trust) {
                    if (!InitializeLocked(nullptr, nullptr))
                        return;
                    g_initialisedByHolds = true;
                }
            }
        }
        held_ = true;
        ++g_holds;
        ++t_holds;
    }
    TellMoment(EngineMoment::kHoldTaken);
}

EngineHold::~EngineHold()
{
    if (!held_)
        return;
    Lifecycle locked;
    --t_holds;
    if (--g_holds == 0 && (g_initialisedByHolds || g_releasePending)) {
        ReleaseEngine(Engine());
        g_initialisedByHolds = false;
        g_releasePending = false;
        WakeAllConditionVariable(&g_released);
    }
}

void SetEngineMomentHook(EngineMomentHook hook, void* context)
{
    Lifecycle locked;
    g_momentHook = hook;
    g_momentContext = context;
}

void SetEngineSources(const EngineSources* sources)
{
    Lifecycle locked;
    g_sources = sources ? *sources : EngineSources{};
}

}  // namespace validation
