// The periodic refresh of the generic cache's auto-refresh entries whose time to live has passed;
// each refresh posts the "genericcache" event with the old and new data.
#pragma once

#include "cdc/CdcServices.h"
#include "runtime/TvScheduledTask.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Torvan::TVQEL {

class CTvGenericCacheCallbackTask : public CTvScheduledTask {
public:
    // `refreshMutex` is the cache object's: a refresh of the task and one of the object never run at
    // the same time, so one entry is not fetched twice.
    CTvGenericCacheCallbackTask(CdcServices services, std::shared_ptr<std::mutex> refreshMutex);

    std::int64_t GetFrequency() override;
    std::int32_t Execute() override;
    std::wstring GetName() override { return L"GenericCacheCallbackTask"; }

private:
    CdcServices m_services;
    std::shared_ptr<std::mutex> m_refreshMutex;
};

}  // namespace Torvan::TVQEL
