#include "coresdk/CoreSdkServices.h"

#include "coresdk/CoreEnrollmentAccess.h"
#include "discovery/TvServiceDiscoveryAccess.h"

namespace Torvan::TVQEL {

CoreSdkServices& CoreSdkServices::Process() {
    static CoreSdkServices services = [] {
        CoreSdkServices s;
        s.discoveryAccess = &CTvServiceDiscoveryAccess::Instance();
        s.urlLookup = &CTvServiceDiscoveryAccess::Instance();
        s.enrollmentAccess = &CoreEnrollmentAccess::Instance();
        return s;
    }();
    return services;
}

}  // namespace Torvan::TVQEL
