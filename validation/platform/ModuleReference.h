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

}  // namespace validation

extern "C" void __cdecl NotComDllUnload();
