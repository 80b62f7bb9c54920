/*
 * Joins two views of the machine's network adapters by one key, the anonymised MAC address.
 * PerformGetAdaptersInfo fills a map from key to IPv4 text, PerformGetIfTable2 adds the interfaces
 * missing there and fills a second map from key to connection type, and CollectAdaptersInfo turns
 * both maps into the requested texts. The system calls go through m_source, where an empty
 * getAdaptersInfo or getIfTable2 counts as a failed call. A CDCException caught in a reader ends
 * as a warning, so what was gathered before it is still reported.
 */
#include "FT/NetworkDataProvider.h"

#include "FT/ObjectFactory.h"
#include "base/JsonUtils.h"
#include "etwlogging/TvQELLogger.h"
#include "util/MACAddress.h"
#include "util/NetworkText.h"

#include <cstdarg>
#include <cwchar>
#include <exception>
#include <optional>
#include <sstream>
#include <vector>

namespace DAClient {

namespace {

constexpr wchar_t kCollectAdaptersInfo[] = L"DAClient::CNetworkDataProvider::CollectAdaptersInfo";
constexpr wchar_t kCollectCarrierInfo[] = L"DAClient::CNetworkDataProvider::CollectCarrierInfo";
constexpr wchar_t kPerformGetAdaptersInfo[] = L"DAClient::CNetworkDataProvider::PerformGetAdaptersInfo";
constexpr wchar_t kPerformGetIfTable2[] = L"DAClient::CNetworkDataProvider::PerformGetIfTable2";
constexpr wchar_t kLog[] = L"DAClient::_Log";
constexpr wchar_t kCatchException[] = L"DAClient::_CatchException";

constexpr std::size_t kMessageLength = 256;

// Interface-table values the connection type is read from.
constexpr int kPhysicalMediumUnspecified = 0;
constexpr int kPhysicalMediumNative802_11 = 9;
constexpr int kPhysicalMediumBluetooth = 10;
constexpr int kPhysicalMedium802_3 = 14;
constexpr int kMedium802_3 = 0;
constexpr int kMediumNative802_11 = 16;

// Connection-type numbers shared by the whole service.
constexpr int kTypeWifi = 1;
constexpr int kTypeLan = 2;
constexpr int kTypeBluetooth = 3;
constexpr int kTypeVirtualLan = 5;
constexpr int kTypeVirtualWifi = 6;

// Each byte widened on its own, as the adapter strings are plain ASCII.
std::wstring WideFromNarrow(const char* text) {
    if (!text) return L"";
    try {
        std::wostringstream stream;
        stream << text;
        return stream.str();
    } catch (const std::exception&) {
        return L"";
    }
}

// The code travels in the exception beside the formatted message; PerformGetAdaptersInfo catches
// it and returns that code to its caller.
[[noreturn]] void Raise(std::int32_t code, const wchar_t* format, ...) {
    wchar_t message[kMessageLength] = {};
    va_list args;
    va_start(args, format);
    std::vswprintf(message, kMessageLength, format, args);
    va_end(args);
    throw CDCException(message, code);
}

// The anonymised key of the first six address bytes, empty for an address that names no device
// (all zero or broadcast); nothing when the digest cannot be computed, so that the plain address
// never stands in for the key, not even in a log line.
std::optional<std::wstring> MacKey(const unsigned char* bytes, const wchar_t* method) {
    try {
        // No length is passed, so the caller must supply six readable bytes; the address arrays in
        // both Windows records are longer than that, whatever length a record states.
        return MACAddress::hashMacBytes(bytes);
    } catch (const std::exception&) {
        QELLOG_WARN(method, L"Failed to anonymise a mac address");
        return std::nullopt;
    }
}

// Frees the interface table through the source that produced it.
class CIfTable {
public:
    CIfTable(PMIB_IF_TABLE2 table, const std::function<void(PVOID)>& free) : m_table(table), m_free(free) {}
    ~CIfTable() {
        if (m_table && m_free) m_free(m_table);
    }
    CIfTable(const CIfTable&) = delete;
    CIfTable& operator=(const CIfTable&) = delete;
    PMIB_IF_TABLE2 operator->() const { return m_table; }

private:
    PMIB_IF_TABLE2 m_table;
    // Held by reference, not copied, so the function must outlive this object. The provider's
    // m_source does, as the table lives only within one member call.
    const std::function<void(PVOID)>& m_free;
};

}  // namespace

void _Log(HRESULT code, const wchar_t* format, ...) {
    // Read first, because the formatting below may change the thread's last error.
    const DWORD osError = GetLastError();
    wchar_t text[kMessageLength] = {};
    va_list args;
    va_start(args, format);
    std::vswprintf(text, kMessageLength, format, args);
    va_end(args);
    QELLOG_WARN(kLog, L"%ls. hr = %lx. OSErr = %ld", text, static_cast<unsigned long>(code),
                static_cast<long>(osError));
}

void _CatchException(std::int32_t code, const wchar_t* message) {
    const DWORD osError = GetLastError();
    QELLOG_WARN(kCatchException, L"%ls. __daRes = %d. OSErr = %ld", message ? message : L"", static_cast<int>(code),
                static_cast<long>(osError));
}

NetworkTableSource NetworkTableSource::System() {
    // GetIfTable2 allocates the table itself and FreeMibTable is its matching release; a source
    // with another allocation has to bring its own release function.
    return {[](PIP_ADAPTER_INFO info, PULONG size) { return ::GetAdaptersInfo(info, size); },
            [](PMIB_IF_TABLE2* table) { return static_cast<DWORD>(::GetIfTable2(table)); },
            [](PVOID table) { ::FreeMibTable(table); }};
}

CNetworkDataProvider::CNetworkDataProvider() : CNetworkDataProvider(NetworkTableSource::System()) {}

CNetworkDataProvider::CNetworkDataProvider(NetworkTableSource source)
    : CDataProvider(L"_eDataCollectionItem::Network"), m_source(std::move(source)) {}

std::uint32_t CNetworkDataProvider::GetSerializedData(ItemList& out) {
    // Not undone here: the apartment stays for the providers that run after this one on the
    // collection thread, and ends with that thread.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A failure is only logged and the collection goes on. A thread already in a different
    // apartment mode gets RPC_E_CHANGED_MODE here, while a repeated call in the same mode gives
    // S_FALSE, which FAILED does not count.
    if (FAILED(hr)) _Log(hr, L"CoInitializeEx failed");
    try {
        return RunCollection(L"Started collecting Network Data",
                             {[this](TSafePtr<IDataItem>& item) { return CollectAdaptersInfo(item); },
                              [this](TSafePtr<IDataItem>& item) { return CollectCarrierInfo(item); }},
                             out);
    } catch (const CDCException& e) {
        // The result is 0 here too, so the return code alone does not show that the run was cut
        // short.
        _CatchException(e.Code(), e.Message().c_str());
        return 0;
    }
}

std::uint32_t CNetworkDataProvider::CollectAdaptersInfo(TSafePtr<IDataItem>& item) {
    if (!ShouldCollectAny({L"ip_address", L"mac_address_v2", L"mac_types"})) {
        QELLOG_INFO(kCollectAdaptersInfo, L"ip_address,mac_address_v2 should not be collected ");
        return 0;
    }
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kCollectAdaptersInfo, L"Failed to create Adapter data item");
        return 0;
    }
    try {
        AddressMap addresses;
        TypeMap types;
        // Neither return code is looked at. If the address list fails, the interface table can
        // still supply keys and types; if the table fails, the addresses remain.
        PerformGetAdaptersInfo(addresses);
        PerformGetIfTable2(addresses, types);

        if (ShouldCollect(L"ip_address")) {
            std::wstring text;
            for (const auto& entry : addresses) text += entry.second + L",";
            created->Set(L"ip_address", text.c_str());
        }
        if (ShouldCollect(L"mac_address_v2")) {
            std::wstring text;
            // Only interfaces with a known type appear here, so this list can be shorter than the
            // one for ip_address.
            for (const auto& [key, type] : types) text += key + L"|" + type + L",";
            created->Set(L"mac_address_v2", text.c_str());
        }
        if (ShouldCollect(L"mac_types")) {
            std::wstring text;
            // A failed conversion gives an empty text and not a half-written one.
            if (!jsonutils::MapToJson(types, text)) text.clear();
            created->Set(L"mac_types", text.c_str());
        }
        item = created;
    } catch (const CDCException& e) {
        _CatchException(e.Code(), e.Message().c_str());
    }
    return 0;
}

