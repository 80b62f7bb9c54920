/*
 * Turns the collected device and network records into the JSON text that is posted. ToJson creates
 * one rapidjson document, the helpers build nested values from that document's allocator, and the
 * finished tree is written out as indented text. Because every value draws on that allocator, the
 * helpers' results belong in this document and must not outlive it.
 */
#include "cdc/CdcUploadRequest.h"

#include "base/JsonUtils.h"

namespace Torvan::TVQEL {

namespace {

using jsonutils::Allocator;
using jsonutils::Value;

void AddString(Value& object, Allocator& allocator, const wchar_t* key, const std::wstring& text) {
    JsonWriteString(object, allocator, key, text, true);
}

void AddMember(Value& object, Allocator& allocator, const wchar_t* key, Value& value) {
    jsonutils::SetMember(object, allocator, key, value);
}

// The map is ordered, so the members come out sorted by name; an empty map gives an empty object.
Value StringMapObject(const std::map<std::wstring, std::wstring>& map, Allocator& allocator) {
    Value object(rapidjson::kObjectType);
    for (const auto& [name, value] : map) AddString(object, allocator, name.c_str(), value);
    return object;
}

Value DeviceObject(const CdcDeviceRecord& device, bool isSource, Allocator& allocator) {
    Value object(rapidjson::kObjectType);
    AddString(object, allocator, L"bluetooth_name", device.bluetoothName);
    AddString(object, allocator, L"category", device.category);
    AddString(object, allocator, L"device_type", device.deviceType);
    AddString(object, allocator, L"host_name", device.hostName);
    Value macs(rapidjson::kArrayType);
    for (const CdcMacEntry& mac : device.macs) {
        Value entry(rapidjson::kObjectType);
        AddString(entry, allocator, L"mac_address", mac.macAddress);
        AddString(entry, allocator, L"mac_type", mac.macType);
        // In rapidjson PushBack moves the value into the array and leaves entry null, which is why
        // a fresh one is made for each address.
        macs.PushBack(entry, allocator);
    }
    AddMember(object, allocator, L"mac_address_list", macs);
    AddString(object, allocator, L"manufacturer", device.manufacturer);
    Value meta = StringMapObject(device.rawValues, allocator);
    AddMember(object, allocator, L"meta_data", meta);
    AddString(object, allocator, L"model", device.model);
    AddString(object, allocator, L"os", device.os);
    // The flag travels as the text 1 or 0, not as a JSON boolean.
    AddString(object, allocator, L"is_source", isSource ? L"1" : L"0");
    Value properties = StringMapObject(device.properties, allocator);
    AddMember(object, allocator, L"properties", properties);
    return object;
}

Value NetworkObject(const CdcNetworkRecord& network, Allocator& allocator) {
    Value object(rapidjson::kObjectType);
    Value info(rapidjson::kObjectType);
    AddString(info, allocator, L"gateway_mac_hash", network.gatewayMac);
    AddString(info, allocator, L"network_id", network.networkId);
    AddString(info, allocator, L"network_type", network.networkType);
    AddString(info, allocator, L"router_mac_hash", network.routerMac);
    AddString(info, allocator, L"ssid_hash", network.ssid);
    // PrepareRequest fills count with the JSON text of its per-period device counts; it stays
    // empty when the policy names no period.
    AddString(info, allocator, L"count", network.count);
    AddMember(object, allocator, L"network_mac_info", info);
    Value sightings(rapidjson::kArrayType);
    for (const CdcNetworkMapEntry& entry : network.entries) {
        Value sighting(rapidjson::kObjectType);
        AddString(sighting, allocator, L"mac_address", entry.deviceMac);
        AddString(sighting, allocator, L"last_seen_utc", entry.lastSeen);
        AddString(sighting, allocator, L"ip_address", entry.ipAddress);
        sightings.PushBack(sighting, allocator);
    }
    AddMember(object, allocator, L"device_mac_list", sightings);
    return object;
}

}  // namespace

// Success is judged by the text alone: it is cleared at the start and again when building or
// writing throws, so a half-made document cannot reach the caller. Two empty lists still make a
// document, one with two empty arrays.
bool CdcUploadRequest::ToJson(std::wstring& text) const {
    text.clear();
    try {
        jsonutils::Document doc = jsonutils::NewDocument();
        doc.SetObject();
        Allocator& allocator = doc.GetAllocator();
        Value devicesArray(rapidjson::kArrayType);
        for (const CdcDeviceRecord& device : devices) {
            // In a request from PrepareRequest only the last device is local, so that one alone is
            // marked as the source.
            Value object = DeviceObject(device, device.isLocal, allocator);
            devicesArray.PushBack(object, allocator);
        }
        AddMember(doc, allocator, L"device_list", devicesArray);
        Value networksArray(rapidjson::kArrayType);
        for (const CdcNetworkRecord& network : networks) {
            Value object = NetworkObject(network, allocator);
            networksArray.PushBack(object, allocator);
        }
        AddMember(doc, allocator, L"network_list", networksArray);
        text = jsonutils::WritePretty(doc);
    } catch (const std::exception&) {
        text.clear();
    }
    return !text.empty();
}

}  // namespace Torvan::TVQEL
