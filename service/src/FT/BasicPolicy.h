// A policy that wants exactly the item names it was built from (compared ordinally).
#pragma once

#include "FT/DataCollection.h"

namespace DAClient {

class CBasicPolicy final : public TBase<IPolicy> {
public:
    explicit CBasicPolicy(NameList names);

    bool ShouldCollect(std::wstring name) override;
    bool ShouldCollectAll(const NameList& names) override;
    bool ShouldCollectAny(const NameList& names) override;

private:
    std::map<std::wstring, std::wstring> m_names;  // each name maps to itself
};

}  // namespace DAClient
