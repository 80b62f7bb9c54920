/*
 * Installs, reconfigures, stops and removes a Windows service through the service control manager.
 * Most functions take the service name and open their handles through the shared open helper,
 * asking only for the service rights they need, then hand them to scoped owners. Installing first
 * tries to update a service that is already there, and falls back to removing and creating it
 * afresh. The service's access list carries state between calls: installing adds a deny entry for
 * DELETE for the built-in Users group, and removal must replace it with a grant before it can open
 * the service for deletion.
 */
#include "core/TvSecureService.h"

#include "core/TvFactoryMode.h"
#include "etwlogging/TvQELLogger.h"

#include <aclapi.h>

#include <memory>
#include <vector>

namespace Torvan::TVQEL::CTvSecureService {

namespace {

// Lets a unique_ptr own a service control handle, so each early return in the functions below
// closes what was opened.
struct ScHandleCloser {
    void operator()(SC_HANDLE handle) const {
        if (handle) CloseServiceHandle(handle);
    }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

std::wstring Method(const wchar_t* operation) { return std::wstring(L"Torvan::TVQEL::CTvSecureService::") + operation; }

// Starts the service without arguments. It also returns false when the service is already running,
// so callers log a false result instead of failing on it. The handle needs SERVICE_START.
bool StartIt(SC_HANDLE service) { return StartServiceW(service, 0, nullptr) == TRUE; }

}  // namespace

// Opens the manager and then the service, handing both to the caller, who must close them even on
// false: when only the service open fails, the manager handle is still live. Handles passed in are
// closed first, so they must be null or valid. False means the open failed for whatever reason,
// including a refused access right, not just that the service is absent.
bool IsServiceInstalled(const std::wstring& name, SC_HANDLE& manager, SC_HANDLE& service, DWORD access) {
    const std::wstring method = Method(L"IsServiceInstalled");
    if (manager) CloseServiceHandle(manager);
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        QELLOG_ERROR(method.c_str(), L"Failed to open SCManager Error %u", static_cast<unsigned>(GetLastError()));
        return false;
    }
    if (service) CloseServiceHandle(service);
    service = OpenServiceW(manager, name.c_str(), access);
    if (!service) {
        QELLOG_ERROR(method.c_str(), L"Failed to open service Error %u", static_cast<unsigned>(GetLastError()));
        return false;
    }
    QELLOG_INFO(method.c_str(), L"IsServiceInstalled  %s service true", name.c_str());
    return true;
}

// Answers by opening and closing the service with change and start rights, so a caller without
// those rights gets false even for a service that exists.
bool IsInstalled(const std::wstring& name) {
    SC_HANDLE manager = nullptr, service = nullptr;
    const bool installed = IsServiceInstalled(name, manager, service, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return installed;
}

// Changes only the start type: SERVICE_NO_CHANGE and the null arguments leave the other settings
// as they are. The new type takes effect at the next start decision and does not start or stop the
// service now.
bool ModifyStartType(const std::wstring& name, DWORD startType) {
    const std::wstring method = Method(L"ModifyStartType");
    SC_HANDLE m = nullptr, s = nullptr;
    const bool opened = IsServiceInstalled(name, m, s, SERVICE_CHANGE_CONFIG);
    // The owners take the raw handles before the result is tested, so a manager handle left by a
    // failed service open is closed too. Being declared second, the service is closed first.
    ScHandle manager(m), service(s);
    if (!opened) {
        QELLOG_ERROR(method.c_str(), L"Failed to open service ");
        return false;
    }
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr)) {
        QELLOG_ERROR(method.c_str(), L"Could not Modify service to demand start (%u)\n",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    QELLOG_INFO(method.c_str(), L"Modifying start type of %s service success", name.c_str());
    return true;
}

// Writes startType only on success; on false the caller's value is untouched.
bool QueryStartType(const std::wstring& name, DWORD& startType) {
    SC_HANDLE m = nullptr, s = nullptr;
    const bool opened = IsServiceInstalled(name, m, s, SERVICE_QUERY_CONFIG);
    ScHandle manager(m), service(s);
    if (!opened) return false;
    DWORD needed = 0;
    // This call is meant to fail: with no buffer it only reports the size needed, since the
    // structure is followed by its strings. A size still at zero means it failed for another
    // reason.
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    if (needed == 0) return false;
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), config, needed, &needed)) return false;
    startType = config->dwStartType;
    return true;
}

