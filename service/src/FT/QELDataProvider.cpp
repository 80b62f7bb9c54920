#include "FT/QELDataProvider.h"

#include "FT/ObjectFactory.h"
#include "etwlogging/TvQELLogger.h"
#include "network/NetworkHandles.h"
#include "security/TvHardwareId.h"

namespace DAClient {

namespace {
constexpr wchar_t kMethod[] = L"DAClient::QELDataProvider::CollectQELInfo";
}

std::uint32_t QELDataProvider::GetSerializedData(ItemList& out) {
    return RunCollection(L"Started collecting QEL  Data",
                         {[this](TSafePtr<IDataItem>& item) { return CollectQELInfo(item); }}, out);
}

// The item is created before the policy is asked, so this provider succeeds even when none of its
// items is wanted.
std::uint32_t QELDataProvider::CollectQELInfo(TSafePtr<IDataItem>& item) {
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kMethod, L"Failed to allocate OS data items");
        return 1;
    }
    if (ShouldCollect(L"package_id")) created->Set(L"package_id", L"NA");
    if (ShouldCollectAll({L"hw_id", L"sw_id"})) {
        // The hardware id reads WMI, which needs COM on this thread.
        network::ComApartment apartment;
        std::wstring hardwareId;
        std::wstring softwareId;
        Torvan::TVQEL::CTvHardwareId machine;
        if (!machine.GetMachineId(hardwareId, softwareId)) {
            QELLOG_ERROR(kMethod, L"Failed to retrieve hardware and software id for this machine");
            return 1;
        }
        created->Set(L"hw_id", hardwareId.c_str());
        created->Set(L"sw_id", softwareId.c_str());
    }
    item = created;
    return 0;
}

}  // namespace DAClient
