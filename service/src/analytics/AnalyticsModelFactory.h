// Builds stand-alone analytics models for callers below the analytics layer (the uninstall
// upload of the scheduler).
#pragma once

#include "base/ITvAnalyticsModelFactory.h"

namespace Torvan::TVQEL::Analytics {

class AnalyticsModelFactory : public ITvAnalyticsModelFactory {
public:
    std::unique_ptr<ITvStandaloneAnalyticsModel> CreateAnalyticsModel(bool runQueueThread, bool secondSwitch) override;
    virtual ~AnalyticsModelFactory() = default;
};

}  // namespace Torvan::TVQEL::Analytics
