// The generic cache SDK as the service's generic-cache COM shim calls it. Every operation returns
// false and fills the error record on failure.
#pragma once

#include "base/TvBase.h"
#include "base/TvSdkError.h"

#include <string>

namespace Torvan::TVQEL {

class ITvCacheSdk : public ITvBase {
public:
    virtual bool Initialize(const std::wstring& appId, const std::wstring& svcName, const std::wstring& initParams,
                            TvSdkError& error) = 0;
    virtual bool GetData(const std::wstring& appId, const std::wstring& svcName, std::wstring& data,
                         TvSdkError& error) = 0;
    virtual bool SetCacheParams(const std::wstring& appId, const std::wstring& svcName, const std::wstring& actionType,
                                const std::wstring& svcData, TvSdkError& error) = 0;
    virtual bool SetDataForLocalService(const std::wstring& appId, const std::wstring& svcName,
                                        const std::wstring& svcData, TvSdkError& error) = 0;
    virtual bool DeleteLocalService(const std::wstring& appId, const std::wstring& svcName, TvSdkError& error) = 0;
    virtual bool GetCacheParams(const std::wstring& appId, const std::wstring& svcName, const std::wstring& actionType,
                                std::wstring& value, TvSdkError& error) = 0;

protected:
    virtual ~ITvCacheSdk() = default;
};

}  // namespace Torvan::TVQEL
