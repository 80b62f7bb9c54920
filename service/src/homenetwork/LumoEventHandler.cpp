/*
 * Takes events that arrive as SAFEARRAYs of VARIANT and reads their fields by position. Node and
 * Bluetooth events become device and network records handed to the cloud data SDK, while network
 * events fill a cache from which IsNetworkTrusted answers. MAC addresses are hashed before they
 * become cache keys or go into records, so lookups must use hashed values too. The network cache
 * and the local adapter list each have their own mutex. Data of the wrong shape throws out of
 * OnEvent, whereas a missing or mistyped text field just reads as empty.
 */
#include "homenetwork/LumoEventHandler.h"

#include "base/ComValues.h"
#include "etwlogging/TvQELLogger.h"
#include "util/MACAddress.h"

#include <ctime>
#include <stdexcept>
#include <vector>

namespace Torvan::TVQEL {

namespace {

constexpr const wchar_t* kOnEvent = L"LumoEventHandler::OnEvent";
constexpr const wchar_t* kNetwork = L"LumoEventHandler::ExtractNetwork";
constexpr const wchar_t* kTime = L"LumoEventHandler::ExtractTime";
constexpr const wchar_t* kUpdate = L"LumoEventHandler::UpdateCDC";
constexpr const wchar_t* kNodes = L"LumoEventHandler::OnRequestedAllNodesInfo";
constexpr const wchar_t* kBluetooth = L"LumoEventHandler::OnBluetoothEvent";
constexpr const wchar_t* kTrusted = L"LumoEventHandler::IsNetworkTrusted";
constexpr const wchar_t* kNodeMacType = L"wifi/lan";
constexpr const wchar_t* kBluetoothMacType = L"bluetooth";

// Takes nine texts in exactly this order; both handlers that log with it must pass them all.
constexpr const wchar_t* kNodeLog =
    L"OnRequestedAllNodesInfo: mac:%s gateway:%s type:%s os:%s name:%s lastseen:%s ip:%s dhcp_vendor:%s "
    L"dhcp_params:%s";

// The bounds of an item or list, which must be a one-dimensional array of VARIANT; anything else
// ends the event's handling.
struct Bounds {
    LONG lower = 0;
    LONG count = 0;
};

// The bounds are inclusive, hence the + 1: lower 1 and upper 3 give a count of 3, and an empty
// array with lower 0 and upper -1 gives 0.
Bounds BoundsOf(SAFEARRAY* array) {
    VARTYPE type = VT_EMPTY;
    Bounds bounds;
    LONG upper = -1;
    // The order matters: the null test must come first, and the bounds are only asked for once the
    // array is known to have one dimension.
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &type)) || type != VT_VARIANT ||
        FAILED(SafeArrayGetLBound(array, 1, &bounds.lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)))
        throw std::invalid_argument("home-network event data is not an array of VARIANT");
    bounds.count = upper - bounds.lower + 1;
    return bounds;
}

// A copy of the element at `position`; false when the item has no such element.
bool ReadElement(SAFEARRAY* array, LONG position, UniqueVariant& value) {
    // An item of the wrong shape throws here; false is left for a position outside the array or a
    // failed read.
    const Bounds bounds = BoundsOf(array);
    if (position < 0 || position >= bounds.count) return false;
    // Positions count from zero whatever the array's own lower bound is: with a lower bound of 1,
    // position 0 reads index 1.
    LONG index = bounds.lower + position;
    return SUCCEEDED(SafeArrayGetElement(array, &index, value.Ptr()));
}

// Only a VT_BOOL holding exactly VARIANT_TRUE (-1) counts as set. A missing element, another type
// or another non-zero value reads as false.
bool ReadFlag(SAFEARRAY* item, LONG position) {
    UniqueVariant value;
    return ReadElement(item, position, value) && value.Get().vt == VT_BOOL && value.Get().boolVal == VARIANT_TRUE;
}

// `present` lets callers tell a missing element from a real code of 0.
std::int32_t ReadCode(SAFEARRAY* item, LONG position, bool& present) {
    UniqueVariant value;
    present = ReadElement(item, position, value);
    return present ? value.Get().lVal : 0;
}

