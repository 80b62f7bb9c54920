// The scheduled tasks' way to enrollment: basic-enrollment clients, and the context-enrollment
// sync through the context-enrollment model the service wired into the core SDK's services.
#pragma once

#include "base/ITvEnrollmentAccess.h"

namespace Torvan::TVQEL {

class CoreEnrollmentAccess : public ITvEnrollmentAccess {
public:
    static CoreEnrollmentAccess& Instance();

    std::unique_ptr<ITvBasicEnrollmentClient> CreateBasicEnrollmentClient(const std::wstring& appId, bool cacheOnly,
                                                                           bool offlineAllowed,
                                                                           const TvComponent* parent) override;
    // False while no context-enrollment model is wired in.
    bool ForceSync(CTvErrorInfo& error, const std::wstring& triggerFlag, const TvComponent* parent) override;
};

}  // namespace Torvan::TVQEL
