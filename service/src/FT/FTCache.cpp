#include "FT/FTCache.h"

#include "FT/BasicPolicy.h"
#include "FT/CCUtilWmi.h"
#include "FT/ObjectFactory.h"
#include "etwlogging/TvQELLogger.h"
#include "util/TvWbemMgr.h"

#include <algorithm>

namespace DAClient {

namespace {
constexpr wchar_t kGet[] = L"DAClient::FTCache::Get";
constexpr wchar_t kCollect[] = L"DAClient::FTCache::CollectFTData";
constexpr wchar_t kWmiOk[] = L"is_wmi_ok";

// Every collection in the process, for every cache: the factory keeps one collector, and the
// providers under it are not made for two runs at once.
std::mutex& CollectionMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

bool FTCache::Lookup(const std::wstring& name, std::wstring& value) {
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    const auto found = m_cache.find(name);
    if (found == m_cache.end()) return false;
    value = found->second;
    return true;
}

bool FTCache::Get(const std::vector<std::wstring>& names, std::map<std::wstring, std::wstring>& items) {
    std::lock_guard<std::mutex> collection(CollectionMutex());
    if (names.empty()) return false;
    std::vector<std::wstring> missing;
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        for (const auto& name : names)
            if (m_cache.find(name) == m_cache.end()) missing.push_back(name);
    }
    if (!missing.empty()) CollectFTData(missing);
    for (const auto& name : names) {
        std::wstring value;
        if (Lookup(name, value))
            items[name] = std::move(value);
        else
            QELLOG_INFO(kGet, L"Unable to collect [%ls]", name.c_str());
    }
    // Never cached: it answers for the run that just ended.
    if (std::find(missing.begin(), missing.end(), kWmiOk) != missing.end())
        items[kWmiOk] = CCUtil::IsWmiUsable() && Torvan::TVQEL::CTvWbemMgr::IsWmiLoaded() ? L"1" : L"0";
    return !items.empty();
}

bool FTCache::CollectFTData(const std::vector<std::wstring>& names) {
    QELLOG_INFO(kCollect, L"resetting wmi collection flag");
    CCUtil::SetWmiUsable(true);
    TSafePtr<IPolicy> policy(new CBasicPolicy(names));
    TSafePtr<IDataCollector> collector;
    ItemMap collected;
    std::uint32_t status = CObjectFactory::Instance().GetDataCollector(collector, policy);
    if (status == 0) status = collector->CollectDataToMap(collected, [] { return false; });
    if (status == 1)
        QELLOG_INFO(kCollect, L"Could not collect all enrollment params from FT");
    else
        QELLOG_INFO(kCollect, L"Able to collected all enrollment params");
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        for (auto& [name, value] : collected) m_cache[name] = value;
    }
    // The next run builds its own collector, with its own policy.
    CObjectFactory::Instance().ReleaseDataCollector();
    return !collected.empty();
}

}  // namespace DAClient
