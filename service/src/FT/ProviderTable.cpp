#include "FT/ProviderTable.h"

#include "FT/BrowserDataProvider.h"
#include "FT/SecurityDataProvider.h"

#include <new>

namespace DAClient {

IDataProvider* CreateProvider(int id) {
    switch (id) {
    case 5: return new (std::nothrow) CSecurityDataProvider();
    case 6: return new (std::nothrow) CBrowserDataProvider();
    default: return nullptr;
    }
}

}  // namespace DAClient
