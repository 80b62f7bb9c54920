#include "validation/platform/StackWalkApi.h"

#include "validation/core/ValidationTrace.h"
#include "validation/platform/SecureLoader.h"

namespace validation {
namespace {

template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn& slot)
{
    slot = module ? reinterpret_cast<Fn>(BindEntryPoint(module, name)) : nullptr;
    return slot != nullptr;
}

bool BindWalker(StackWalkApi& api)
{
    api.dbghelp = SecureLoadSystemDLL(L"Dbghelp.dll");
    if (!api.dbghelp) {
        Trace(TraceLevel::Warning, L"stack walk: Dbghelp.dll cannot be loaded (%u)", GetLastError());
        return false;
    }
    Bind(api.dbghelp, "StackWalkEx", api.StackWalkEx);
    const char* missing = nullptr;
    if (!Bind(api.dbghelp, "SymInitialize", api.SymInitialize))
        missing = "SymInitialize";
    else if (!Bind(api.dbghelp, "SymLoadModuleEx", api.SymLoadModuleEx))
        missing = "SymLoadModuleEx";
    else if (!Bind(api.dbghelp, "StackWalk64", api.StackWalk64))
        missing = "StackWalk64";
    else if (!Bind(api.dbghelp, "SymCleanup", api.SymCleanup))
        missing = "SymCleanup";
    else if (!Bind(api.dbghelp, "SymFunctionTableAccess64", api.SymFunctionTableAccess64))
        missing = "SymFunctionTableAccess64";
    else if (!Bind(api.dbghelp, "SymGetModuleBase64", api.SymGetModuleBase64))
        missing = "SymGetModuleBase64";
    if (missing) {
        Trace(TraceLevel::Warning, L"stack walk: Dbghelp.dll lacks %S, the caller check is off", missing);
        FreeLibrary(api.dbghelp);
        api.dbghelp = nullptr;
        api.StackWalkEx = nullptr;
        api.SymInitialize = nullptr;
        api.SymLoadModuleEx = nullptr;
        api.StackWalk64 = nullptr;
        api.SymCleanup = nullptr;
        api.SymFunctionTableAccess64 = nullptr;
        api.SymGetModuleBase64 = nullptr;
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
    UnbindStackWalk();
    api.psapi = SecureLoadSystemDLL(L"psapi.dll");
    if (!Bind(api.psapi, "QueryWorkingSetEx", api.QueryWorkingSetEx))
        Trace(TraceLevel::Info, L"stack walk: QueryWorkingSetEx is missing");
    api.available = BindWalker(api);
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
    api = StackWalkApi{};
}

}  // namespace validation
