// Validation of every module loaded in another process, aggregated into one results record, and
// for a thread the check that the code calling in comes from modules of the ZOV privilege.
#pragma once

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <memory>

#include "validation/core/ValidationRecords.h"
#include "validation/platform/StackWalkApi.h"

namespace validation {

// `id` is a process id, or a thread id with option 0x400. `outStatus` is read as well as written:
// the caller's value takes part in the aggregation. On TRUE the record (allocated on the process
// heap with HEAP_ZERO_MEMORY, freed with HeapFree) goes to `outRecord`, the header's aggregates to
// `outPrivileges` and `outStatus`.
// Holds the engine for the call: without an initialised engine, FALSE and no record.
BOOL ValidateProcessModules(DWORD id, uint32_t* outPrivileges, uint32_t* outStatus,
                            ValidationResultsHeader** outRecord, uint32_t options);
// The walk itself, for a caller that holds the engine (or a test that judges without one).
BOOL WalkProcessModules(DWORD id, uint32_t* outPrivileges, uint32_t* outStatus,
                        ValidationResultsHeader** outRecord, uint32_t options);

// Walks the thread's innermost frames and ORs the outcome into the header's status: 0x2 when two
// modules of the ZOV privilege call in before any unverified one, 0x40 otherwise. FALSE, with the
// last error set, when the walk cannot be made.
BOOL CheckThreadCallers(HANDLE process, HANDLE thread, DWORD processId, const HMODULE* modules,
                        uint32_t moduleCount, ValidationResultsHeader* record, uint32_t options);

// The 64-bit file id of the path's directory entry; 0 on any failure.
uint64_t GetPathFileKey(const wchar_t* path);

// Whether the module the driver knows at `moduleBase` is the file `path` names. Without the
// driver there is no other view of the module, so every path counts as consistent.
BOOL IsModuleFileKeyConsistent(DWORD processId, uint64_t moduleBase, const wchar_t* path);

// The NT path of the file with `fileKey` on the volume of `path`'s folder; null when none.
std::unique_ptr<wchar_t[]> GetPathFromFileKey(const wchar_t* path, uint64_t fileKey);

// The file-key variant of ValidateFile for a module the driver names by its key: the file is
// opened by that key and judged by the signer of its own certificate table; TRUE only for an
// accepted signer. There is no catalog step. Needs the driver's device handle.
BOOL ValidateFileById(const wchar_t* path, uint32_t length, uint64_t fileKey, ValidationEntry* entry,
                      uint32_t options);

// Judges one module file; ValidateFile in production.
using ModuleValidatorFn = BOOL (*)(const wchar_t* path, uint32_t pathLength, uint64_t requestTag,
                                   uint64_t fileKey, ValidationEntry* entry, uint32_t options);

// The process calls of the walk. Tests script them; null members and a null table take the real
// calls. EnumerateModules fills at most `bytes` bytes of load addresses and reports in `needed`
// the bytes the whole list takes; the real one uses EnumProcessModulesEx when the engine bound it
// and a toolhelp snapshot otherwise. GetProcessImageFileNameW gives 0 when it is not bound.
struct ProcessWalkCalls {
    BOOL (*EnumerateModules)(HANDLE process, DWORD processId, HMODULE* modules, DWORD bytes, DWORD* needed);
    DWORD (*GetProcessImageFileNameW)(HANDLE process, LPWSTR name, DWORD units);
    DWORD (*GetMappedFileNameW)(HANDLE process, LPVOID address, LPWSTR name, DWORD units);
    BOOL (*GetModuleInformation)(HANDLE process, HMODULE module, LPMODULEINFO info, DWORD bytes);
    SIZE_T (*VirtualQueryEx)(HANDLE process, LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T bytes);
    DWORD (*GetModuleFileNameExW)(HANDLE process, HMODULE module, LPWSTR name, DWORD units);
    DWORD (*GetModuleBaseNameW)(HANDLE process, HMODULE module, LPWSTR name, DWORD units);
    BOOL (*GetThreadContext)(HANDLE thread, LPCONTEXT context);
    // The stack walk's entry points; null takes the engine's bindings.
    const StackWalkApi* stackWalk;
    ModuleValidatorFn validateModule;
};
void SetProcessWalkCalls(const ProcessWalkCalls* calls);

// The toolhelp fall-back of EnumerateModules when psapi's enumeration is not bound: the same
// contract as EnumProcessModulesEx.
BOOL EnumerateModulesBySnapshot(DWORD processId, HMODULE* modules, DWORD bytes, DWORD* needed);

}  // namespace validation