// Calls `handle` with each item of a list; an element that holds no item ends the event.
template <typename Handle>
void ForEachItem(SAFEARRAY* list, Handle handle) {
    const Bounds bounds = BoundsOf(list);
    for (LONG position = 0; position < bounds.count; ++position) {
        UniqueVariant element;
        // Items before a bad element have already been handled when this throws; their effects
        // stay.
        if (!ReadElement(list, position, element) || element.Get().vt != (VT_ARRAY | VT_VARIANT))
            throw std::invalid_argument("home-network list element holds no item");
        // The array belongs to `element`, which ends with this round of the loop, so `handle` must
        // copy what it wants to keep.
        handle(element.Get().parray);
    }
}

void Store(ITvCdcSdk& sdk, const CdcNetworkRecord& network, const CdcDeviceRecord& device) {
    try {
        sdk.UpdateNetworkAndDevice(network, device);
    } catch (...) {
        // The store refuses a sighting without a last-seen time, for one; the next record goes on.
    }
}

}  // namespace

LumoEventHandler::LumoEventHandler(CdcSdkSource cdcSdk) : m_cdcSdk(std::move(cdcSdk)) {}

// Whole seconds since 1970, from the replaced clock if one was set and from the system otherwise.
std::int64_t LumoEventHandler::Now() const {
    return m_now ? m_now() : static_cast<std::int64_t>(std::time(nullptr));
}

void LumoEventHandler::OnEvent(std::uint32_t eventId, SAFEARRAY* data) {
    // Tested once on entry: an event already past this point runs to its end after SetRunning(0).
    if (m_running == 0) {
        QELLOG_INFO(kOnEvent, L"Ignore the event as stop has been triggeerd");
        return;
    }
    switch (eventId) {
    case 105:
        QELLOG_INFO(kOnEvent, L"Handling EV_NodeUpdated");
        OnNodeUpdated(data);
        break;
    case 116: {
        QELLOG_INFO(kOnEvent, L"Handling EV_NetworkInfo");
        LumoNetworkInfo network;
        // ExtractNetwork has hashed gatewayMac by now, so it fits as the cache key. This event
        // adds or overwrites one network and leaves the others alone; a rejected one changes
        // nothing.
        if (ExtractNetwork(data, network)) CacheNetwork(network.gatewayMac, network);
        break;
    }
    case 137:
        QELLOG_INFO(kOnEvent, L"Handling EV_QELNodeConnected");
        OnQELNodeConnected(data);
        break;
    case 140:
        QELLOG_INFO(kOnEvent, L"Handling EV_BluetoothRequestedData");
        OnBluetoothEvent(data);
        break;
    case 142:
        QELLOG_INFO(kOnEvent, L"Handling EV_RequestedAllNodesInfo");
        OnRequestedAllNodesInfo(data);
        break;
    case 144: {
        QELLOG_INFO(kOnEvent, L"Handling EV_AllNetworkInfo");
        std::map<std::wstring, LumoNetworkInfo> networks;
        // Unlike event 116 this drops networks missing from the new list. A list without one valid
        // network leaves the old cache in place, because ExtractAllNetworks then returns false.
        if (ExtractAllNetworks(data, networks)) ReplaceNetworks(std::move(networks));
        break;
    }
    // The items have the same layout as those of event 142, so both go through the same handler.
    case 146:
        QELLOG_INFO(kOnEvent, L"Handling EV_NodesOnlineAfterTime");
        QELLOG_INFO(kOnEvent, L"Handling EV_RequestedAllNodesInfo");
        OnRequestedAllNodesInfo(data);
        break;
    default:
        QELLOG_INFO(kOnEvent, L"Handling Unknown event");
        break;
    }
}

void LumoEventHandler::SetLocalMacTypes(const std::map<std::wstring, std::wstring>& macTypes) {
    std::lock_guard<std::mutex> lock(m_localMacLock);
    if (&macTypes != &m_localMacTypes) m_localMacTypes = macTypes;
}

