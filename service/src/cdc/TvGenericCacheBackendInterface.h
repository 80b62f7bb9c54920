// The network side of the generic cache: refreshes one entry from the cloud service it names,
// with the service's URLs and HTTP method from discovery, takes the entry's time to live from the
// answer's Cache-Control max-age and posts a "genericcache" event with the old and new data. A new
// object serves each refresh.
#pragma once

#include "base/TvErrorInfo.h"
#include "cdc/CdcServices.h"
#include "runtime/TvComponent.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct DiscoveredServices {
    std::map<std::wstring, std::vector<std::wstring>> urls;  // by service name
    std::map<std::wstring, std::wstring> refreshTypes;       // by service name
    std::map<std::wstring, std::wstring> httpMethods;        // by lower-cased service name
};

class CTvGenericCacheBackendInterface : public TvComponent {
public:
    explicit CTvGenericCacheBackendInterface(CdcServices services = {});

    bool DoServiceDiscovery(const std::wstring& appId, DiscoveredServices& services);
    void GetServiceInfo(const std::wstring& appId, const std::wstring& service, std::vector<std::wstring>& urls,
                        std::wstring& method);
    bool GetRefreshType(const std::wstring& appId, const std::wstring& service, std::wstring& refreshType);
    bool SendRequest(const std::wstring& appId, const std::wstring& service, const std::wstring& initParams,
                     std::wstring& body, std::wstring& headers);
    static std::wstring BuildGetUrl(const std::wstring& url, const std::wstring& initParams);
    static void GetMaxAge(const std::wstring& headers, std::int64_t& seconds);
    bool RefreshDataFromBackend(const std::wstring& appId, const std::wstring& service,
                                const std::wstring& initParams, bool force);
    void PostDataForCallback(const std::wstring& appId, const std::wstring& service, const std::wstring& oldData,
                             const std::wstring& newData);
    bool GetLastError(CTvErrorInfo& error);

private:
    CdcServices m_services;
    std::mutex m_mutex;
    CTvErrorInfo m_lastError;
};

}  // namespace Torvan::TVQEL
