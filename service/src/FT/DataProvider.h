// Base of every data provider: its name, the policy it was given and its collection functions.
// A provider's GetSerializedData logs its start message and runs its functions through
// RunCollection.
#pragma once

#include "FT/DataCollection.h"

#include <initializer_list>

namespace DAClient {

// Fills the item it is given (or leaves it empty) and answers 0 for success.
using CollectFunction = std::function<std::uint32_t(TSafePtr<IDataItem>&)>;

class CDataProvider : public TBase<IDataProvider> {
public:
    bool SetPolicy(TSafePtr<IPolicy> policy) override;
    void ReleasePolicy() override;
    const wchar_t* GetName() override { return m_name.c_str(); }

protected:
    explicit CDataProvider(const wchar_t* name) : m_name(name ? name : L"") {}

    // The run every provider shares: the start message, the policy check, then each function in
    // order. A function that answers 0 with an item appends the item's pairs to out. 0 when at
    // least one function delivered an item.
    std::uint32_t RunCollection(const wchar_t* startMessage, std::initializer_list<CollectFunction> functions,
                                ItemList& out);

    bool ShouldCollect(const wchar_t* name) const { return m_policy && m_policy->ShouldCollect(name); }
    bool ShouldCollectAll(const NameList& names) const { return m_policy && m_policy->ShouldCollectAll(names); }
    bool ShouldCollectAny(const NameList& names) const { return m_policy && m_policy->ShouldCollectAny(names); }

private:
    std::wstring m_name;
    TSafePtr<IPolicy> m_policy;
    std::vector<CollectFunction> m_functions;
};

}  // namespace DAClient
