/*
 * Assembles the process-wide table of services once, on first use, and hands out the same
 * modifiable object afterwards.
 */
#include "coresdk/CoreSdkServices.h"

#include "contextenroll/EnrollmentAccess.h"
#include "coresdk/CoreAnalytics.h"
#include "coresdk/CoreContextEnrollment.h"
#include "coresdk/CorePolicy.h"
#include "discovery/TvServiceDiscoveryAccess.h"
#include "policy/TvPolicyAccess.h"
#include "policydata/TvPartnerValueStore.h"

namespace Torvan::TVQEL {

CoreSdkServices& CoreSdkServices::Process() {
    // The lambda runs only for the first caller while others wait. Nothing it calls may call
    // Process() again, since re-entering a static's initialisation is undefined.
    static CoreSdkServices services = [] {
        CoreSdkServices s;
        s.partnerValues = [](const std::wstring& appId, stringutils::PairList& pairs) {
            return CTvPartnerValueStore::Get(appId, pairs);
        };
        s.policy = &CorePolicy::Instance();
        s.contextEnrollment = &CoreContextEnrollment::Instance();
        s.policyAccess = &CTvPolicyAccess::Instance();
        s.enrollmentAccess = &ContextEnrollment::EnrollmentAccess::Instance();
        s.discoveryAccess = &CTvServiceDiscoveryAccess::Instance();
        s.urlLookup = &CTvServiceDiscoveryAccess::Instance();
        s.propertyStore = &CorePropertyStore::Instance();
        // Also sets the ServiceHooks pointers, so those are in place once Process() has returned.
        WireAnalytics(s);
        return s;
    }();
    return services;
}

}  // namespace Torvan::TVQEL
