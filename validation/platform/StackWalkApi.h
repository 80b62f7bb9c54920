// The entry points of the process walk's caller check: the debugger's stack walker and symbol
// engine from Dbghelp.dll, the working-set query from psapi.dll and the WOW64 helpers of
// kernel32, bound at run time from the system folder.
#pragma once

#include <windows.h>

#include <dbghelp.h>

namespace validation {

using StackWalkExFn = BOOL(WINAPI*)(DWORD machine, HANDLE process, HANDLE thread, LPSTACKFRAME_EX frame,
                                    PVOID context, PREAD_PROCESS_MEMORY_ROUTINE64 readMemory,
                                    PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTable,
                                    PGET_MODULE_BASE_ROUTINE64 moduleBase,
                                    PTRANSLATE_ADDRESS_ROUTINE64 translateAddress, DWORD flags);
using SymInitializeFn = BOOL(WINAPI*)(HANDLE process, PCSTR searchPath, BOOL invadeProcess);
using SymLoadModuleExFn = DWORD64(WINAPI*)(HANDLE process, HANDLE file, PCSTR imageName, PCSTR moduleName,
                                           DWORD64 base, DWORD size, PMODLOAD_DATA data, DWORD flags);
using StackWalk64Fn = BOOL(WINAPI*)(DWORD machine, HANDLE process, HANDLE thread, LPSTACKFRAME64 frame,
                                    PVOID context, PREAD_PROCESS_MEMORY_ROUTINE64 readMemory,
                                    PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTable,
                                    PGET_MODULE_BASE_ROUTINE64 moduleBase,
                                    PTRANSLATE_ADDRESS_ROUTINE64 translateAddress);
using SymCleanupFn = BOOL(WINAPI*)(HANDLE process);
using SymFunctionTableAccess64Fn = PVOID(WINAPI*)(HANDLE process, DWORD64 base);
using SymGetModuleBase64Fn = DWORD64(WINAPI*)(HANDLE process, DWORD64 address);
using QueryWorkingSetExFn = BOOL(WINAPI*)(HANDLE process, PVOID buffer, DWORD size);
using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE process, PBOOL wow64);
using Wow64GetThreadContextFn = BOOL(WINAPI*)(HANDLE thread, PWOW64_CONTEXT context);

struct StackWalkApi {
    HMODULE dbghelp = nullptr;
    HMODULE psapi = nullptr;
    // True while Dbghelp.dll and every required walker entry point are bound.
    bool available = false;

    // Optional: the extended walker is used for WOW64 threads when present.
    StackWalkExFn StackWalkEx = nullptr;
    SymInitializeFn SymInitialize = nullptr;
    SymLoadModuleExFn SymLoadModuleEx = nullptr;
    StackWalk64Fn StackWalk64 = nullptr;
    SymCleanupFn SymCleanup = nullptr;
    SymFunctionTableAccess64Fn SymFunctionTableAccess64 = nullptr;
    SymGetModuleBase64Fn SymGetModuleBase64 = nullptr;

    QueryWorkingSetExFn QueryWorkingSetEx = nullptr;
    IsWow64ProcessFn IsWow64Process = nullptr;
    Wow64GetThreadContextFn Wow64GetThreadContext = nullptr;
};

// The bindings the engine made; all null until BindStackWalk.
StackWalkApi& StackWalk();

// Binds everything it finds. A missing required walker entry point unloads Dbghelp.dll and
// leaves the walk unavailable; the other bindings do not depend on it. Returns whether the walk
// is available.
bool BindStackWalk();
// Unloads Dbghelp.dll and psapi.dll and forgets every entry point.
void UnbindStackWalk();

}  // namespace validation
