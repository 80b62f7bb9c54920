/*
 * Turns a notification into settings on one attached logger. OnConfigurationChange first passes on
 * the values it was given, then has ApplyRegistry read three keys in turn, so a value in the
 * registry overrides the notification. Attach has to come first; until then notifications are
 * dropped.
 */
#include "etwlogging/ETWConfigurationListener.h"

#include "Logging/RegKey.h"

namespace ETWLogging {

// Works on a copy, so the properties have to be loaded before this; later changes to the original
// are not seen.
CETWConfigurationListener::CETWConfigurationListener(const internal::ETWAppProperties& properties)
    : m_properties(properties) {}

bool CETWConfigurationListener::Attach(CLoggingIf* logger) {
    if (m_logger || !logger) return false;
    m_logger = logger;
    return true;
}

void CETWConfigurationListener::GetProviderKey(HKEY& root, std::wstring& path) {
    root = m_properties.registryRoot;
    path = m_properties.providerKeyPath;
}

void CETWConfigurationListener::OnConfigurationChange(std::uint32_t enabled, std::uint32_t severity,
                                                      std::uint32_t) {
    if (!m_logger) return;
    m_logger->SetEnabled(enabled);
    m_logger->SetSeverity(severity);

    HKEY root = nullptr;
    std::wstring provider;
    GetProviderKey(root, provider);
    std::wstring component, qualified;
    m_logger->GetComponentName(component);
    m_logger->GetQualifiedName(qualified);
    // The most specific key is applied last, so it wins.
    ApplyRegistry(root, provider);
    ApplyRegistry(root, provider + L"\\" + component);
    ApplyRegistry(root, provider + L"\\" + qualified);
}

// Needs an attached logger. A missing key or value leaves the earlier setting: with Severity 2
// under the provider and none under the component, 2 stays.
void CETWConfigurationListener::ApplyRegistry(HKEY root, const std::wstring& path) {
    Ostrel::CRegKey key;
    if (key.Open(root, path.c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS) return;
    DWORD value = 0;
    if (key.QueryDWORDValue(L"Enable", value) == ERROR_SUCCESS) m_logger->SetEnabled(value != 0 ? 1 : 0);
    if (key.QueryDWORDValue(L"Severity", value) == ERROR_SUCCESS) m_logger->SetSeverity(value);
}

}  // namespace ETWLogging