std::uint32_t CNetworkDataProvider::CollectCarrierInfo(TSafePtr<IDataItem>& item) {
    if (!ShouldCollectAny({L"mcc_mnc", L"os_telco"})) {
        QELLOG_INFO(kCollectCarrierInfo, L"mcc_mnc,os_telco should not be collected ");
        return 0;
    }
    TSafePtr<IDataItem> created;
    if (CObjectFactory::Instance().CreateDataItem(created) != 0 || !created) {
        QELLOG_WARN(kCollectCarrierInfo, L"Failed to allocate mcc_mnc,os_telco data items");
        return 1;
    }
    // Either name alone gets past the check at the top, so each is tested again before it is set.
    if (ShouldCollect(L"mcc_mnc")) created->Set(L"mcc_mnc", L"NA");
    if (ShouldCollect(L"os_telco")) created->Set(L"os_telco", L"NA");
    item = created;
    return 0;
}

DWORD CNetworkDataProvider::PerformGetAdaptersInfo(AddressMap& addresses) {
    ULONG size = 0;
    // The first call only asks for the size: no buffer and a size of 0 should give
    // ERROR_BUFFER_OVERFLOW and the byte count. Any other answer, such as ERROR_NO_DATA on a
    // machine without adapters, ends here with 1 and the map untouched.
    if (!m_source.getAdaptersInfo || m_source.getAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) {
        QELLOG_WARN(kPerformGetAdaptersInfo, L"Failed to create Adapter data item");
        return 1;
    }
    try {
        // Whole records, so the list the call writes is aligned for its own type.
        std::vector<IP_ADAPTER_INFO> buffer(size / sizeof(IP_ADAPTER_INFO) + 1);
        // size still holds the first call's byte count, which the buffer covers: two and a half
        // records' worth gives 2 + 1 = 3 records. If the list has outgrown it since, the call
        // fails and its error code is returned.
        const ULONG result = m_source.getAdaptersInfo(buffer.data(), &size);
        if (result != NO_ERROR) Raise(static_cast<std::int32_t>(result), L"GetAdaptersInfo failed");
        // The records are linked by Next and lie inside buffer, so no pointer to them may be kept
        // after this block.
        for (const IP_ADAPTER_INFO* adapter = buffer.data(); adapter; adapter = adapter->Next) {
            if (adapter->AddressLength == 0) continue;
            const auto key = MacKey(adapter->Address, kPerformGetAdaptersInfo);
            if (!key) continue;
            // Only the first address of the adapter is taken; further ones are not reported.
            const std::wstring address = WideFromNarrow(adapter->IpAddressList.IpAddress.String);
            if (key->empty()) {
                QELLOG_WARN(kPerformGetAdaptersInfo, L"mac address is invalid.so not pushing the detail");
                continue;
            }
            // Of two adapters with the same key, the later one's address stays.
            addresses[*key] = address;
        }
    } catch (const CDCException& e) {
        _CatchException(e.Code(), e.Message().c_str());
        return static_cast<DWORD>(e.Code());
    }
    return 0;
}

