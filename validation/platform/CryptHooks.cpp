/*
 * Redirects two of CRYPT32's imports, the registry value query and the ANSI library load, to
 * replacement functions, and puts them back later. Installing finds each import slot by the real
 * function's address and keeps that address; removing searches for the hook's address and writes
 * the kept one back. The globals carry this state between the two calls without a lock, so
 * installing and removing must not overlap.
 */
#include "validation/platform/CryptHooks.h"

#include <cstdint>

#include "validation/core/ValidationTrace.h"

namespace validation {
namespace {

constexpr UINT_PTR kDosHeaderBytes = 64;
// 4 bytes of signature, 20 of file header and 240 of 64-bit optional header make 264, so the probe
// covers every field read afterwards.
constexpr UINT_PTR kNtHeadersBytes = 264;

HMODULE g_crypt32 = nullptr;
void* g_savedRegQuery = nullptr;
void* g_savedLoadLibrary = nullptr;

void* Address(FARPROC function)
{
    return reinterpret_cast<void*>(function);
}

}  // namespace

LSTATUS WINAPI RootAutoUpdateHook(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (name && lstrcmpiW(name, L"RootAutoUpdate") == 0) {
        if (type)
            *type = REG_DWORD;
        if (data && size && *size >= sizeof(DWORD))
            *reinterpret_cast<DWORD*>(data) = 0;
        // A size query with null data also succeeds and gets 4, so the usual two-step read works.
        if (size)
            *size = sizeof(DWORD);
        return ERROR_SUCCESS;
    }
    // This goes through this module's own import, not CRYPT32's patched slot, so the hook does not
    // call itself.
    return RegQueryValueExW(key, name, reserved, type, data, size);
}

HMODULE WINAPI CryptnetLoadHook(LPCSTR name)
{
    if (name && lstrcmpiA(name, "cryptnet.dll") == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return nullptr;
    }
    return LoadLibraryA(name);
}

void* PatchImport(HMODULE module, void* target, void* replacement)
{
    auto* base = reinterpret_cast<uint8_t*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    if (!base || IsBadReadPtr(dos, kDosHeaderBytes) || dos->e_magic != IMAGE_DOS_SIGNATURE)
        return nullptr;
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (IsBadReadPtr(nt, kNtHeadersBytes) || nt->Signature != IMAGE_NT_SIGNATURE)
        return nullptr;
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress)
        return nullptr;
    // The slots of a loaded module hold resolved addresses, so the match is by address, not by
    // name. A zero slot ends each table, so a null `target` from a failed GetProcAddress matches
    // nothing.
    for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         descriptor->Name; ++descriptor) {
        for (auto* entry = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk); entry->u1.Function;
             ++entry) {
            auto** slot = reinterpret_cast<void**>(&entry->u1.Function);
            if (*slot != target)
                continue;
            DWORD former = 0;
            // Copy-on-write gives this process its own copy of the page and leaves CRYPT32 in
            // other processes alone.
            if (!VirtualProtect(slot, sizeof *slot, PAGE_EXECUTE_WRITECOPY, &former))
                return nullptr;
            // One pointer-sized store: a thread calling through the entry sees the old or the new target.
            InterlockedExchangePointer(slot, replacement);
            if (former != PAGE_EXECUTE_WRITECOPY)
                VirtualProtect(slot, sizeof *slot, former, &former);
            return target;
        }
    }
    return nullptr;
}

bool InstallCryptHooks()
{
    HMODULE crypt32 = GetModuleHandleW(L"Crypt32");
    if (!crypt32)
        return false;
    // Kept before patching, so RemoveCryptHooks can undo the registry hook even when the cryptnet
    // hook fails and the result is false.
    g_crypt32 = crypt32;
    g_savedRegQuery = PatchImport(crypt32, Address(GetProcAddress(GetModuleHandleW(L"advapi32"), "RegQueryValueExW")),
                                  reinterpret_cast<void*>(&RootAutoUpdateHook));
    if (!g_savedRegQuery)
        Trace(TraceLevel::Info, L"crypt hooks: CRYPT32 imports no RegQueryValueExW");
    g_savedLoadLibrary = PatchImport(crypt32, Address(GetProcAddress(GetModuleHandleW(L"kernel32"), "LoadLibraryA")),
                                     reinterpret_cast<void*>(&CryptnetLoadHook));
    if (!g_savedLoadLibrary)
        Trace(TraceLevel::Info, L"crypt hooks: CRYPT32 imports no LoadLibraryA");
    return g_savedLoadLibrary != nullptr;
}

void RemoveCryptHooks()
{
    if (!g_crypt32)
        return;
    if (g_savedRegQuery)
        PatchImport(g_crypt32, reinterpret_cast<void*>(&RootAutoUpdateHook), g_savedRegQuery);
    if (g_savedLoadLibrary)
        PatchImport(g_crypt32, reinterpret_cast<void*>(&CryptnetLoadHook), g_savedLoadLibrary);
    g_savedRegQuery = nullptr;
    g_savedLoadLibrary = nullptr;
    g_crypt32 = nullptr;
}

}  // namespace validation
