// A module and the entry points the library calls in it, bound by name at run time. Each
// instance loads on first use, keeps the name of the entry point that failed to bind and the
// error for diagnostics, and serialises loading with its own lock.
#pragma once

#include <windows.h>

#include <cstddef>

namespace validation {

class DynamicApiTable {
public:
    // One entry point: its name, its slot, and what Reset puts back.
    struct Entry {
        const char* name;
        void** slot;
        void* fallback;
    };

    DynamicApiTable(const wchar_t* moduleName, const Entry* entries, size_t count);
    virtual ~DynamicApiTable();
    DynamicApiTable(const DynamicApiTable&) = delete;
    DynamicApiTable& operator=(const DynamicApiTable&) = delete;

    // Binds every entry point in table order; true when all were found.
    virtual bool ResolveAll();
    // Puts every entry point back to its default.
    virtual void Reset();

    // Loads the module (a new name first resets and frees the old one) and binds everything.
    bool Load(const wchar_t* newModuleName = nullptr);
    // Binds one entry point, loading the module first when needed.
    bool Resolve(const char* name, void** slot);

    HMODULE Module() const { return module_; }
    const wchar_t* ModuleName() const { return moduleName_; }
    const char* LastFailedName() const { return lastFailedName_; }
    DWORD LastError() const { return lastError_; }

private:
    bool LoadModuleLocked();
    void FreeModuleLocked();

    HMODULE module_ = nullptr;
    bool resolved_ = false;
    wchar_t moduleName_[MAX_PATH] = {};
    char lastFailedName_[64] = {};
    DWORD lastError_ = 0;
    CRITICAL_SECTION lock_;
    const Entry* entries_;
    size_t count_;
};

}  // namespace validation
