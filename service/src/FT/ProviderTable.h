// The provider of each id of the collection table; null for the ids that have none.
#pragma once

#include "FT/DataCollection.h"

namespace DAClient {

constexpr int kFirstProviderId = 1;
constexpr int kLastProviderId = 15;

// A new provider with no reference yet (its first holder adds one), or null.
IDataProvider* CreateProvider(int id);

}  // namespace DAClient
