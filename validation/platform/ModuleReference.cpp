#include "validation/platform/ModuleReference.h"

#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

struct SelfReference {
    SelfReference() { InitializeCriticalSection(&lock); }
    ~SelfReference() { DeleteCriticalSection(&lock); }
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

}  // namespace

void AddModuleReference()
{
    SelfReference& state = State();
    EnterCriticalSection(&state.lock);
    ++state.live;
    const bool needed = !state.held;
    LeaveCriticalSection(&state.lock);
    if (!needed)
        return;

    // Taken from this code's own address, so the reference is on the very module that runs it,
    // whatever its file is called now.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&AddModuleReference),
                            &module)) {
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

}  // namespace validation

extern "C" void __cdecl NotComDllUnload()
{
    validation::SelfReference& state = validation::State();
    HMODULE release = nullptr;
    EnterCriticalSection(&state.lock);
    if (state.live == 0 && state.held) {
        state.held = false;
        release = state.module;
        state.module = nullptr;
    }
    LeaveCriticalSection(&state.lock);
    if (release)
        FreeLibrary(release);
}
