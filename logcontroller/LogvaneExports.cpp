// The library's exports: each makes sure the process's one controller exists, then forwards.
// Callers do not call them concurrently (the service calls Start once and Stop once), so the
// controller pointer needs no lock.
#include "logcontroller/LogController.h"

#include "etwlogging/ETWAppProperties.h"

#include <windows.h>

#include <new>

namespace {

ETWLogging::CLogController* g_controller = nullptr;

// The application id counts only when the controller is created.
DWORD EnsureController(LPCWSTR appId, bool* created) {
    if (created) *created = false;
    if (g_controller) return ERROR_SUCCESS;
    auto* controller = new (std::nothrow) ETWLogging::CLogController();
    if (!controller) return ERROR_FUNCTION_FAILED;
    if (controller->Init(appId ? appId : ETWLogging::internal::kDefaultApplicationName) != ERROR_SUCCESS) {
        delete controller;
        return ERROR_FUNCTION_FAILED;
    }
    g_controller = controller;
    if (created) *created = true;
    return ERROR_SUCCESS;
}

void DestroyController() {
    delete g_controller;
    g_controller = nullptr;
}

}  // namespace

extern "C" {

DWORD WINAPI Start(LPCWSTR appId) {
    const DWORD ready = EnsureController(appId, nullptr);
    if (ready != ERROR_SUCCESS) return ready;
    return g_controller->Start();
}

DWORD WINAPI Stop(BOOL stopSession, LPCWSTR appId) {
    const DWORD ready = EnsureController(appId, nullptr);
    if (ready != ERROR_SUCCESS) return ready;
    const DWORD result = g_controller->Stop(stopSession != FALSE);
    DestroyController();
    return result;
}

DWORD WINAPI RestartSession(LPCWSTR appId) {
    bool created = false;
    const DWORD ready = EnsureController(appId, &created);
    if (ready != ERROR_SUCCESS) return ready;
    const DWORD result = g_controller->RestartSession();
    if (created) DestroyController();
    return result;
}

DWORD WINAPI FlushBuffers(LPCWSTR appId) {
    const DWORD ready = EnsureController(appId, nullptr);
    if (ready != ERROR_SUCCESS) return ready;
    return g_controller->FlushBuffers();
}

}  // extern "C"
