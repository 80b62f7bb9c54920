// The product, geolocation, performance and power providers: which items each policy gets, the
// power-state table and the memory arithmetic.
#include "FT/BasicPolicy.h"
#include "FT/GeolocationDataProvider.h"
#include "FT/PerformanceDataProvider.h"
#include "FT/QELDataProvider.h"
#include "FT/SystemPowerInfo.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace DAClient {
namespace {

// Wraps the new provider, sets the policy and only then collects. The pairs go into a map, so
// these tests do not depend on delivery order, and a name delivered twice would keep its last
// value.
ItemMap Collect(IDataProvider* created, NameList names, std::uint32_t& status) {
    TSafePtr<IDataProvider> provider(created);
    provider->SetPolicy(TSafePtr<IPolicy>(new CBasicPolicy(std::move(names))));
    ItemList out;
    status = provider->GetSerializedData(out);
    ItemMap items;
    for (auto& [name, value] : out) items[name] = value;
    return items;
}

TEST(QELDataProvider, DeliversAnItemEvenWhenNothingIsWanted) {
    std::uint32_t status = 1;
    // Status starts at 1 so that success has to be written. This provider reports 0 even with no
    // item to deliver, unlike the geolocation and power providers, which report 1.
    EXPECT_TRUE(Collect(new QELDataProvider(), {L"oem_model"}, status).empty());
    EXPECT_EQ(status, 0u);

    const ItemMap onlyPackage = Collect(new QELDataProvider(), {L"package_id", L"hw_id"}, status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(onlyPackage, (ItemMap{{L"package_id", L"NA"}}));  // hw_id without sw_id: neither id
}

TEST(QELDataProvider, HardwareAndSoftwareIdsComeTogether) {
    std::uint32_t status = 1;
    const ItemMap items = Collect(new QELDataProvider(), {L"hw_id", L"sw_id"}, status);
    EXPECT_EQ(status, 0u);
    // Presence is asserted before at(), which would throw for a missing key. The ids themselves
    // are not compared, just their form: some text for hw_id and an opening brace for sw_id.
    ASSERT_EQ(items.count(L"hw_id"), 1u);
    ASSERT_EQ(items.count(L"sw_id"), 1u);
    EXPECT_FALSE(items.at(L"hw_id").empty());
    EXPECT_EQ(items.at(L"sw_id").front(), L'{');
}

TEST(GeolocationDataProvider, LocationAndCountryOnlyTogether) {
    qeltest::LogCapture log;
    std::uint32_t status = 0;
    EXPECT_TRUE(Collect(new CGeolocationDataProvider(), {L"location"}, status).empty());
    // One item of the pair is treated like none: nothing is delivered and the status is 1. With
    // both present, the location is three fields joined by " , ".
    EXPECT_EQ(status, 1u);
    EXPECT_TRUE(log.Contains("country_code,location should not be collected "));

    const ItemMap items = Collect(new CGeolocationDataProvider(), {L"location", L"country_code", L"fips_code"}, status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(items.at(L"location"), L"Unknown , Unknown , Unknown");
    EXPECT_EQ(items.at(L"country_code"), L"Unknown");
    // The nation code comes from the user's regional settings, when Windows has one.
    if (items.count(L"fips_code")) {
        // The length is asserted before the first character is read. Without a nation code the
        // item is absent, which is accepted.
        ASSERT_EQ(items.at(L"fips_code").size(), 2u);
        EXPECT_TRUE(std::iswupper(items.at(L"fips_code")[0]));
    }
}

TEST(PerformanceDataProvider, WholeMebibytesOfPagesTimesPageSize) {
    PERFORMANCE_INFORMATION information{};
    information.PageSize = 4096;
    // 2097152 pages of 4096 bytes are 2^33 bytes, or 8192 MiB. That product does not fit in 32
    // bits, where it would wrap to 0, so the multiplication must be done in 64 bits.
    information.PhysicalTotal = 2097152;          // exactly 8 GiB
    information.PhysicalAvailable = 1000000;      // 3906.25 MiB: the quarter is dropped
    const PerformanceRecord record = CPerformanceDataProvider::FromInformation(information);
    EXPECT_EQ(record.totalMiB, 8192u);
    EXPECT_EQ(record.availableMiB, 3906u);

    std::uint32_t status = 1;
    const ItemMap items = Collect(new CPerformanceDataProvider(), {L"physical_mem", L"avl_physical_mem"}, status);
    EXPECT_EQ(status, 0u);
    const std::wstring total = items.at(L"physical_mem");
    // Besides the suffix there must be at least one digit; the check also keeps size() - 3 from
    // wrapping around in the substr below.
    ASSERT_GT(total.size(), 3u);
    EXPECT_EQ(total.substr(total.size() - 3), L" MB");
    EXPECT_NE(total, L"0 MB");
}

TEST(SystemPowerInfo, PowerStatesTable) {
    struct Case {
        BYTE acLine, flag, percent;
        const wchar_t* status;
        const wchar_t* level;
    };
    const Case cases[] = {
        {1, 128, 255, L"NA", L"NA"},              // desktop without a battery
        {0, 255, 40, L"NA", L"NA"},               // Windows cannot tell
        {1, 1, 100, L"Fully Charged", L"100"},
        {1, 8, 57, L"Charging", L"57"},
        {0, 1, 100, L"Not Charging", L"100"},
        {255, 8, 30, L"UNKNOWN", L"30"},
        {0, 1, 255, L"Not Charging", L"UNKNOWN"},
    };
    for (const auto& c : cases) {
        // The BYTE fields are cast to int because a stream would print them as characters.
        SCOPED_TRACE(testing::Message() << int(c.acLine) << "/" << int(c.flag) << "/" << int(c.percent));
        // The case is captured by value, so the reader handed to the provider does not depend on
        // the loop variable.
        auto reader = [c](SYSTEM_POWER_STATUS* status) {
            status->ACLineStatus = c.acLine;
            status->BatteryFlag = c.flag;
            status->BatteryLifePercent = c.percent;
            return TRUE;
        };
        std::uint32_t result = 1;
        const ItemMap items = Collect(new CSystemPowerInfo(reader), {L"battery_status", L"battery_level"}, result);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(items, (ItemMap{{L"battery_status", c.status}, {L"battery_level", c.level}}));
    }
}

TEST(SystemPowerInfo, BothItemsOrNoneAndAFailedRead) {
    qeltest::LogCapture log;
    std::uint32_t result = 0;
    EXPECT_TRUE(Collect(new CSystemPowerInfo(), {L"battery_level"}, result).empty());
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(log.Contains("battery_level,battery_level, should not be collected "));

    auto failing = [](SYSTEM_POWER_STATUS*) {
        // ERROR_ACCESS_DENIED is 5, the number expected in the log line. The provider has to fetch
        // the last error before another call can overwrite it.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    EXPECT_TRUE(Collect(new CSystemPowerInfo(failing), {L"battery_status", L"battery_level"}, result).empty());
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(log.Contains("Check failed, WINERROR = 5"));
}

}  // namespace
}  // namespace DAClient
