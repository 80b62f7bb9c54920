/*
 * Hands the caller sole ownership of a new analyticsModel behind the ITvStandaloneAnalyticsModel
 * interface, passing both switches to its constructor unchanged.
 */
#include "analytics/AnalyticsModelFactory.h"

#include "analytics/analyticsModel.h"

namespace Torvan::TVQEL::Analytics {

std::unique_ptr<ITvStandaloneAnalyticsModel> AnalyticsModelFactory::CreateAnalyticsModel(bool runQueueThread,
                                                                                         bool secondSwitch) {
    return std::make_unique<analyticsModel>(runQueueThread, secondSwitch);
}

}  // namespace Torvan::TVQEL::Analytics