DWORD CNetworkDataProvider::PerformGetIfTable2(AddressMap& addresses, TypeMap& types) {
    PMIB_IF_TABLE2 raw = nullptr;
    if (!m_source.getIfTable2 || m_source.getIfTable2(&raw) != NO_ERROR || !raw) {
        QELLOG_WARN(kPerformGetIfTable2, L"CNetworkDataProvider::PerformGetIfTable2:Failed to get iftable2 entries");
        return 0;
    }
    // Takes over the table as soon as it is known to be valid, so it is released on every way out,
    // also when a row throws.
    const CIfTable table(raw, m_source.freeMibTable);
    try {
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const MIB_IF_ROW2& row = table->Table[i];
            // Filter interfaces sit on top of an adapter and can repeat its address; without this
            // test such a row could replace the adapter's type below.
            if (row.PhysicalAddressLength == 0 || row.TunnelType != TUNNEL_TYPE_NONE ||
                row.InterfaceAndOperStatusFlags.FilterInterface)
                continue;
            const auto hashed = MacKey(row.PhysicalAddress, kPerformGetIfTable2);
            if (!hashed) continue;
            if (hashed->empty()) {
                QELLOG_INFO(kPerformGetIfTable2, L"Looks like invalid mac address %ls",
                            MACAddress::toString(row.PhysicalAddress).c_str());
                continue;
            }
            const std::wstring& key = *hashed;
            // Fills a gap only: an address already found stays. As this comes before the type is
            // chosen, an interface of unknown type still gets an address entry, though no type.
            if (addresses.find(key) == addresses.end()) addresses[key] = L"0.0.0.0";
            // When several rows share a key, the last recognised type wins, since the default
            // branches write nothing.
            switch (static_cast<int>(row.PhysicalMediumType)) {
            case kPhysicalMediumNative802_11: types[key] = NetworkTypeToString(kTypeWifi); break;
            case kPhysicalMediumBluetooth: types[key] = NetworkTypeToString(kTypeBluetooth); break;
            case kPhysicalMedium802_3: types[key] = NetworkTypeToString(kTypeLan); break;
            case kPhysicalMediumUnspecified:
                QELLOG_INFO(kPerformGetIfTable2, L"Looks like virtual adapter = %ls", key.c_str());
                // With no physical medium given, MediaType decides: 0 leads to type 5 and 16 to
                // type 6, and any other value is only logged.
                switch (static_cast<int>(row.MediaType)) {
                case kMedium802_3:
                    types[key] = NetworkTypeToString(kTypeVirtualLan);
                    QELLOG_INFO(kPerformGetIfTable2, L"type is lan-virtual");
                    break;
                case kMediumNative802_11:
                    types[key] = NetworkTypeToString(kTypeVirtualWifi);
                    QELLOG_INFO(kPerformGetIfTable2, L"type is wifi-virtual");
                    break;
                default: QELLOG_INFO(kPerformGetIfTable2, L"type is unknown"); break;
                }
                break;
            default: break;
            }
        }
    } catch (const CDCException& e) {
        _CatchException(e.Code(), e.Message().c_str());
    }
    return 0;
}

}  // namespace DAClient
