/*
 * Fills one process-wide table with debugger, working-set and WOW64 functions found at run time.
 * BindStackWalk clears the table, binds the walker as a unit and then adds the independent
 * functions, while UnbindStackWalk returns it to its empty state. Nothing here locks the table, so
 * callers must keep binding and unbinding apart from any walk in progress.
 */
#include "validation/platform/StackWalkApi.h"

#include "validation/core/ValidationTrace.h"
#include "validation/platform/SecureLoader.h"

namespace validation {
namespace {

template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn& slot)
{
    // The slot is written in every case, so a failed lookup leaves null and not an older pointer.
    slot = module ? reinterpret_cast<Fn>(BindEntryPoint(module, name)) : nullptr;
    return slot != nullptr;
}

// Leaves Dbghelp.dll loaded when an entry point is missing; the caller unloads it.
bool BindWalker(StackWalkApi& api)
{
    api.dbghelp = SecureLoadSystemDLL(L"Dbghelp.dll");
    if (!api.dbghelp) {
        Trace(TraceLevel::Warning, L"stack walk: Dbghelp.dll cannot be loaded (%u)", GetLastError());
        return false;
    }
    // The result is ignored because this entry point is optional; callers see its absence as a
    // null slot.
    Bind(api.dbghelp, "StackWalkEx", api.StackWalkEx);
    const char* missing = nullptr;
    auto require = [&](const char* name, auto& slot) {
        // After the first missing name the remaining lookups are skipped, so the trace names that
        // one and the later slots stay null.
        if (!missing && !Bind(api.dbghelp, name, slot))
            missing = name;
    };
    require("SymInitialize", api.SymInitialize);
    require("SymLoadModuleEx", api.SymLoadModuleEx);
    require("StackWalk64", api.StackWalk64);
    require("SymCleanup", api.SymCleanup);
    require("SymFunctionTableAccess64", api.SymFunctionTableAccess64);
    require("SymGetModuleBase64", api.SymGetModuleBase64);
    if (missing) {
        Trace(TraceLevel::Warning, L"stack walk: Dbghelp.dll lacks %S, the caller check is off", missing);
        return false;
    }
    return true;
}

}  // namespace

StackWalkApi& StackWalk()
{
    static StackWalkApi api;
    return api;
}

bool BindStackWalk()
{
    StackWalkApi& api = StackWalk();
    // Releasing earlier libraries first keeps repeated binding from piling up load references.
    UnbindStackWalk();
    // The walker first, while nothing else is bound, so that unbinding drops an incomplete one.
    api.available = BindWalker(api);
    if (!api.available)
        UnbindStackWalk();
    api.psapi = SecureLoadSystemDLL(L"psapi.dll");
    if (!Bind(api.psapi, "QueryWorkingSetEx", api.QueryWorkingSetEx))
        Trace(TraceLevel::Info, L"stack walk: QueryWorkingSetEx is missing");
    // GetModuleHandleW takes no reference, so this handle is neither stored nor freed.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (!Bind(kernel32, "IsWow64Process", api.IsWow64Process))
        Trace(TraceLevel::Info, L"stack walk: IsWow64Process is missing");
    if (!Bind(kernel32, "Wow64GetThreadContext", api.Wow64GetThreadContext))
        Trace(TraceLevel::Info, L"stack walk: Wow64GetThreadContext is missing");
    return api.available;
}

void UnbindStackWalk()
{
    StackWalkApi& api = StackWalk();
    if (api.dbghelp)
        FreeLibrary(api.dbghelp);
    if (api.psapi)
        FreeLibrary(api.psapi);
    // Clearing the handles with the functions makes a repeated unbind harmless.
    api = StackWalkApi{};
}

}  // namespace validation
