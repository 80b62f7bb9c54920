/*
 * Gives callers behind the ITvEnrollmentAccess interface a new basic-enrollment client for each
 * request and passes forced uploads on to the model, whose mutex does the locking.
 */
#include "contextenroll/EnrollmentAccess.h"

#include "contextenroll/ContextEnrollModel.h"
#include "enrollment/BasicEnrollClientAdapter.h"

namespace Torvan::TVQEL::ContextEnrollment {

// Built on first use and shared from then on; callers get a reference and must not delete it. The
// clients it creates belong to the caller.
EnrollmentAccess& EnrollmentAccess::Instance() {
    static EnrollmentAccess access;
    return access;
}

std::unique_ptr<ITvBasicEnrollmentClient> EnrollmentAccess::CreateBasicEnrollmentClient(const std::wstring& appId,
                                                                                        bool cacheOnly,
                                                                                        bool offlineAllowed,
                                                                                        const TvComponent* parent) {
    return std::make_unique<BasicEnrollment::ClientAdapter>(appId, cacheOnly, offlineAllowed, parent);
}

bool EnrollmentAccess::ForceSync(CTvErrorInfo& error, const std::wstring& triggerFlag, const TvComponent* parent) {
    return Model::ForceSync(error, triggerFlag, parent);
}

}  // namespace Torvan::TVQEL::ContextEnrollment
