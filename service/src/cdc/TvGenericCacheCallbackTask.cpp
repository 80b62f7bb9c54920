/*
 * Walks the keys of the generic cache on a schedule and fetches again the entries that the backend
 * reports as auto-refresh and whose ttl has passed. For each key it splits out the app id and
 * service, asks for the refresh type, reads the entry and, when it is due, refreshes it under the
 * mutex shared with the cache object. One entry's failure does not stop the walk; failures are
 * folded into the single task status returned at the end.
 */
#include "cdc/TvGenericCacheCallbackTask.h"

#include "base/ITvPolicyAccess.h"
#include "base/QELConstants.h"
#include "cdc/GenericCacheStore.h"
#include "cdc/TvGenericCacheBackendInterface.h"
#include "etwlogging/TvQELLogger.h"
#include "policydata/TvPolicySerializer.h"

#include <vector>

namespace Torvan::TVQEL {

namespace {

#define TASK_METHOD(name) L"Torvan::TVQEL::CTvGenericCacheCallbackTask::" name

constexpr std::int64_t kDefaultInterval = 1800;

}  // namespace

CTvGenericCacheCallbackTask::CTvGenericCacheCallbackTask(CdcServices services,
                                                         std::shared_ptr<std::mutex> refreshMutex)
    : m_services(std::move(services)),
      m_refreshMutex(refreshMutex ? std::move(refreshMutex) : std::make_shared<std::mutex>()) {}

// An override of zero or more wins over the policy setting, and the default covers a policy that
// cannot be loaded.
std::int64_t CTvGenericCacheCallbackTask::GetFrequency() {
    const wchar_t* method = TASK_METHOD(L"GetFrequency");
    const std::int64_t override = GetOverrideFrequency();
    if (override >= 0) {
        QELLOG_INFO(method, L"Returning frequency as : %d", static_cast<int>(override));
        return override;
    }
    PolicyGeneralSettings settings;
    if (m_services.LoadPolicy(Constants::CoreAppId, kPolicyModeCacheStaleDefault, this, settings))
        return PolicyPeriod(method, L"genericcache_task_interval", settings.genericcache_task_interval,
                            kDefaultInterval);
    QELLOG_WARN(method,
                L"attempt to read policy failed, using default ttl of '%s' seconds for GenericCacheTaskInterval",
                L"1800");
    return kDefaultInterval;
}

std::int32_t CTvGenericCacheCallbackTask::Execute() {
    const wchar_t* method = TASK_METHOD(L"Execute");
    QELLOG_INFO(method, L"Executing CTvGenericCacheCallbackTask Task");
    // Clears the override, so one set before this run shortens or stretches only the wait that led
    // up to it.
    SetOverrideFrequency(-1);
    const std::int64_t now = m_services.Now();
    std::int32_t result = kTaskSucceeded;
    bool networkError = false;

    std::vector<std::wstring> keys;
    GenericCacheStore::ListKeys(keys);
    for (const std::wstring& key : keys) {
        // The first '#' splits the key: "app1#news#eu" gives "app1" and "news#eu". A key without
        // '#' is taken whole as the app id, with an empty service.
        const std::size_t hash = key.find(L'#');
        const std::wstring appId = hash == std::wstring::npos ? key : key.substr(0, hash);
        const std::wstring service = hash == std::wstring::npos ? L"" : key.substr(hash + 1);

        CTvGenericCacheBackendInterface lookup(m_services);
        lookup.m_module = m_module;
        std::wstring refreshType;
        if (!lookup.GetRefreshType(appId, service, refreshType) ||
            !stringutils::EqualsNoCase(refreshType, L"autorefresh"))
            continue;
        // Comes before Load, so the ttl tested below is read after the expiry has been settled.
        GenericCacheStore::SettleExpiry(appId, service, now);
        GenericCacheEntry entry;
        if (!GenericCacheStore::Load(appId, service, entry)) {
            QELLOG_ERROR(method, L"DB load failed for the appid %s & service %s ", appId.c_str(), service.c_str());
            continue;
        }
        // The ttl is a point in time, not a duration: with ttl 1000 the entry is skipped at 999
        // and refreshed at 1000.
        if (now < entry.ttl) {
            QELLOG_INFO(method, L"TTL %s not expired for the appid %s & service %s yet ",
                        std::to_wstring(entry.ttl).c_str(), appId.c_str(), service.c_str());
            continue;
        }
        CTvGenericCacheBackendInterface backend(m_services);
        backend.m_module = m_module;
        bool refreshed = false;
        {
            std::lock_guard<std::mutex> lock(*m_refreshMutex);
            refreshed = backend.RefreshDataFromBackend(appId, service, L"", false);
        }
        if (refreshed) {
            QELLOG_INFO(method, L"Successfully refreshed data from backend for appid = %s, svc = %s", appId.c_str(),
                        service.c_str());
            continue;
        }
        result = kTaskFailed;
        CTvErrorInfo error;
        if (backend.GetLastError(error)) {
            // The first network error stays the last error. After an API error, a network error
            // and another API error, the network one is kept and the run ends as
            // kTaskNetworkError.
            if (!networkError) SetLastError(error);
            if (error.category == kErrorCategoryNetwork) {
                QELLOG_INFO(method, L"Network error. So schedule task will wait");
                networkError = true;
            } else {
                QELLOG_INFO(method, L"task status is sent as failed as it is failing for some other reason");
            }
        }
    }
    return networkError ? kTaskNetworkError : result;
}

}  // namespace Torvan::TVQEL