// Sends a stop request and polls until the service reports stopped. It returns false if the
// request is refused, which includes a service that is not running, so false does not prove that
// the service is still up.
bool StopService(const std::wstring& name) {
    const std::wstring method = Method(L"StopService");
    SC_HANDLE m = nullptr, s = nullptr;
    const bool opened = IsServiceInstalled(name, m, s, SERVICE_STOP | SERVICE_QUERY_STATUS);
    ScHandle manager(m), service(s);
    if (!opened) {
        QELLOG_ERROR(method.c_str(), L"Failed to open service ");
        return false;
    }
    SERVICE_STATUS status{};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        QELLOG_ERROR(method.c_str(), L"ControlService() failed, last_err=%d", static_cast<int>(GetLastError()));
        return false;
    }
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    // Bounded: a service that never reaches a known state is not watched for ever.
    for (int round = 0; round < 600; ++round) {
        if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                                  sizeof(process), &needed)) {
            QELLOG_ERROR(method.c_str(), L"Failed to query service status");
            return false;
        }
        // The service's own hint sets the pause, kept within limits: a hint of 0 becomes 1000 ms,
        // 3000 stays 3000, and 25000 is cut to 10000.
        DWORD wait = process.dwWaitHint ? process.dwWaitHint : 1000;
        if (wait > 10000) wait = 10000;
        switch (process.dwCurrentState) {
        case SERVICE_STOPPED:
            QELLOG_INFO(method.c_str(), L"Service stopped during uninstallation");
            return true;
        case SERVICE_START_PENDING:
        case SERVICE_STOP_PENDING:
            QELLOG_INFO(method.c_str(), L"Waiting for %d miliseconds.", static_cast<int>(wait));
            Sleep(wait);
            break;
        // Still running after the accepted request, so the stop is sent again; its result is
        // ignored because the next round reads the state anyway.
        case SERVICE_RUNNING:
            ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
            break;
        default:
            // Continue, pause pending or paused: look again after a short while.
            Sleep(100);
            break;
        }
    }
    QELLOG_ERROR(method.c_str(), L"Failed to query service status");
    return false;
}

// Merges one entry for DELETE, for the built-in Users group, into the service's access list, as a
// grant or a deny by mode. The handle must carry READ_CONTROL and WRITE_DAC. It reports nothing:
// on any failure the list stays as it was, and callers notice only when a later open is refused.
void SetDeleteAccess(SC_HANDLE service, ACCESS_MODE mode) {
    DWORD needed = 0;
    SECURITY_DESCRIPTOR probe{};
    std::vector<BYTE> buffer;
    // A zero-length query is expected to fail with ERROR_INSUFFICIENT_BUFFER and give the size;
    // any other error ends the function. If it were to succeed, the buffer would stay empty and
    // the check below would return.
    if (!QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, &probe, 0, &needed)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return;
        buffer.resize(needed);
        if (!QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed)) return;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL oldDacl = nullptr;
    // oldDacl points into buffer, not to a copy, so the buffer must live until the merged list has
    // been built.
    if (buffer.empty() || !GetSecurityDescriptorDacl(buffer.data(), &present, &oldDacl, &defaulted)) return;
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof(sid);
    if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, sid, &sidSize)) return;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = DELETE;
    access.grfAccessMode = mode;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL newDacl = nullptr;
    // Builds a new list from the old entries plus this one, so the other trustees keep their
    // rights. The result is allocated by the system and has to be released with LocalFree.
    if (SetEntriesInAclW(1, &access, oldDacl, &newDacl) != ERROR_SUCCESS) return;
    // The descriptor holds only a pointer to newDacl, which is why the list is freed after the
    // service has taken the descriptor.
    SECURITY_DESCRIPTOR descriptor{};
    if (InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, newDacl, FALSE))
        SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, &descriptor);
    LocalFree(newDacl);
}

