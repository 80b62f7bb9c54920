// A fresh analytics model of the caller's own, outside the one the core API object runs; the
// uninstall upload uses one to send what is left before the service goes away.
#pragma once

#include "base/ITvAnalyticsModel.h"

#include <memory>

namespace Torvan {
namespace TVQEL {

class ITvStandaloneAnalyticsModel : public ITvAnalyticsModel {
public:
    virtual bool Init() = 0;
    virtual ~ITvStandaloneAnalyticsModel() = default;
};

// Implemented by the analytics subsystem; the holder does not own it.
class ITvAnalyticsModelFactory {
public:
    // Analytics::analyticsModel (run-queue-thread switch, second switch), not yet initialised.
    virtual std::unique_ptr<ITvStandaloneAnalyticsModel> CreateAnalyticsModel(bool runQueueThread,
                                                                               bool secondSwitch) = 0;

protected:
    ~ITvAnalyticsModelFactory() = default;
};

}  // namespace TVQEL
}  // namespace Torvan
