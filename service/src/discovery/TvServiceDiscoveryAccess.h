// Service discovery as the layers below it reach it (enrollment, policy, the scheduler and its
// back-off, through ModuleConfig): each call builds one discovery client for the one operation.
#pragma once

#include "base/ITvServiceDiscoveryAccess.h"
#include "base/ITvServiceUrlLookup.h"

#include <string>
#include <vector>

namespace Torvan::TVQEL {

class CTvServiceDiscoveryAccess : public ITvServiceDiscoveryAccess, public ITvServiceUrlLookup {
public:
    bool GetServersForService(const std::wstring& appId, bool fallBackToCore, bool staleAllowed,
                              const TvComponent* parent, const std::wstring& serviceName,
                              std::vector<std::wstring>& urls, std::wstring* newServiceName = nullptr) override;
    bool GetServersWithError(const std::wstring& appId, bool fallBackToCore, bool staleAllowed,
                             const std::wstring& serviceName, std::vector<std::wstring>& urls,
                             CTvErrorInfo& error) override;

    bool GetSerializedSDInfo(const std::wstring& appId, bool fallBackToCoreApp, bool staleCacheAllowed,
                             const TvComponent* parent, std::wstring& answer) override;
    std::vector<std::wstring> GetServiceEntries(const std::wstring& answer) override;
    bool FindServiceEntry(const std::wstring& answer, const std::wstring& serviceName,
                          SDServiceEntry& entry) override;

    // The process-wide instance; it holds no state.
    static CTvServiceDiscoveryAccess& Instance();
};

}  // namespace Torvan::TVQEL
