// The service's door to device data: answers named items, collecting only the names it does not
// hold yet and keeping what it collected for its own life.
#pragma once

#include "base/ITvContextDataProvider.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace DAClient {

class FTCache final : public Torvan::TVQEL::ITvContextDataProvider {
public:
    FTCache() = default;
    ~FTCache() = default;
    FTCache(const FTCache&) = delete;
    FTCache& operator=(const FTCache&) = delete;

    // Adds every requested name that is cached or could be collected to items, and "is_wmi_ok"
    // when it was asked for; true when items is not empty afterwards. Runs on the caller's thread;
    // one collection at a time in the whole process.
    bool Get(const std::vector<std::wstring>& names, std::map<std::wstring, std::wstring>& items) override;
    int SetNetworkId(std::wstring) override { return 0; }
    bool Reserved1() override { return false; }
    bool Reserved2() override { return false; }

private:
    // One collection run for the names; merges everything it produced. True when it produced any.
    bool CollectFTData(const std::vector<std::wstring>& names);
    bool Lookup(const std::wstring& name, std::wstring& value);

    std::map<std::wstring, std::wstring> m_cache;
    std::mutex m_cacheMutex;
};

}  // namespace DAClient
