#include "FT/ProviderTable.h"

#include "FT/NetworkDataProvider.h"
#include "FT/OEMDataProvider.h"

#include <new>

namespace DAClient {

IDataProvider* CreateProvider(int id) {
    switch (id) {
    case 1: return new (std::nothrow) COEMDataProvider();
    case 11: return new (std::nothrow) CNetworkDataProvider();
    default: return nullptr;
    }
}

}  // namespace DAClient
