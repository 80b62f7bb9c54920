/*
 * Keeps the module loaded while objects it made are alive, and remembers the module's path and
 * whether the process is ending. Adding a reference raises a live count and, if none is held,
 * takes one loader reference; releasing only lowers the count. The loader reference is given back
 * solely by NotComDllUnload, once the count is 0. One lock in a function-local static guards the
 * count, the flag and the handle.
 */
#include "validation/platform/ModuleReference.h"

#include <algorithm>
#include <memory>
#include <new>

#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

struct SelfReference {
    SelfReference() { InitializeCriticalSection(&lock); }
    ~SelfReference()
    {
        // At process exit the lock stays usable, since an object may still be released after this
        // destructor has run.
        if (!ProcessExiting())
            DeleteCriticalSection(&lock);
    }
    SelfReference(const SelfReference&) = delete;
    SelfReference& operator=(const SelfReference&) = delete;

    CRITICAL_SECTION lock;
    LONG live = 0;
    // Set only while `module` holds a reference this code took.
    bool held = false;
    HMODULE module = nullptr;
};

SelfReference& State()
{
    static SelfReference state;
    return state;
}

// Written only by the loader's attach and detach, which no other call of the library overlaps.
HMODULE g_ownModule = nullptr;
wchar_t* g_ownPath = nullptr;
volatile LONG g_processExiting = 0;

// The longest path the system hands out, in units with the terminating zero.
constexpr DWORD kLongestPath = 32768;

}  // namespace

void AddModuleReference()
{
    SelfReference& state = State();
    EnterCriticalSection(&state.lock);
    ++state.live;
    // Decided under the lock but acted on outside it, so the lock is never held across a loader
    // call. Two threads may both see no reference and both take one; the second to come back finds
    // `held` set and frees its surplus.
    const bool needed = !state.held;
    LeaveCriticalSection(&state.lock);
    if (!needed)
        return;

    // Taken from this code's own address, so the reference is on the very module that runs it,
    // whatever its file is called now.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&AddModuleReference),
                            &module)) {
        // The object stays counted although no reference was taken; `held` is still false, so the
        // next call tries again.
        Trace(TraceLevel::Warning, L"module reference not taken (%u)", static_cast<unsigned>(GetLastError()));
        return;
    }
    EnterCriticalSection(&state.lock);
    const bool surplus = state.held;
    if (!surplus) {
        state.held = true;
        state.module = module;
    }
    LeaveCriticalSection(&state.lock);
    if (surplus)
        FreeLibrary(module);
}

void ReleaseModuleReference()
{
    SelfReference& state = State();
    EnterCriticalSection(&state.lock);
    // The module reference is kept even when this reaches 0, so code of the module still running
    // here is not unloaded under itself.
    --state.live;
    LeaveCriticalSection(&state.lock);
}

void GetModuleReferenceState(LONG* liveObjects, bool* held)
{
    SelfReference& state = State();
    EnterCriticalSection(&state.lock);
    if (liveObjects)
        *liveObjects = state.live;
    if (held)
        *held = state.held;
    LeaveCriticalSection(&state.lock);
}

bool RecordOwnModule(HMODULE module)
{
    DWORD units = MAX_PATH;
    for (;;) {
        std::unique_ptr<wchar_t[]> path(new (std::nothrow) wchar_t[units]);
        if (!path)
            return false;
        const DWORD length = GetModuleFileNameW(module, path.get(), units);
        if (length == 0)
            return false;
        // A truncated path returns the full buffer size, so only a smaller length proves the path
        // complete.
        if (length < units) {
            g_ownModule = module;
            g_ownPath = path.release();
            return true;
        }
        if (units == kLongestPath)
            return false;
        // The buffer grows 260, 520, 1040 and so on to 16640, then 32768 rather than 33280; the
        // test above ends the loop once that size has failed too.
        units = std::min(units * 2, kLongestPath);
    }
}

void ForgetOwnModule()
{
    delete[] g_ownPath;
    g_ownPath = nullptr;
    g_ownModule = nullptr;
}

const wchar_t* OwnModulePath()
{
    return g_ownPath ? g_ownPath : L"";
}

void NoteProcessExit()
{
    InterlockedExchange(&g_processExiting, 1);
}

bool ProcessExiting()
{
    // Swapping 0 for 0 changes nothing and serves as an atomic read.
    return InterlockedCompareExchange(&g_processExiting, 0, 0) != 0;
}

}  // namespace validation

extern "C" void __cdecl NotComDllUnload()
{
    validation::SelfReference& state = validation::State();
    HMODULE release = nullptr;
    EnterCriticalSection(&state.lock);
    // Both conditions are tested under the lock and the handle is moved out, so concurrent calls
    // cannot free the same reference twice.
    if (state.live == 0 && state.held) {
        state.held = false;
        release = state.module;
        state.module = nullptr;
    }
    LeaveCriticalSection(&state.lock);
    if (release)
        FreeLibrary(release);
}