// Stops the service, opens up its access list and deletes it. A failed stop is not fatal, because
// deletion can be requested for a running service; the system then completes it once the service
// has stopped and all handles to it are closed.
bool RemoveService(const std::wstring& name) {
    const std::wstring method = Method(L"RemoveService");
    StopService(name);
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        QELLOG_ERROR(method.c_str(), L"Failed to open SCManager Error %u", static_cast<unsigned>(GetLastError()));
        return false;
    }
    {
        // Rights are checked when a handle is opened, so the list is changed through this handle
        // first and the service is reopened below with DELETE. Asking for DELETE here could be
        // refused by the deny entry that installing leaves.
        ScHandle service(OpenServiceW(manager.get(), name.c_str(), READ_CONTROL | WRITE_DAC));
        if (!service) {
            QELLOG_ERROR(method.c_str(), L"unable to open service.maybe it is not there,  Error %u",
                         static_cast<unsigned>(GetLastError()));
            return false;
        }
        SetDeleteAccess(service.get(), GRANT_ACCESS);
    }
    ScHandle service(OpenServiceW(manager.get(), name.c_str(), DELETE));
    if (!service) {
        QELLOG_ERROR(method.c_str(), L"unable to open service.maybe it is not there,  Error %u",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    if (!DeleteService(service.get())) {
        QELLOG_ERROR(method.c_str(), L"service removal failed");
        return false;
    }
    QELLOG_INFO(method.c_str(), L"Removed service successfully");
    return true;
}

// Applies path, display name, automatic start, description and delayed start in turn, stopping at
// the first failure without undoing earlier steps. The service handle needs SERVICE_CHANGE_CONFIG,
// and both handles stay with the caller.
bool UpdateService(SC_HANDLE manager, SC_HANDLE service, const std::wstring& programPath,
                   const std::wstring& displayName, const std::wstring& description) {
    const std::wstring method = Method(L"UpdateService");
    if (!manager || !service) return false;
    // An empty double-null list clears any dependencies, whereas a null pointer would leave the
    // existing ones in place.
    const wchar_t noDependencies[2] = {L'\0', L'\0'};
    if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, programPath.c_str(),
                              nullptr, nullptr, noDependencies, nullptr, nullptr, displayName.c_str())) {
        QELLOG_ERROR(method.c_str(), L"Service dependency could not be added successfully(%u)\n",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    SERVICE_DESCRIPTIONW text{const_cast<LPWSTR>(description.c_str())};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) {
        QELLOG_ERROR(method.c_str(), L"Service description could not be  added successfully(%u)\n",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    // Delayed start applies only to automatic-start services, so it comes after the start type has
    // been set above.
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
        QELLOG_ERROR(method.c_str(), L"Delayed Start service configuration failed (%u)\n",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    QELLOG_INFO(method.c_str(), L"UpdateService  %s service success", displayName.c_str());
    return true;
}

// Updates the service in place if it can be opened, otherwise removes and recreates it. True means
// the service is configured or created; a failed start is only logged.
bool InstallService(const std::wstring& name, const std::wstring& programPath, const std::wstring& displayName,
                    const std::wstring& description) {
    const std::wstring method = Method(L"InstallService");
    {
        // This scope closes both handles before the removal below. A handle kept open would hold
        // the old service in the marked-for-deletion state and block its re-creation.
        SC_HANDLE m = nullptr, s = nullptr;
        const bool installed = IsServiceInstalled(name, m, s, SERVICE_CHANGE_CONFIG | SERVICE_START);
        ScHandle manager(m), service(s);
        if (installed) {
            {
                ScHandle dacl(OpenServiceW(manager.get(), name.c_str(), READ_CONTROL | WRITE_DAC));
                if (!dacl)
                    QELLOG_ERROR(method.c_str(), L"unable to open service.maybe it is not there,  Error %u",
                                 static_cast<unsigned>(GetLastError()));
                else
                    SetDeleteAccess(dacl.get(), DENY_ACCESS);
            }
            if (UpdateService(manager.get(), service.get(), programPath, displayName, description)) {
                QELLOG_INFO(method.c_str(), L"updated service configuration");
                if (!StartIt(service.get())) QELLOG_ERROR(method.c_str(), L"Failed to start service ");
                QELLOG_INFO(method.c_str(), L"installed service succesfully ");
                return true;
            }
            QELLOG_INFO(method.c_str(), L"updating the service failed ");
        }
    }
    // Reached when the service could not be opened or updated. The result is ignored, since on a
    // first install there is nothing to remove.
    RemoveService(name);
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        QELLOG_ERROR(method.c_str(), L"Failed to open service control manager Error %u",
                     static_cast<unsigned>(GetLastError()));
        return false;
    }
    ScHandle service;
    // A deleted service keeps its name until its last handle closes, so only that error is
    // retried: at most three attempts with two pauses of 500 ms, about one second of waiting. Any
    // other error fails at once.
    for (int attempt = 1;; ++attempt) {
        service.reset(CreateServiceW(manager.get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     programPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (service) break;
        const DWORD error = GetLastError();
        QELLOG_ERROR(method.c_str(), L"Failed to create service Error %u", static_cast<unsigned>(error));
        if (error != ERROR_SERVICE_MARKED_FOR_DELETE || attempt >= 3) return false;
        Sleep(500);
    }
    QELLOG_INFO(method.c_str(), L"Successfully created service");
    // Creation cannot set the description or delayed start, so the update adds them. Its failure
    // is only logged, as the service already exists and can run.
    if (!UpdateService(manager.get(), service.get(), programPath, displayName, description))
        QELLOG_INFO(method.c_str(), L"Failed to update service configuration");
    SetDeleteAccess(service.get(), DENY_ACCESS);
    // Here the service is left installed but not started; being automatic-start, it is due to come
    // up at a later boot.
    if (IsInOOBEOrFactoryMode()) {
        QELLOG_INFO(method.c_str(), L"Factory mode detected, skipp starting service.");
    } else if (!StartIt(service.get())) {
        QELLOG_ERROR(method.c_str(), L"Failed to start QEL Service after installation. Error %u",
                     static_cast<unsigned>(GetLastError()));
    }
    return true;
}

}  // namespace Torvan::TVQEL::CTvSecureService
