// The generic cache object: per application the data that a cloud service returns for the entry's
// init params, answered at once from the table and marked "new" or "old", refreshed in the
// background once its time to live has passed; plus a key/value store for local services whose
// data the application writes itself.
#pragma once

#include "base/ModuleConfig.h"
#include "base/TvErrorInfo.h"
#include "cdc/CdcServices.h"
#include "cdc/GenericCacheStore.h"
#include "cdc/ITvCacheSdk.h"
#include "cdc/TvGenericCacheBackendInterface.h"
#include "runtime/TvComponent.h"
#include "runtime/WorkerPool.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

inline constexpr int kGenericCacheTaskType = 11;

class CTvGenericCacheImpl : public TBase<ITvCacheSdk>, public TvComponent {
public:
    explicit CTvGenericCacheImpl(CdcServices services = {});

    bool Init(ModuleConfig* config);

    bool Initialize(const std::wstring& appId, const std::wstring& svcName, const std::wstring& initParams,
                    TvSdkError& error) override;
    bool GetData(const std::wstring& appId, const std::wstring& svcName, std::wstring& data,
                 TvSdkError& error) override;
    bool SetCacheParams(const std::wstring& appId, const std::wstring& svcName, const std::wstring& actionType,
                        const std::wstring& svcData, TvSdkError& error) override;
    bool SetDataForLocalService(const std::wstring& appId, const std::wstring& svcName, const std::wstring& svcData,
                                TvSdkError& error) override;
    bool DeleteLocalService(const std::wstring& appId, const std::wstring& svcName, TvSdkError& error) override;
    bool GetCacheParams(const std::wstring& appId, const std::wstring& svcName, const std::wstring& actionType,
                        std::wstring& value, TvSdkError& error) override;

    static bool IsLocalService(const std::wstring& service);
    static bool ToLocalServiceName(const std::wstring& service, std::wstring& stored);
    static std::wstring ToStatusJson(bool stale, const std::wstring& data);
    // Sets the entry's init params to the text without "del_cache_data"; false when they did not change.
    static bool ParseInitParamsJson(GenericCacheEntry& entry, const std::wstring& text);

    // Returns once every refresh job queued before the call has run.
    void WaitForJobs();
    std::uint64_t JobsQueued() const { return m_jobsQueued.load(); }
    // Shared with the periodic refresh task, which may outlive this object.
    std::shared_ptr<std::mutex> RefreshMutex() const { return m_refreshMutex; }

protected:
    ~CTvGenericCacheImpl() override;

private:
    bool DoServiceDiscovery(const std::wstring& appId, DiscoveredServices& services, CTvErrorInfo& error);
    void QueueRefresh(const std::wstring& appId, const std::wstring& service, const std::wstring& initParams,
                      bool force);
    void GetDataAsync(const std::wstring& appId, const std::wstring& service, const std::wstring& initParams,
                      bool force);

    struct PendingRefresh {
        std::wstring initParams;
        bool force = false;
    };

    CdcServices m_services;
    std::mutex m_pendingMutex;
    std::map<std::wstring, PendingRefresh> m_pendingRefreshes;  // by entry key, one per queued job
    std::shared_ptr<std::mutex> m_refreshMutex = std::make_shared<std::mutex>();
    std::atomic<std::uint64_t> m_jobsQueued{0};
    WorkerPool m_pool;
};

bool CreateCacheSdk(ModuleConfig* config, ITvCacheSdk*& sdk, const CdcServices& services = {});
bool DestroyCacheSdk(ITvCacheSdk*& sdk);

}  // namespace Torvan::TVQEL
