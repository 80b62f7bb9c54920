/*
 * Turns a provider id into a newly allocated provider through a single switch.
 */
#include "FT/ProviderTable.h"

#include "FT/BrowserDataProvider.h"
#include "FT/GeolocationDataProvider.h"
#include "FT/NetworkDataProvider.h"
#include "FT/OEMDataProvider.h"
#include "FT/PerformanceDataProvider.h"
#include "FT/QELDataProvider.h"
#include "FT/SecurityDataProvider.h"
#include "FT/SystemDataProvider.h"
#include "FT/SystemPowerInfo.h"

#include <new>

namespace DAClient {

// Ids 3, 7 to 10 and 15 lie between kFirstProviderId and kLastProviderId but have no provider.
// They give null, as does a failed allocation, so callers must check the result and cannot tell
// the two cases apart.
IDataProvider* CreateProvider(int id) {
    switch (id) {
    case 1: return new (std::nothrow) COEMDataProvider();
    case 2: return new (std::nothrow) CSystemDataProvider();
    case 4: return new (std::nothrow) CSystemPowerInfo();
    case 5: return new (std::nothrow) CSecurityDataProvider();
    case 6: return new (std::nothrow) CBrowserDataProvider();
    case 11: return new (std::nothrow) CNetworkDataProvider();
    case 12: return new (std::nothrow) CPerformanceDataProvider();
    case 13: return new (std::nothrow) CGeolocationDataProvider();
    case 14: return new (std::nothrow) QELDataProvider();
    default: return nullptr;
    }
}

}  // namespace DAClient