bool LumoEventHandler::IsNetworkTrusted(const std::wstring&, const std::wstring& gatewayMac) {
    LumoNetworkInfo network;
    // The MAC is looked up as given and not hashed here; a raw address would miss the cache and so
    // be answered as trusted.
    if (FindNetwork(gatewayMac, network)) {
        QELLOG_INFO(kTrusted, L"Network is in cache %s trust:%d", gatewayMac.c_str(), network.trusted ? 1 : 0);
        return network.trusted;
    }
    QELLOG_INFO(kTrusted, L"Network is not in cache %s.so we say trusted by default", gatewayMac.c_str());
    return true;
}

// Starts from a blank network, so nothing from an earlier use of the object survives. When it
// returns false the object may be partly filled and still hold the raw MAC, so callers must ignore
// it.
bool LumoEventHandler::ExtractNetwork(SAFEARRAY* item, LumoNetworkInfo& network) {
    QELLOG_INFO(kNetwork, L"parsing single network from lumo");
    network = LumoNetworkInfo{};
    network.ipAddress = ExtractText(item, 0);
    network.gatewayMac = ExtractText(item, 1);
    if (network.ipAddress.empty() || MACAddress::isInvalidMac(network.gatewayMac)) {
        QELLOG_ERROR(kNetwork, L"failed to parse eventdata for network info as ip/gateway mac is invalid");
        return false;
    }
    network.active = ReadFlag(item, 5);
    network.trusted = ReadFlag(item, 7);
    network.overcrowded = ReadFlag(item, 8);
    QELLOG_INFO(kNetwork, L"Ip:%s mac:%s active:%d trusted:%d overcrowded:%d", network.ipAddress.c_str(),
                network.gatewayMac.c_str(), network.active ? 1 : 0, network.trusted ? 1 : 0,
                network.overcrowded ? 1 : 0);
    // Hashed last, because the validity test above needs the raw address.
    network.gatewayMac = MACAddress::hashMac(network.gatewayMac);
    return true;
}

// Invalid items are skipped rather than failing the list; the result is false only when no valid
// one remains.
bool LumoEventHandler::ExtractAllNetworks(SAFEARRAY* list, std::map<std::wstring, LumoNetworkInfo>& networks) {
    QELLOG_INFO(kNetwork, L"parsing  network  list from lumo");
    networks.clear();
    ForEachItem(list, [&](SAFEARRAY* item) {
        LumoNetworkInfo network;
        // If two items share a gateway, the later one wins.
        if (ExtractNetwork(item, network)) networks[network.gatewayMac] = network;
    });
    return !networks.empty();
}

// Gives seconds as decimal text, or empty text when the element is missing or not VT_UI4. A time
// in the future is cut to the present: with the clock at 1000, 1200 becomes "1000" and 900 stays
// "900".
std::wstring LumoEventHandler::ExtractTime(SAFEARRAY* item, LONG position) {
    UniqueVariant value;
    if (!ReadElement(item, position, value) || value.Get().vt != VT_UI4) return L"";
    // Widened to 64 bits before comparing, so large unsigned values do not turn negative.
    std::int64_t seconds = value.Get().ulVal;
    const std::int64_t now = Now();
    if (seconds > now) {
        QELLOG_INFO(kTime, L"ExtractTime: lastseentime greater than current time . so make it current time");
        seconds = now;
    }
    return std::to_wstring(seconds);
}

std::wstring LumoEventHandler::ExtractText(SAFEARRAY* item, LONG position) {
    UniqueVariant value;
    // SysStringLen gives 0 for a null BSTR too, so the copy below never sees a null pointer.
    if (!ReadElement(item, position, value) || value.Get().vt != VT_BSTR || SysStringLen(value.Get().bstrVal) == 0)
        return L"";
    return std::wstring(value.Get().bstrVal, SysStringLen(value.Get().bstrVal));
}

