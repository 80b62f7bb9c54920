// The library's hold on itself: every object it hands out or makes for itself counts as live, the
// first live object takes a load reference on the library's own module, and NotComDllUnload gives
// that reference up once no object is live, so callers may free their own handles at once.
#pragma once

#include <windows.h>

namespace validation {

void AddModuleReference();
void ReleaseModuleReference();

// For tests: the live-object count and whether the self-reference is held.
void GetModuleReferenceState(LONG* liveObjects, bool* held);

// The library's own module and its file, kept from the loader's attach to its detach. The path is
// read in full whatever its length; false when it cannot be read or kept, which fails the load.
bool RecordOwnModule(HMODULE module);
void ForgetOwnModule();
const wchar_t* OwnModulePath();

// Set by the library's entry point when the process ends. From then on the process-wide state
// is left as it is: the order in which the loader detaches modules is not defined, so a host
// module detached after this one may still release an object, and with it a lock or a table.
void NoteProcessExit();
bool ProcessExiting();

}  // namespace validation

extern "C" void __cdecl NotComDllUnload();
