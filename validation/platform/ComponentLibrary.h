// The vendor's component libraries as the library reaches them: found in the system-core install
// folder (or beside the host program), verified and loaded by the named-interface loader, asked
// for one interface by name, and let go by name once their last interface is released.
#pragma once

#include <windows.h>

namespace validation {

// 0 with the interface, or the loader's code with null.
DWORD GetComponentInterface(const wchar_t* fileName, const char* interfaceName, void** iface);

// Finds the loaded library by name, calls its NotComDllUnload when it has one and frees the
// handle it took; nothing happens when the library is not loaded.
void LetComponentLibraryGo(const wchar_t* fileName);

}  // namespace validation
