// Loads system libraries only from the Windows system folder, never through the default search
// order, and records each load in the API log while its registry key exists.
#pragma once

#include <windows.h>

namespace validation {

HMODULE SecureLoadSystemDLL(const wchar_t* fileName);

// Records one call under HKLM "SOFTWARE\TORVAN\MIRROW\APILOGCALLBACK\<operation>", which holds
// only the most recent call. 0 when the API log is off.
DWORD WriteApiLogEntry(const wchar_t* operation, const wchar_t* valueName, const wchar_t* text);

// Every entry point the library binds at run time goes through here.
FARPROC BindEntryPoint(HMODULE module, const char* name);

// Test seams over the loader's system calls; null members take the real call. Setting them also
// runs the one-time set-up again on the next load. Production never sets them.
struct LoaderSeams {
    FARPROC (*bind)(HMODULE module, const char* name);
    HMODULE (*load)(const wchar_t* name, HANDLE file, DWORD flags);
};
void SetLoaderSeams(const LoaderSeams* seams);

}  // namespace validation
