// One data item: the pairs a collection function hands back.
#pragma once

#include "FT/DataCollection.h"

namespace DAClient {

class CDataItem final : public TBase<IDataItem> {
public:
    bool Set(const wchar_t* name, const wchar_t* value) override;
    const ItemList& Items() const { return m_items; }

private:
    ItemList m_items;
};

}  // namespace DAClient
