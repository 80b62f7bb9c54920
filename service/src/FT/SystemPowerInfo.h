// Whether the machine runs on mains power and how full its battery is.
#pragma once

#include "FT/DataProvider.h"

#include <windows.h>

namespace DAClient {

class CSystemPowerInfo final : public CDataProvider {
public:
    using StatusReader = std::function<BOOL(SYSTEM_POWER_STATUS*)>;

    // The reader stands in for GetSystemPowerStatus (tests script the power states).
    explicit CSystemPowerInfo(StatusReader reader = ::GetSystemPowerStatus)
        : CDataProvider(L"_providerSystemPowerCapabilitiesInfo"), m_reader(std::move(reader)) {}
    std::uint32_t GetSerializedData(ItemList& out) override;

    // The mains state as the service reports it; never empty.
    static bool GetACLineStatusString(BYTE acLineStatus, std::wstring& text);

private:
    std::uint32_t CollectPowerCapabilities(TSafePtr<IDataItem>& item);

    StatusReader m_reader;
};

}  // namespace DAClient
