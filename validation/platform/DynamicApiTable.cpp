#include "validation/platform/DynamicApiTable.h"

#include "validation/core/BoundedText.h"
#include "validation/core/ValidationTrace.h"
#include "validation/platform/ModuleReference.h"
#include "validation/platform/SecureLoader.h"

namespace validation {

DynamicApiTable::DynamicApiTable(const wchar_t* moduleName, const Entry* entries, size_t count)
    : entries_(entries), count_(count)
{
    InitializeCriticalSection(&lock_);
    // The slots belong to the derived instance, which starts them at their defaults.
    CopyBounded(moduleName_, MAX_PATH, moduleName);
}

DynamicApiTable::~DynamicApiTable()
{
    // At process exit a module detached after this library may still call through the table.
    if (ProcessExiting())
        return;
    FreeModuleLocked();
    DeleteCriticalSection(&lock_);
}

void DynamicApiTable::Reset()
{
    for (size_t i = 0; i < count_; ++i)
        *entries_[i].slot = entries_[i].fallback;
    resolved_ = false;
}

bool DynamicApiTable::ResolveAll()
{
    for (size_t i = 0; i < count_; ++i) {
        if (!Resolve(entries_[i].name, entries_[i].slot)) {
            Reset();
            return false;
        }
    }
    return true;
}

// The process's own ntdll and kernel32 are taken as loaded (a counted handle); every other
// module comes from the system folder or the full path the instance names.
bool DynamicApiTable::LoadModuleLocked()
{
    if (module_)
        return true;
    HMODULE module = nullptr;
    if (CompareNoCase(moduleName_, L"ntdll.dll") == 0 || CompareNoCase(moduleName_, L"kernel32.dll") == 0) {
        if (!GetModuleHandleExW(0, moduleName_, &module))
            module = nullptr;
    } else {
        module = SecureLoadSystemDLL(moduleName_);
    }
    if (!module) {
        lastError_ = GetLastError();
        Trace(TraceLevel::Warning, L"API table: %s not loaded (%u)", moduleName_, lastError_);
        return false;
    }
    module_ = module;
    return true;
}

void DynamicApiTable::FreeModuleLocked()
{
    if (module_) {
        FreeLibrary(module_);
        module_ = nullptr;
    }
    resolved_ = false;
}

bool DynamicApiTable::Load(const wchar_t* newModuleName)
{
    EnterCriticalSection(&lock_);
    bool loaded = false;
    if (newModuleName) {
        Reset();
        FreeModuleLocked();
        CopyBounded(moduleName_, MAX_PATH, newModuleName);
    }
    // A module that Resolve loaded alone still has its other entry points to bind.
    if (module_ && resolved_) {
        loaded = true;
    } else if (LoadModuleLocked()) {
        loaded = ResolveAll();
        resolved_ = loaded;
        if (!loaded)
            FreeModuleLocked();
    }
    if (!loaded)
        Reset();
    LeaveCriticalSection(&lock_);
    return loaded;
}

bool DynamicApiTable::Resolve(const char* name, void** slot)
{
    if (!module_) {
        EnterCriticalSection(&lock_);
        bool loaded = LoadModuleLocked();
        LeaveCriticalSection(&lock_);
        if (!loaded)
            return false;
    }
    FARPROC proc = BindEntryPoint(module_, name);
    if (!proc) {
        lastError_ = GetLastError();
        CopyBounded(lastFailedName_, sizeof lastFailedName_, name);
        Trace(TraceLevel::Warning, L"API table: %S not found in %s (%u)", name, moduleName_, lastError_);
        return false;
    }
    *slot = reinterpret_cast<void*>(proc);
    return true;
}

}  // namespace validation
