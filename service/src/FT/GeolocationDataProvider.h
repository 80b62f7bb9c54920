// Where the device is, as far as the service reports it: fixed location and country texts, and the
// two-letter code of the nation in the user's regional settings.
#pragma once

#include "FT/DataProvider.h"

#include <windows.h>

namespace DAClient {

class CGeolocationDataProvider final : public CDataProvider {
public:
    CGeolocationDataProvider() : CDataProvider(L"_providerGeolocationInfo") {}
    std::uint32_t GetSerializedData(ItemList& out) override;

private:
    std::uint32_t CollectGeolocationData(TSafePtr<IDataItem>& item);
    std::uint32_t GetFIPSCode(TSafePtr<IDataItem>& item);
};

}  // namespace DAClient
