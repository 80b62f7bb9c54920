/*
 * Reads one HKLM value per call and opens the key afresh each time, so nothing is cached and a
 * changed value is seen at once.
 */
#include "msgbus/wrappers/RegistryAPI.h"

#include "Logging/RegKey.h"

namespace Kelto {

namespace {
// Without a WOW64 flag, a 32-bit process on 64-bit Windows gets the redirected view of SOFTWARE.
constexpr REGSAM kReadAccess = 0x20019;  // KEY_READ
}

ModuleStatus RegistryAPI::readString(const std::wstring& keyPath, const std::wstring& valueName, std::wstring& value) {
    Ostrel::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), kReadAccess) != ERROR_SUCCESS) return MODULE_STATUS_UNSUCCESSFUL;
    wchar_t buffer[MAX_PATH] = {};
    ULONG length = MAX_PATH;
    if (key.QueryStringValue(valueName.c_str(), buffer, &length) != ERROR_SUCCESS) return MODULE_STATUS_UNSUCCESSFUL;
    // The length includes the terminator: "abc" reports 4 and 3 are kept. The test for 0 prevents
    // an unsigned wraparound.
    value.assign(buffer, length > 0 ? length - 1 : 0);
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus RegistryAPI::readDword(const std::wstring& keyPath, const std::wstring& valueName, DWORD& value) {
    Ostrel::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), kReadAccess) != ERROR_SUCCESS) return MODULE_STATUS_UNSUCCESSFUL;
    if (key.QueryDWORDValue(valueName.c_str(), value) != ERROR_SUCCESS) return MODULE_STATUS_UNSUCCESSFUL;
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Kelto