// Codes without an entry, such as 14 and 15, give empty text. The names go into the stored device
// records, so changing one changes the stored data.
std::wstring LumoEventHandler::ExtractDeviceType(SAFEARRAY* item, LONG position) {
    static const std::map<std::int32_t, const wchar_t*> kTypes = {
        {1, L"Computer"},       {2, L"Router"},          {3, L"Phone"},      {4, L"Printer"},
        {5, L"Gameconsole"},    {6, L"NetworkStorage"},  {7, L"SatteliteTV"}, {8, L"Scanner"},
        {9, L"Audiovideo"},     {10, L"WirelessAccessPoint"}, {11, L"SmartPhone"}, {12, L"NetworkSwitch"},
        {13, L"PDA"},           {16, L"MultiPurposeDevice"}};
    bool present = false;
    const std::int32_t code = ReadCode(item, position, present);
    // A missing element goes straight to end() instead of being looked up as code 0.
    const auto found = present ? kTypes.find(code) : kTypes.end();
    return found != kTypes.end() ? found->second : L"";
}

std::wstring LumoEventHandler::ExtractOs(SAFEARRAY* item, LONG position) {
    static const std::map<std::int32_t, const wchar_t*> kSystems = {
        {1, L"windows"}, {2, L"linux"}, {3, L"mac"}, {4, L"android"}, {5, L"ios"}};
    bool present = false;
    const std::int32_t code = ReadCode(item, position, present);
    const auto found = present ? kSystems.find(code) : kSystems.end();
    return found != kSystems.end() ? found->second : L"";
}

// Holds the field positions shared by the connected-node event and the node lists. Fields that
// cannot be read stay empty, and it is left to UpdateCDC to reject a node without usable MACs.
LumoEventHandler::NodeInfo LumoEventHandler::ExtractNode(SAFEARRAY* item, bool withLastSeen) {
    NodeInfo node;
    node.ipAddress = ExtractText(item, 0);
    node.deviceMac = ExtractText(item, 1);
    node.deviceType = ExtractDeviceType(item, 2);
    node.os = ExtractOs(item, 3);
    node.secondName = ExtractText(item, 4);
    node.thirdName = ExtractText(item, 5);
    node.gatewayMac = ExtractText(item, 11);
    node.hostName = ExtractText(item, 13);
    node.dhcpVendor = ExtractText(item, 14);
    node.dhcpParams = ExtractText(item, 15);
    // A node that has just connected is stamped with the current time and position 16 is not read;
    // listed nodes carry their own time there.
    node.lastSeen = withLastSeen ? ExtractTime(item, 16) : std::to_wstring(Now());
    return node;
}

// This event has its own, shorter layout, with the gateway first and the device MAC at position 2,
// so ExtractNode cannot read it.
void LumoEventHandler::OnNodeUpdated(SAFEARRAY* item) {
    const std::wstring gatewayMac = ExtractText(item, 0);
    const std::wstring ipAddress = ExtractText(item, 1);
    const std::wstring deviceMac = ExtractText(item, 2);
    const std::wstring hostName = ExtractText(item, 5);
    const std::wstring lastSeen = std::to_wstring(Now());
    QELLOG_INFO(L"LumoEventHandler::OnNodeUpdated", L"OnNodeUpdated: mac:%s gateway:%s name:%s lastseen:%s ip:%s ",
                deviceMac.c_str(), gatewayMac.c_str(), hostName.c_str(), lastSeen.c_str(), ipAddress.c_str());
    // The empty texts stand for device type, system and the two DHCP fields, which this handler
    // does not extract.
    UpdateCDC(gatewayMac, deviceMac, L"", L"", hostName, L"", L"", lastSeen, ipAddress);
}

void LumoEventHandler::OnQELNodeConnected(SAFEARRAY* item) {
    const NodeInfo node = ExtractNode(item, false);
    QELLOG_INFO(L"LumoEventHandler::OnQELNodeConnected", kNodeLog, node.deviceMac.c_str(), node.gatewayMac.c_str(),
                node.deviceType.c_str(), node.os.c_str(), node.hostName.c_str(), node.lastSeen.c_str(),
                node.ipAddress.c_str(), node.dhcpVendor.c_str(), node.dhcpParams.c_str());
    UpdateCDC(node.gatewayMac, node.deviceMac, node.deviceType, node.os, node.hostName, node.dhcpVendor,
              node.dhcpParams, node.lastSeen, node.ipAddress);
}

