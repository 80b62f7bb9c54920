// The cloud-data cache object: per application and cloud service the last answer of that service,
// handed out at once with a freshness mark and refreshed in the background from the cloud once its
// time to live has run out; also the network-device discovery operations. Cloud calls are made
// with the KRV application's discovery entry, policy and security tokens.
#pragma once

#include "base/ModuleConfig.h"
#include "cdc/CdcServices.h"
#include "cdc/CdcSubscriberList.h"
#include "cdc/ITvCdcSdk.h"
#include "runtime/TvComponent.h"
#include "runtime/WorkerPool.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Torvan::TVQEL {

namespace Telemetry {
class SessionWrap;
}

inline constexpr const wchar_t* kCdcDiscoveredDeviceService = L"CDC_DiscoveredDevice";
inline constexpr const wchar_t* kCdcUpdateDeviceService = L"CDC_UpdateDevice";
inline constexpr int kCdcDeviceUploadTaskType = 8;

class CTvCDCObjectImpl : public TBase<ITvCdcSdk>, public TvComponent {
public:
    explicit CTvCDCObjectImpl(CdcServices services = {});

    bool Init(ModuleConfig* config);

    void Initialize(const std::wstring& initJson) override;
    void GetData(const std::wstring& appId, const std::wstring& serviceName, std::wstring& data) override;
    void SetData(const std::wstring& appId, const std::wstring& serviceName, const std::wstring& data,
                 const std::wstring& initParams, std::int32_t refreshInterval, const std::wstring& actionType) override;
    void Subscribe(const std::wstring& appId, const std::wstring& serviceName,
                   std::shared_ptr<ITvCdcCallback> callback) override;
    void Unsubscribe(const std::wstring& appId, const std::wstring& serviceName) override;
    void ResetTTLForService(const std::wstring& appId, const std::wstring& serviceName) override;
    void StartDiscovery(const std::wstring& appId) override;
    void GetDiscoveredDevices(const std::wstring& appId, const std::wstring& networkId, const std::wstring& deviceId,
                              std::wstring& deviceList) override;
    bool StopDiscovery(const std::wstring& appId) override;
    bool HasDiscoveryApps() override;
    void RefreshDiscovery(std::int32_t interval) override;
    bool UpdateDevice(const CdcDeviceRecord& device) override;
    bool UpdateNetworkAndDevice(const CdcNetworkRecord& network, const CdcDeviceRecord& device) override;
    bool RemoveDevice(const CdcDeviceRecord& device) override;
    bool ReplaceLocalDevice(const CdcDeviceRecord& device) override;

    // Posts the body to the service's URLs in turn and hands back the first answer; throws when no
    // URL answered.
    static void InvokeCDCWebService(const CdcServices& services, const std::wstring& appId,
                                    const std::wstring& serviceName, const std::wstring& body, std::wstring& response,
                                    const TvComponent* component);

    // Returns once every job queued before the call, and the notifications they made, have run.
    void WaitForJobs();
    std::uint64_t JobsQueued() const { return m_jobsQueued.load(); }

protected:
    ~CTvCDCObjectImpl() override;

private:
    using PairKey = std::pair<std::wstring, std::wstring>;

    std::wstring GetAppId(const std::wstring& initJson);
    static std::map<std::wstring, std::vector<std::wstring>> DoServiceDiscovery(const CdcServices& services,
                                                                                const TvComponent* component);
    static std::vector<std::wstring> GetServiceUrls(const CdcServices& services, const std::wstring& serviceName,
                                                    const TvComponent* component);
    std::int64_t GetTTLFromPolicy(const std::wstring& serviceName);
    bool IsTTLExpired(const std::wstring& appId, const std::wstring& serviceName, std::int64_t ttl);
    bool IsCachedService(const std::wstring& serviceName);
    bool Exists(const std::wstring& json, const std::vector<std::wstring>& keys);
    bool IsDeviceCacheValid(const std::wstring& networkId, const std::wstring& deviceId, std::wstring& json);

    void QueueRefresh(const std::wstring& appId, const std::wstring& serviceName);
    void GetDataAsync(const std::wstring& appId, const std::wstring& serviceName);
    void UpdateDeviceListFromServer(const std::wstring& appId, const std::wstring& deviceId,
                                    const std::wstring& networkId);
    void NotifyDataRefresh(const std::wstring& appId, const std::wstring& serviceName, const std::wstring& data);
    void DeliverPending(const PairKey& key);
    void Queue(WorkerPool& pool, WorkerPool::Job job);

    CdcServices m_services;
    CdcSubscriberList m_subscribers;
    std::mutex m_refreshMutex;  // held by a refresh job from start to end

    std::mutex m_lastRefreshMutex;  // held for one access to the map only
    std::map<PairKey, std::int64_t> m_lastRefresh;

    std::mutex m_pendingMutex;
    std::map<PairKey, std::wstring> m_pendingNotifications;  // newest data per pair not yet delivered
    std::set<PairKey> m_pendingDeviceLists;                  // (app id, network id) with a queued job
    std::set<PairKey> m_pendingRefreshes;                    // (app id, service) with a queued refresh

    std::atomic<std::uint64_t> m_jobsQueued{0};
    // Subscribers run on their own worker, so a slow client never holds up a refresh.
    WorkerPool m_notifyPool;
    WorkerPool m_pool;
};

bool CreateCdcSdk(ModuleConfig* config, ITvCdcSdk*& sdk, const CdcServices& services = {});
bool DestroyCdcSdk(ITvCdcSdk*& sdk);

}  // namespace Torvan::TVQEL
