/*
 * Fetches a component's interface through the named-interface loader, tracing a failure, and later
 * runs the component's own unload export by file name, with no module handle kept in between.
 */
#include "validation/platform/ComponentLibrary.h"

#include "moduletrust/NotComDllLoader.h"
#include "validation/core/ValidationTrace.h"

namespace validation {

DWORD GetComponentInterface(const wchar_t* fileName, const char* interfaceName, void** iface)
{
    // No last-resort module: beside the host program is the last place looked.
    const DWORD code = NotComDllGetInterfaceFromFile(fileName, interfaceName, iface, nullptr);
    if (code != ERROR_SUCCESS)
        Trace(TraceLevel::Warning, L"component %s: %S not available (%u)", fileName, interfaceName,
              static_cast<unsigned>(code));
    return code;
}

void LetComponentLibraryGo(const wchar_t* fileName)
{
    // Flags of 0 add a reference, so the module cannot be unmapped between this lookup and the
    // call of its export; FreeLibrary gives that reference back.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(0, fileName, &module))
        return;
    using UnloadFn = void(__cdecl*)();
    const auto unload = reinterpret_cast<UnloadFn>(GetProcAddress(module, "NotComDllUnload"));
    if (unload)
        unload();
    FreeLibrary(module);
}

}  // namespace validation
