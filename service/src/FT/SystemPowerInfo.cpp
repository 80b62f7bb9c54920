/*
 * Turns one reading of the system power status into two texts, battery_status and battery_level.
 * GetSerializedData hands RunCollection a single collector, which asks whether the keys are
 * wanted, creates the item, takes the reading through m_reader and words it. The caller's item is
 * assigned only at the end, so a failed reading leaves it untouched.
 */
#include "FT/SystemPowerInfo.h"

#include "FT/ObjectFactory.h"
#include "etwlogging/TvQELLogger.h"

#include <string>

namespace DAClient {

namespace {
constexpr wchar_t kCollect[] = L"DAClient::CSystemPowerInfo::CollectPowerCapabilities";
constexpr BYTE kNoSystemBattery = 128;
constexpr BYTE kUnknown = 255;
}  // namespace

std::uint32_t CSystemPowerInfo::GetSerializedData(ItemList& out) {
    return RunCollection(L"Started collecting Power Data",
                         {[this](TSafePtr<IDataItem>& item) { return CollectPowerCapabilities(item); }}, out);
}

bool CSystemPowerInfo::GetACLineStatusString(BYTE acLineStatus, std::wstring& text) {
    // "Charging" names the mains connection; the battery's own charging bit is not consulted.
    switch (acLineStatus) {
    case 0: text = L"Not Charging"; break;
    case 1: text = L"Charging"; break;
    default: text = L"UNKNOWN"; break;
    }
    // True for unknown codes too, since the default branch also sets a text.
    return true;
}

std::uint32_t CSystemPowerInfo::CollectPowerCapabilities(TSafePtr<IDataItem>& item) {
    if (!ShouldCollectAll({L"battery_status", L"battery_level"})) {
        QELLOG_INFO(kCollect, L"battery_level,battery_level, should not be collected ");
        return 0;
    }
    TSafePtr<IDataItem> created;
    const std::uint32_t result = CObjectFactory::Instance().CreateDataItem(created);
    if (result != 0) {
        QELLOG_WARN(kCollect, L"Failed to create data item, %ld", static_cast<long>(result));
        return result;
    }
    SYSTEM_POWER_STATUS power{};
    if (!m_reader(&power)) {
        QELLOG_WARN(kCollect, L"Check failed, WINERROR = %ld", static_cast<long>(GetLastError()));
        return 1;
    }
    // Without a known battery the charge fields mean nothing, so both keys become NA whatever the
    // mains state.
    if (power.BatteryFlag == kNoSystemBattery || power.BatteryFlag == kUnknown) {
        created->Set(L"battery_status", L"NA");
        created->Set(L"battery_level", L"NA");
    } else {
        std::wstring status;
        GetACLineStatusString(power.ACLineStatus, status);
        const std::wstring level = std::to_wstring(power.BatteryLifePercent);
        // Needs mains and a full battery: line status 1 at 100 percent gives Fully Charged, 1 at
        // 80 stays Charging, 0 at 100 stays Not Charging.
        created->Set(L"battery_status", status == L"Charging" && level == L"100" ? L"Fully Charged" : status.c_str());
        created->Set(L"battery_level", level == L"255" ? L"UNKNOWN" : level.c_str());
    }
    item = created;
    return 0;
}

}  // namespace DAClient
