// Applies ETW enable notifications and registry overrides to the ETW logger it serves: the
// session's enable level becomes the logger's threshold, then "Enable" and "Severity" under the
// provider key, the component's sub-key and the component-and-module sub-key, the most specific
// last.
#pragma once

#include "etwlogging/ETWAppProperties.h"
#include "etwlogging/LoggingIf.h"

#include <string>

namespace ETWLogging {

class CETWConfigurationListener : public LoggingConfigListenerIf {
public:
    explicit CETWConfigurationListener(const internal::ETWAppProperties& properties);

    void OnConfigurationChange(std::uint32_t enabled, std::uint32_t severity, std::uint32_t flags) override;
    ~CETWConfigurationListener() override = default;
    // The logger is not owned; false when one is attached already or none is given.
    virtual bool Attach(CLoggingIf* logger);
    virtual void GetProviderKey(HKEY& root, std::wstring& path);
    virtual void ApplyRegistry(HKEY root, const std::wstring& path);

private:
    internal::ETWAppProperties m_properties;
    CLoggingIf* m_logger = nullptr;
};

}  // namespace ETWLogging