void LumoEventHandler::OnRequestedAllNodesInfo(SAFEARRAY* list) {
    ForEachItem(list, [&](SAFEARRAY* item) {
        const NodeInfo node = ExtractNode(item, true);
        // Only logged: the node still goes on to UpdateCDC, and a refusal by the SDK is absorbed
        // in Store.
        if (node.lastSeen.empty() || node.lastSeen == L"0")
            QELLOG_INFO(kNodes, L"OnRequestedAllNodesInfo:lastseentime empty .so this machine might be missed.");
        const std::wstring& name = !node.hostName.empty()     ? node.hostName
                                   : !node.secondName.empty() ? node.secondName
                                                              : node.thirdName;
        QELLOG_INFO(kNodes, kNodeLog, node.deviceMac.c_str(), node.gatewayMac.c_str(), node.deviceType.c_str(),
                    node.os.c_str(), name.c_str(), node.lastSeen.c_str(), node.ipAddress.c_str(),
                    node.dhcpVendor.c_str(), node.dhcpParams.c_str());
        UpdateCDC(node.gatewayMac, node.deviceMac, node.deviceType, node.os, node.hostName, node.dhcpVendor,
                  node.dhcpParams, node.lastSeen, node.ipAddress);
    });
}

// Works in two passes. The first collects the devices and looks for a local one, whose hashed MAC
// then stands in as the gateway for the whole list; the second writes. They cannot be merged,
// since the local device may come after others that need its address.
void LumoEventHandler::OnBluetoothEvent(SAFEARRAY* list) {
    TSafePtr<ITvCdcSdk> sdk = m_cdcSdk ? m_cdcSdk() : nullptr;
    // Without an SDK the list is not even parsed, so malformed data does not throw in that case.
    if (!sdk) return;
    std::wstring gatewayMac;
    std::vector<CdcDeviceRecord> devices;
    std::vector<CdcNetworkMapEntry> entries;
    ForEachItem(list, [&](SAFEARRAY* item) {
        const std::wstring mac = ExtractText(item, 0);
        UniqueVariant classValue;
        // The number is kept as decimal text, and is empty when the element is missing or not
        // VT_UI4.
        const std::wstring deviceClass = ReadElement(item, 1, classValue) && classValue.Get().vt == VT_UI4
                                             ? std::to_wstring(classValue.Get().ulVal)
                                             : L"";
        const std::wstring name = ExtractText(item, 2);
        const std::wstring lastSeen = ExtractTime(item, 3);
        ExtractTime(item, 4);
        const bool local = ReadFlag(item, 5);
        QELLOG_INFO(kBluetooth, L"Bluetooth Event: mac:%s cod:%s name:%s lastseen:%s islocal:%d", mac.c_str(),
                    deviceClass.c_str(), name.c_str(), lastSeen.c_str(), local ? 1 : 0);
        const std::wstring anonymised = MACAddress::hashMac(mac);
        // Leaves only the lambda: this device is skipped and the loop goes on with the next.
        if (anonymised.empty()) return;
        CdcDeviceRecord device;
        device.bluetoothName = name;
        device.rawValues[L"raw_bluetoothcod"] = deviceClass;
        device.macs.push_back({anonymised, kBluetoothMacType});
        if (local) {
            device.isLocal = true;
            // The first local device supplies the gateway; later ones are still marked local but
            // do not replace it.
            if (gatewayMac.empty()) gatewayMac = anonymised;
        }
        devices.push_back(std::move(device));
        // Pushed together with the device above, so the same index in both vectors means the same
        // device. The second pass relies on this.
        entries.push_back({anonymised, kBluetoothMacType, lastSeen, L""});
    });
    // With no local device there is nothing to file the sightings under, so the whole event is
    // dropped.
    if (gatewayMac.empty()) {
        QELLOG_INFO(kBluetooth, L"Bluetooth Event:unable to locate gateway mac");
        return;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Each device gets a fresh network record with a single entry, so a refused write loses
        // only that device.
        CdcNetworkRecord network;
        network.gatewayMac = gatewayMac;
        network.entries.push_back(entries[i]);
        Store(*sdk, network, devices[i]);
    }
}

