#include "FT/ProviderTable.h"

#include <new>

namespace DAClient {

IDataProvider* CreateProvider(int id) {
    switch (id) {
    default: return nullptr;
    }
}

}  // namespace DAClient
