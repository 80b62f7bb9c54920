// The library's one way in: NotComDllGetInterface hands out an object by interface name from the
// fixed list of the six names the library answers.
#pragma once

#include <windows.h>

// 0 with the object in `*out`; 87 for a null `out`, 123 for a name not in the list (the exact,
// case-sensitive text), or the factory's code, each with `*out` null.
extern "C" DWORD __cdecl NotComDllGetInterface(const char* name, void** out);
