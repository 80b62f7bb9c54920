// The devices and networks seen around the PC as they travel from the home-network integration
// to the discovery store and on to the upload. MAC, gateway and SSID texts arrive anonymised and
// are only ever compared as whole texts.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Torvan::TVQEL {

struct CdcMacEntry {
    std::wstring macAddress;
    std::wstring macType;  // "wifi/lan", "bluetooth" or a network type name
};

struct CdcDeviceRecord {
    std::wstring bluetoothName;
    std::wstring category;
    std::wstring deviceType;
    std::wstring hostName;
    std::vector<CdcMacEntry> macs;
    std::wstring manufacturer;
    std::map<std::wstring, std::wstring> rawValues;  // raw_bluetoothcod, raw_dhcpparameteroptions, raw_dhcpvendorname
    std::wstring model;
    std::wstring os;
    std::map<std::wstring, std::wstring> properties;  // uploaded only, never stored
    bool isLocal = false;                             // one of this machine's own adapters
};

struct CdcNetworkMapEntry {
    std::wstring deviceMac;
    std::wstring macType;
    std::wstring lastSeen;  // Unix seconds, decimal
    std::wstring ipAddress;
};

struct CdcNetworkRecord {
    std::wstring gatewayMac;
    std::wstring networkId;
    std::wstring networkType;
    std::wstring routerMac;
    std::wstring ssid;
    std::wstring count;  // JSON object: look-back days -> devices seen
    std::vector<CdcNetworkMapEntry> entries;
};

// The working record of one upload preparation.
struct CdcUploadContext {
    std::map<std::wstring, CdcMacEntry> listedDevices;  // remote devices already in the device list
    CdcDeviceRecord source;                             // this machine
};

}  // namespace Torvan::TVQEL
