/*
 * Serves enrollment requests by creating basic-enrollment clients directly and by passing syncs to
 * the model registered in the process-wide services.
 */
#include "coresdk/CoreEnrollmentAccess.h"

#include "base/TvErrorInfo.h"
#include "coresdk/CoreSdkServices.h"
#include "enrollment/BasicEnrollClientAdapter.h"

namespace Torvan::TVQEL {

CoreEnrollmentAccess& CoreEnrollmentAccess::Instance() {
    static CoreEnrollmentAccess access;
    return access;
}

std::unique_ptr<ITvBasicEnrollmentClient> CoreEnrollmentAccess::CreateBasicEnrollmentClient(
    const std::wstring& appId, bool cacheOnly, bool offlineAllowed, const TvComponent* parent) {
    return BasicEnrollment::ClientAdapter::Create(appId, cacheOnly, offlineAllowed, parent);
}

// The model is looked up on each call, so a replaced pointer takes effect at once. With none set,
// `error` is left untouched.
bool CoreEnrollmentAccess::ForceSync(CTvErrorInfo& error, const std::wstring& triggerFlag, const TvComponent*) {
    ITvCoreContextEnrollment* model = CoreSdkServices::Process().contextEnrollment;
    return model && model->ForceSync(error, triggerFlag);
}

}  // namespace Torvan::TVQEL
