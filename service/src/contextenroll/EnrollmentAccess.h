// What the scheduled tasks use of enrollment (base/ITvEnrollmentAccess.h): basic-enrollment clients
// and the forced context upload. One process-wide, stateless instance.
#pragma once

#include "base/ITvEnrollmentAccess.h"

namespace Torvan::TVQEL::ContextEnrollment {

class EnrollmentAccess : public ITvEnrollmentAccess {
public:
    static EnrollmentAccess& Instance();

    std::unique_ptr<ITvBasicEnrollmentClient> CreateBasicEnrollmentClient(const std::wstring& appId, bool cacheOnly,
                                                                          bool offlineAllowed,
                                                                          const TvComponent* parent) override;
    bool ForceSync(CTvErrorInfo& error, const std::wstring& triggerFlag, const TvComponent* parent) override;
};

}  // namespace Torvan::TVQEL::ContextEnrollment
