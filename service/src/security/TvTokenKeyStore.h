// The request-signing keys of one application: found in a process-wide cache, then in tb_keystore,
// and for the service's three built-in applications in the built-in defaults.
#pragma once

#include <cstdint>
#include <string>

namespace Torvan::TVQEL {

class CTvTokenKeyStore {
public:
    // Fills the record; false when the application has no keys.
    bool Load(const std::wstring& appId);
    // Copies a cached record (all fields) into `record`.
    static bool GetFromCache(const std::wstring& appId, CTvTokenKeyStore& record);
    // The key fields from the application's row; a first read is cached for the process.
    bool ReadRow(const std::wstring& appId);
    // The built-in keys; never cached, so the table is asked again next time.
    bool FallbackToDefault(const std::wstring& appId);

    std::wstring m_appId;
    std::wstring m_appKey;
    std::wstring m_sharedKey;
    std::wstring m_vendorId;
    std::wstring m_securityType;
    std::wstring m_securityVersion;
    std::int32_t m_hashIterations = 0;
    std::int32_t m_securePaddingLength = 0;
};

}  // namespace Torvan::TVQEL
