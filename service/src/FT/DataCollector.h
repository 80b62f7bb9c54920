// Runs the data providers, ids 1 to 15 in order, under one policy.
#pragma once

#include "FT/DataCollection.h"

namespace DAClient {

class CDataCollector final : public TBase<IDataCollector> {
public:
    // Builds the providers for the policy, dropping any from before: 0, or 1 for a null policy or
    // when no provider could be created.
    std::uint32_t Initialize(TSafePtr<IPolicy> policy);

    std::uint32_t CollectData(ItemList& out, AbortCallback abort) override;
    std::uint32_t CollectDataToMap(ItemMap& out, AbortCallback abort) override;

private:
    std::vector<TSafePtr<IDataProvider>> m_providers;
    TSafePtr<IPolicy> m_policy;
};

}  // namespace DAClient
