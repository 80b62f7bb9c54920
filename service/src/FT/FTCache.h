// The service's door to device data: answers named items, collecting only the names it does not
// hold yet and keeping what it collected for its own life.
#pragma once

#include "FT/DataCollection.h"
#include "Logging/UniqueHandle.h"
#include "base/ITvContextDataProvider.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace DAClient {

class FTCache final : public Torvan::TVQEL::ITvContextDataProvider {
public:
    // With a stop of its own, set by Cancel.
    FTCache();
    // With its owner's stop (a worker's stop event, not owned); Cancel and Resume act on it too.
    explicit FTCache(HANDLE stop);
    ~FTCache() = default;
    FTCache(const FTCache&) = delete;
    FTCache& operator=(const FTCache&) = delete;

    // Adds every requested name that is cached or could be collected to items, and "is_wmi_ok"
    // when it was asked for; true when items is not empty afterwards. Runs on the caller's thread;
    // one collection at a time in the whole process. A collection that does not end within its
    // bound, or a stop, leaves its names uncollected instead of holding the caller.
    bool Get(const std::vector<std::wstring>& names, std::map<std::wstring, std::wstring>& items) override;
    int SetNetworkId(std::wstring) override { return 0; }
    bool Reserved1() override { return false; }
    bool Reserved2() override { return false; }

    // Sets the stop: a Get waiting for a collection ends at once, and so does every later Get that
    // needs one, until Resume.
    void Cancel();
    void Resume();

    // Test seams: what one collection run does (null: the data collector over the providers) and
    // the bound of a run and of the wait for another one.
    using CollectionRun = std::function<std::uint32_t(const std::vector<std::wstring>& names, ItemMap& collected)>;
    static void SetCollectionForTest(CollectionRun run);
    static void SetBoundForTest(DWORD boundMs);

private:
    // One collection run for the names; merges everything it produced. True when it produced any.
    // wmiUsable tells whether WMI held for the whole run.
    bool CollectFTData(const std::vector<std::wstring>& names, bool& wmiUsable);
    bool Lookup(const std::wstring& name, std::wstring& value);

    Ostrel::UniqueKernelHandle m_ownStop;
    HANDLE m_stop;
    std::map<std::wstring, std::wstring> m_cache;
    std::mutex m_cacheMutex;
};

}  // namespace DAClient