// All nine parameters are texts, so the compiler will not notice two swapped arguments; check the
// order at each call. Both MACs are expected raw, as hashing happens here.
void LumoEventHandler::UpdateCDC(const std::wstring& gatewayMac, const std::wstring& deviceMac,
                                 const std::wstring& deviceType, const std::wstring& os, const std::wstring& hostName,
                                 const std::wstring& dhcpVendor, const std::wstring& dhcpParams,
                                 const std::wstring& lastSeen, const std::wstring& ipAddress) {
    // Asked for on each call, so a node list fetches the SDK once per node.
    TSafePtr<ITvCdcSdk> sdk = m_cdcSdk ? m_cdcSdk() : nullptr;
    if (!sdk) return;
    const std::wstring gateway = MACAddress::hashMac(gatewayMac);
    if (gateway.empty()) {
        QELLOG_ERROR(kUpdate, L"Looks like gateway mac is empty . so dont proceed further");
        return;
    }
    const std::wstring device = MACAddress::hashMac(deviceMac);
    if (device.empty()) {
        QELLOG_ERROR(kUpdate, L"Looks like device_mac  is empty . so dont proceed further");
        return;
    }
    CdcDeviceRecord record;
    record.deviceType = deviceType;
    record.hostName = hostName;
    record.os = os;
    // Must be given the hashed MAC, since the local adapter map is keyed that way.
    if (IsLocalMac(device)) {
        record.isLocal = true;
        QELLOG_INFO(kUpdate, L"Node found to be local %s", device.c_str());
    }
    // Empty DHCP texts leave the key out altogether instead of storing an empty value.
    if (!dhcpVendor.empty()) record.rawValues[L"raw_dhcpvendorname"] = dhcpVendor;
    if (!dhcpParams.empty()) record.rawValues[L"raw_dhcpparameteroptions"] = dhcpParams;
    record.macs.push_back({device, kNodeMacType});

    CdcNetworkRecord network;
    network.gatewayMac = gateway;
    // The entry carries the same hashed MAC and type as the device record; the last-seen time and
    // IP address are passed on only here.
    network.entries.push_back({device, kNodeMacType, lastSeen, ipAddress});
    Store(*sdk, network, record);
}

// Only the presence of the key counts; the connection type stored with it is not read.
bool LumoEventHandler::IsLocalMac(const std::wstring& mac) {
    std::lock_guard<std::mutex> lock(m_localMacLock);
    return m_localMacTypes.count(mac) != 0;
}

void LumoEventHandler::CacheNetwork(const std::wstring& key, const LumoNetworkInfo& network) {
    std::lock_guard<std::mutex> lock(m_networkLock);
    m_networks[key] = network;
}

void LumoEventHandler::ReplaceNetworks(std::map<std::wstring, LumoNetworkInfo> networks) {
    // One step under the lock: a trust answer sees the old list or the new one, never an empty
    // cache in between, in which every network would count as trusted.
    std::lock_guard<std::mutex> lock(m_networkLock);
    // After the swap the old networks sit in the parameter, which outlives the lock guard, so they
    // are freed once the mutex is released.
    m_networks.swap(networks);
}

// Copies the entry out under the lock, so the caller holds no reference that a concurrent
// ReplaceNetworks could invalidate. When nothing is found, `network` is left as it was.
bool LumoEventHandler::FindNetwork(const std::wstring& key, LumoNetworkInfo& network) {
    std::lock_guard<std::mutex> lock(m_networkLock);
    const auto found = m_networks.find(key);
    if (found == m_networks.end()) return false;
    network = found->second;
    return true;
}

}  // namespace Torvan::TVQEL
