// The product's own items: its package id and the device's hardware and software ids.
#pragma once

#include "FT/DataProvider.h"

namespace DAClient {

class QELDataProvider final : public CDataProvider {
public:
    QELDataProvider() : CDataProvider(L"_providerQELInfo") {}
    std::uint32_t GetSerializedData(ItemList& out) override;

private:
    std::uint32_t CollectQELInfo(TSafePtr<IDataItem>& item);
};

}  // namespace DAClient
