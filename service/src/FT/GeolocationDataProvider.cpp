/*
 * Produces two data items, one with fixed place texts and one with the nation code from the user's
 * regional settings. GetSerializedData passes both steps to RunCollection. Each step first asks
 * whether its names are wanted, then fills an item of its own and assigns it to the out parameter
 * only at the end, so a failure leaves the caller's item as it was.
 */
#include "FT/GeolocationDataProvider.h"

#include "FT/ObjectFactory.h"
#include "etwlogging/TvQELLogger.h"

#include <vector>

namespace DAClient {

namespace {
constexpr wchar_t kGeolocation[] = L"DAClient::CGeolocationDataProvider::CollectGeolocationData";
constexpr wchar_t kFips[] = L"DAClient::CGeolocationDataProvider::GetFIPSCode";
}  // namespace

std::uint32_t CGeolocationDataProvider::GetSerializedData(ItemList& out) {
    return RunCollection(L"Started collecting Geographic Data",
                         {[this](TSafePtr<IDataItem>& item) { return CollectGeolocationData(item); },
                          [this](TSafePtr<IDataItem>& item) { return GetFIPSCode(item); }},
                         out);
}

std::uint32_t CGeolocationDataProvider::CollectGeolocationData(TSafePtr<IDataItem>& item) {
    // The two texts go together: neither name is tested again below, so this check decides for
    // both.
    if (!ShouldCollectAll({L"location", L"country_code"})) {
        QELLOG_INFO(kGeolocation, L"country_code,location should not be collected ");
        return 0;
    }
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kGeolocation, L"Failed to create geo data items");
        return 1;
    }
    created->Set(L"location", L"Unknown , Unknown , Unknown");
    created->Set(L"country_code", L"Unknown");
    item = created;
    return 0;
}

std::uint32_t CGeolocationDataProvider::GetFIPSCode(TSafePtr<IDataItem>& item) {
    if (!ShouldCollect(L"fips_code")) {
        QELLOG_INFO(kFips, L"fips_code should not be collected ");
        return 0;
    }
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kFips, L"Failed to allocate fips_code data items");
        return 1;
    }
    const GEOID nation = GetUserGeoID(GEOCLASS_NATION);
    if (nation == GEOID_NOT_AVAILABLE) return 1;
    // The buffer is sized by the friendly name's length, as the code has always been read.
    const int length = GetGeoInfoW(nation, GEO_FRIENDLYNAME, nullptr, 0, 0);
    if (length == 0) {
        QELLOG_INFO(kFips, L"Failed to obtain FIPS code");
        return 1;
    }
    std::vector<wchar_t> code(static_cast<std::size_t>(length), L'\0');
    // The item carries the two-letter ISO code, such as DE. A buffer too short for it makes the
    // call return 0, and the step then ends with 1 and no item.
    if (GetGeoInfoW(nation, GEO_ISO2, code.data(), length, 0) == 0) {
        QELLOG_INFO(kFips, L"Failed to obtain FIPS code");
        return 1;
    }
    created->Set(L"fips_code", code.data());
    QELLOG_INFO(kFips, L"Successfully obtained FIPS code");
    item = created;
    return 0;
}

}  // namespace DAClient
