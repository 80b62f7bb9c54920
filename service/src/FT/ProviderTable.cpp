#include "FT/ProviderTable.h"

#include "FT/SystemDataProvider.h"

#include <new>

namespace DAClient {

IDataProvider* CreateProvider(int id) {
    switch (id) {
    case 2: return new (std::nothrow) CSystemDataProvider();
    default: return nullptr;
    }
}

}  // namespace DAClient
