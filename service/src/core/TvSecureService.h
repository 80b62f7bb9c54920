// The service control manager work of the installation: create, configure, start, stop and
// remove the Windows service, and keep ordinary users from deleting it.
#pragma once

#include <windows.h>
#include <accctrl.h>

#include <string>

namespace Torvan::TVQEL::CTvSecureService {

// Opens the manager and the service with `access`; both handles go to the caller (closed first
// when the caller passed some in).
bool IsServiceInstalled(const std::wstring& name, SC_HANDLE& manager, SC_HANDLE& service, DWORD access);
bool IsInstalled(const std::wstring& name);
bool InstallService(const std::wstring& name, const std::wstring& programPath, const std::wstring& displayName,
                    const std::wstring& description);
bool ModifyStartType(const std::wstring& name, DWORD startType);
// The start type now configured; false when the service cannot be read.
bool QueryStartType(const std::wstring& name, DWORD& startType);
bool StopService(const std::wstring& name);
bool RemoveService(const std::wstring& name);
bool UpdateService(SC_HANDLE manager, SC_HANDLE service, const std::wstring& programPath,
                   const std::wstring& displayName, const std::wstring& description);
// GRANT_ACCESS or DENY_ACCESS of DELETE for the built-in Users group, merged into the DACL.
void SetDeleteAccess(SC_HANDLE service, ACCESS_MODE mode);

// The operations the installation runs on the service by name, the ones above unless a test puts
// its own in.
struct ServiceManagerApi {
    bool (*isInstalled)(const std::wstring& name) = &IsInstalled;
    bool (*queryStartType)(const std::wstring& name, DWORD& startType) = &QueryStartType;
    bool (*modifyStartType)(const std::wstring& name, DWORD startType) = &ModifyStartType;
    bool (*stopService)(const std::wstring& name) = &StopService;
    bool (*installService)(const std::wstring& name, const std::wstring& programPath, const std::wstring& displayName,
                           const std::wstring& description) = &InstallService;
};

}  // namespace Torvan::TVQEL::CTvSecureService
