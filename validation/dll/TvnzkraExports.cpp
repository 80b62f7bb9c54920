// The C exports of tvnzkra.dll: each forwards to the library and lets no exception out; a
// failure to get memory is a FALSE like any other.
#include <windows.h>

#include <cstdint>
#include <exception>

#include "validation/core/ValidationTrace.h"
#include "validation/platform/CryptHooks.h"
#include "validation/platform/LocalEngine.h"
#include "validation/platform/ProcessModules.h"
#include "validation/platform/ValidationExports.h"

namespace {

template <typename Call>
BOOL Guarded(const wchar_t* name, Call call)
{
    try {
        return call();
    } catch (const std::exception&) {
        validation::Trace(validation::TraceLevel::Error, L"%s: failed (no memory or an internal error)", name);
        return FALSE;
    } catch (...) {
        validation::Trace(validation::TraceLevel::Error, L"%s: failed", name);
        return FALSE;
    }
}

}  // namespace

extern "C" {

BOOL WINAPI InitializeMemoryStores()
{
    return Guarded(L"InitializeMemoryStores", [] { return validation::InitializeEmbeddedMemoryStores(); });
}

BOOL WINAPI VldTrustExports_Init(HANDLE deviceHandle, HANDLE readyEvent)
{
    return Guarded(L"VldTrustExports_Init",
                   [&] { return validation::InitializeEngine(deviceHandle, readyEvent); });
}

void WINAPI VldTrustExports_Cleanup()
{
    Guarded(L"VldTrustExports_Cleanup", [] {
        validation::CleanupEngine();
        return TRUE;
    });
}

BOOL WINAPI ValidateModule_UserApp(const wchar_t* path)
{
    return Guarded(L"ValidateModule_UserApp", [&] { return validation::ValidateModuleUserApp(path); });
}

BOOL WINAPI ValidateOneFile(const void* request, uint32_t* outPrivileges, uint32_t* outStatus, void** outRecord,
                            uint32_t options)
{
    return Guarded(L"ValidateOneFile", [&] {
        return validation::ValidateOneFile(request, outPrivileges, outStatus,
                                           reinterpret_cast<validation::ValidationResultsHeader**>(outRecord), options);
    });
}

BOOL WINAPI ValidateAndGetCertChains(const void* request, void** outRecord)
{
    return Guarded(L"ValidateAndGetCertChains",
                   [&] { return validation::ValidateAndGetCertChains(request, outRecord); });
}

BOOL WINAPI ValidateProcess_UserApp(DWORD processId)
{
    return Guarded(L"ValidateProcess_UserApp", [&] { return validation::ValidateProcessUserApp(processId); });
}

BOOL WINAPI ValidateProcessModules(DWORD id, uint32_t* outPrivileges, uint32_t* outStatus, void** outRecord,
                                   uint32_t options)
{
    return Guarded(L"ValidateProcessModules", [&] {
        return validation::ValidateProcessModules(
            id, outPrivileges, outStatus, reinterpret_cast<validation::ValidationResultsHeader**>(outRecord), options);
    });
}

void WINAPI FreeValidationResults(void* record)
{
    validation::FreeValidationResults(record);
}

// A host that unloads the library without cleaning up would leave CRYPT32 calling into unmapped
// code, so the hooks go with the library. At process exit (reserved not null) nothing is touched:
// CRYPT32 ends with the process, and the state of other threads' locks is unknown.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    else if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
        validation::RemoveCryptHooks();
    return TRUE;
}

}  // extern "C"
