/*
 * Gives callers a library handle by first asking for a module already in the process and only then
 * loading it through the DllAPI object. Either route adds one reference, so each successful
 * loadDLL needs one freeDLL. Failures are logged and come back as false or null.
 */
#include "msgbus/wrappers/DllLoader.h"

#include "msgbus/message/KeltoLog.h"
#include "msgbus/message/ModuleStatus.h"

namespace Kelto {

namespace {
constexpr const wchar_t* kSource = L"msgbus\\wrappers\\DllLoader";
}

// Without an object to use, the real Windows calls are taken, so m_api is not null after
// construction.
DllLoader::DllLoader(std::shared_ptr<DllAPI> api) : m_api(api ? std::move(api) : std::make_shared<DllAPI>()) {}

bool DllLoader::loadDLL(const wchar_t* path, HMODULE* module) {
    if (!module) {
        KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::DllLoader::loadDLL", L"Invalid pHandle specified. Exiting.");
        return false;
    }
    // Flags 0 raise the count of a module already held, so the free that ends this use is balanced.
    if (m_api->getModuleHandle(0, path, module) && *module) return true;
    // An exception from a replaced loadLibrary becomes a status here and is logged below like an
    // ordinary refusal.
    const ModuleStatus status = guardedCall([&] {
        return m_api->loadLibrary(path, module) ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
    });
    if (status == MODULE_STATUS_SUCCESS) return true;
    KELTO_LOG(internal::kLogError, kSource, L"Kelto::DllLoader::loadDLL", L"Failed to load library. Error code: %ls(%lu).",
              moduleStatusName(status), status);
    return false;
}

FARPROC DllLoader::getProcAddress(HMODULE module, const char* name) {
    FARPROC address = nullptr;
    // The status is not needed: address stays null both when the name is missing and when the call
    // throws.
    guardedCall([&] {
        address = m_api->getProcAddress(module, name);
        if (address) return MODULE_STATUS_SUCCESS;
        KELTO_LOG(internal::kLogInfo, kSource, L"Kelto::DllLoader::getProcAddress",
                  L"getProcAddress was unsuccessful in finding the handle's address");
        return MODULE_STATUS_INVALID_HANDLE;
    });
    return address;
}

bool DllLoader::freeDLL(HMODULE module) { return m_api->freeLibrary(module); }

}  // namespace Kelto
